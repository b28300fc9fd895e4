// For the fuzzers of the device jobs' receivers: what a device sends, written into one end
// of a stream socket pair that is then closed, and the other end as the jobs' blocking
// message socket in a chosen protection mode. Every receive ends (the peer's close or a
// short receive time-out).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vq_job/VQSyncSocketWrapper.h"

namespace fuzz_peer {

constexpr std::size_t kMaxPeerBytes = 60000; // fits one socket buffer, so the writer never blocks

class PeerSocket : public VQSyncSocketWrapper {
public:
    PeerSocket(int fd, int mode) : VQSyncSocketWrapper(nullptr, "fuzz")
    {
        m_sock = fd;
        m_tcp = true;
        SetMode(mode);
        timeval tv{0, 2000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
};

// The protection mode a selector's two bits pick.
inline int mode_of(unsigned bits)
{
    static const int modes[] = {0, 1, 2, 4};
    return modes[bits & 3];
}

// The receiving end holding `size` bytes the peer sent before it closed, or -1.
inline int feed(const std::uint8_t* data, std::size_t size)
{
    int fds[2];
    if (size > kMaxPeerBytes || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    if (size > 0 && send(fds[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    shutdown(fds[1], SHUT_WR);
    close(fds[1]);
    return fds[0];
}

// Every byte of [p, p + n) readable (the sanitizer sees a read past a block).
inline void touch(const std::uint8_t* p, std::size_t n)
{
    volatile std::uint8_t sink = 0;
    for (std::size_t i = 0; i < n; i += 4096)
        sink = p[i];
    if (n)
        sink = p[n - 1];
    (void)sink;
}

} // namespace fuzz_peer
