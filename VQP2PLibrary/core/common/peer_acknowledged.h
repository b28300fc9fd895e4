// A local connection that drains its queue before it closes is done only once the
// application's side has acknowledged every byte written to it. Until then the bytes sit in
// the kernel's send queue, and a close hands them to the kernel alone: a reset (bytes the
// application sent that were not read when the close came, or that arrive after it; the
// system short of socket memory) drops them, and the application's reader sees the stream
// cut short. These helpers, for either generation, tell when that queue is empty and wait
// for it, looking again every kPeerAckPoll.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vq_p2p {

inline constexpr std::chrono::milliseconds kPeerAckPoll{5};

// Bytes written to `socket` that its peer has not acknowledged yet (sent or not); 0 for a
// closed socket or when the kernel does not say.
std::size_t unacknowledged_bytes(boost::asio::ip::tcp::socket& socket);

// Io thread of `socket`: runs `done` once no byte written to `socket` waits for the peer's
// acknowledgement, or the socket is closed, or `deadline` has passed: at once when that is
// so now, else from `timer`'s completion. A cancelled wait runs nothing. `done` must keep
// the owner of `timer` and `socket` alive.
void when_peer_acknowledged(boost::asio::steady_timer& timer, boost::asio::ip::tcp::socket& socket,
                            std::chrono::steady_clock::time_point deadline, std::function<void()> done);

} // namespace vq_p2p
