// Feeds what a device sends on an open talk to the talk's receive step, in full and half
// duplex: V1 frame messages or V0 packs assembled into frames, heartbeats. A frame handed
// on is whole (header and the payload it announces) inside the frame block, half duplex
// hands on nothing, and each step takes bytes from the socket.
//
// Input: byte 0 picks V1 (bit 0), half duplex (bit 1) and the protection mode (bits 2-3);
// the rest is what the device sends before it closes.
#include <cstddef>
#include <cstdint>

#include "fuzz_stream_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_peer::StreamPeer peer(data, size, 2);
    if (!peer.open())
        return 0;
    const bool half = peer.flag(1);
    vqnet::talk_received received;
    for (;;) {
        const vqnet::talk_step step =
            vqnet::talk_receive_step(peer.socket(), peer.v1(), half, peer.buf, peer.pack, received);
        if (step == vqnet::talk_step::ended)
            break;
        peer.count_step();
        if (step != vqnet::talk_step::frame)
            continue;
        if (half || received.whole < vqnet::kFrameHeadSize)
            __builtin_trap();
        peer.check_in_block(received.frame, received.whole);
    }
    return 0;
}
