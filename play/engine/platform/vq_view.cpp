/*
 * Picks the concrete view for a window handle and holds the locking, context switching, redraw
 * requests and teardown that views share. A draw runs between lock() and unlock(), which bind and
 * unbind the EGL context at the outermost level only. Redraw requests travel through the main
 * queue back to the stored handler, until retire() drops the handler and destroys the context.
 */
#include "platform/vq_view.h"

#include <cstdio>

#include "platform/offscreen_view.h"
#include "platform/view_gl.h"
#include "platform/vq_main_queue.h"
#include "platform/vq_offscreen.h"
#include "platform/x_view.h"

namespace vqplat {

std::unique_ptr<View> View::create(WindowHandle handle, GlProfile profile, std::string* error)
{
    std::string reason;
    std::unique_ptr<View> view;
    if (is_offscreen_handle(handle))
        view = OffscreenView::create(handle, profile, &reason);
    else
        view = XChildView::create(handle, profile, &reason);
    if (!view) {
        std::printf("[vqplat] no view for window handle 0x%lx: %s\n",
                    static_cast<unsigned long>(handle), reason.c_str());
        if (error)
            *error = reason;
    }
    return view;
}

View::View(GlProfile profile) : m_profile(profile) {}

View::~View()
{
    retire();
}

void View::retire()
{
    {
        std::lock_guard<std::mutex> lock(m_handler_mutex);
        // The base destructor calls this again after a subclass has done so; the second call ends
        // here.
        if (m_retired)
            return;
        m_retired = true;
        m_redraw_handler = nullptr;
    }
    // The handler lock is released by now: a queued redraw takes it to copy the handler, so
    // waiting for one while holding it would deadlock.
    main_queue().cancel_redraw(this);
    std::lock_guard<std::recursive_mutex> drawing(m_lock); // a draw in flight finishes first
    if (m_gl && m_gl->display != EGL_NO_DISPLAY) {
        eglBindAPI(EGL_OPENGL_API);
        // With the recursive lock held, a depth above zero means this very thread is still inside
        // lock(). EGL puts off destroying a current context, so it is unbound first.
        if (m_depth > 0)
            eglMakeCurrent(m_gl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (m_gl->surface != EGL_NO_SURFACE)
            eglDestroySurface(m_gl->display, m_gl->surface);
        if (m_gl->context != EGL_NO_CONTEXT)
            eglDestroyContext(m_gl->display, m_gl->context);
        m_gl->surface = EGL_NO_SURFACE;
        m_gl->context = EGL_NO_CONTEXT;
    }
}

bool View::lock()
{
    m_lock.lock();
    if (m_depth > 0) {
        ++m_depth;
        return true;
    }
    if (!m_gl || m_gl->context == EGL_NO_CONTEXT) {
        m_lock.unlock();
        return false;
    }
    // The hook may replace the surface or leave none, so the surface is tested only afterwards.
    before_make_current();
    eglBindAPI(EGL_OPENGL_API);
    if (m_gl->surface == EGL_NO_SURFACE ||
        !eglMakeCurrent(m_gl->display, m_gl->surface, m_gl->surface, m_gl->context)) {
        std::printf("[vqplat] eglMakeCurrent failed: %s\n", egl::error_text(eglGetError()).c_str());
        m_lock.unlock();
        return false;
    }
    m_depth = 1;
    return true;
}

void View::unlock()
{
    // After two nested lock() calls the first unlock() goes from 2 to 1 and keeps the context
    // bound; the second reaches 0 and unbinds it.
    if (--m_depth == 0) {
        eglBindAPI(EGL_OPENGL_API);
        eglMakeCurrent(m_gl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    m_lock.unlock();
}

void View::set_redraw_handler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(m_handler_mutex);
    m_redraw_handler = std::move(handler);
}

void View::request_redraw()
{
    // Posting under the handler lock: retire() either sees the request and cancels it or
    // comes first and the request is not made.
    std::lock_guard<std::mutex> lock(m_handler_mutex);
    if (!m_redraw_handler || m_retired)
        return;
    main_queue().post_redraw(this, [this] {
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(m_handler_mutex);
            handler = m_redraw_handler;
        }
        // Called on a copy with the mutex free, so the handler may itself call request_redraw() or
        // set_redraw_handler().
        if (handler)
            handler();
    });
}

} // namespace vqplat
