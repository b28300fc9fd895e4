// Feeds what a device sends on a record play or a download after the open's acknowledgement
// to their receive steps: V1 messages (frames and notices: repositioned, no data, end, no
// bandwidth, end marks) or V0 packs assembled into frames. A frame handed on lies inside
// the frame block and within what was assembled, holds at least its header, and each step
// takes bytes from the socket.
//
// Input: byte 0 picks V1 (bit 0), download rather than play (bit 1) and the protection
// mode (bits 2-3); the rest is what the device sends before it closes.
#include <cstddef>
#include <cstdint>

#include "fuzz_stream_peer.h"

namespace {

void check_record_frame(const fuzz_peer::StreamPeer& peer, const std::uint8_t* frame, std::size_t length,
                        std::size_t assembled)
{
    if (length < vqnet::kFrameHeadSize || length > assembled)
        __builtin_trap();
    peer.check_in_block(frame, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_peer::StreamPeer peer(data, size, 2);
    if (!peer.open())
        return 0;
    if (peer.flag(1)) {
        vqnet::download_received r;
        while (vqnet::download_receive_step(peer.socket(), peer.v1(), peer.buf, peer.pack, r)) {
            peer.count_step();
            if (r.end && r.frame)
                __builtin_trap();
            if (r.frame)
                check_record_frame(peer, r.frame, r.length, r.assembled);
        }
    } else {
        vqnet::play_received r;
        while (vqnet::play_receive_step(peer.socket(), peer.v1(), peer.buf, peer.pack, r)) {
            peer.count_step();
            // What the player reads: the header always, the rest as the length says.
            if (r.frame && r.length >= vqnet::kFrameHeadSize)
                check_record_frame(peer, r.frame, r.length, peer.buf.frame_length);
        }
    }
    return 0;
}
