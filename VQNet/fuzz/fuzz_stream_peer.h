// The opening the fuzzers of the binary stream receive steps share: byte 0 of the input
// selects (V1 in bit 0, the target's own flags above it, the protection mode in the two
// bits from `mode_shift`), the rest is what the device sends before it closes. Beside the
// socket: the frame and pack buffers the steps assemble into, the bound on the steps
// (each takes bytes from the socket, so there are never more than bytes sent), and the
// check that what a step hands on lies inside the frame block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_peer_socket.h"
#include "vq_job/binary_stream_steps.h"

namespace fuzz_peer {

class StreamPeer {
public:
    StreamPeer(const std::uint8_t* data, std::size_t size, unsigned mode_shift) : m_size(size)
    {
        if (size < 1)
            return;
        m_selector = data[0];
        const int fd = feed(data + 1, size - 1);
        if (fd >= 0)
            m_socket.emplace(fd, mode_of(m_selector >> mode_shift));
    }

    // False when there is no input or its bytes could not be sent.
    bool open() const { return m_socket.has_value(); }
    bool v1() const { return (m_selector & 1) != 0; }
    bool flag(unsigned bit) const { return ((m_selector >> bit) & 1) != 0; }
    PeerSocket& socket() { return *m_socket; }

    // One more step; a step that took nothing from the socket would loop forever.
    void count_step()
    {
        if (++m_steps > m_size)
            __builtin_trap();
    }

    // [p, p + n) inside the frame block from byte `first` on, every byte of it readable.
    void check_in_block(const std::uint8_t* p, std::size_t n, std::size_t first = 0) const
    {
        const std::uint8_t* block = buf.data.get();
        if (p < block + first || p + n > block + buf.capacity)
            __builtin_trap();
        touch(p, n);
    }

    vqnet::FrameBuf buf;
    vqnet::PackBuf pack;

private:
    std::size_t m_size;
    std::size_t m_steps = 0;
    std::uint8_t m_selector = 0;
    std::optional<PeerSocket> m_socket;
};

} // namespace fuzz_peer
