// A drawable OpenGL view inside the window handle the application gives the library: a
// child X window of an X window id, or a registered offscreen target (vq_offscreen.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/vq_gl_profile.h"

namespace vqplat {

using WindowHandle = uintptr_t;

struct ViewSize {
    int width = 0;
    int height = 0;
};

class View {
public:
    // The view for `handle`, or null with a reason in `error` when the handle is neither a
    // registered offscreen target nor a live X window, or GL cannot be set up.
    static std::unique_ptr<View> create(WindowHandle handle, GlProfile profile,
                                        std::string* error = nullptr);

    // Waits for a draw in flight (the context lock) and a running redraw, then releases
    // the context and removes the view from its window.
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    GlProfile profile() const { return m_profile; }
    // Size of the drawable in pixels; follows the window the view sits in.
    virtual ViewSize size() const = 0;

    // Takes the view's recursive lock and makes its context current on this thread.
    // False (lock not held) when the context cannot be made current.
    bool lock();
    // Releases the context from this thread, then the lock (draws move between threads).
    void unlock();

    // Shows what was drawn; call between lock() and unlock().
    virtual bool present() = 0;

    // Runs on the main queue when the view must be drawn again (exposed or resized).
    // Requests that come while one is pending collapse into it.
    void set_redraw_handler(std::function<void()> handler);
    // Asks for a run of the redraw handler on the main queue (collapsing as above).
    void request_redraw();

protected:
    explicit View(GlProfile profile);
    // Called with the lock held, before the context is made current (a resized offscreen
    // view gets a new surface here).
    virtual void before_make_current() {}
    // Tears down what the base needs: call first in the subclass destructor.
    void retire();

    struct Gl;
    std::unique_ptr<Gl> m_gl; // EGL display, config, context, surface

private:
    const GlProfile m_profile;
    std::recursive_mutex m_lock;
    int m_depth = 0;
    std::mutex m_handler_mutex;
    std::function<void()> m_redraw_handler;
    bool m_retired = false;
};

} // namespace vqplat
