/*
 * Runs event waits against a simulated time. WaitEventUntil lists a waiter and hands its event
 * Expired as the check, which either finds the deadline reached or marks the waiter asleep for
 * WaitForSleeper to find. Advance moves the time before it pokes the events, so a repeated check
 * sees the new time.
 */
#include "testing/SimClock.h"

#include <chrono>

#include "sync/CSysEvent.h"

namespace vq {

namespace {

struct ExpiryCheck {
    class SimClock* clock;
    void* waiter;
};

} // namespace

SimClock::SimClock(uint64_t startMs) : m_now(startMs) {}

uint64_t SimClock::NowMs()
{
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_now;
}

uint64_t SimClock::WaitsBegun()
{
    std::lock_guard<std::mutex> lock(m_timeMutex);
    return m_waitsBegun;
}

bool SimClock::Expired(void* ctx)
{
    auto* check = static_cast<ExpiryCheck*>(ctx);
    SimClock* self = check->clock;
    auto* waiter = static_cast<Waiter*>(check->waiter);
    std::lock_guard<std::mutex> lock(self->m_timeMutex);
    // Reaching the deadline is enough: from 1000, Advance(40) ends a wait until 1040.
    if (waiter->deadline != kNoDeadline && self->m_now >= waiter->deadline)
        return true;
    // Called under the event's lock right before the waiter sleeps.
    waiter->asleep = true;
    self->m_sleepChanged.notify_all();
    return false;
}

int SimClock::WaitEventUntil(CSysEvent& event, uint64_t deadlineMs)
{
    // Lives on this stack frame, so its pointer must leave the list before the return.
    Waiter waiter{&event, deadlineMs, false};
    {
        std::lock_guard<std::mutex> poke(m_pokeMutex);
        std::lock_guard<std::mutex> lock(m_timeMutex);
        m_waiters.push_back(&waiter);
        ++m_waitsBegun;
    }
    ExpiryCheck check{this, &waiter};
    const int result = event.WaitEventUntil(&SimClock::Expired, &check);
    {
        std::lock_guard<std::mutex> poke(m_pokeMutex);
        std::lock_guard<std::mutex> lock(m_timeMutex);
        m_waiters.remove(&waiter);
        m_sleepChanged.notify_all();
    }
    return result;
}

void SimClock::Advance(uint64_t ms)
{
    std::lock_guard<std::mutex> poke(m_pokeMutex);
    {
        // Released before the poking, because Expired takes this mutex under the event's lock.
        std::lock_guard<std::mutex> lock(m_timeMutex);
        m_now += ms;
        for (Waiter* w : m_waiters)
            w->asleep = false; // they are about to be woken and to check again
    }
    for (Waiter* w : m_waiters)
        w->event->Poke();
}

bool SimClock::WaitForSleeper(uint64_t deadlineMs, int realTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_timeMutex);
    // The condition is tested before blocking, so a waiter already asleep is found without a
    // notification; false means the real time ran out.
    return m_sleepChanged.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        for (Waiter* w : m_waiters)
            if (w->asleep && w->deadline == deadlineMs)
                return true;
        return false;
    });
}

} // namespace vq
