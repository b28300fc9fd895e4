/*
 * Checks that sleeping on either clock ends at the deadline with true, or with false once its
 * token is cancelled. The manual clock is driven from the test's thread while another thread
 * sleeps on it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/vq_clock.h"

using namespace vqplat;

TEST(ManualClock, SleepersWakeAtTheirDeadlineOrWhenCancelled)
{
    ManualClock clock(100);
    SleepToken token;
    bool reached = false;
    std::thread sleeper([&] { reached = clock.sleep_until(250, token); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // One nanosecond short of the deadline of 250, so the sleeper must stay asleep until the next
    // advance.
    clock.set_ns(249);
    EXPECT_TRUE(clock.wait_for_sleepers(1, 5)); // still asleep
    clock.advance_ns(1);
    sleeper.join();
    EXPECT_TRUE(reached);
    EXPECT_EQ(clock.sleepers(), 0);

    SleepToken stopper;
    std::thread cancelled([&] { reached = clock.sleep_until(1000000, stopper); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stopper.cancel();
    cancelled.join();
    EXPECT_FALSE(reached);
    EXPECT_TRUE(clock.sleep_until(0, token)); // a deadline already past returns at once
}

TEST(SteadyClock, IsMonotonicAndCancellable)
{
    SteadyClock clock;
    const int64_t a = clock.now_ns();
    SleepToken token;
    EXPECT_TRUE(clock.sleep_until(a + 1000000, token)); // 1 ms
    EXPECT_GE(clock.now_ns(), a + 1000000);
    // The token stays cancelled, so a sleep begun afterwards is refused too.
    token.cancel();
    const int64_t b = clock.now_ns();
    EXPECT_FALSE(clock.sleep_until(b + 60LL * 1000000000, token)); // returns at once
    EXPECT_LT(clock.now_ns() - b, 10LL * 1000000000);
}
