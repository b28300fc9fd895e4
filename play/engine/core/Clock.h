// The clock the engine paces and times out by. The process-wide default reads
// CLOCK_MONOTONIC; tests install a simulated clock (testing/SimClock.h) so that timers
// and pacing run exactly, without sleeping. Times are milliseconds on this clock, which
// is not the wall clock: frame times stay microseconds since 1970 as the formats say.
#pragma once

#include <cstdint>

class CSysEvent;

namespace vq {

class IClock {
public:
    static constexpr uint64_t kNoDeadline = UINT64_MAX;

    virtual ~IClock() = default;
    virtual uint64_t NowMs() = 0;
    // Waits until `event` is signalled (1) or the clock reaches `deadlineMs` (0);
    // kNoDeadline waits without limit. Consumes the signal of an automatic-reset event.
    virtual int WaitEventUntil(CSysEvent& event, uint64_t deadlineMs) = 0;
};

// CLOCK_MONOTONIC.
class MonotonicClock final : public IClock {
public:
    uint64_t NowMs() override;
    int WaitEventUntil(CSysEvent& event, uint64_t deadlineMs) override;
};

// The process-wide clock: the monotonic clock unless one was installed.
IClock& DefaultClock();
// Installs `clock` (null restores the monotonic clock) and returns the previous one.
// Objects read the default when they are built, so install before building them.
IClock* SetDefaultClock(IClock* clock);

} // namespace vq
