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

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace vq_p2p {

// The bytes the peer of `socket` has received and its reader has not taken yet, when the
// peer is a TCP socket of this host in this network namespace; nullopt when it cannot be
// told (a remote peer, a closed socket, sock_diag refused).
std::optional<std::uint64_t> local_peer_unread_bytes(boost::asio::ip::tcp::socket& socket);

// Of `written` bytes handed to the kernel of `socket`, those the reader has taken: the
// acknowledged ones less those still unread in a local peer's receive queue (looked at
// in that order, so that the count never runs ahead of the reader).
std::uint64_t bytes_taken_by_reader(boost::asio::ip::tcp::socket& socket, std::uint64_t written);

} // namespace vq_p2p
