// The labels of pictures that come out of a reordering decoder (B-frames). Each frame
// handed to the decoder gets a token that travels with its picture; the picture that
// comes out gets the header of the frame it was coded in, and as its time the earliest
// time of the frames still inside the decoder. Frames of a file carry either presentation
// times in decoding order (MP4) or decoding times (AVI, fragments): the earliest waiting
// time is, either way, the time of the picture now due, so pictures leave in rising time,
// each with its own. Times that cannot be trusted (far apart, out of order) still come out
// rising, never stall the order and never grow it beyond the decoder's depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "vq_frame.h"

namespace vq {

class PictureOrder {
public:
    // More frames than any decoder keeps back (16 reference pictures and the one decoding):
    // beyond this the oldest entry belongs to a frame the decoder dropped.
    static constexpr size_t kMaxHeld = 20;

    // A frame goes into the decoder: its token (never negative).
    int64_t Enter(const VQFrameHead& head);
    // The picture of the frame with `token` came out: `head` gets that frame's header with
    // the earliest waiting times. False for a token not waiting (the picture is not shown).
    bool Leave(int64_t token, VQFrameHead* head);
    // The frame with `token` did not reach the decoder.
    void Forget(int64_t token);
    // The decoder was emptied or discarded what it held.
    void Clear();
    size_t Held() const { return m_frames.size(); }

private:
    struct Frame {
        int64_t token;
        VQFrameHead head;
    };
    struct Times {
        uint64_t time2;
        uint64_t time;
    };
    void TakeEarliest(Times* out);

    int64_t m_next = 0;
    std::deque<Frame> m_frames;  // in decoding order
    std::vector<Times> m_times;  // the waiting frames' times, in no order
};

} // namespace vq
