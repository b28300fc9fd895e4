// How far the reader at the other end of a TCP connection has got, seen from the writer's
// side, for either generation's local connections of a port mapping.
//
// The writer's kernel learns of the reader's progress only through the receive window,
// and on the loopback interface (an MSS of about 64 KiB) the window of a slow reader opens
// in steps of tens of kilobytes: a reader taking 1 kB a second moves no acknowledged byte
// for a minute. A local connection's reader is a socket of this host, though, whose
// unread bytes the kernel tells (sock_diag): the bytes acknowledged minus those still
// unread are what the reader has taken, byte by byte.
#pragma once

#include <netinet/tcp.h>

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

// The counts of the peer of `socket`; nullopt when they cannot be told (a remote peer, a
// closed socket, sock_diag refused). Never blocks.
std::optional<local_peer_counts> local_peer_of(boost::asio::ip::tcp::socket& socket);

// The bytes the peer of `socket` has received and its reader has not taken yet (see
// local_peer_of).
std::optional<std::uint64_t> local_peer_unread_bytes(boost::asio::ip::tcp::socket& socket);

// Of `written` bytes handed to the kernel of `socket`, those the reader has taken: the
// acknowledged ones less those still unread in a local peer's receive queue (looked at
// in that order, so that the count never runs ahead of the reader).
std::uint64_t bytes_taken_by_reader(boost::asio::ip::tcp::socket& socket, std::uint64_t written);

} // namespace vq_p2p
