// The library's own X connection (internal): opened once with XInitThreads first,
// serviced by the main queue, with an error handler that never ends the process.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <map>
#include <mutex>

namespace vqplat::x11 {

class Connection {
public:
    // The connection to $DISPLAY, opened on first use; null when there is no X server.
    static Connection* get();

    Display* display() const { return m_display; }

    // Events of `window` go to handler, on the main queue. The handler must not block.
    // Returns an id for unwatch.
    int watch(unsigned long window, std::function<void(const XEvent&)> handler);
    // After it returns the handler does not run and will not run again.
    void unwatch(int id);

    // Counts X errors raised by requests issued between its construction and check().
    class ErrorTrap {
    public:
        explicit ErrorTrap(Connection& connection);
        ~ErrorTrap();
        // Waits for the server to answer (XSync); true when no error came back.
        bool check();
        // Ends the trap before its scope does.
        void release();

    private:
        Connection& m_connection;
        unsigned long m_first_serial;
        bool m_held = true;
    };

private:
    Connection() = default;
    void dispatch_pending();
    static int on_error(Display* display, XErrorEvent* event);

    Display* m_display = nullptr;
    std::mutex m_watch_mutex;
    struct Watch {
        unsigned long window;
        std::function<void(const XEvent&)> handler;
    };
    int m_next_watch = 1;
    std::map<int, Watch> m_watched;
};

} // namespace vqplat::x11
