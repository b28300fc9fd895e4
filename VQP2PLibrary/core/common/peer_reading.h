// How far the reader at the other end of a TCP connection has got, seen from the writer's
// side, for either generation's local connections of a port mapping.
//
// The writer's kernel learns of the reader's progress only through the receive window,
// and on the loopback interface (an MSS of about 64 KiB) the window of a slow reader opens
// in steps of tens of kilobytes: a reader taking 1 kB a second moves no acknowledged byte
// for a minute. A local connection's reader is a socket of this host, though, whose
// unread bytes the kernel tells (sock_diag): the bytes acknowledged minus those still
// unread are what the reader has taken, byte by byte.
//
// Whatever a listener on a loopback address accepts comes from this host, whatever address
// the program at the other end bound (the host's LAN address, another 127.x): the kernel is
// asked whenever the accepted socket's own address is a loopback one. When it will not
// answer (a sandbox that denies netlink sockets, a kernel without socket diagnostics), such
// a reader cannot be seen: its acknowledged bytes may still wait in its queue, so they are
// not counted as taken, and the first refusal of the process is told once to its caller,
// which logs it.
#pragma once

#include <netinet/tcp.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace vq_p2p {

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

// The peer of a connection, when it is a TCP socket of this host in this network
// namespace, as its kernel counts it.
struct local_peer_counts {
    // Received and not taken by its reader yet.
    std::uint64_t unread = 0;
    // All it received, when the kernel tells it.
    std::optional<std::uint64_t> received;
};

// What a look at the peer of `socket` found.
struct local_peer_look {
    // Its counts; nullopt when they cannot be told (a remote peer, a closed socket, no such
    // socket any more, sock_diag refused).
    std::optional<local_peer_counts> counts;
    // The peer is a socket of this host (the socket's own address is a loopback one) but the
    // kernel refused to tell its counts: its reader cannot be seen.
    bool unseen = false;
    // This refusal is the process's first: the caller logs it (one line per process).
    bool first_refusal = false;
};

// Looks at the peer of `socket`. Never blocks.
local_peer_look look_at_local_peer(boost::asio::ip::tcp::socket& socket);

// The counts of the peer of `socket` (look_at_local_peer's counts).
std::optional<local_peer_counts> local_peer_of(boost::asio::ip::tcp::socket& socket);

// The line a caller logs for the process's first refusal.
inline constexpr const char* kPeerLookupRefusedLine =
    "the kernel refuses to tell a local reader's counts (socket diagnostics): readers on this host are "
    "judged by acknowledgements and the window alone, and bytes waiting in their queues are not counted "
    "as taken";

// A look's exchange with the kernel: the socket diagnostics request of `size` bytes in, the
// kernel's answer (at most `room` bytes) out; its length, or -1 when no answer came. Tests
// put in one that refuses, as a sandbox that denies netlink sockets does, or one that
// answers as a kernel without TCP socket diagnostics; nullptr restores the kernel's own.
using diag_exchange = ssize_t (*)(const void* request, std::size_t size, void* answer, std::size_t room);
void set_diag_exchange(diag_exchange exchange);

// The bytes the peer of `socket` has received and its reader has not taken yet (see
// local_peer_of).
std::optional<std::uint64_t> local_peer_unread_bytes(boost::asio::ip::tcp::socket& socket);

// Of `written` bytes handed to the kernel of `socket`, how far the reader has got.
struct reader_progress {
    // Those the reader's side acknowledged.
    std::uint64_t acked = 0;
    // Those the reader has taken: the acknowledged ones less those still unread in a local
    // peer's receive queue (looked at in that order, so that the count never runs ahead of
    // the reader); for a remote peer the acknowledged ones. nullopt when the reader cannot
    // be seen (see local_peer_look::unseen).
    std::optional<std::uint64_t> taken;
    bool first_refusal = false;
};
reader_progress progress_of_reader(boost::asio::ip::tcp::socket& socket, std::uint64_t written);

} // namespace vq_p2p
