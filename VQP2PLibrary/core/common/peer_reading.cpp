#include "core/common/peer_reading.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/common/peer_acknowledged.h"

namespace vq_p2p {

namespace {

std::atomic<diag_exchange> g_exchange{nullptr};
// The process's first refusal has been told.
std::atomic<bool> g_refusal_told{false};

// The netlink socket of one look, closed on every path.
class netlink_socket {
public:
    netlink_socket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~netlink_socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    netlink_socket(const netlink_socket&) = delete;
    netlink_socket& operator=(const netlink_socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

template <std::size_t N>
void put_address(const boost::asio::ip::address& address, std::uint32_t (&out)[N])
{
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), std::min(sizeof out, bytes.size()));
    }
}

} // namespace

void set_diag_exchange(diag_exchange exchange)
{
    g_exchange = exchange;
}

namespace {

ssize_t exchange_with_kernel(const void* request, std::size_t size, void* answer, std::size_t room)
{
    if (const diag_exchange exchange = g_exchange.load())
        return exchange(request, size, answer, room);
    const netlink_socket diag;
    if (diag.fd() < 0)
        return -1;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.fd(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(size))
        return -1;
    // The kernel answers a lookup of one socket within the send: the answer is there.
    return ::recv(diag.fd(), answer, room, MSG_DONTWAIT);
}

// The kernel's answer for the peer of `local`-`remote`: its counts, nullopt with `refused`
// when it would not tell, nullopt alone when it has no such socket (the peer closed).
std::optional<local_peer_counts> ask_kernel(const boost::asio::ip::tcp::endpoint& local,
                                            const boost::asio::ip::tcp::endpoint& remote, bool& refused)
{
    refused = true;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 request;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    ask.request.idiag_states = ~0u;
    // The peer's socket: its own end is our remote end, its remote end ours.
    ask.request.id.idiag_sport = htons(remote.port());
    ask.request.id.idiag_dport = htons(local.port());
    put_address(remote.address(), ask.request.id.idiag_src);
    put_address(local.address(), ask.request.id.idiag_dst);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    alignas(nlmsghdr) unsigned char answer[8192];
    const ssize_t n = exchange_with_kernel(&ask, sizeof ask, answer, sizeof answer);
    if (n <= 0)
        return std::nullopt;
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(head, static_cast<unsigned>(n)))
        return std::nullopt;
    if (head->nlmsg_type == NLMSG_ERROR) {
        // No such socket: the peer is gone, which is no refusal.
        if (head->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
            static_cast<const nlmsgerr*>(NLMSG_DATA(head))->error == -ENOENT)
            refused = false;
        return std::nullopt;
    }
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    refused = false;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    local_peer_counts counts;
    counts.unread = found->idiag_rqueue;
    int left = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* attr = reinterpret_cast<const rtattr*>(found + 1); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type != INET_DIAG_INFO ||
            RTA_PAYLOAD(attr) < offsetof(tcp_info_with_bytes, bytes_received) + sizeof(std::uint64_t))
            continue;
        std::uint64_t received = 0;
        std::memcpy(&received,
                    static_cast<const unsigned char*>(RTA_DATA(attr)) + offsetof(tcp_info_with_bytes, bytes_received),
                    sizeof received);
        counts.received = received;
        break;
    }
    return counts;
}

// The socket is still one the kernel finds by its addresses (not closed by a reset).
bool still_connected(boost::asio::ip::tcp::socket& socket)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state != TCP_CLOSE;
}

} // namespace

local_peer_look look_at_local_peer(boost::asio::ip::tcp::socket& socket)
{
    local_peer_look look;
    if (!socket.is_open())
        return look;
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec)
        return look;
    const auto remote = socket.remote_endpoint(ec);
    // A connection accepted on a loopback address comes from this host, whatever address
    // its program bound.
    if (ec || !local.address().is_loopback() || local.address().is_v4() != remote.address().is_v4())
        return look;
    bool refused = false;
    look.counts = ask_kernel(local, remote, refused);
    // "No such socket" is also all a kernel without TCP socket diagnostics answers: a look
    // at our own socket, which exists while it is connected, tells the two apart.
    if (!look.counts && !refused && still_connected(socket)) {
        bool own_refused = false;
        if (!ask_kernel(remote, local, own_refused))
            refused = true;
    }
    if (refused) {
        look.unseen = true;
        look.first_refusal = !g_refusal_told.exchange(true);
    }
    return look;
}

std::optional<local_peer_counts> local_peer_of(boost::asio::ip::tcp::socket& socket)
{
    return look_at_local_peer(socket).counts;
}

std::optional<std::uint64_t> local_peer_unread_bytes(boost::asio::ip::tcp::socket& socket)
{
    if (const auto peer = local_peer_of(socket))
        return peer->unread;
    return std::nullopt;
}

reader_progress progress_of_reader(boost::asio::ip::tcp::socket& socket, std::uint64_t written)
{
    reader_progress progress;
    const std::uint64_t outstanding = unacknowledged_bytes(socket);
    progress.acked = written - std::min(outstanding, written);
    const local_peer_look peer = look_at_local_peer(socket);
    progress.first_refusal = peer.first_refusal;
    if (peer.unseen)
        return progress;
    std::uint64_t taken = progress.acked;
    if (peer.counts)
        taken -= std::min(peer.counts->unread, taken);
    progress.taken = taken;
    return progress;
}

} // namespace vq_p2p
