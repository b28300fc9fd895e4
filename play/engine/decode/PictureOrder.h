// The labels of pictures that come out of a reordering decoder (B-frames). Each frame
// handed to the decoder gets a token that travels with its picture; the picture that
// comes out gets the header of the frame it was coded in, and its presentation time.
// Frames carry either presentation times in decoding order (MP4, fragmented or not, and
// what is written from it: their times go back and forth) or decoding times (AVI: their
// times only rise). A picture of the first kind takes its own frame's time; of the second, the
// earliest time still inside the decoder, which is the time of the picture now due. Either
// way pictures leave in rising time, and what the decoder dropped (leading pictures after
// a seek) or damaged times never grow the order beyond the decoder's depth.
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
    void RemoveTimes(const Times& times);

    // Frames whose pictures never came out while this many later frames did are dropped.
    void DropStale(int64_t token);
    void DropOldest();

    int64_t m_next = 0;
    bool m_haveLast = false;
    uint64_t m_lastTime2 = 0;    // of the last frame in
    bool m_presentation = false; // the frames' times went back: they are presentation times
    std::deque<Frame> m_frames;  // in decoding order
    std::vector<Times> m_times;  // the waiting frames' times, in no order
};

} // namespace vq
