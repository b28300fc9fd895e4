/*
 * Keeps a registry of offscreen targets, addressed by window-like handles, and the views that
 * render into them through pbuffers. A view draws into its own pbuffer; present() reads it back,
 * stores it in the target as the last picture and wakes waiters. Resizing changes only the target
 * and asks its views to redraw, and each view rebuilds its pbuffer before it is next made current.
 * The registry lock and a target's lock are never held together.
 */
#include "platform/offscreen_view.h"

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/view_gl.h"

namespace vqplat {

namespace {
constexpr WindowHandle kOffscreenBase = 0x40000000u;
constexpr WindowHandle kOffscreenEnd = 0x7fffffffu;
constexpr int kMaxSide = 8192;
} // namespace

// Shared by the registry and the target's views, so it outlives destroy_offscreen_target while a
// view still uses it. The mutex guards the other fields; the view pointers do not own.
struct OffscreenTargetState {
    std::mutex mutex;
    std::condition_variable presented;
    ViewSize size;
    uint64_t presents = 0;
    RgbaPicture last;
    std::set<View*> views;
};

namespace {

struct Registry {
    std::mutex mutex;
    WindowHandle next = kOffscreenBase;
    std::map<WindowHandle, std::shared_ptr<OffscreenTargetState>> targets;
};

Registry& registry()
{
    static Registry* instance = new Registry(); // lives to the end of the process
    return *instance;
}

// Returns a shared pointer, so the target stays valid after the registry lock is released, even if
// another thread destroys it meanwhile.
std::shared_ptr<OffscreenTargetState> find_target(WindowHandle handle)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.targets.find(handle);
    return it == r.targets.end() ? nullptr : it->second;
}

bool valid_size(int width, int height)
{
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

} // namespace

// Tests the range only: a handle whose target has been destroyed still passes.
bool is_offscreen_handle(WindowHandle handle)
{
    return handle >= kOffscreenBase && handle <= kOffscreenEnd;
}

WindowHandle create_offscreen_target(int width, int height)
{
    if (!valid_size(width, height))
        return 0;
    auto state = std::make_shared<OffscreenTargetState>();
    state->size = ViewSize{width, height};
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Handles count upwards and are not reused, so a stale one cannot reach a newer target. 0
    // means failure and lies outside the range.
    if (r.next > kOffscreenEnd)
        return 0;
    const WindowHandle handle = r.next++;
    r.targets[handle] = state;
    return handle;
}

bool destroy_offscreen_target(WindowHandle handle)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.targets.erase(handle) > 0;
}

bool resize_offscreen_target(WindowHandle handle, int width, int height)
{
    auto target = find_target(handle);
    if (!target || !valid_size(width, height))
        return false;
    // A view leaves the set under this lock before it retires, so every view met here
    // is alive; the redraw request only posts to the main queue.
    std::lock_guard<std::mutex> lock(target->mutex);
    target->size = ViewSize{width, height};
    for (View* view : target->views)
        view->request_redraw();
    return true;
}

bool offscreen_target_size(WindowHandle handle, ViewSize* size)
{
    auto target = find_target(handle);
    if (!target || !size)
        return false;
    std::lock_guard<std::mutex> lock(target->mutex);
    *size = target->size;
    return true;
}

uint64_t offscreen_present_count(WindowHandle handle)
{
    auto target = find_target(handle);
    if (!target)
        return 0;
    std::lock_guard<std::mutex> lock(target->mutex);
    return target->presents;
}

// The count is a total since the target was created, not a number of further presents: after
// reading 4, wait for 5 to see the next one. A negative timeout acts as 0 and just tests the
// current state.
bool wait_for_offscreen_present(WindowHandle handle, uint64_t count, int timeout_ms)
{
    auto target = find_target(handle);
    if (!target)
        return false;
    std::unique_lock<std::mutex> lock(target->mutex);
    return target->presented.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                       [&] { return target->presents >= count; });
}

bool read_offscreen_picture(WindowHandle handle, RgbaPicture* picture)
{
    auto target = find_target(handle);
    if (!target || !picture)
        return false;
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->presents == 0)
        return false;
    *picture = target->last;
    return true;
}

std::unique_ptr<View> OffscreenView::create(WindowHandle handle, GlProfile profile, std::string* error)
{
    auto target = find_target(handle);
    if (!target) {
        *error = "not a registered offscreen target";
        return nullptr;
    }
    EGLDisplay display = egl::surfaceless_display();
    if (display == EGL_NO_DISPLAY) {
        *error = "no surfaceless EGL display";
        return nullptr;
    }
    // From here on a failed step destroys the partly built view through the unique_ptr; its
    // destructor copes with a view that was not yet added to the target's set.
    std::unique_ptr<OffscreenView> view(new OffscreenView(profile, target));
    view->m_gl->display = display;
    if (!egl::choose_config(display, EGL_PBUFFER_BIT, &view->m_gl->config)) {
        *error = "no EGL config for a pbuffer";
        return nullptr;
    }
    view->m_gl->context = egl::create_context(display, view->m_gl->config, profile);
    if (view->m_gl->context == EGL_NO_CONTEXT) {
        *error = "no GL context: " + egl::error_text(eglGetError());
        return nullptr;
    }
    const ViewSize size = view->size();
    if (!view->make_surface(size.width, size.height)) {
        *error = "no pbuffer: " + egl::error_text(eglGetError());
        return nullptr;
    }
    {
        // Added last, so a resize never asks a half-built view to redraw.
        std::lock_guard<std::mutex> lock(target->mutex);
        target->views.insert(view.get());
    }
    return view;
}

OffscreenView::OffscreenView(GlProfile profile, std::shared_ptr<OffscreenTargetState> target)
    : View(profile), m_target(std::move(target))
{
    m_gl = std::make_unique<Gl>();
}

OffscreenView::~OffscreenView()
{
    {
        std::lock_guard<std::mutex> lock(m_target->mutex);
        m_target->views.erase(this);
    }
    retire();
}

// The size the target wants, which can differ from the pbuffer's until before_make_current runs.
// It takes the target's mutex, so it must not be called with that held.
ViewSize OffscreenView::size() const
{
    std::lock_guard<std::mutex> lock(m_target->mutex);
    return m_target->size;
}

bool OffscreenView::make_surface(int width, int height)
{
    if (m_gl->surface != EGL_NO_SURFACE)
        eglDestroySurface(m_gl->display, m_gl->surface);
    const EGLint attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    m_gl->surface = eglCreatePbufferSurface(m_gl->display, m_gl->config, attributes);
    // A failed creation leaves a zero size. present() then returns false, and the next
    // before_make_current tries again, since a target's sides are at least 1.
    m_surface_size = m_gl->surface == EGL_NO_SURFACE ? ViewSize{} : ViewSize{width, height};
    return m_gl->surface != EGL_NO_SURFACE;
}

void OffscreenView::before_make_current()
{
    const ViewSize wanted = size();
    if (wanted.width != m_surface_size.width || wanted.height != m_surface_size.height)
        make_surface(wanted.width, wanted.height);
}

// The view's context must be current on the calling thread, as the pixels are read with GL.
bool OffscreenView::present()
{
    const int width = m_surface_size.width;
    const int height = m_surface_size.height;
    if (width <= 0 || height <= 0)
        return false;
    const size_t row = static_cast<size_t>(width) * 4;
    m_rows.resize(row * height);
    // Rows must be packed tightly to match the buffer: an alignment of 8 left by other code would
    // pad a 3-pixel row from 12 to 16 bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, m_rows.data());
    if (glGetError() != GL_NO_ERROR)
        return false;
    // Locked only after the slow read-back, which goes to the view's own scratch buffer.
    std::lock_guard<std::mutex> lock(m_target->mutex);
    RgbaPicture& last = m_target->last;
    last.width = width;
    last.height = height;
    last.pixels.resize(row * height);
    // With height 3, picture row 0 comes from GL row 2 and row 2 from GL row 0.
    for (int y = 0; y < height; ++y) // GL rows run bottom to top
        std::memcpy(&last.pixels[row * y], &m_rows[row * (height - 1 - y)], row);
    // Counted under the same lock as the copy, so a waiter that sees the new count also finds its
    // picture complete.
    ++m_target->presents;
    m_target->presented.notify_all();
    return true;
}

} // namespace vqplat
