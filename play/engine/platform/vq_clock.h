// Monotonic time for pacing and waits, behind a small interface so that tests can drive
// time by hand instead of sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace vqplat {

// Lets one sleeper be woken early (a stop request). Owned by the sleeping side.
class SleepToken {
public:
    void cancel();
    void reset();
    bool cancelled() const;

private:
    friend class SteadyClock;
    friend class ManualClock;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_cancelled = false;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds on a clock that never jumps (CLOCK_MONOTONIC for the real one).
    virtual int64_t now_ns() const = 0;
    // Sleeps until now_ns() >= deadline_ns or the token is cancelled. True when the
    // deadline was reached, false when cancelled.
    virtual bool sleep_until(int64_t deadline_ns, SleepToken& token) = 0;
};

// CLOCK_MONOTONIC (std::chrono::steady_clock).
class SteadyClock final : public Clock {
public:
    int64_t now_ns() const override;
    bool sleep_until(int64_t deadline_ns, SleepToken& token) override;
};

// Time that moves only when a test advances it; sleepers wake exactly at their deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t start_ns = 0) : m_now(start_ns) {}
    int64_t now_ns() const override { return m_now.load(); }
    bool sleep_until(int64_t deadline_ns, SleepToken& token) override;

    void advance_ns(int64_t delta_ns) { set_ns(m_now.load() + delta_ns); }
    void set_ns(int64_t now_ns);
    // Waits (in real time, bounded by timeout_ms) until at least `count` threads sleep on
    // this clock. True when they do.
    bool wait_for_sleepers(int count, int timeout_ms = 5000);
    int sleepers() const;

private:
    std::atomic<int64_t> m_now;
    mutable std::mutex m_mutex;
    std::condition_variable m_sleepers_changed;
    std::set<SleepToken*> m_waiting;
};

// The process-wide clock (a SteadyClock).
Clock& default_clock();

} // namespace vqplat
