#include "core/common/peer_acknowledged.h"

#include <sys/ioctl.h>

#include <linux/sockios.h>

#include "core/common/loop_run.h"

namespace vq_p2p {

std::size_t unacknowledged_bytes(boost::asio::ip::tcp::socket& socket)
{
    if (!socket.is_open())
        return 0;
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<std::size_t>(queued);
}

void when_peer_acknowledged(boost::asio::steady_timer& timer, boost::asio::ip::tcp::socket& socket,
                            std::chrono::steady_clock::time_point deadline, std::function<void()> done)
{
    if (unacknowledged_bytes(socket) == 0 || std::chrono::steady_clock::now() >= deadline) {
        done();
        return;
    }
    timer.expires_after(kPeerAckPoll);
    // Bound to the run of the timer's loop: a loop stopped and started again never runs a
    // poll of its earlier run.
    auto& context = timer.get_executor().context();
    timer.async_wait(in_run(context, [&timer, &socket, deadline, done = std::move(done)](
                                         const boost::system::error_code& ec) mutable {
        if (ec == boost::asio::error::operation_aborted)
            return;
        when_peer_acknowledged(timer, socket, deadline, std::move(done));
    }));
}

} // namespace vq_p2p
