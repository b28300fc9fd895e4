#include "platform/x_connection.h"

#include <atomic>
#include <cstdio>

#include "platform/vq_main_queue.h"

namespace vqplat::x11 {

namespace {

// The error handler runs on whichever thread reads the reply, hence the atomics.
struct TrapState {
    std::mutex mutex; // one trap at a time
    std::atomic<unsigned long> first_serial{0};
    std::atomic<int> errors{0};
    std::atomic<bool> active{false};
};

TrapState& trap_state()
{
    static TrapState state;
    return state;
}

// Error handlers are per process; errors of other Xlib connections go to the handler
// that was installed before ours.
XErrorHandler g_previous_handler = nullptr;
Display* g_our_display = nullptr;

} // namespace

int Connection::on_error(Display* display, XErrorEvent* event)
{
    if (display != g_our_display) {
        if (g_previous_handler)
            return g_previous_handler(display, event);
        return 0;
    }
    TrapState& trap = trap_state();
    if (trap.active && event->serial >= trap.first_serial) {
        ++trap.errors;
        return 0;
    }
    char text[128] = {0};
    XGetErrorText(display, event->error_code, text, sizeof text - 1);
    std::printf("[vqplat] X error ignored: %s (request %d.%d, resource 0x%lx)\n", text,
                event->request_code, event->minor_code, event->resourceid);
    return 0;
}

Connection* Connection::get()
{
    static std::once_flag once;
    static Connection* connection = nullptr;
    std::call_once(once, [] {
        XInitThreads();
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return;
        connection = new Connection(); // lives to the end of the process
        connection->m_display = display;
        g_our_display = display;
        g_previous_handler = XSetErrorHandler(&Connection::on_error);
        main_queue().set_io_source(ConnectionNumber(display), [] {
            if (connection)
                connection->dispatch_pending();
        });
    });
    return connection;
}

int Connection::watch(unsigned long window, std::function<void(const XEvent&)> handler)
{
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    const int id = m_next_watch++;
    m_watched[id] = Watch{window, std::move(handler)};
    return id;
}

void Connection::unwatch(int id)
{
    std::lock_guard<std::mutex> lock(m_watch_mutex);
    m_watched.erase(id);
}

void Connection::dispatch_pending()
{
    // Events are taken one by one so that a handler can run while Xlib is unlocked.
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        std::lock_guard<std::mutex> lock(m_watch_mutex);
        for (auto& [id, watch] : m_watched) {
            if (watch.window == event.xany.window)
                watch.handler(event);
        }
    }
}

Connection::ErrorTrap::ErrorTrap(Connection& connection) : m_connection(connection)
{
    TrapState& trap = trap_state();
    trap.mutex.lock();
    XLockDisplay(connection.m_display);
    m_first_serial = NextRequest(connection.m_display);
    XUnlockDisplay(connection.m_display);
    trap.first_serial = m_first_serial;
    trap.errors = 0;
    trap.active = true;
}

Connection::ErrorTrap::~ErrorTrap()
{
    release();
}

void Connection::ErrorTrap::release()
{
    if (!m_held)
        return;
    m_held = false;
    TrapState& trap = trap_state();
    trap.active = false;
    trap.mutex.unlock();
}

bool Connection::ErrorTrap::check()
{
    XSync(m_connection.m_display, False);
    return trap_state().errors == 0;
}

} // namespace vqplat::x11
