// CSysEvent and vq_mutex: reset kinds, time-outs 0 / 50 ms / without limit, and the
// destructor waking its waiters. Run under VQ_SANITIZE=thread as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/CSysEvent.h"
#include "test_wait.h"
#include "sync/vq_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exercises waits on CSysEvent from one thread or several, then vq_mutex as a lock and as a
// standard lockable. A wait gives 1 for a signal and 0 when its time runs out; the constructor
// takes manual reset first and the starting signal second. Where a waiter must already be blocked,
// the test sleeps 20 ms before it signals. Relative waits are measured with the steady clock,
// absolute deadlines with CLOCK_MONOTONIC, the clock they are given in.
long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(CSysEvent, PollOnSignalledAutoResetConsumesTheSignal)
{
    CSysEvent ev(0, 1);
    EXPECT_EQ(ev.WaitEvent(0), 1);
    EXPECT_EQ(ev.WaitEvent(0), 0);
}

TEST(CSysEvent, PollOnManualResetLeavesItSignalled)
{
    CSysEvent ev(1, 0);
    EXPECT_EQ(ev.WaitEvent(0), 0);
    ev.SetEvent();
    EXPECT_EQ(ev.WaitEvent(0), 1);
    EXPECT_EQ(ev.WaitEvent(0), 1);
    ev.ResetEvent();
    EXPECT_EQ(ev.WaitEvent(0), 0);
}

TEST(CSysEvent, SetWithoutWaiterIsKeptForTheNextWait)
{
    CSysEvent ev(0, 0);
    EXPECT_EQ(ev.SetEvent(), 0);
    const auto start = Clock::now();
    // The 5000 ms limit is not meant to be used up: a return within a second shows that the kept
    // signal ended the wait.
    EXPECT_EQ(ev.WaitEvent(5000), 1);
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(ev.WaitEvent(0), 0);
}

TEST(CSysEvent, TimedWaitThatNobodySetsTimesOutAfterItsTime)
{
    CSysEvent ev(0, 0);
    const auto start = Clock::now();
    EXPECT_EQ(ev.WaitEvent(50), 0);
    // The duration is cut to whole milliseconds, so a wait of 49.9 ms reads as 49 and fails the
    // lower bound.
    const long ms = ElapsedMs(start);
    EXPECT_GE(ms, 50);
    EXPECT_LT(ms, 2000); // generous: the machine is shared
}

TEST(CSysEvent, TimedWaitEndsWhenSetFromAnotherThread)
{
    CSysEvent ev(0, 0);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ev.SetEvent();
    });
    EXPECT_EQ(ev.WaitEvent(10000), 1);
    setter.join();
    EXPECT_EQ(ev.WaitEvent(0), 0);
}

// CLOCK_MONOTONIC in nanoseconds, and in whole milliseconds as the engine's clock reads it.
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening before multiplying matters: 5 s is already 5000000000 ns, more than 32 bits hold.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(CSysEvent, WaitUntilAMonotonicTimeEndsAtThatTimeNotBefore)
{
    CSysEvent ev(0, 0);
    // Deadlines on a whole millisecond and at several distances, so that a wrong split
    // into seconds and nanoseconds would end one of them early.
    for (uint64_t ahead : {3u, 17u, 250u, 1200u}) {
        SCOPED_TRACE(ahead);
        // The division rounds down: at 12345678 ns with 3 ahead the deadline is 15 ms, only 2.65
        // ms away. Hence the checks compare with the deadline and not with the length of the wait.
        const uint64_t deadlineMs = MonotonicNs() / 1000000u + ahead;
        EXPECT_EQ(ev.WaitEventUntilMonotonicMs(deadlineMs), 0);
        const uint64_t after = MonotonicNs();
        EXPECT_GE(after, deadlineMs * 1000000u);
        EXPECT_LT(after, (deadlineMs + 2000) * 1000000u); // generous: the machine is shared
    }
}

TEST(CSysEvent, WaitUntilAPastMonotonicTimePollsAndConsumesAnAutomaticSignal)
{
    CSysEvent ev(0, 0);
    const uint64_t past = MonotonicNs() / 1000000u - 5;
    EXPECT_EQ(ev.WaitEventUntilMonotonicMs(past), 0);
    ev.SetEvent();
    // The deadline has passed, yet the signal is still found and taken, as the 0 from the next
    // call shows.
    EXPECT_EQ(ev.WaitEventUntilMonotonicMs(past), 1);
    EXPECT_EQ(ev.WaitEventUntilMonotonicMs(past), 0);
}

TEST(CSysEvent, WaitUntilAMonotonicTimeEndsWhenSetFromAnotherThread)
{
    CSysEvent ev(0, 0);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ev.SetEvent();
    });
    const uint64_t far = MonotonicNs() / 1000000u + 60000;
    EXPECT_EQ(ev.WaitEventUntilMonotonicMs(far), 1);
    setter.join();
    EXPECT_LT(MonotonicNs(), far * 1000000u);
}

TEST(CSysEvent, ManualResetWakesEveryUnlimitedWaiterAndStaysSignalled)
{
    CSysEvent ev(1, 0);
    constexpr int kWaiters = 4;
    std::atomic<int> woken{0};
    std::atomic<int> ones{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i)
        threads.emplace_back([&] {
            if (ev.WaitEvent(CSysEvent::kInfinite) == 1)
                ++ones;
            ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A thread that starts late does no harm here, since the manual event stays signalled for it.
    EXPECT_EQ(woken.load(), 0);
    ev.SetEvent();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ones.load(), kWaiters);
    EXPECT_EQ(ev.WaitEvent(0), 1);
}

TEST(CSysEvent, AutoResetWakesOneWaiterPerSet)
{
    CSysEvent ev(0, 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            if (ev.WaitEvent(10000) == 1)
                ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.SetEvent();
    // Seeing the first wake-up before the second set keeps the two signals apart; the 30 ms after
    // it let a wrongly woken second waiter show up.
    ASSERT_TRUE(vqtest::WaitUntil([&] { return woken.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(woken.load(), 1);
    ev.SetEvent();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(ev.WaitEvent(0), 0);
}

TEST(CSysEvent, DestroyingWakesAnUnlimitedWaiterAndWaitsForItToLeave)
{
    auto* ev = new CSysEvent(0, 0);
    std::atomic<bool> entered{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        entered = true;
        result = ev->WaitEvent(CSysEvent::kInfinite);
    });
    ASSERT_TRUE(vqtest::WaitUntil([&] { return entered.load(); }));
    // The flag is raised just before the call, so the sleep gives the thread time to get inside
    // WaitEvent before the event is deleted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delete ev;
    waiter.join();
    // A wait ended by destruction returns 1, the same as for a signal.
    EXPECT_EQ(result.load(), 1);
}

TEST(CSysEvent, WaitOnAnotherClockEndsWhenItsTimeExpires)
{
    CSysEvent ev(0, 0);
    std::atomic<bool> expired{false};
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = ev.WaitEventUntil([](void* ctx) { return static_cast<std::atomic<bool>*>(ctx)->load(); },
                                   &expired);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.load(), -1);
    // The flag must be true before Poke, so that a waiter asking the callback again finds the time
    // expired.
    expired = true;
    ev.Poke();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(VqMutex, GuardsACounterAcrossThreads)
{
    vq_mutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                vq_mutex_guard guard(m);
                // A plain long, so an increment lost through missing exclusion would leave the sum
                // below 4 x 10000.
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(VqMutex, IsNotRecursiveAndWorksWithStandardGuards)
{
    vq_mutex m;
    {
        std::lock_guard<vq_mutex> guard(m);
        // The thread already holding the lock asks again; a recursive mutex would answer true.
        EXPECT_FALSE(m.try_lock());
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

} // namespace
