// Where the pictures of an AVI being written fall in time. AVI gives every video chunk the
// same length (the stream's rate as a fraction, rate / scale frames a second), so a
// source's timing is kept by the rate and by empty chunks that hold the previous picture
// where the source sent none (a variable-rate source, a device that dropped pictures).
// The clock decides both from the frames' own times; it reads no file and no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

struct AviStreamRate {
    uint32_t rate = 0; // frames a second = rate / scale; 0 when unknown
    uint32_t scale = 0;
    bool operator==(const AviStreamRate& o) const { return rate == o.rate && scale == o.scale; }
};

class AviFrameClock {
public:
    // Pictures held at most while a gap may still be pictures coded out of order: they
    // come back into order within this many (a decoder holds at most 16).
    static constexpr size_t kWindow = 16;
    // Pictures the rate is measured over, held before the first is written.
    static constexpr size_t kRateWindow = 8;
    // A gap longer than this between two pictures is a jump of the source's clock (a
    // recording paused, a device's clock set), not pictures the source did not send.
    static constexpr int64_t kMaxGapUs = 3000000;

    // The rate of frames whose presentation times are `timesUs` (any order) and whose
    // headers give the whole rate `headerRate` (0 when unknown): the interval most of
    // them keep, as its exact fraction where one with a small denominator (25/2, 15/2) or
    // the N x 1000/1001 form fits within rounding; for times that jitter, the header's
    // rate when it lies near them, else their whole rate; the header's rate when the
    // times say nothing; unknown when neither does.
    static AviStreamRate MeasureRate(unsigned headerRate, std::vector<uint64_t> timesUs);

    explicit AviFrameClock(AviStreamRate rate) : m_rate(rate) {}

    // A picture arrives with presentation time `timeUs` (pictures arrive in decoding
    // order: coded out of order, their times go back and forth).
    void Add(uint64_t timeUs);

    // For the next chunk: frame times between the chunks written and the place of the
    // earliest picture time not yet placed. Above 0 the next picture may follow a gap (or
    // be one coded ahead of pictures still to come); 0 when nothing waits.
    int64_t Gap() const;

    // The next picture's chunk is written: it takes the earliest time not yet placed (the
    // k-th chunk's picture is shown k-th, whatever order the pictures are coded in).
    // Returns the empty chunks to write before it. Never more than kMaxGapUs holds; a step
    // back of the source's clock writes none.
    uint64_t EmptiesBefore();

    uint64_t Chunks() const { return m_chunks; }

private:
    // Frame times from the base to `timeUs`, rounded; negative before the base.
    int64_t FramesSinceBase(uint64_t timeUs) const;
    void Rebase(uint64_t timeUs);
    bool Known() const { return m_rate.rate > 0 && m_rate.scale > 0; }

    AviStreamRate m_rate;
    uint64_t m_chunks = 0;
    uint64_t m_baseUs = 0;    // a picture's time ...
    uint64_t m_baseChunk = 0; // ... and the chunk it has
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> m_waiting; // times not placed
};
