/*
 * Wraps one TCP or UDP socket with bounded connects and whole-message transfers. Socket() must
 * come first: it resolves the peer and keeps the address list, which Connect_() and SendTo() use
 * later. ConnectTimeout() then combines the non-blocking switch, the connect and a poll.
 * KillSocket() only shuts the socket down, which wakes a thread blocked in it, while Close() also
 * gives up the descriptor. LogError() reports errno with the socket's tag when network logging is
 * on.
 */
#include "vq_common/SyncSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vq_common/vq_net_log.h"

namespace {

bool PortInRange(int port)
{
    return port >= 0 && port <= 65535;
}

} // namespace

SyncSocket::SyncSocket(const char* name)
{
    std::snprintf(m_label, sizeof(m_label), "[%s]", name ? name : "empty");
}

SyncSocket::~SyncSocket()
{
    Close(__LINE__);
    if (m_addr)
        freeaddrinfo(m_addr);
}

void SyncSocket::LogError(const char* fun, int line, const char* tail_format, ...) const
{
    if (!gEnableNetErr.load())
        return;
    // Saved first, because the formatting calls below may change errno.
    const int err = errno;
    char tail[256] = {};
    va_list args;
    va_start(args, tail_format);
    std::vsnprintf(tail, sizeof(tail), tail_format, args);
    va_end(args);
    vqnet_log_printf("%s %s sock:%d, err:%d, fun:%s, line:%d%s\n", m_tag, m_label, m_sock, err, fun, line, tail);
}

// Replaces the list with the resolved addresses of the host, of which only the first is examined.
// A false return can still leave a list behind, when the first entry is neither IPv4 nor IPv6, so
// the caller stays its owner in both cases.
bool SyncSocket::FindAddr(addrinfo** list, const char* host, int port, bool tcp)
{
    if (!list)
        return false;
    if (*list) {
        freeaddrinfo(*list);
        *list = nullptr;
    }
    if (!host || !PortInRange(port))
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host, service.c_str(), &hints, list);
    if (rc != 0) {
        if (gEnableNetErr.load())
            vqnet_log_printf("%s err:%d, fun:%s, line:%d, getaddrinfo_ret:%d\n", "[unknown]", errno, "FindAddr",
                             __LINE__, rc);
        *list = nullptr;
        return false;
    }
    addrinfo* first = *list;
    if (!first || !first->ai_addr)
        return false;
    const std::uint16_t net_port = htons(static_cast<std::uint16_t>(port));
    if (first->ai_family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(first->ai_addr);
        if (in4->sin_port == 0)
            in4->sin_port = net_port;
        return true;
    }
    if (first->ai_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(first->ai_addr);
        if (in6->sin6_port == 0)
            in6->sin6_port = net_port;
        return true;
    }
    return false;
}

bool SyncSocket::Socket(const char* host, int port, const char* tag, bool tcp)
{
    std::snprintf(m_tag, sizeof(m_tag), "%s", tag ? tag : "[unknown]");
    // A socket this object still holds would leak if it were simply replaced.
    if (m_sock >= 0)
        Close(__LINE__);
    if (!PortInRange(port)) {
        LogError("Socket", __LINE__, ", bad_port:%d", port);
        return false;
    }
    if (!FindAddr(&m_addr, host, port, tcp))
        return false;
    m_sock = ::socket(m_addr->ai_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (m_sock < 0) {
        LogError("Socket", __LINE__, "%s", "");
        return false;
    }
    // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
    LogError("Socket", __LINE__, ", create_sock");
    m_tcp = tcp;
    return true;
}

bool SyncSocket::Bind(const char* host, int port)
{
    // A list of its own: m_addr holds the peer and must survive the bind.
    addrinfo* local = nullptr;
    if (!FindAddr(&local, host, port, false)) {
        if (local)
            freeaddrinfo(local);
        return false;
    }
    const int rc = ::bind(m_sock, local->ai_addr, local->ai_addrlen);
    freeaddrinfo(local);
    if (rc != 0) {
        LogError("Bind", __LINE__, ", bind_ret:%d", rc);
        return false;
    }
    return true;
}

bool SyncSocket::SetSockOpt(int option, const void* value, int level)
{
    // The length is fixed at four bytes, so the value must point to an int-sized option; a timeval
    // would not fit.
    if (::setsockopt(m_sock, level, option, value, 4) != 0) {
        LogError("SetSockOpt", __LINE__, "%s", "");
        return false;
    }
    return true;
}

bool SyncSocket::GetSockopt(int option, void* value, int level)
{
    socklen_t length = 4;
    if (::getsockopt(m_sock, level, option, value, &length) != 0) {
        LogError("GetSockopt", __LINE__, "%s", "");
        return false;
    }
    return true;
}

// Despite the method's name, true makes the socket non-blocking. The other status flags are read
// first and kept.
bool SyncSocket::SetBlock(bool non_blocking)
{
    const int flags = ::fcntl(m_sock, F_GETFL, 0);
    if (flags < 0)
        return false;
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(m_sock, F_SETFL, wanted) == 0;
}

bool SyncSocket::Connect_()
{
    if (!m_addr) {
        LogError("Connect_", __LINE__, "%s", "");
        return false;
    }
    // An interrupted connect goes on in the background, like a non-blocking one.
    const int rc = ::connect(m_sock, m_addr->ai_addr, m_addr->ai_addrlen);
    // True means begun, not connected: with EINPROGRESS the outcome shows only later, as
    // writability and SO_ERROR in Select().
    if (rc == 0 || errno == EINPROGRESS || errno == EINTR)
        return true;
    LogError("Connect_", __LINE__, "%s", "");
    return false;
}

bool SyncSocket::Select(bool for_write, unsigned milliseconds, int* timed_out)
{
    // poll has no descriptor limit; an interrupted wait resumes with the time left.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    pollfd pfd{};
    pfd.fd = m_sock;
    pfd.events = for_write ? POLLOUT : POLLIN;
    int rc;
    for (;;) {
        // With 5000 ms asked for and a signal after 1200, the next poll waits about 3800. Once
        // nothing is left it polls with 0, so a socket that is ready still counts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        rc = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        break;
    }
    // poll counts an invalid descriptor as a ready one; it is turned into an error here.
    if (rc > 0 && (pfd.revents & POLLNVAL)) {
        errno = EBADF;
        rc = -1;
    }
    if (rc <= 0) {
        if (timed_out)
            *timed_out = rc == 0 ? 1 : 0;
        if (rc < 0)
            LogError("Select", __LINE__, ", select_ret:%d", rc);
        return false;
    }
    // A refused connect also makes the socket writable, so readiness alone proves nothing; the
    // pending error decides. The time-out flag is left untouched on this path.
    int so_error = 0;
    if (!GetSockopt(SO_ERROR, &so_error, SOL_SOCKET))
        return false;
    if (so_error != 0) {
        errno = so_error;
        return false;
    }
    return true;
}

bool SyncSocket::ConnectTimeout(unsigned milliseconds)
{
    m_first_send_pending = true;
    m_first_recv_pending = true;
    // Non-blocking mode has to come before the connect, which would otherwise block for as long as
    // the system likes. Blocking mode returns afterwards, since Send() counts on one call taking
    // the whole buffer.
    if (!SetBlock(true) || !Connect_() || !Select(true, milliseconds, nullptr))
        return false;
    return SetBlock(false);
}

long SyncSocket::SendOnce(const void* data, std::size_t length)
{
    ssize_t rc;
    do {
        rc = ::send(m_sock, data, length, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

bool SyncSocket::Send(const void* data, unsigned length)
{
    m_first_send_pending = false;
    const long rc = SendOnce(data, length);
    // A partial send counts as a failure and is not continued: 100 of 250 bytes taken gives false.
    if (rc != static_cast<long>(length)) {
        LogError("Send", __LINE__, ", send_ret:%ld, data_len:%u", rc, length);
        return false;
    }
    return true;
}

bool SyncSocket::Recv(void* data, unsigned length)
{
    if (length > kMaxRecv)
        return false;
    if (length == 0)
        return true;
    m_first_recv_pending = false;
    auto* out = static_cast<std::uint8_t*>(data);
    unsigned got = 0;
    std::chrono::steady_clock::time_point began{};
    std::chrono::milliseconds limit{0};
    // Fills the buffer completely or fails. A result of 0 means that the peer has closed, which is
    // a failure too, since bytes are still missing.
    while (got < length) {
        ssize_t rc;
        do {
            rc = ::recv(m_sock, out + got, length - got, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0) {
            LogError("Recv", __LINE__, ", recv_ret:%ld, req:%u, res:%u", static_cast<long>(rc), length, got);
            return false;
        }
        if (got == 0) {
            // The bound counts from the first bytes: waiting for them is the receive
            // time-out's business.
            began = std::chrono::steady_clock::now();
            limit = std::chrono::milliseconds(recv_limit_ms);
            timeval tv{};
            socklen_t tv_len = sizeof tv;
            // Without a limit of its own, the bound is twice the socket's receive time-out: 2 s
            // and 500000 us give 5000 ms. With no time-out set it stays 0, which the check below
            // takes as unbounded.
            if (recv_limit_ms == 0 && ::getsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &tv, &tv_len) == 0)
                limit = 2 * (std::chrono::seconds(tv.tv_sec) +
                             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(tv.tv_usec)));
        }
        got += static_cast<unsigned>(rc);
        // Stops a peer that trickles bytes, each in time for the receive time-out. Data that is
        // whole by now passes, however late.
        if (got < length && limit.count() > 0 && std::chrono::steady_clock::now() - began > limit) {
            LogError("Recv", __LINE__, ", not whole in %lld ms, req:%u, res:%u", static_cast<long long>(limit.count()),
                     length, got);
            return false;
        }
    }
    return true;
}

bool SyncSocket::SendTo(const void* data, unsigned length)
{
    m_first_send_pending = false;
    // Stays -1 without a resolved address, so the comparison below fails.
    ssize_t rc = -1;
    if (m_addr) {
        do {
            rc = ::sendto(m_sock, data, length, MSG_NOSIGNAL, m_addr->ai_addr, m_addr->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
    }
    if (rc != static_cast<ssize_t>(length)) {
        LogError("SendTo", __LINE__, ", send_to_ret:%ld, data_len:%u", static_cast<long>(rc), length);
        return false;
    }
    return true;
}

bool SyncSocket::RecvFrom(void* data, unsigned* length, sockaddr* from, socklen_t* from_length)
{
    if (!length)
        return false;
    if (*length == 0)
        return true;
    m_first_recv_pending = false;
    ssize_t rc;
    do {
        rc = ::recvfrom(m_sock, data, *length, 0, from, from_length);
    } while (rc < 0 && errno == EINTR);
    // An empty datagram gives 0 and is treated as a failure; the length then keeps the caller's
    // value.
    if (rc <= 0) {
        LogError("RecvFrom", __LINE__, ", recv_from_ret:%ld", static_cast<long>(rc));
        return false;
    }
    *length = static_cast<unsigned>(rc);
    return true;
}

// The descriptor stays open and m_sock keeps its number, so the owner still has to call Close().
void SyncSocket::KillSocket(int line)
{
    if (m_sock < 0)
        return;
    LogError("KillSocket", line, ", kill_sock");
    ::shutdown(m_sock, SHUT_RDWR);
}

void SyncSocket::Close(int line)
{
    KillSocket(line);
    if (m_sock >= 0) {
        ::close(m_sock);
        // Marks the object empty: a second Close() does nothing, and Socket() may follow.
        m_sock = -1;
    }
}

std::uint16_t SyncSocket::GetFreePort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (gEnableNetErr.load())
            vqnet_log_printf("create sock = %d\n", fd);
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is released
    // again before the return, so it is not reserved for the caller; a returned 0 reports a
    // failure.
    addr.sin_port = 0;
    socklen_t length = sizeof(addr);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}
