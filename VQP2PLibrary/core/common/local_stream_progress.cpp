/*
 * Reads the kernel's counters on both ends of a local connection and turns two successive readings
 * into a direction of movement. The socket's own TCP_INFO gives acknowledged and received bytes,
 * and the look at the peer gives what the application really read.
 */
#include "core/common/local_stream_progress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "core/common/peer_reading.h"

namespace vq_p2p {

local_stream_counts local_stream_progress(boost::asio::ip::tcp::socket& socket)
{
    local_stream_counts counts;
    if (!socket.is_open())
        return counts;
    const int fd = socket.native_handle();
    tcp_info_with_bytes info{};
    socklen_t len = sizeof info;
    // The kernel reports how much it filled in; a shorter answer lacks the byte counts, which then
    // stay 0.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info_with_bytes, bytes_received) + sizeof(std::uint64_t)) {
        counts.acked = info.bytes_acked;
        counts.received = info.bytes_received;
    }
    // What arrived at the application's socket less what still waits in its queue.
    const local_peer_look app = look_at_local_peer(socket);
    counts.app_unseen = app.unseen;
    counts.first_refusal = app.first_refusal;
    if (app.counts && app.counts->received) {
        counts.app_seen = true;
        // With 500 received and 120 unread, 380 were read; the min keeps the unsigned difference
        // from wrapping.
        counts.app_read = *app.counts->received - std::min(*app.counts->received, app.counts->unread);
    }
    return counts;
}

local_stream_moves fold_progress(local_stream_counts& seen, const local_stream_counts& now)
{
    local_stream_moves moves;
    // Compared before the folding below overwrites the old values. A failed reading of 0 against
    // 900 shows no move and leaves 900 in place.
    moves.taken = (now.app_seen && now.app_read > seen.app_read) || now.acked > seen.acked;
    moves.given = now.received > seen.received;
    seen.app_seen = now.app_seen;
    seen.app_unseen = now.app_unseen;
    if (now.app_seen)
        seen.app_read = std::max(seen.app_read, now.app_read);
    seen.acked = std::max(seen.acked, now.acked);
    seen.received = std::max(seen.received, now.received);
    return moves;
}

} // namespace vq_p2p
