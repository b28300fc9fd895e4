// The EGL objects behind a View (internal).
#pragma once

#include "platform/egl_internal.h"
#include "platform/vq_view.h"

namespace vqplat {

struct View::Gl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
};

} // namespace vqplat
