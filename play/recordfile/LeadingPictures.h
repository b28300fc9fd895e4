// The leading pictures a recording or a conversion leaves out: an H.265 picture coded as a
// random-access skipped leading picture (RASL) refers to pictures before its key picture,
// so after the first key picture of a file, whose group of pictures was cut away, it cannot
// be decoded. Every container leaves such pictures out (other programs would show made-up
// pictures or discard them at times that no longer fit); the leading pictures of later key
// pictures decode from the pictures before them and are kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq_frame.h"

// A picture coded as a skipped leading picture: its first slice says so (payload in
// start-code form).
bool vq_hevc_skipped_leading(const uint8_t* data, size_t size);

class VQLeadingPictures {
public:
    // True for a frame to leave out. Frames are given in the order they are written; the
    // first key picture is the file's first I frame.
    bool LeaveOut(const VQFrameHead& head, const uint8_t* payload);
    // A new file starts before its first key picture.
    void Reset() { m_state = State::kBeforeKey; }

private:
    enum class State { kBeforeKey, kLeading, kPast };
    State m_state = State::kBeforeKey;
};
