// EGL displays and contexts of the platform layer (internal: not for the engine).
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string>

#include "platform/vq_gl_profile.h"

typedef struct _XDisplay Display;
typedef struct xcb_connection_t xcb_connection_t;

namespace vqplat::egl {

// The display of Mesa's surfaceless platform (no window system), initialised once.
// EGL_NO_DISPLAY when it is not available.
EGLDisplay surfaceless_display();
// The EGL display over the library's X connection. EGL_NO_DISPLAY without X.
EGLDisplay x11_display(Display* x_display);

// An EGL display over an XCB connection of its own, for one view at a time: EGL holds a
// display's lock through a whole swap, so views that share a display present one after
// the other. Displays are never terminated: the last terminate unloads the driver, whose
// own allocations then outlive it, and a new display costs the driver's set-up (threads
// and all) again. A view gives its display back when it goes; the next view takes it.
struct XcbDisplay {
    xcb_connection_t* connection = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    int screen = 0;
};
// One free display on the X server `x_display_name` names, or a new one; false when
// no connection can be made or EGL has no XCB platform.
bool take_xcb_display(const char* x_display_name, XcbDisplay* taken);
// Gives a display back; its surfaces and contexts must be destroyed already.
void give_back_xcb_display(const char* x_display_name, const XcbDisplay& display);

// A config with 8-bit RGBA that can draw into the given surface kind (EGL_PBUFFER_BIT or
// EGL_WINDOW_BIT) with desktop OpenGL.
bool choose_config(EGLDisplay display, EGLint surface_bit, EGLConfig* config);
// A desktop OpenGL context of the profile, or EGL_NO_CONTEXT.
EGLContext create_context(EGLDisplay display, EGLConfig config, GlProfile profile);

std::string error_text(EGLint error);

} // namespace vqplat::egl
