// Feeds arbitrary sequences of V0 packs to FrameBuf::AddPack, the assembler of frames
// from packs, with nothing between: numbers at or past the frame's count, counts that
// change within a frame, payloads past their slot or past the pack, frames past 16 MiB,
// headers claiming more than was assembled. Whatever comes, nothing is written outside
// the block, and a completed frame lies inside it and (with the check) holds what its
// header claims.
//
// Input: byte 0 chooses the check; then packs, each as a 12-byte pack head (flags, type,
// u16 count, u32 frame number, u16 number, u16 payload length, little-endian), a u16
// count of the bytes that follow the head in the pack (extension and payload; cut to the
// pack buffer and to what the input holds), and those bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vq_common/vq_media_pack.h"

namespace {

constexpr int kMaxPacks = 4096;

std::uint32_t load_u32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void check_frame(const vqnet::FrameBuf& frame, bool check)
{
    if (frame.frame_offset + frame.frame_length > frame.capacity || !frame.data)
        __builtin_trap();
    if (frame.frame_length > vqnet::kMaxMessageSize)
        __builtin_trap();
    if (check) {
        const std::uint8_t* f = frame.data.get() + frame.frame_offset;
        if (frame.frame_length <= vqnet::kFrameHeadSize ||
            vqnet::kFrameHeadSize + std::uint64_t{load_u32(f + 12)} > frame.frame_length)
            __builtin_trap();
        if (frame.key_wait) // a frame handed out ends the wait for a key frame
            __builtin_trap();
    }
    // The whole frame is readable.
    volatile std::uint8_t sink = 0;
    if (frame.frame_length)
        sink = frame.data[frame.frame_offset + frame.frame_length - 1];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool check = (data[0] & 1) != 0;
    std::size_t at = 1;
    vqnet::FrameBuf frame;
    vqnet::PackBuf pack;
    for (int n = 0; n < kMaxPacks && at + vqnet::kPackHeadSize + 2 <= size; ++n) {
        std::memcpy(pack.data, data + at, vqnet::kPackHeadSize);
        at += vqnet::kPackHeadSize;
        std::size_t rest = static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8;
        at += 2;
        if (rest > sizeof pack.data - vqnet::kPackHeadSize)
            rest = sizeof pack.data - vqnet::kPackHeadSize;
        if (rest > size - at)
            rest = size - at;
        std::memcpy(pack.data + vqnet::kPackHeadSize, data + at, rest);
        at += rest;
        pack.length = vqnet::kPackHeadSize + rest;
        if (vqnet::FrameBuf::AddPack(frame, pack, check))
            check_frame(frame, check);
        if (frame.capacity > vqnet::kMaxMessageSize + 65536)
            __builtin_trap();
    }
    return 0;
}
