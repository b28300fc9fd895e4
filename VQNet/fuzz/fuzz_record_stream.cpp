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

#include "fuzz_peer_socket.h"
#include "vq_job/binary_stream_steps.h"

namespace {

void check_record_frame(const vqnet::FrameBuf& buf, const std::uint8_t* frame, std::size_t length,
                        std::size_t assembled)
{
    const std::uint8_t* block = buf.data.get();
    if (length < vqnet::kFrameHeadSize || length > assembled)
        __builtin_trap();
    if (frame < block || frame + length > block + buf.capacity)
        __builtin_trap();
    fuzz_peer::touch(frame, length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool v1 = (data[0] & 1) != 0;
    const bool download = (data[0] & 2) != 0;
    const int fd = fuzz_peer::feed(data + 1, size - 1);
    if (fd < 0)
        return 0;
    fuzz_peer::PeerSocket socket(fd, fuzz_peer::mode_of(data[0] >> 2));
    vqnet::FrameBuf buf;
    vqnet::PackBuf pack;
    std::size_t steps = 0;
    if (download) {
        vqnet::download_received r;
        while (vqnet::download_receive_step(socket, v1, buf, pack, r)) {
            if (++steps > size)
                __builtin_trap();
            if (r.end && r.frame)
                __builtin_trap();
            if (r.frame)
                check_record_frame(buf, r.frame, r.length, r.assembled);
        }
    } else {
        vqnet::play_received r;
        while (vqnet::play_receive_step(socket, v1, buf, pack, r)) {
            if (++steps > size)
                __builtin_trap();
            // What the player reads: the header always, the rest as the length says.
            if (r.frame && r.length >= vqnet::kFrameHeadSize)
                check_record_frame(buf, r.frame, r.length, buf.frame_length);
        }
    }
    return 0;
}
