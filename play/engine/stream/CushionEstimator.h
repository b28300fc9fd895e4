// How long a live network stream waits before showing pictures (the cushion): three
// times the largest gap between video frames seen lately. A longer gap raises the cushion
// at once; shorter gaps lower it slowly, a quarter of the way every five seconds. Gaps of
// five seconds or more (a stalled link) are ignored. Times are milliseconds of one clock,
// handed in, so the estimator is a plain function of its arrivals.
#pragma once

#include <cstdint>

namespace vq {

class CushionEstimator {
public:
    static constexpr int kInitialCushionMs = 100;
    static constexpr int64_t kMinGapMs = 150;
    static constexpr int64_t kIgnoredGapMs = 5000;
    static constexpr int64_t kWindowMs = 5000;
    static constexpr int kCushionFactor = 3;

    // One video frame arrived at `nowMs`; returns the cushion afterwards.
    int OnArrival(int64_t nowMs);

    int CushionMs() const { return m_cushionMs; }
    int64_t IntervalMs() const { return m_intervalMs; }
    void Reset() { *this = CushionEstimator(); }

private:
    int m_cushionMs = kInitialCushionMs;
    int64_t m_lastArrivalMs = 0;
    int64_t m_intervalMs = 0;
    int64_t m_windowStartMs = 0;
    int64_t m_windowMaxMs = 0;
};

} // namespace vq
