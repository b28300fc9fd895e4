// Feeds what a device sends on the binary alarm stream after the open's acknowledgement
// to the stream's receive step: V1 frame messages or V0 packs assembled into frames. An
// alarm handed on lies inside the frame block, within what arrived, and each step takes
// bytes from the socket (the worker never spins on a stream that ended).
//
// Input: byte 0 picks V1 (bit 0) and the protection mode (bits 1-2); the rest is what the
// device sends before it closes.
#include <cstddef>
#include <cstdint>

#include "fuzz_peer_socket.h"
#include "vq_job/binary_stream_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool v1 = (data[0] & 1) != 0;
    const int fd = fuzz_peer::feed(data + 1, size - 1);
    if (fd < 0)
        return 0;
    fuzz_peer::PeerSocket socket(fd, fuzz_peer::mode_of(data[0] >> 1));
    vqnet::FrameBuf buf;
    vqnet::PackBuf pack;
    vqnet::alarm_stream_frame frame;
    std::size_t steps = 0;
    while (vqnet::alarm_stream_step(socket, v1, buf, pack, frame)) {
        if (++steps > size)
            __builtin_trap(); // a step that took nothing from the socket
        if (!frame.body)
            continue;
        const std::uint8_t* block = buf.data.get();
        if (frame.body < block + vqnet::kFrameHeadSize || frame.body + frame.length > block + buf.capacity)
            __builtin_trap();
        fuzz_peer::touch(frame.body, frame.length);
    }
    return 0;
}
