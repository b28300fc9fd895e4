/*
 * Opens EGL displays for the surfaceless, X11 and XCB platforms, and makes desktop OpenGL configs
 * and contexts on them. Displays of all three kinds come from open_display, which returns an
 * initialised display or EGL_NO_DISPLAY. The surfaceless display and the latest X11 one are cached
 * in function statics, while XCB displays pass between callers and a pool with its own mutex. A
 * caller gets a display first, then a config, then a context.
 */
#include "platform/egl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <xcb/xcb.h>

namespace vqplat::egl {

namespace {

PFNEGLGETPLATFORMDISPLAYEXTPROC platform_display_fn()
{
    static PFNEGLGETPLATFORMDISPLAYEXTPROC fn = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    return fn;
}

// Null attributes ask for the platform's defaults. A display that fails to initialise comes back
// as EGL_NO_DISPLAY, so callers need only one check.
EGLDisplay open_display(EGLenum platform, void* native, const EGLint* attributes = nullptr)
{
    PFNEGLGETPLATFORMDISPLAYEXTPROC get_display = platform_display_fn();
    if (!get_display)
        return EGL_NO_DISPLAY;
    EGLDisplay display = get_display(platform, native, attributes);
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
    // A failed open is kept as well: call_once does not run the lambda again once it has returned.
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
    // A one-entry cache keyed by the pointer: another connection replaces the entry, and a failed
    // open is remembered for the same pointer. The lock is held across the open, so two threads
    // cannot both do it.
    if (opened_for != x_display) {
        display = open_display(EGL_PLATFORM_X11_KHR, x_display);
        opened_for = x_display;
    }
    return display;
}

namespace {

// Holds idle displays only, by X display name; a taken one belongs to its caller until it is given
// back.
struct XcbDisplayPool {
    std::mutex mutex;
    std::map<std::string, std::vector<XcbDisplay>> free;
};

XcbDisplayPool& xcb_pool()
{
    static XcbDisplayPool* pool = new XcbDisplayPool(); // lives to the end of the process
    return *pool;
}

void drop_pending_events(xcb_connection_t* connection)
{
    // Nothing is selected on these connections: what arrives are errors of requests EGL
    // sent without waiting for their answer (a window destroyed under a view).
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection))
        std::free(event);
}

} // namespace

bool take_xcb_display(const char* x_display_name, XcbDisplay* taken)
{
    // The client extension string is queried without a display and can be null, hence the test
    // before strstr.
    static const bool supported = [] {
        const char* extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        return extensions && std::strstr(extensions, "EGL_EXT_platform_xcb") != nullptr;
    }();
    if (!supported || !x_display_name)
        return false;
    XcbDisplayPool& pool = xcb_pool();
    {
        // The lock covers just the pool lookup; connecting to the server happens outside it, so
        // other threads are not held up.
        std::lock_guard<std::mutex> lock(pool.mutex);
        std::vector<XcbDisplay>& free = pool.free[x_display_name];
        if (!free.empty()) {
            *taken = free.back();
            free.pop_back();
            return true;
        }
    }
    XcbDisplay made;
    // A connection made right after another one of the process closed is now and then
    // refused by the server; a second try gets through.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // xcb_connect reports failure through the connection's error state, not by null, and a
        // failed connection must still be disconnected. The screen number comes from the name:
        // ":0.1" gives 1.
        made.connection = xcb_connect(x_display_name, &made.screen);
        if (!xcb_connection_has_error(made.connection))
            break;
        xcb_disconnect(made.connection);
        made.connection = nullptr;
    }
    if (!made.connection)
        return false;
    const EGLint attributes[] = {EGL_PLATFORM_XCB_SCREEN_EXT, made.screen, EGL_NONE};
    made.display = open_display(EGL_PLATFORM_XCB_EXT, made.connection, attributes);
    if (made.display == EGL_NO_DISPLAY) {
        xcb_disconnect(made.connection);
        return false;
    }
    *taken = made;
    return true;
}

void give_back_xcb_display(const char* x_display_name, const XcbDisplay& display)
{
    if (!x_display_name || !display.connection)
        return;
    // Drained before pooling, because another thread may take the connection as soon as it is in
    // the list.
    drop_pending_events(display.connection);
    XcbDisplayPool& pool = xcb_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.free[x_display_name].push_back(display);
}

bool choose_config(EGLDisplay display, EGLint surface_bit, EGLConfig* config)
{
    const EGLint attributes[] = {
        EGL_SURFACE_TYPE, surface_bit,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
        EGL_DEPTH_SIZE, 24,
        EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_NONE};
    // eglChooseConfig also succeeds when nothing matches, so the count has to be tested too.
    EGLint count = 0;
    return eglChooseConfig(display, attributes, config, 1, &count) && count > 0;
}

EGLContext create_context(EGLDisplay display, EGLConfig config, GlProfile profile)
{
    // The bound API is per thread and starts as OpenGL ES, so desktop OpenGL is bound before each
    // creation.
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
