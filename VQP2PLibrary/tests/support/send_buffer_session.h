// A local session of the library (any connection class on the tcp client) with a way for a
// test to shrink its socket's send buffer, so that what it writes to the application stays
// queued in the session rather than in the kernel.
#pragma once

#include <sys/socket.h>

namespace p2ptest {

template <class Session>
class WithSendBuffer : public Session {
public:
    using Session::Session;
    // Gives the connection's socket a send buffer of `bytes`; false before the accept.
    bool set_send_buffer(int bytes)
    {
        bool set = false;
        this->io_service_.sync_post([&] {
            set = this->socket_.is_open() &&
                  ::setsockopt(this->socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
        });
        return set;
    }
};

} // namespace p2ptest
