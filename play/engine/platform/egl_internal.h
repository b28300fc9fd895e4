// EGL displays and contexts of the platform layer (internal: not for the engine).
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string>

#include "platform/vq_gl_profile.h"

typedef struct _XDisplay Display;

namespace vqplat::egl {

// The display of Mesa's surfaceless platform (no window system), initialised once.
// EGL_NO_DISPLAY when it is not available.
EGLDisplay surfaceless_display();
// The EGL display over the library's X connection. EGL_NO_DISPLAY without X.
EGLDisplay x11_display(Display* x_display);

// A config with 8-bit RGBA that can draw into the given surface kind (EGL_PBUFFER_BIT or
// EGL_WINDOW_BIT) with desktop OpenGL.
bool choose_config(EGLDisplay display, EGLint surface_bit, EGLConfig* config);
// A desktop OpenGL context of the profile, or EGL_NO_CONTEXT.
EGLContext create_context(EGLDisplay display, EGLConfig config, GlProfile profile);

std::string error_text(EGLint error);

} // namespace vqplat::egl
