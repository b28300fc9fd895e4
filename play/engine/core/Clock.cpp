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
    // On the clock itself rather than as a count of whole milliseconds from a time read
    // in whole milliseconds, which ends the wait up to 1 ms late: render timers fire
    // when their picture is due.
    return event.WaitEventUntilMonotonicMs(deadlineMs);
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
