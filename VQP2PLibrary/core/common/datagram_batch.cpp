/*
 * Receives single datagrams and packs them with their senders into records that can be read back
 * from one buffer. `receive_datagram` supplies the address and length that
 * `write_batch_record_head` stores in front of the payload; `read_batch_record` later checks that
 * head and rebuilds the sender through `endpoint_of`. Nothing here keeps state, so callers advance
 * their own buffer positions.
 */
#include "core/common/datagram_batch.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>

namespace vq_p2p {

datagram_result receive_datagram(int fd, unsigned char* room, std::size_t room_size, sockaddr_storage& from,
                                 socklen_t& from_len, std::size_t& length)
{
    iovec iov{room, room_size};
    msghdr msg{};
    std::memset(&from, 0, sizeof(from));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        // A signal can interrupt the call before anything is read, so EINTR just tries again.
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? datagram_result::none : datagram_result::failed;
    from_len = msg.msg_namelen;
    // `length` is not written on this path, nor when the receive fails; use it only after
    // `received`.
    if (msg.msg_flags & MSG_TRUNC)
        return datagram_result::truncated;
    length = static_cast<std::size_t>(n);
    return datagram_result::received;
}

void write_batch_record_head(unsigned char* head, const sockaddr_storage& from, socklen_t from_len,
                             std::uint32_t length)
{
    // Clears the padding too: a 16-byte IPv4 address fills offsets 12 to 27 and leaves 28 to 39
    // zero.
    std::memset(head, 0, kBatchRecordHeadSize);
    const std::uint32_t endpoint_size = kBatchRecordEndpointSize;
    std::memcpy(head + 8, &endpoint_size, 4);
    std::memcpy(head + 12, &from, std::min<std::size_t>(from_len, kBatchRecordEndpointSize));
    std::memcpy(head + 40, &length, 4);
}

boost::asio::ip::udp::endpoint endpoint_of(const sockaddr_storage& from, socklen_t from_len)
{
    boost::asio::ip::udp::endpoint ep;
    // The length is checked with the family, so a short address yields the default endpoint.
    if (from.ss_family == AF_INET && from_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(ep.data(), &from, sizeof(sockaddr_in));
    } else if (from.ss_family == AF_INET6 && from_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        ep.resize(sizeof(sockaddr_in6));
        std::memcpy(ep.data(), &from, sizeof(sockaddr_in6));
    }
    return ep;
}

bool read_batch_record(const unsigned char* bytes, std::size_t available, batch_record& out, std::size_t& consumed)
{
    if (!bytes || available < kBatchRecordHeadSize)
        return false;
    std::uint32_t endpoint_size = 0, length = 0;
    std::memcpy(&endpoint_size, bytes + 8, 4);
    std::memcpy(&length, bytes + 40, 4);
    // The subtraction cannot wrap, as at least 44 bytes were checked above. With 100 available, a
    // length up to 56 passes.
    if (endpoint_size != kBatchRecordEndpointSize || length > available - kBatchRecordHeadSize)
        return false;
    sockaddr_storage from{};
    std::memcpy(&from, bytes + 12, kBatchRecordEndpointSize);
    out.sender = endpoint_of(from, kBatchRecordEndpointSize);
    // Points into the caller's bytes without copying, so it is valid only while that buffer stays
    // in place.
    out.data = bytes + kBatchRecordHeadSize;
    out.size = length;
    // A 10-byte datagram consumes 54 bytes, which is where the next record starts.
    consumed = kBatchRecordHeadSize + length;
    return true;
}

} // namespace vq_p2p
