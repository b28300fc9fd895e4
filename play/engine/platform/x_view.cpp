#include "platform/x_view.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/view_gl.h"
#include "platform/x_connection.h"

namespace vqplat {

namespace {

#ifndef GL_PACK_INVERT_MESA
#define GL_PACK_INVERT_MESA 0x8758
#endif

// A round trip: once the answer is in, the server has carried out every request sent
// before it on the connection. False when the connection is broken.
bool server_caught_up(xcb_connection_t* connection)
{
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
    std::free(reply);
    return reply != nullptr;
}

bool server_has_shm(xcb_connection_t* connection)
{
    xcb_shm_query_version_reply_t* reply =
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr);
    std::free(reply);
    return reply != nullptr;
}

// A depth-24 TrueColor visual whose pixels are the bytes B, G, R, X in memory, as the GL
// reads them back with GL_BGRA: only then is a read-back picture a ZPixmap image as it is.
bool bgrx_visual(Display* display, int screen, XVisualInfo* found)
{
    if (ImageByteOrder(display) != LSBFirst || !XMatchVisualInfo(display, screen, 24, TrueColor, found))
        return false;
    if (found->red_mask != 0xff0000 || found->green_mask != 0xff00 || found->blue_mask != 0xff)
        return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool four_bytes = false;
    for (int i = 0; i < count; ++i)
        if (formats[i].depth == 24)
            four_bytes = formats[i].bits_per_pixel == 32;
    if (formats)
        XFree(formats);
    return four_bytes;
}

// With a context current.
bool has_gl_extension(GlProfile profile, const char* name)
{
    bool found = false;
    if (profile == GlProfile::Compatibility) {
        const char* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        found = list && std::strstr(list, name) != nullptr;
    } else {
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count && !found; ++i) {
            const char* one = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
            found = one && std::strcmp(one, name) == 0;
        }
    }
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
    }
    return found;
}

} // namespace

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
    const bool own = egl::take_xcb_display(view->m_x_display_name.c_str(), &view->m_own);
    XVisualInfo shm_visual{};
    // The pbuffer lives on the view's own display, never on one display shared by all
    // views: contexts of one software-rendered display that draw at the same time from
    // different threads break each other's drawing state (a texture update walks a list
    // the rasteriser of the shared display has just freed; Mesa 22 crashes). Views on
    // displays of their own draw in parallel safely, as the window surfaces always did.
    if (own && server_has_shm(view->m_own.connection) &&
        bgrx_visual(display, DefaultScreen(display), &shm_visual) &&
        egl::choose_config(view->m_own.display, EGL_PBUFFER_BIT, &gl.config)) {
        gl.display = view->m_own.display;
        view->m_shm_capable = true;
    }
    if (!view->m_shm_capable) {
        if (own)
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
    }
    XVisualInfo visual{};
    if (view->m_shm_capable) {
        visual = shm_visual;
    } else {
        EGLint visual_id = 0;
        eglGetConfigAttrib(gl.display, gl.config, EGL_NATIVE_VISUAL_ID, &visual_id);
        XVisualInfo wanted{};
        wanted.visualid = static_cast<VisualID>(visual_id);
        int count = 0;
        XVisualInfo* found = XGetVisualInfo(display, VisualIDMask, &wanted, &count);
        const bool ok = found && count > 0;
        if (ok)
            visual = *found;
        if (found)
            XFree(found);
        if (!ok) {
            *error = "no X visual for the EGL config";
            return nullptr;
        }
    }

    // Only our own requests are trapped: EGL's set-up above reports its errors itself.
    x11::Connection::ErrorTrap trap(*connection);
    const int width = std::max(parent_attributes.width, 1);
    const int height = std::max(parent_attributes.height, 1);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, parent, visual.visual, AllocNone);
    view->m_colormap = attributes.colormap;
    attributes.background_pixmap = None;
    attributes.border_pixel = 0;
    // Exposure only: pointer and keyboard events go on to the application's window.
    attributes.event_mask = ExposureMask;
    view->m_parent = parent;
    view->m_window = XCreateWindow(display, parent, 0, 0, width, height, 0, visual.depth, InputOutput,
                                   visual.visual, CWColormap | CWBackPixmap | CWBorderPixel | CWEventMask,
                                   &attributes);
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
    if (view->m_shm_capable) {
        // The server has the window once the library's connection has sent it.
        XSync(display, False);
        view->m_gc = xcb_generate_id(view->m_own.connection);
        xcb_create_gc(view->m_own.connection, view->m_gc, static_cast<xcb_window_t>(view->m_window), 0, nullptr);
        if (!view->make_pbuffer(width, height)) {
            *error = "no pbuffer: " + egl::error_text(eglGetError());
            return nullptr;
        }
    } else if (view->m_own.connection) {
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
        if (view->m_shm_capable) {
            view->m_pack_invert = has_gl_extension(profile, "GL_MESA_pack_invert");
        } else {
            eglSwapInterval(gl.display, 0);
        }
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
        release_segment();
        if (m_gc)
            xcb_free_gc(m_own.connection, m_gc);
        server_caught_up(m_own.connection); // nothing of ours is left in flight on it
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
    const bool shown = m_shm_capable ? present_through_segment()
                                     : eglSwapBuffers(m_gl->display, m_gl->surface) == EGL_TRUE;
    drain_own_connection();
    return shown;
}

void XChildView::before_make_current()
{
    if (!m_shm_capable)
        return;
    const ViewSize wanted = size();
    if (wanted.width != m_surface_size.width || wanted.height != m_surface_size.height)
        make_pbuffer(wanted.width, wanted.height);
}

bool XChildView::make_pbuffer(int width, int height)
{
    if (m_gl->surface != EGL_NO_SURFACE)
        eglDestroySurface(m_gl->display, m_gl->surface);
    const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    m_gl->surface = eglCreatePbufferSurface(m_gl->display, m_gl->config, attributes);
    m_surface_size = m_gl->surface == EGL_NO_SURFACE ? ViewSize{} : ViewSize{width, height};
    return m_gl->surface != EGL_NO_SURFACE;
}

bool XChildView::reserve_segment(size_t bytes)
{
    if (m_segment && bytes <= m_segment_bytes)
        return true;
    release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
        return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(m_own.connection);
    xcb_void_cookie_t attach = xcb_shm_attach_checked(m_own.connection, segment, static_cast<uint32_t>(id), 1);
    xcb_generic_error_t* failed = xcb_request_check(m_own.connection, attach);
    // Marked for removal at once: it goes when both sides have let go, also if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (failed) {
        std::free(failed);
        shmdt(address);
        return false;
    }
    m_segment = segment;
    m_segment_address = static_cast<uint8_t*>(address);
    m_segment_bytes = bytes;
    return true;
}

void XChildView::release_segment()
{
    if (!m_segment)
        return;
    xcb_shm_detach(m_own.connection, m_segment);
    server_caught_up(m_own.connection); // the server no longer reads it
    shmdt(m_segment_address);
    m_segment = 0;
    m_segment_address = nullptr;
    m_segment_bytes = 0;
}

bool XChildView::present_through_segment()
{
    const int width = m_surface_size.width;
    const int height = m_surface_size.height;
    if (width <= 0 || height <= 0 || !m_window)
        return false;
    const size_t row = static_cast<size_t>(width) * 4;
    if (!reserve_segment(row * height))
        return false;
    // An error the drawing left behind is not one of the read-back's.
    for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {
    }
    GLint pack_alignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    if (m_pack_invert) {
        // Rows top to bottom, as X lays out an image, straight into the segment.
        glPixelStorei(GL_PACK_INVERT_MESA, GL_TRUE);
        glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, m_segment_address);
        glPixelStorei(GL_PACK_INVERT_MESA, GL_FALSE);
    } else {
        m_rows.resize(row * height);
        glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, m_rows.data());
        for (int y = 0; y < height; ++y) // GL rows run bottom to top
            std::memcpy(m_segment_address + row * y, &m_rows[row * (height - 1 - y)], row);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
    if (glGetError() != GL_NO_ERROR)
        return false;
    xcb_shm_put_image(m_own.connection, static_cast<xcb_drawable_t>(m_window), m_gc, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, m_segment, 0);
    // The next picture is read into the same segment: the server must be done with this one.
    return server_caught_up(m_own.connection);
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
