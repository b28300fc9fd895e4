// Where each sample of a track being written lies in time: frame times arrive in decoding
// order (for pictures coded out of order, B-frames, they are presentation times that go
// back and forth) and may jump where a recording paused or a device's clock was set. The
// timeline turns them into presentation times on one continuous line, in microseconds
// from the track's first sample; the sample tables are built from those at close.
#pragma once

#include <cstddef>
#include <cstdint>

class mp4_timeline {
public:
    // A gap longer than this between two frames is a jump, not a pause in the picture.
    static constexpr int64_t kMaxGapUs = 3000000;
    // What a jump of more than kMaxGapUs becomes: one frame at 25 frames a second.
    static constexpr int64_t kJumpGapUs = 40000;
    // A decoder holds at most 16 pictures: a picture shown before every one of the last
    // 16 decoded is not a reordered one but a step back of the clock.
    static constexpr size_t kReorderWindow = 16;

    // `reorders`: the track's frames may be shown in another order than decoded (video);
    // a step back in a track that never reorders (sound) is always a jump.
    explicit mp4_timeline(bool reorders) : m_reorders(reorders) {}

    // The presentation time of the next sample, whose frame carries `time_us`.
    int64_t next(uint64_t time_us);
    // The first sample's own time: where the line's 0 lies on the frames' clock.
    bool started() const { return m_count > 0; }
    uint64_t first_time() const { return m_firstTime; }

private:
    bool m_reorders;
    size_t m_count = 0;
    uint64_t m_firstTime = 0;  // the first frame's own time
    uint64_t m_lastTime = 0;   // the last frame's own time
    int64_t m_last = 0;        // its place on the line
    int64_t m_latest = 0;      // the latest place so far
    int64_t m_lastStep = kJumpGapUs; // the last step forward, which a step back repeats
    int64_t m_recent[kReorderWindow] = {}; // places of the last samples, as a ring
};
