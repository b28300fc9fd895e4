// An event object in the manner of a Win32 event: manual reset (stays signalled until
// reset, every waiter wakes) or automatic reset (one successful wait consumes the
// signal). Waits take a time-out in milliseconds: 0 polls, 0xFFFFFFFF waits without
// limit. Time-outs run on the monotonic clock, so a change of the wall clock neither
// shortens nor stretches them.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "sync/vq_mutex.h"

class CSysEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    CSysEvent(int bManualReset, int bInitialState);
    // Sets the event when it is not signalled, so that nobody stays blocked, and waits
    // until every waiter has left before the condition variable goes away.
    ~CSysEvent();

    CSysEvent(const CSysEvent&) = delete;
    CSysEvent& operator=(const CSysEvent&) = delete;

    int SetEvent();
    void ResetEvent();
    // 1 signalled, 0 time-out or failure.
    int WaitEvent(uint32_t ms);
    // Waits until the event is signalled (1) or CLOCK_MONOTONIC reaches `deadlineMs`
    // milliseconds (0), to the clock's own resolution: a wait counted in whole
    // milliseconds from a time read in whole milliseconds would end up to 1 ms late.
    int WaitEventUntilMonotonicMs(uint64_t deadlineMs);

    // For clocks other than the system's (a simulated clock in tests): waits until the
    // event is signalled (1) or `expired(ctx)` answers true (0). `expired` is asked under
    // the event's lock before every sleep; whoever moves that clock calls Poke so that
    // waiters ask again.
    int WaitEventUntil(bool (*expired)(void*), void* ctx);
    void Poke();

private:
    int FinishWaitLocked(int result);
    // The timed wait under the event's lock; 1 signalled, 0 time-out or failure.
    int WaitUntilLocked(const timespec& deadline);

    pthread_cond_t m_cond;
    vq_mutex m_lock;
    bool m_bSignalled;
    bool m_bManualReset;
    bool m_bClosing = false;
    int m_waiters = 0;
    pthread_cond_t m_leftCond;
};
