#include "core/Clock.h"

#include <atomic>
#include <ctime>

#include "sync/CSysEvent.h"

namespace vq {

namespace {

MonotonicClock& Monotonic()
{
    static MonotonicClock clock;
    return clock;
}

std::atomic<IClock*> g_clock{nullptr};

} // namespace

uint64_t MonotonicClock::NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int MonotonicClock::WaitEventUntil(CSysEvent& event, uint64_t deadlineMs)
{
    if (deadlineMs == kNoDeadline)
        return event.WaitEvent(CSysEvent::kInfinite);
    const uint64_t now = NowMs();
    uint64_t ms = deadlineMs > now ? deadlineMs - now : 0;
    // A wait longer than the event can express is cut and answered as a time-out;
    // callers loop and compute their next deadline anyway.
    if (ms >= CSysEvent::kInfinite)
        ms = CSysEvent::kInfinite - 1;
    return event.WaitEvent(static_cast<uint32_t>(ms));
}

IClock& DefaultClock()
{
    IClock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? *clock : Monotonic();
}

IClock* SetDefaultClock(IClock* clock)
{
    IClock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
    return previous ? previous : &Monotonic();
}

} // namespace vq
