// The counting semaphore of the device jobs: a send queue posts one unit per queued
// message (and extra units to wake its sender for shutdown); the sender takes them one at
// a time. Waits run on the monotonic clock, so a change of the wall clock does not move
// their deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CSysSemaphore {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    CSysSemaphore() = default;
    CSysSemaphore(const CSysSemaphore&) = delete;
    CSysSemaphore& operator=(const CSysSemaphore&) = delete;

    // Adds `n` units (at least one), waking a waiter for each.
    void Post(unsigned n = 1);
    // Takes one unit: true when one was (or became) available within `milliseconds`
    // (kInfinite: without limit), false on time-out.
    bool Wait(std::uint32_t milliseconds);
    // The units not taken yet.
    unsigned Count();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    unsigned m_count = 0;
};
