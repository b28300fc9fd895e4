// How many calls of one kind may start: at most `per_second` a second on average, in
// bursts of at most `burst` (a token bucket). A mapping asks the router for relay sessions
// through one of these, so a program that opens and closes connections on the mapped port
// cannot make the mapping call the router at the program's own rate. The time is passed
// in, so the decisions are tested on any clock. Any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

namespace vq_p2p {

inline constexpr double kRelayCallsPerSecond = 4;
inline constexpr double kRelayCallBurst = 8;

class call_rate {
public:
    using clock = std::chrono::steady_clock;

    explicit call_rate(double per_second = kRelayCallsPerSecond, double burst = kRelayCallBurst)
        : per_second_(per_second), burst_(burst), tokens_(burst)
    {
    }

    // Before the first call: changes the rate and burst (the bucket starts full).
    void set(double per_second, double burst)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        per_second_ = per_second;
        burst_ = burst;
        tokens_ = burst;
        started_ = false;
    }

    // True, and one call counted, when a call may start at `now`.
    bool take(clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refill(now);
        if (tokens_ < 1)
            return false;
        tokens_ -= 1;
        return true;
    }

    // How long from `now` until a call may start (zero when one may now).
    clock::duration wait(clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refill(now);
        if (tokens_ >= 1 || per_second_ <= 0)
            return clock::duration::zero();
        const std::chrono::duration<double> left((1 - tokens_) / per_second_);
        return std::chrono::duration_cast<clock::duration>(left) + clock::duration(1);
    }

private:
    void refill(clock::time_point now)
    {
        if (!started_) {
            started_ = true;
            last_ = now;
            return;
        }
        if (now <= last_)
            return;
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
        last_ = now;
    }

    std::mutex mutex_;
    double per_second_;
    double burst_;
    double tokens_;
    bool started_ = false;
    clock::time_point last_{};
};

} // namespace vq_p2p
