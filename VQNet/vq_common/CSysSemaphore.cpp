/*
 * Counts units under a mutex and lets waiters sleep on a condition variable until the count is
 * above zero.
 */
#include "vq_common/CSysSemaphore.h"

#include <chrono>

void CSysSemaphore::Post(unsigned n)
{
    if (n == 0)
        n = 1;
    for (unsigned i = 0; i < n; ++i) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_cond.notify_one();
    }
}

bool CSysSemaphore::Wait(std::uint32_t milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Checked again after every wake-up: a spurious one, or a unit another waiter took first, must
    // not bring the count below zero.
    const auto available = [this] { return m_count > 0; };
    if (milliseconds == kInfinite)
        m_cond.wait(lock, available);
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(milliseconds), available))
        return false;
    --m_count;
    return true;
}

unsigned CSysSemaphore::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}
