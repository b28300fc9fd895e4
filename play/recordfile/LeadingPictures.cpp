#include "LeadingPictures.h"

#include "toolkit/vq_bitstream.h"

namespace {
// H.265 unit types: the two kinds of skipped leading pictures, and the first type that
// is not a picture's slice.
constexpr int kHevcRaslN = 8;
constexpr int kHevcRaslR = 9;
constexpr int kHevcFirstNonSlice = 32;
} // namespace

bool vq_hevc_skipped_leading(const uint8_t* data, size_t size)
{
    if (!data || size == 0)
        return false;
    VQNalUnitWalker walker(data, data + size);
    const uint8_t* unit;
    uint32_t unitSize;
    while (walker.Next(&unit, &unitSize)) {
        if (unitSize < 2)
            continue;
        const int type = (unit[0] >> 1) & 0x3F;
        if (type < kHevcFirstNonSlice) // the picture's first slice decides
            return type == kHevcRaslN || type == kHevcRaslR;
    }
    return false;
}

bool VQLeadingPictures::LeaveOut(const VQFrameHead& head, const uint8_t* payload)
{
    if (head.FrameType == VQ_FRAME_I) {
        // Writers start at the first I frame; the leading pictures end at the next one.
        m_state = m_state == State::kBeforeKey ? State::kLeading : State::kPast;
        return false;
    }
    return m_state == State::kLeading && vq_is_video_frame(head.FrameType) &&
           vq_video_coding(head.Codec) == VQ_CODING_H265 && vq_hevc_skipped_leading(payload, head.FrameSize);
}
