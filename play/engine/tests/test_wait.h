// Bounded polling for results that other threads produce.
#pragma once

#include <chrono>
#include <thread>

namespace vqtest {

// Polls `pred` every millisecond until it holds or `timeoutMs` of real time passed.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vqtest
