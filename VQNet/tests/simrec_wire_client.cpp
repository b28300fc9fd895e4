// The blocking protocol client of the live recorder tests (declared in simrec_process.h):
// apart from the recorder's launcher, since it speaks through the library's codec and so
// needs the library's core, which programs that only start the recorder do not link.
#include "simrec_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vq_common/vq_scramble.h"

namespace vqnettest {

// Closing happens here and not in Connect's failure branches, so a socket whose connection attempt
// failed stays open until the object goes. A negative m_fd means there is nothing to close.
WireClient::~WireClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool WireClient::Connect(const std::string& address, int port, int timeout_ms)
{
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // Whole seconds and the rest in microseconds: 2500 ms gives 2 s and 500 * 1000 = 500000 µs.
    // Both options are set before connect() because on Linux the send timeout bounds the
    // connection attempt too; a timeout of 0 would mean waiting without limit.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only dotted IPv4 text passes; a host name fails here, as no name lookup is made.
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return false;
    return connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool WireClient::SendAll(const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, so `done` carries the position on. MSG_NOSIGNAL
        // turns a connection closed by the peer into an error return, where SIGPIPE would end the
        // test process.
        const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send timeout ends here as well, and part of the message may already have gone out.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Fills `out` with exactly `len` bytes or fails; `why` is written on failure only. The socket
// timeout applies to each recv(), so bytes that trickle in can stretch the whole read beyond it.
bool WireClient::RecvExact(std::uint8_t* out, std::size_t len, result* why)
{
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = recv(m_fd, out + done, len - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // SO_RCVTIMEO running out shows as EAGAIN. Bytes taken before that are not put back, so a
        // timeout in mid-message loses the message boundary.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *why = result::timed_out;
            return false;
        }
        // Zero is the peer's orderly close; other socket errors are reported as the same result.
        if (n <= 0) {
            *why = result::closed;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the fixed-size head, learns the total length from it, then reads the rest and opens the
// message. `inner` changes only on ok, and `error` only once a complete message has been opened.
WireClient::result WireClient::Receive(int mode, const vqnet::envelope_keys& keys, std::vector<std::uint8_t>& inner,
                                       vqnet::wire_error* error)
{
    std::uint8_t head_bytes[vqnet::kMsgHeadSize];
    result why = result::ok;
    if (!RecvExact(head_bytes, sizeof head_bytes, &why))
        return why;
    vqnet::MsgHeadWrap head = vqnet::MsgHeadWrap::read(head_bytes);
    // The length of a scrambled head has to come from the peeked copy. `head_bytes` keeps the
    // bytes as received, which open_message gets later.
    if (head.scrambled())
        head = vqnet::peek_scrambled_head(head_bytes);
    // Checked before the buffer is allocated, so the announced length cannot ask for more than is
    // allowed. The body stays unread on the connection after too_big.
    if (!vqnet::message_length_allowed(head))
        return result::too_big;
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(head.total_length()));
    std::memcpy(msg.data(), head_bytes, sizeof head_bytes);
    // The total length includes the head. A message of the head alone leaves 0 bytes to read,
    // which succeeds at once.
    if (!RecvExact(msg.data() + sizeof head_bytes, msg.size() - sizeof head_bytes, &why))
        return why;
    const vqnet::opened_message r = vqnet::open_message(mode, msg.data(), msg.size(), keys, vqnet::kMaxMessageSize);
    if (error)
        *error = r.error;
    if (r.error != vqnet::wire_error::ok)
        return result::refused;
    inner.assign(msg.begin() + static_cast<std::ptrdiff_t>(r.offset),
                 msg.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
    return result::ok;
}

} // namespace vqnettest
