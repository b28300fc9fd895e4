// Receiving datagrams into a pooled buffer, shared by the UDP clients of both
// generations: the room made before every receive, one non-blocking receive that tells a
// truncated datagram apart, and the batch record that carries each datagram with its
// sender through one buffer.
//
// Batch record (integers in host order):
//   0   8  zero
//   8   4  size of the sender endpoint, always 28
//   12  28 sender endpoint, as socket-address bytes (an IPv4 address padded with zeros)
//   40  4  datagram length n
//   44  n  datagram bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/udp.hpp>
#include <sys/socket.h>

#include "core/common/basic_buffer.h"

namespace vq_p2p {

inline constexpr std::size_t kBatchRecordHeadSize = 44;
inline constexpr std::size_t kBatchRecordEndpointSize = 28;
// Room for the largest datagram of either family (65507 bytes over IPv4, 65527 over IPv6).
inline constexpr std::size_t kDatagramRoom = 65536;

// Makes `head` bytes plus kDatagramRoom free at the write index, growing by `grow` free
// bytes when fewer are free; the unread bytes plus the room may not pass `limit`.
// 0, or -5 when the room cannot be had.
template <class Pool>
int make_datagram_room(basic_buffer<Pool>& buf, std::size_t head, std::uint64_t grow, std::uint64_t limit)
{
    const std::uint64_t need = head + kDatagramRoom;
    if (buf.writeable_bytes() >= need)
        return vq_p2p_success;
    const std::uint64_t want = grow > need ? grow : need;
    if (buf.readable_bytes() + want > limit)
        return vq_p2p_alloc_error;
    return buf.ensure_writeable_bytes(want);
}

enum class datagram_result {
    received,   // a datagram (possibly empty) is in the room
    none,       // nothing waiting
    truncated,  // larger than the room: dropped
    failed,     // the receive failed; errno is kept
};

// One receive without blocking into `room` (at least kDatagramRoom bytes); the sender goes
// to `from`, the length to `length`.
datagram_result receive_datagram(int fd, unsigned char* room, std::size_t room_size, sockaddr_storage& from,
                                 socklen_t& from_len, std::size_t& length);

// Writes the record head for a datagram of `length` bytes from `from` at `head`.
void write_batch_record_head(unsigned char* head, const sockaddr_storage& from, socklen_t from_len,
                             std::uint32_t length);

// The sender as an endpoint (IPv4 or IPv6; any other family gives the unspecified one).
boost::asio::ip::udp::endpoint endpoint_of(const sockaddr_storage& from, socklen_t from_len);

struct batch_record {
    boost::asio::ip::udp::endpoint sender;
    const unsigned char* data = nullptr;
    std::uint32_t size = 0;
};

// Reads the record at the front of `bytes`: its size in `consumed`; false when fewer than a
// whole record's bytes are there or the head is not one.
bool read_batch_record(const unsigned char* bytes, std::size_t available, batch_record& out, std::size_t& consumed);

} // namespace vq_p2p
