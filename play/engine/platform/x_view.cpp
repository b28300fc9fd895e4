#include "platform/x_view.h"

#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "platform/view_gl.h"
#include "platform/x_connection.h"

namespace vqplat {

XChildView::XChildView(GlProfile profile) : View(profile)
{
    m_gl = std::make_unique<Gl>();
}

std::unique_ptr<View> XChildView::create(WindowHandle parent, GlProfile profile, std::string* error)
{
    x11::Connection* connection = x11::Connection::get();
    if (!connection) {
        *error = "no X display";
        return nullptr;
    }
    // X ids are 29-bit; anything wider cannot name a window.
    if (parent == 0 || parent > 0x1fffffffu) {
        *error = "not an X window id";
        return nullptr;
    }
    Display* display = connection->display();
    XWindowAttributes parent_attributes;
    {
        x11::Connection::ErrorTrap trap(*connection);
        if (!XGetWindowAttributes(display, parent, &parent_attributes) || !trap.check()) {
            *error = "not a live X window";
            return nullptr;
        }
    }

    std::unique_ptr<XChildView> view(new XChildView(profile));
    Gl& gl = *view->m_gl;
    // Drawing over a connection of its own; the library's shared display when EGL cannot.
    view->m_x_display_name = DisplayString(display);
    if (egl::take_xcb_display(view->m_x_display_name.c_str(), &view->m_own))
        gl.display = view->m_own.display;
    if (gl.display == EGL_NO_DISPLAY)
        gl.display = egl::x11_display(display);
    if (gl.display == EGL_NO_DISPLAY) {
        *error = "no EGL display on X";
        return nullptr;
    }
    if (!egl::choose_config(gl.display, EGL_WINDOW_BIT, &gl.config)) {
        *error = "no EGL config for a window";
        return nullptr;
    }
    EGLint visual_id = 0;
    eglGetConfigAttrib(gl.display, gl.config, EGL_NATIVE_VISUAL_ID, &visual_id);
    XVisualInfo wanted{};
    wanted.visualid = static_cast<VisualID>(visual_id);
    int count = 0;
    XVisualInfo* visual = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
    if (!visual || count < 1) {
        if (visual)
            XFree(visual);
        *error = "no X visual for the EGL config";
        return nullptr;
    }

    // Only our own requests are trapped: EGL's set-up above reports its errors itself.
    x11::Connection::ErrorTrap trap(*connection);
    const int width = std::max(parent_attributes.width, 1);
    const int height = std::max(parent_attributes.height, 1);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, parent, visual->visual, AllocNone);
    view->m_colormap = attributes.colormap;
    attributes.background_pixmap = None;
    attributes.border_pixel = 0;
    // Exposure only: pointer and keyboard events go on to the application's window.
    attributes.event_mask = ExposureMask;
    view->m_parent = parent;
    view->m_window = XCreateWindow(display, parent, 0, 0, width, height, 0, visual->depth, InputOutput,
                                   visual->visual, CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask,
                                   &attributes);
    XFree(visual);
    view->m_width = width;
    view->m_height = height;
    // Our own selection on the parent; the application's client keeps its own mask.
    XSelectInput(display, parent, StructureNotifyMask);
    XMapWindow(display, view->m_window);
    if (!trap.check()) {
        *error = "the child window could not be created";
        if (view->m_window)
            XDestroyWindow(display, view->m_window);
        view->m_window = 0;
        XFlush(display);
        return nullptr;
    }
    trap.release();

    gl.context = egl::create_context(gl.display, gl.config, profile);
    if (gl.context == EGL_NO_CONTEXT) {
        *error = "no GL context: " + egl::error_text(eglGetError());
        return nullptr;
    }
    if (view->m_own.connection) {
        // The server has the window once the library's connection has sent it.
        XSync(display, False);
        xcb_window_t window = static_cast<xcb_window_t>(view->m_window);
        gl.surface = eglCreatePlatformWindowSurface(gl.display, gl.config, &window, nullptr);
    } else {
        gl.surface = eglCreateWindowSurface(gl.display, gl.config, static_cast<EGLNativeWindowType>(view->m_window),
                                            nullptr);
    }
    if (gl.surface == EGL_NO_SURFACE) {
        *error = "no window surface: " + egl::error_text(eglGetError());
        return nullptr;
    }
    XChildView* self = view.get();
    view->m_watch_parent = connection->watch(parent, [self](const XEvent& event) {
        if (event.type == ConfigureNotify)
            self->on_parent_resized(event.xconfigure.width, event.xconfigure.height);
    });
    view->m_watch_self = connection->watch(view->m_window, [self](const XEvent& event) {
        if (event.type == Expose && event.xexpose.count == 0)
            self->request_redraw();
    });
    // Pacing belongs to the timers, not to the display's refresh.
    eglBindAPI(EGL_OPENGL_API);
    if (eglMakeCurrent(gl.display, gl.surface, gl.surface, gl.context)) {
        eglSwapInterval(gl.display, 0);
        eglMakeCurrent(gl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // The parent may have changed size before our selection took effect.
    x11::Connection::ErrorTrap size_trap(*connection);
    XWindowAttributes now;
    if (XGetWindowAttributes(display, parent, &now) && size_trap.check())
        view->on_parent_resized(now.width, now.height);
    return view;
}

XChildView::~XChildView()
{
    x11::Connection* connection = x11::Connection::get();
    if (connection) {
        connection->unwatch(m_watch_parent);
        connection->unwatch(m_watch_self);
    }
    retire(); // the context and surface go before their window
    if (m_own.connection) {
        egl::give_back_xcb_display(m_x_display_name.c_str(), m_own);
        m_own = egl::XcbDisplay{};
    }
    if (connection && m_window)
        XDestroyWindow(connection->display(), m_window);
    if (connection && m_colormap)
        XFreeColormap(connection->display(), m_colormap);
    if (connection)
        XFlush(connection->display());
}

void XChildView::on_parent_resized(int width, int height)
{
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width == m_width && height == m_height)
        return;
    m_width = width;
    m_height = height;
    x11::Connection* connection = x11::Connection::get();
    XResizeWindow(connection->display(), m_window, width, height);
    XFlush(connection->display());
    request_redraw();
}

ViewSize XChildView::size() const
{
    return ViewSize{m_width.load(), m_height.load()};
}

bool XChildView::present()
{
    const bool shown = eglSwapBuffers(m_gl->display, m_gl->surface) == EGL_TRUE;
    drain_own_connection();
    return shown;
}

void XChildView::drain_own_connection()
{
    // Nothing is selected on the own connection: what arrives there are errors of
    // requests that EGL sent without waiting for their answer (a window destroyed under
    // the view). They are dropped so that they cannot pile up.
    if (!m_own.connection)
        return;
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_own.connection))
        free(event);
}

} // namespace vqplat
