/*
 * Copies the pixels of a window's first child into a QImage and counts a window's children. Both
 * public functions go through WithChildren, which opens a display connection, queries the child
 * list, runs the given function and releases both. MaskShape and Channel turn the image's pixel
 * layout into 8-bit colours.
 */
#include "x_view_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vqapptest {

namespace {

// The children of `window` on a connection of its own; closes it afterwards.
template <typename Use>
auto WithChildren(unsigned long window, Use use) -> decltype(use(nullptr, nullptr, 0u))
{
    Display* display = XOpenDisplay(nullptr);
    // The function still runs without a display, with null pointers and a count of 0, so it must
    // test for that before touching them.
    if (!display)
        return use(nullptr, nullptr, 0u);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, static_cast<Window>(window), &root, &parent, &children, &count))
        count = 0;
    // The list and the connection end right after this call, so the result must own its data, as
    // QImage and int do here.
    auto result = use(display, children, count);
    if (children)
        XFree(children);
    XCloseDisplay(display);
    return result;
}

// The bit shift of a colour mask's lowest bit and its width.
void MaskShape(unsigned long mask, int& shift, int& bits)
{
    shift = 0;
    bits = 0;
    if (!mask)
        return;
    // Mask 0x07e0: five shifts reach the lowest set bit, then six set bits are counted, giving
    // shift 5 and bits 6.
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    while (mask & 1) {
        mask >>= 1;
        ++bits;
    }
}

int Channel(unsigned long pixel, int shift, int bits)
{
    if (bits <= 0)
        return 0;
    const unsigned long value = (pixel >> shift) & ((1ul << bits) - 1);
    // Wide channels drop their low bits, narrow ones are stretched so that full stays 255: of 5
    // bits, 31 gives 255 and 16 gives 131.
    return bits >= 8 ? static_cast<int>(value >> (bits - 8)) : static_cast<int>(value * 255 / ((1ul << bits) - 1));
}

} // namespace

QImage GrabFirstChildView(unsigned long window)
{
    return WithChildren(window, [](Display* display, Window* children, unsigned count) {
        if (!display || count == 0)
            return QImage();
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[0], &attributes) || attributes.width <= 0 ||
            attributes.height <= 0)
            return QImage();
        XSync(display, False);
        XImage* image =
            XGetImage(display, children[0], 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image)
            return QImage();
        int rs, rb, gs, gb, bs, bb;
        MaskShape(image->red_mask, rs, rb);
        MaskShape(image->green_mask, gs, gb);
        MaskShape(image->blue_mask, bs, bb);
        QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                out.setPixel(x, y, qRgb(Channel(p, rs, rb), Channel(p, gs, gb), Channel(p, bs, bb)));
            }
        XDestroyImage(image);
        return out;
    });
}

int ChildViewCount(unsigned long window)
{
    return WithChildren(window, [](Display*, Window*, unsigned count) { return static_cast<int>(count); });
}

} // namespace vqapptest
