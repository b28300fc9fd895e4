// The worker pool behind jw_task_add: reuse of the most recently idled worker (threads
// counted in /proc/self/task), a new thread when no worker is idle, idle workers ending
// after the idle time, and a failed thread start reported as -1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/TaskPool.h"
#include "jw_task.h"
#include "pool_test_util.h"
#include "test_wait.h"

namespace {

using vqtest::CountThreads;
using vqtest::TaskProbe;
using vqtest::WaitUntil;

// Adds tasks with jw_task_add and judges the pool by the thread id each probe records, the idle
// count and the number of threads. SetUp drains the pool before it takes m_base, so m_base + n
// means n live workers; the long idle time set afterwards keeps them from ending midway. A probe
// given a release event holds its worker until the event is set. Idle time and thread starter are
// settings of the whole pool, so tests that change them must put them back.
class TaskPool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Let workers left by earlier tests end, then keep new ones for the test's length.
        vq::pool::SetIdleTimeoutMs(20);
        ASSERT_TRUE(WaitUntil([] { return vq::pool::IdleWorkerCount() == 0; }));
        // A worker that has left the idle list may still be on its way out.
        ASSERT_TRUE(WaitUntil([&] {
            // Two equal counts 30 ms apart are taken as settled; otherwise WaitUntil tries again
            // with a new base.
            m_base = CountThreads();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return CountThreads() == m_base;
        }));
        vq::pool::SetIdleTimeoutMs(60000);
    }
    void TearDown() override { vq::pool::SetIdleTimeoutMs(vq::pool::kDefaultIdleTimeoutMs); }

    // Runs one task to its end and waits until its worker is idle again.
    long RunToIdle()
    {
        // The task writes into this local probe, so the method has to wait for done before it
        // returns.
        TaskProbe probe;
        const int idleBefore = vq::pool::IdleWorkerCount();
        EXPECT_EQ(jw_task_add(&TaskProbe::Run, &probe), 0);
        EXPECT_TRUE(WaitUntil([&] { return probe.done.load(); }));
        // The task is done slightly before its worker is idle. With one idle worker before, the
        // count must return to 1; with none, the new worker raises it from 0 to 1, hence the max.
        EXPECT_TRUE(WaitUntil([&] { return vq::pool::IdleWorkerCount() >= std::max(idleBefore, 1); }));
        return probe.tid.load();
    }

    int m_base = 0;
};

TEST_F(TaskPool, TaskAddedWhileAWorkerIsIdleRunsOnItWithoutANewThread)
{
    const long first = RunToIdle();
    EXPECT_EQ(CountThreads(), m_base + 1);
    const long second = RunToIdle();
    EXPECT_EQ(second, first);
    EXPECT_EQ(CountThreads(), m_base + 1);
    EXPECT_EQ(vq::pool::IdleWorkerCount(), 1);
}

TEST_F(TaskPool, TwoTasksBackToBackWithOneIdleWorkerStartOneNewThread)
{
    const long idleTid = RunToIdle();
    // Manual reset, so that a single SetEvent lets both tasks go.
    CSysEvent release(1, 0);
    TaskProbe a, b;
    a.release = &release;
    b.release = &release;
    ASSERT_EQ(jw_task_add(&TaskProbe::Run, &a), 0);
    // The first task holds the only idle worker, so this one needs a new thread.
    ASSERT_EQ(jw_task_add(&TaskProbe::Run, &b), 0);
    ASSERT_TRUE(WaitUntil([&] { return a.tid.load() != 0 && b.tid.load() != 0; }));
    EXPECT_EQ(a.tid.load(), idleTid);
    EXPECT_NE(b.tid.load(), idleTid);
    EXPECT_EQ(CountThreads(), m_base + 2);
    release.SetEvent();
    ASSERT_TRUE(WaitUntil([&] { return a.done.load() && b.done.load(); }));
    ASSERT_TRUE(WaitUntil([] { return vq::pool::IdleWorkerCount() == 2; }));
}

TEST_F(TaskPool, MostRecentlyIdledWorkerIsReusedFirst)
{
    // Separate events fix the order of going idle: A is seen idle before B is released, which
    // makes B the most recent.
    CSysEvent releaseA(1, 0), releaseB(1, 0);
    TaskProbe a, b;
    a.release = &releaseA;
    b.release = &releaseB;
    ASSERT_EQ(jw_task_add(&TaskProbe::Run, &a), 0);
    ASSERT_EQ(jw_task_add(&TaskProbe::Run, &b), 0);
    ASSERT_TRUE(WaitUntil([&] { return a.tid.load() != 0 && b.tid.load() != 0; }));
    releaseA.SetEvent();
    ASSERT_TRUE(WaitUntil([] { return vq::pool::IdleWorkerCount() == 1; }));
    releaseB.SetEvent();
    ASSERT_TRUE(WaitUntil([] { return vq::pool::IdleWorkerCount() == 2; }));
    TaskProbe c;
    ASSERT_EQ(jw_task_add(&TaskProbe::Run, &c), 0);
    ASSERT_TRUE(WaitUntil([&] { return c.done.load(); }));
    EXPECT_EQ(c.tid.load(), b.tid.load());
}

TEST_F(TaskPool, IdleWorkerEndsAfterTheIdleTimeAndALaterTaskStartsANewThread)
{
    vq::pool::SetIdleTimeoutMs(100);
    RunToIdle();
    EXPECT_EQ(CountThreads(), m_base + 1);
    ASSERT_TRUE(WaitUntil([] { return vq::pool::IdleWorkerCount() == 0; }));
    // A worker leaves the idle list before its thread is gone, so the thread count needs a wait of
    // its own.
    ASSERT_TRUE(WaitUntil([&] { return CountThreads() == m_base; }));
    vq::pool::SetIdleTimeoutMs(60000);
    CSysEvent release(1, 0);
    TaskProbe probe;
    probe.release = &release;
    ASSERT_EQ(jw_task_add(&TaskProbe::Run, &probe), 0);
    ASSERT_TRUE(WaitUntil([&] { return probe.tid.load() != 0; }));
    // The count shows that one worker replaced the ended one. Thread ids would prove less, since
    // the system may give an old id to a new thread.
    EXPECT_EQ(CountThreads(), m_base + 1);
    release.SetEvent();
    ASSERT_TRUE(WaitUntil([&] { return probe.done.load(); }));
}

// Stands in for pthread_create with the same signature: it starts nothing and returns an error
// code, as pthread_create does when resources run out.
int FailingStarter(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(TaskPool, FailedThreadStartIsMinusOneAndTheTaskDoesNotRun)
{
    const auto previous = vq::pool::SetThreadStarter(&FailingStarter);
    TaskProbe probe;
    EXPECT_EQ(jw_task_add(&TaskProbe::Run, &probe), -1);
    // Put back before RunToIdle below, which needs a real thread because no worker is idle.
    vq::pool::SetThreadStarter(previous);
    // Gives a task kept in spite of the -1 time to run and leave its thread id in the probe.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(probe.tid.load(), 0);
    EXPECT_EQ(CountThreads(), m_base);
    // The pool still works afterwards.
    RunToIdle();
}

TEST_F(TaskPool, FailedStartDoesNotStopAHandOverToAnIdleWorker)
{
    const long idleTid = RunToIdle();
    const auto previous = vq::pool::SetThreadStarter(&FailingStarter);
    TaskProbe probe;
    // With every start failing, a result of 0 can only come from handing the task to the idle
    // worker.
    EXPECT_EQ(jw_task_add(&TaskProbe::Run, &probe), 0);
    EXPECT_TRUE(WaitUntil([&] { return probe.done.load(); }));
    vq::pool::SetThreadStarter(previous);
    EXPECT_EQ(probe.tid.load(), idleTid);
}

TEST_F(TaskPool, NullCallbackIsRefused)
{
    EXPECT_EQ(jw_task_add(nullptr, nullptr), -1);
}

TEST_F(TaskPool, TasksAddedFromManyThreadsEachRunOnce)
{
    constexpr int kAdders = 4, kPerAdder = 200;
    std::atomic<int> runs{0};
    std::vector<std::thread> adders;
    for (int t = 0; t < kAdders; ++t)
        adders.emplace_back([&] {
            // A refused add is repeated until it gives 0, so a passing failure to start a thread
            // does not lower the total. Should a refused task run all the same, the sum would pass
            // 4 x 200 = 800.
            for (int i = 0; i < kPerAdder; ++i)
                while (jw_task_add([](void* a) -> intptr_t {
                           ++*static_cast<std::atomic<int>*>(a);
                           return 0;
                       },
                                   &runs) != 0)
                    std::this_thread::yield();
        });
    for (auto& t : adders)
        t.join();
    EXPECT_TRUE(WaitUntil([&] { return runs.load() == kAdders * kPerAdder; }, 20000));
    // The wait above ends as soon as 800 is reached; this pause lets a surplus run show before the
    // final count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), kAdders * kPerAdder);
}

} // namespace
