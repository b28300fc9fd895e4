#include "decode/StandardFrame.h"

#include <algorithm>
#include <cstring>

#include "toolkit/vq_bitstream.h"

namespace {

constexpr uint8_t kLongStartCode[4] = {0, 0, 0, 1};

bool NeedsStartCodes(const VQFrameHead& head)
{
    const bool video = head.FrameType == VQ_FRAME_I || head.FrameType == VQ_FRAME_P || head.FrameType == VQ_FRAME_V;
    const VQVideoCoding coding = vq_video_coding(head.Codec);
    return video && (coding == VQ_CODING_H264 || coding == VQ_CODING_H265);
}

const uint8_t* PayloadOf(const __VQ_FRAME_S__* f)
{
    return reinterpret_cast<const uint8_t*>(f) + VQ_FRAME_HEAD_SIZE;
}

// One start code met while walking a payload: where it begins, how long it is, and where
// the NAL unit after it begins.
struct StartCode {
    const uint8_t* begin;
    size_t length;
    const uint8_t* unit;
};

// The start code at or after `from` (the search's own bound: a zero byte before it
// counts only when it lies at or after `from`), or begin == end.
StartCode NextStartCode(const uint8_t* from, const uint8_t* end)
{
    const uint8_t* sc = mp4_avc_find_startcode(from, end);
    if (sc >= end)
        return {end, 0, end};
    if (sc > from && sc[-1] == 0)
        return {sc - 1, 4, sc + 3};
    return {sc, 3, sc + 3};
}

void ZeroPadding(uint8_t* dst, size_t dstSize, size_t used)
{
    if (used < dstSize)
        std::memset(dst + used, 0, std::min(vq::kFramePadding, dstSize - used));
}

} // namespace

namespace vq {

uint64_t StandardPayloadSize(const __VQ_FRAME_S__* src)
{
    const uint64_t size = src->frame_head.FrameSize;
    if (!NeedsStartCodes(src->frame_head))
        return size;
    const uint8_t* p = PayloadOf(src);
    const uint8_t* end = p + size;
    uint64_t shortCodes = 0;
    for (StartCode sc = NextStartCode(p, end); sc.begin < end; sc = NextStartCode(sc.unit, end))
        shortCodes += sc.length == 3;
    return size + shortCodes;
}

} // namespace vq

__VQ_FRAME_S__* convert_to_standard_frame(uint8_t* dst, size_t dstSize, __VQ_FRAME_S__* src, bool forceCopy)
{
    if (!dst || dstSize == 0 || !src)
        return nullptr;
    const VQFrameHead& head = src->frame_head;
    const uint8_t* payload = PayloadOf(src);
    const size_t size = head.FrameSize;
    const uint8_t* end = payload + size;

    if (NeedsStartCodes(head)) {
        // Find the first start code that is not 4 bytes long.
        StartCode sc = NextStartCode(payload, end);
        while (sc.begin < end && sc.length == 4)
            sc = NextStartCode(sc.unit, end);
        if (sc.begin < end) {
            const uint64_t newSize = vq::StandardPayloadSize(src);
            if (dstSize < VQ_FRAME_HEAD_SIZE + newSize)
                return nullptr;
            uint8_t* out = dst + VQ_FRAME_HEAD_SIZE;
            const size_t prefix = static_cast<size_t>(sc.begin - payload);
            std::memmove(out, payload, prefix); // dst and src never overlap in practice
            out += prefix;
            while (sc.begin < end) {
                const StartCode next = NextStartCode(sc.unit, end);
                const size_t unit = static_cast<size_t>(next.begin - sc.unit);
                std::memcpy(out, kLongStartCode, sizeof kLongStartCode);
                std::memcpy(out + sizeof kLongStartCode, sc.unit, unit);
                out += sizeof kLongStartCode + unit;
                sc = next;
            }
            std::memcpy(dst, src, VQ_FRAME_HEAD_SIZE);
            auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(dst);
            frame->frame_head.FrameSize = static_cast<uint32_t>(newSize);
            ZeroPadding(dst, dstSize, static_cast<size_t>(out - dst));
            return frame;
        }
    }
    if (!forceCopy)
        return src;
    const size_t whole = VQ_FRAME_HEAD_SIZE + size;
    if (dstSize < whole)
        return nullptr;
    std::memcpy(dst, src, whole);
    ZeroPadding(dst, dstSize, whole);
    return reinterpret_cast<__VQ_FRAME_S__*>(dst);
}
