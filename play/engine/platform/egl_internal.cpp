#include "platform/egl_internal.h"

#include <cstdio>
#include <mutex>

namespace vqplat::egl {

namespace {

PFNEGLGETPLATFORMDISPLAYEXTPROC platform_display_fn()
{
    static PFNEGLGETPLATFORMDISPLAYEXTPROC fn = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    return fn;
}

EGLDisplay open_display(EGLenum platform, void* native)
{
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display = platform_display_fn();
    if (!get_display)
        return EGL_NO_DISPLAY;
    EGLDisplay display = get_display(platform, native, nullptr);
    if (display == EGL_NO_DISPLAY)
        return EGL_NO_DISPLAY;
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) {
        std::printf("[vqplat] eglInitialize failed: %s\n", error_text(eglGetError()).c_str());
        return EGL_NO_DISPLAY;
    }
    return display;
}

} // namespace

EGLDisplay surfaceless_display()
{
    static std::once_flag once;
    static EGLDisplay display = EGL_NO_DISPLAY;
    std::call_once(once, [] { display = open_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY); });
    return display;
}

EGLDisplay x11_display(Display* x_display)
{
    static std::mutex mutex;
    static Display* opened_for = nullptr;
    static EGLDisplay display = EGL_NO_DISPLAY;
    if (!x_display)
        return EGL_NO_DISPLAY;
    std::lock_guard<std::mutex> lock(mutex);
    if (opened_for != x_display) {
        display = open_display(EGL_PLATFORM_X11_KHR, x_display);
        opened_for = x_display;
    }
    return display;
}

bool choose_config(EGLDisplay display, EGLint surface_bit, EGLConfig* config)
{
    const EGLint attributes[] = {
        EGL_SURFACE_TYPE, surface_bit,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
        EGL_DEPTH_SIZE, 24,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_NONE};
    EGLint count = 0;
    return eglChooseConfig(display, attributes, config, 1, &count) && count > 0;
}

EGLContext create_context(EGLDisplay display, EGLConfig config, GlProfile profile)
{
    if (!eglBindAPI(EGL_OPENGL_API))
        return EGL_NO_CONTEXT;
    if (profile == GlProfile::Core32) {
        const EGLint core[] = {
            EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2,
            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
            EGL_NONE};
        return eglCreateContext(display, config, EGL_NO_CONTEXT, core);
    }
    const EGLint compatibility[] = {
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
        EGL_NONE};
    return eglCreateContext(display, config, EGL_NO_CONTEXT, compatibility);
}

std::string error_text(EGLint error)
{
    char text[32];
    std::snprintf(text, sizeof text, "EGL error 0x%04x", static_cast<unsigned>(error));
    return text;
}

} // namespace vqplat::egl
