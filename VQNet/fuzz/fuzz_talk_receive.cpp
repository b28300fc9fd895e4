// Feeds what a device sends on an open talk to the talk's receive step, in full and half
// duplex: V1 frame messages or V0 packs assembled into frames, heartbeats. A frame handed
// on is whole (header and the payload it announces) inside the frame block, half duplex
// hands on nothing, and each step takes bytes from the socket.
//
// Input: byte 0 picks V1 (bit 0), half duplex (bit 1) and the protection mode (bits 2-3);
// the rest is what the device sends before it closes.
#include <cstddef>
#include <cstdint>

#include "fuzz_peer_socket.h"
#include "vq_job/binary_stream_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool v1 = (data[0] & 1) != 0;
    const bool half = (data[0] & 2) != 0;
    const int fd = fuzz_peer::feed(data + 1, size - 1);
    if (fd < 0)
        return 0;
    fuzz_peer::PeerSocket socket(fd, fuzz_peer::mode_of(data[0] >> 2));
    vqnet::FrameBuf buf;
    vqnet::PackBuf pack;
    vqnet::talk_received received;
    std::size_t steps = 0;
    for (;;) {
        const vqnet::talk_step step = vqnet::talk_receive_step(socket, v1, half, buf, pack, received);
        if (step == vqnet::talk_step::ended)
            break;
        if (++steps > size)
            __builtin_trap();
        if (step != vqnet::talk_step::frame)
            continue;
        if (half || received.whole < vqnet::kFrameHeadSize)
            __builtin_trap();
        const std::uint8_t* block = buf.data.get();
        if (received.frame < block || received.frame + received.whole > block + buf.capacity)
            __builtin_trap();
        fuzz_peer::touch(received.frame, received.whole);
    }
    return 0;
}
