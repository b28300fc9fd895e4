// Feeds what a device sends on the binary alarm stream after the open's acknowledgement
// to the stream's receive step: V1 frame messages or V0 packs assembled into frames. An
// alarm handed on lies inside the frame block, within what arrived, and each step takes
// bytes from the socket (the worker never spins on a stream that ended).
//
// Input: byte 0 picks V1 (bit 0) and the protection mode (bits 1-2); the rest is what the
// device sends before it closes.
#include <cstddef>
#include <cstdint>

#include "fuzz_stream_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_peer::StreamPeer peer(data, size, 1);
    if (!peer.open())
        return 0;
    vqnet::alarm_stream_frame frame;
    while (vqnet::alarm_stream_step(peer.socket(), peer.v1(), peer.buf, peer.pack, frame)) {
        peer.count_step();
        if (frame.body)
            peer.check_in_block(frame.body, frame.length, vqnet::kFrameHeadSize);
    }
    return 0;
}
