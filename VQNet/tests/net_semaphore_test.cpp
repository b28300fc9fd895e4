// The counting semaphore of the device jobs: every posted unit is taken exactly once,
// a wait without units times out after its limit, and a waiter wakes for a post.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vq_common/CSysSemaphore.h"

TEST(NetSemaphore, UnitsAreTakenOnceAndWaitsTimeOut)
{
    CSysSemaphore s;
    EXPECT_FALSE(s.Wait(0));
    s.Post(0); // counts as one
    s.Post(3);
    EXPECT_EQ(s.Count(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(s.Wait(0));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Wait(60));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
}

TEST(NetSemaphore, EveryPostWakesOneWaiter)
{
    CSysSemaphore s;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            for (int k = 0; k < 250; ++k)
                if (s.Wait(CSysSemaphore::kInfinite))
                    ++taken;
        });
    for (int k = 0; k < 1000; ++k)
        s.Post(1);
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(taken, 1000);
    EXPECT_EQ(s.Count(), 0u);
}
