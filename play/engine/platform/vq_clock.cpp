/*
 * Blocks a thread until a deadline or a cancel, on real monotonic time or on time set by hand.
 * Both clocks wait on the condition variable inside the caller's token, so cancel() wakes the
 * sleeper without knowing which clock it uses. A cancel sticks: later sleeps on that token return
 * false at once until reset() is called.
 */
#include "platform/vq_clock.h"

#include <chrono>

namespace vqplat {

void SleepToken::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    m_cv.notify_all();
}

void SleepToken::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = false;
}

bool SleepToken::cancelled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

int64_t SteadyClock::now_ns() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SteadyClock::sleep_until(int64_t deadline_ns, SleepToken& token)
{
    // libstdc++ waits on steady_clock with pthread_cond_clockwait(CLOCK_MONOTONIC).
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    std::unique_lock<std::mutex> lock(token.m_mutex);
    token.m_cv.wait_until(lock, deadline, [&] { return token.m_cancelled; });
    return !token.m_cancelled;
}

bool ManualClock::sleep_until(int64_t deadline_ns, SleepToken& token)
{
    {
        // Registered before the time is tested, so a set_ns() arriving in between is either seen
        // by the predicate or notifies this token.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting.insert(&token);
        m_sleepers_changed.notify_all();
    }
    bool reached;
    {
        std::unique_lock<std::mutex> lock(token.m_mutex);
        token.m_cv.wait(lock, [&] { return token.m_cancelled || m_now.load() >= deadline_ns; });
        // A cancel wins even when the deadline has passed too.
        reached = !token.m_cancelled;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.erase(&token);
    m_sleepers_changed.notify_all();
    return reached;
}

void ManualClock::set_ns(int64_t now_ns)
{
    // Held over the whole loop: a sleeper needs this mutex to unregister, so it cannot return
    // while its token is being notified.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now.store(now_ns);
    for (SleepToken* token : m_waiting) {
        // Without this lock the notify could fall between a sleeper's test of the time and its
        // wait, and be lost.
        std::lock_guard<std::mutex> token_lock(token->m_mutex);
        token->m_cv.notify_all();
    }
}

bool ManualClock::wait_for_sleepers(int count, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_sleepers_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                       [&] { return static_cast<int>(m_waiting.size()) >= count; });
}

int ManualClock::sleepers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_waiting.size());
}

Clock& default_clock()
{
    static SteadyClock clock;
    return clock;
}

} // namespace vqplat
