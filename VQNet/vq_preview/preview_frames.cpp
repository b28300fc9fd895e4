/*
 * Judges live frames by their header bytes and flags a key frame that a gap follows. The tracker
 * compares each predicted frame with the last number it kept, so frames must reach it in arrival
 * order. A key frame sets the numbering anew and ends a loss.
 */
#include "vq_preview/preview_frames.h"

#include <cstring>

#include "vq_common/vq_bytes.h"

namespace vqnet {

namespace {

constexpr std::size_t kHeadSize = 40;
constexpr std::size_t kTypeAt = 4;
constexpr std::size_t kFlagsAt = 7;
constexpr std::size_t kNumberAt = 8;
constexpr std::size_t kWidthAt = 32;
constexpr std::size_t kHeightAt = 34;

} // namespace

bool starts_with_frame_magic(const std::uint8_t* data, std::size_t length)
{
    return data && length >= kHeadSize && std::memcmp(data, kFrameMagic, sizeof kFrameMagic) == 0;
}

preview_frame_verdict preview_frame_tracker::examine(const std::uint8_t* frame, std::size_t length)
{
    preview_frame_verdict v;
    if (!starts_with_frame_magic(frame, length))
        return v;
    v.deliver = true;
    v.type = frame[kTypeAt];
    v.frame_no = load_u32(frame + kNumberAt);
    if (v.type == 'P') {
        // A loss lasts until the next key frame: after 'I' 10, 'P' 12 counts as lost, and so does
        // 13.
        if (m_loss || v.frame_no != m_lastNo + 1) {
            m_loss = true;
            v.lost = true;
        }
        m_lastNo = v.frame_no;
    } else if (v.type == 'I') {
        m_lastNo = v.frame_no;
        m_keyFrameNo = v.frame_no;
        const std::uint32_t size = std::uint32_t{load_u16(frame + kWidthAt)} * load_u16(frame + kHeightAt);
        // Only the product is compared, so 1920 x 1080 turned to 1080 x 1920 is no change.
        if (size != m_lastKeySize) {
            m_lastKeySize = size;
            v.large_picture = size >= kLargePicturePixels;
        }
        m_loss = false;
    }
    return v;
}

void mark_key_frame_before_gap(std::uint8_t* key_frame, std::uint32_t key_frame_no, const std::uint8_t* next_payload,
                               std::size_t next_length)
{
    if (!key_frame || key_frame[kTypeAt] != 'I' || !starts_with_frame_magic(next_payload, next_length))
        return;
    if (next_payload[kTypeAt] != 'V')
        return;
    const std::uint32_t next_no = load_u32(next_payload + kNumberAt);
    // For key frame 10, number 11 sets nothing and 12 sets the flag; 64 bits keep the sum from
    // wrapping.
    if (std::uint64_t{next_no} >= std::uint64_t{key_frame_no} + 2)
        key_frame[kFlagsAt] |= 1u;
}

} // namespace vqnet
