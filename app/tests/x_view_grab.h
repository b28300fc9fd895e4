// Reads back what an X window shows, as the screen has it (XGetImage): the native child
// view that the play library made inside a window of the application. Kept apart from
// the tests so that Xlib's macros meet no other header.
#pragma once

#include <QImage>

namespace vqapptest {

// The picture of the first child window of `window` (an X window id), in 32-bit RGB;
// a null image when the window has no child or cannot be read.
QImage GrabFirstChildView(unsigned long window);

// Number of child windows of `window` (0 when it cannot be read).
int ChildViewCount(unsigned long window);

} // namespace vqapptest
