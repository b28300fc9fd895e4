// What the live view learns from each frame before it hands it out: the frame's magic,
// gaps in the numbers of predicted frames (logged, still delivered), and a change of the
// key-frame picture to 3840 x 2160 or more, which the callers are told of once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vqnet {

constexpr std::uint8_t kFrameMagic[4] = {'Z', 'K', 'F', 'm'};
constexpr std::uint32_t kLargePicturePixels = 3840u * 2160u;

// True when `data` holds at least a frame header that begins with the frame magic.
bool starts_with_frame_magic(const std::uint8_t* data, std::size_t length);

struct preview_frame_verdict {
    bool deliver = false;       // false: no magic, dropped
    bool lost = false;          // a predicted frame after a gap (or before the first key frame)
    bool large_picture = false; // a key frame whose picture size changed to the large class
    std::uint8_t type = 0;
    std::uint32_t frame_no = 0;
};

class preview_frame_tracker {
public:
    // `last_key_size` is the preview's (kept across its receive loops, cleared by a stop).
    explicit preview_frame_tracker(std::uint32_t& last_key_size) : m_lastKeySize(last_key_size) {}

    // Examines one frame of `length` bytes (header and payload).
    preview_frame_verdict examine(const std::uint8_t* frame, std::size_t length);
    std::uint32_t key_frame_no() const { return m_keyFrameNo; }

private:
    std::uint32_t& m_lastKeySize;
    bool m_loss = true; // until the first key frame every predicted frame counts as lost
    std::uint32_t m_lastNo = 0;
    std::uint32_t m_keyFrameNo = 0;
};

// Pack mode: the key frame about to be handed out is flagged (bit 0 of header byte 7) when
// the pack that completed its hand-out starts a 'V' frame numbered at least 2 past it.
void mark_key_frame_before_gap(std::uint8_t* key_frame, std::uint32_t key_frame_no, const std::uint8_t* next_payload,
                               std::size_t next_length);

} // namespace vqnet
