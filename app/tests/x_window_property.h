// Reads a property of 32-bit items (CARDINAL, WINDOW, ATOM) from an X window.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace vqapptest {

// The property's items, at most `most`; empty when the window has no such
// property or it has another type.
inline std::vector<unsigned long> WindowProperty32(Display* display, Window window, const char* name, Atom type,
                                                   long most = 64)
{
    std::vector<unsigned long> items;
    const Atom property = XInternAtom(display, name, True);
    if (property == None)
        return items;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, most, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
        // Xlib hands 32-bit items as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data)
        XFree(data);
    return items;
}

} // namespace vqapptest
