// The pool's real idle time: a worker waits 30 s for a task and then ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/TaskPool.h"
#include "jw_task.h"
#include "pool_test_util.h"
#include "test_wait.h"

// Runs one task, waits for its worker to go idle, then follows the idle count and the thread count
// past the time-out: still there after 28 s, gone within 10 s more.
TEST(TaskPoolSlow, IdleWorkerEndsAfterThirtySeconds)
{
    ASSERT_EQ(vq::pool::IdleTimeoutMs(), 30000u);
    const int base = vqtest::CountThreads();
    vqtest::TaskProbe probe;
    ASSERT_EQ(jw_task_add(&vqtest::TaskProbe::Run, &probe), 0);
    ASSERT_TRUE(vqtest::WaitUntil([&] { return vq::pool::IdleWorkerCount() == 1; }));
    const auto idleSince = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(28));
    EXPECT_EQ(vq::pool::IdleWorkerCount(), 1);
    EXPECT_EQ(vqtest::CountThreads(), base + 1);
    ASSERT_TRUE(vqtest::WaitUntil([] { return vq::pool::IdleWorkerCount() == 0; }, 10000));
    const auto idleFor = std::chrono::steady_clock::now() - idleSince;
    // Polling notices the idle state slightly late, so the measured time can fall short of 30 s;
    // 29 leaves room for that.
    EXPECT_GE(idleFor, std::chrono::seconds(29));
    EXPECT_TRUE(vqtest::WaitUntil([&] { return vqtest::CountThreads() == base; }));
}
