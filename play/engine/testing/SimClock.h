// A simulated clock for tests: time moves only when the test calls Advance, and waits
// on it end when the simulated time reaches their deadline. Install it with
// vq::SetDefaultClock before building the objects under test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/Clock.h"

namespace vq {

class SimClock final : public IClock {
public:
    explicit SimClock(uint64_t startMs = 1000000);

    uint64_t NowMs() override;
    int WaitEventUntil(CSysEvent& event, uint64_t deadlineMs) override;

    // Moves the time forward and wakes every waiter so that it checks its deadline.
    void Advance(uint64_t ms);

    // Blocks (at most realTimeoutMs of real time) until a thread sleeps on this clock
    // with the given deadline (kNoDeadline for a wait without limit). Tests use it to
    // know that the code under test has settled, and which deadline it chose.
    bool WaitForSleeper(uint64_t deadlineMs, int realTimeoutMs = 5000);

    // Number of waits begun so far.
    uint64_t WaitsBegun();

private:
    struct Waiter {
        CSysEvent* event;
        uint64_t deadline;
        bool asleep;
    };
    static bool Expired(void* ctx);

    // Lock order: poke mutex, then an event's lock, then the time mutex. The waiter list
    // changes under both mutexes, so either one suffices to read it.
    std::mutex m_timeMutex; // guards the time and the asleep flags
    std::condition_variable m_sleepChanged;
    uint64_t m_now;
    uint64_t m_waitsBegun = 0;

    std::mutex m_pokeMutex; // held while waiters are poked, so none leaves meanwhile
    std::list<Waiter*> m_waiters;
};

} // namespace vq
