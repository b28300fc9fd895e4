#include "core/common/local_stream_progress.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vq_p2p {

namespace {

// The kernel's TCP_INFO record as far as its byte counts (the C library's record ends
// before them); the kernel only ever appends fields.
struct tcp_info_with_bytes {
    struct tcp_info base;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
    std::uint64_t bytes_received;
};
static_assert(offsetof(tcp_info_with_bytes, bytes_acked) == 120, "the kernel's tcp_info layout");
static_assert(offsetof(tcp_info_with_bytes, bytes_received) == 128, "the kernel's tcp_info layout");

// Closes the descriptor it holds.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The bytes the application read from its socket: the one whose local end is `app` and
// whose peer is `ours`, looked up by the kernel's socket diagnostics. False when it
// cannot be seen.
bool application_read(const sockaddr_in& app, const sockaddr_in& ours, std::uint64_t& read)
{
    fd_closer nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0)
        return false;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    ask.req.idiag_states = ~0u;
    // One socket by its own view: local end first. An IPv6 socket of the application
    // connected to 127.0.0.1 is found by the same IPv4 lookup.
    ask.req.id.idiag_sport = app.sin_port;
    ask.req.id.idiag_dport = ours.sin_port;
    ask.req.id.idiag_src[0] = app.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = ours.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return false;
    // The kernel answers while it handles the request: the answer is there on return.
    alignas(nlmsghdr) unsigned char answer[8192];
    const ssize_t n = ::recv(nl.fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(head, static_cast<unsigned>(n)) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    int left = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* attr = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type != INET_DIAG_INFO ||
            RTA_PAYLOAD(attr) < offsetof(tcp_info_with_bytes, bytes_received) + sizeof(std::uint64_t))
            continue;
        std::uint64_t received = 0;
        std::memcpy(&received,
                    static_cast<const unsigned char*>(RTA_DATA(attr)) + offsetof(tcp_info_with_bytes, bytes_received),
                    sizeof received);
        // What arrived less what still waits in its receive queue.
        read = received - std::min<std::uint64_t>(received, msg->idiag_rqueue);
        return true;
    }
    return false;
}

} // namespace

local_stream_counts local_stream_progress(boost::asio::ip::tcp::socket& socket)
{
    local_stream_counts counts;
    if (!socket.is_open())
        return counts;
    const int fd = socket.native_handle();
    tcp_info_with_bytes info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info_with_bytes, bytes_received) + sizeof(std::uint64_t)) {
        counts.acked = info.bytes_acked;
        counts.received = info.bytes_received;
    }
    sockaddr_in ours{}, app{};
    socklen_t ours_len = sizeof ours, app_len = sizeof app;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) == 0 && ours.sin_family == AF_INET &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&app), &app_len) == 0 && app.sin_family == AF_INET) {
        counts.app_seen = application_read(app, ours, counts.app_read);
    }
    return counts;
}

local_stream_moves fold_progress(local_stream_counts& seen, const local_stream_counts& now)
{
    local_stream_moves moves;
    moves.taken = (now.app_seen && now.app_read > seen.app_read) || now.acked > seen.acked;
    moves.given = now.received > seen.received;
    seen.app_seen = now.app_seen;
    if (now.app_seen)
        seen.app_read = std::max(seen.app_read, now.app_read);
    seen.acked = std::max(seen.acked, now.acked);
    seen.received = std::max(seen.received, now.received);
    return moves;
}

} // namespace vq_p2p
