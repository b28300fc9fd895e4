// The timer manager on a simulated clock: exact firing order and times, the wait
// shortened by a sooner entry, withdrawal by argument, destruction, a timeline that
// could not start, and the singleton's destroy / re-create cycle.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "testing/SimClock.h"
#include "core/Singleton.h"
#include "core/SysMMTimerMngr.h"
#include "sync/CSysEvent.h"
#include "test_wait.h"

namespace {

// Far enough above zero that a due time before the start, such as kStart - 5, does not wrap the
// unsigned type.
constexpr uint64_t kStart = 1000000;
// The deadline a sleeping timeline shows when no entry is pending.
constexpr uint64_t kNone = vq::IClock::kNoDeadline;

// Records the names of the timers that fired, in firing order.
class FiredLog {
public:
    // A timer callback gets a single pointer, so the tag carries both the log to write to and the
    // name to write.
    struct Tag {
        FiredLog* log;
        std::string name;
    };

    // The log owns each tag through its own heap block, so the returned pointer stays valid while
    // m_tags grows. m_tags is not guarded by the mutex: call this from the test's thread only.
    Tag* Make(const std::string& name)
    {
        m_tags.push_back(std::make_unique<Tag>(Tag{this, name}));
        return m_tags.back().get();
    }

    static int Fire(void* arg)
    {
        auto* tag = static_cast<Tag*>(arg);
        std::lock_guard<std::mutex> lock(tag->log->m_mutex);
        tag->log->m_fired.push_back(tag->name);
        return 0;
    }

    // Returns a copy made under the lock, so a test can compare it while the timeline may still
    // append.
    std::vector<std::string> Fired()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fired;
    }

    // True means at least n entries fired, not exactly n; tests compare Fired() afterwards to rule
    // out extra ones.
    bool WaitForCount(size_t n)
    {
        return vqtest::WaitUntil([&] { return Fired().size() >= n; });
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_fired;
    std::vector<std::unique_ptr<Tag>> m_tags;
};

using Names = std::vector<std::string>;

class TimerManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_mgr = std::make_unique<CSysMMTimerMngr>(m_clock, vq::DefaultTaskRunner());
        ASSERT_TRUE(m_mgr->TimelineStarted());
        // Once the timeline sleeps without a deadline it is idle, so every test starts from the
        // same state.
        ASSERT_TRUE(m_clock.WaitForSleeper(kNone));
    }

    void Add(uint64_t offset, FiredLog::Tag* tag) { m_mgr->AddTimer(kStart + offset, &FiredLog::Fire, tag); }

    // The clock and the log are declared before the manager, so they are destroyed after it and
    // outlive its timeline.
    vq::SimClock m_clock{kStart};
    FiredLog m_log;
    std::unique_ptr<CSysMMTimerMngr> m_mgr;
};

TEST_F(TimerManager, EntriesThatBecomePastDueTogetherFireInDueOrder)
{
    Add(30, m_log.Make("a30"));
    Add(10, m_log.Make("b10"));
    Add(20, m_log.Make("c20"));
    Add(500, m_log.Make("d500"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 10));
    EXPECT_TRUE(m_log.Fired().empty());
    // One step passes 10, 20 and 30 together, so the order comes from the queue and not from
    // separate wakes. The sleep until 500 then shows that all three were handled.
    m_clock.Advance(100);
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 500));
    EXPECT_EQ(m_log.Fired(), (Names{"b10", "c20", "a30"}));
}

TEST_F(TimerManager, EntryAddedInThePastFiresAtOnceBeforeLaterOnes)
{
    Add(500, m_log.Make("later"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 500));
    m_mgr->AddTimer(kStart - 5, &FiredLog::Fire, m_log.Make("past"));
    ASSERT_TRUE(m_log.WaitForCount(1));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 500));
    EXPECT_EQ(m_log.Fired(), (Names{"past"}));
    EXPECT_EQ(m_clock.NowMs(), kStart);
}

TEST_F(TimerManager, EqualDueTimesFireInArrivalOrder)
{
    Add(10, m_log.Make("first"));
    Add(10, m_log.Make("second"));
    Add(10, m_log.Make("third"));
    // Added last but due first: it must go ahead of the three equal entries without disturbing
    // their order.
    Add(5, m_log.Make("earlier"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 5));
    m_clock.Advance(10);
    ASSERT_TRUE(m_log.WaitForCount(4));
    EXPECT_EQ(m_log.Fired(), (Names{"earlier", "first", "second", "third"}));
}

TEST_F(TimerManager, SoonerEntryShortensTheCurrentWait)
{
    Add(1000, m_log.Make("late"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 1000));
    Add(100, m_log.Make("soon"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 100));
    // At 99 the entry is 1 ms early, but the timeline sleeps until 100 and does not look at its
    // queue, so nothing fires.
    m_clock.Advance(99);
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 100));
    EXPECT_TRUE(m_log.Fired().empty());
    m_clock.Advance(1);
    ASSERT_TRUE(m_log.WaitForCount(1));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 1000));
    EXPECT_EQ(m_log.Fired(), (Names{"soon"}));
    m_clock.Advance(900);
    ASSERT_TRUE(m_log.WaitForCount(2));
    EXPECT_EQ(m_log.Fired(), (Names{"soon", "late"}));
}

TEST_F(TimerManager, EntryFiresWhenAtMostTwoMillisecondsEarly)
{
    Add(50, m_log.Make("x50"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 50));
    m_clock.Advance(47);
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 50));
    // A new entry wakes the timeline at 47: 3 ms early is too early.
    Add(47, m_log.Make("y47"));
    ASSERT_TRUE(m_log.WaitForCount(1));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 50));
    EXPECT_EQ(m_log.Fired(), (Names{"y47"}));
    // 50 - 48 = 2 ms, yet the step alone does not reach the sleeper's deadline of 50; it takes the
    // next Add to wake the timeline.
    m_clock.Advance(1);
    // At 48 the entry due at 50 is within the window once the timeline looks again.
    Add(48, m_log.Make("z48"));
    ASSERT_TRUE(m_log.WaitForCount(3));
    EXPECT_EQ(m_log.Fired(), (Names{"y47", "z48", "x50"}));
    ASSERT_TRUE(m_clock.WaitForSleeper(kNone));
}

TEST_F(TimerManager, NotifyStopPlayCallsEveryEntryOfItsArgumentAtOnceAndKeepsTheOthers)
{
    FiredLog::Tag* a = m_log.Make("a");
    Add(10, a);
    Add(15, m_log.Make("b15"));
    Add(20, a);
    Add(25, m_log.Make("c25"));
    Add(30, a);
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 10));
    // Entries are matched by the argument pointer, which the three entries of this tag share.
    EXPECT_EQ(m_mgr->NotifyStopPlay(a), 0);
    // Read without waiting: the calls are made before NotifyStopPlay returns, with the clock still
    // at kStart and none of them due.
    EXPECT_EQ(m_log.Fired(), (Names{"a", "a", "a"}));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 10)); // the wait is not recomputed
    m_clock.Advance(100);
    ASSERT_TRUE(m_log.WaitForCount(5));
    // A withdrawn entry left in the queue would show up here as a fourth "a".
    EXPECT_EQ(m_log.Fired(), (Names{"a", "a", "a", "b15", "c25"}));
}

TEST_F(TimerManager, DestructionDropsPendingEntriesAfterTheTimelineEnded)
{
    Add(10, m_log.Make("p10"));
    Add(20, m_log.Make("p20"));
    ASSERT_TRUE(m_clock.WaitForSleeper(kStart + 10));
    m_mgr.reset();
    // Passes both due times, so an entry that survived the manager would fire now.
    m_clock.Advance(100);
    EXPECT_TRUE(m_log.Fired().empty());
}

class FailingRunner final : public vq::ITaskRunner {
public:
    // Refuses the task and never runs it, so the manager gets no timeline.
    int Post(jw_task_proc_t, void*) override { return -1; }
};

TEST(TimerManagerStart, TimelineThatCouldNotStartDoesNotHangDestruction)
{
    vq::SimClock clock{kStart};
    FailingRunner runner;
    // The manager is built and destroyed inside the task, so the future becomes ready only after
    // the destructor returned.
    auto done = std::async(std::launch::async, [&] {
        CSysMMTimerMngr mgr(clock, runner);
        EXPECT_FALSE(mgr.TimelineStarted());
        // Adding still reports 0. Fire would dereference the null argument, so this entry must
        // never be called.
        EXPECT_EQ(mgr.AddTimer(kStart + 1, &FiredLog::Fire, nullptr), 0);
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(TimerManagerSingleton, DestroyThenInstanceYieldsANewRunningManager)
{
    vq::SimClock clock{kStart};
    // Set before the first instance(), because the manager picks up the default clock when it is
    // created.
    vq::IClock* previous = vq::SetDefaultClock(&clock);
    FiredLog log;

    CSysMMTimerMngr* first = Singleton<CSysMMTimerMngr>::instance();
    EXPECT_EQ(Singleton<CSysMMTimerMngr>::instance(), first);
    EXPECT_EQ(&first->Clock(), &clock);
    first->AddTimer(kStart + 10, &FiredLog::Fire, log.Make("dropped"));
    ASSERT_TRUE(clock.WaitForSleeper(kStart + 10));
    Singleton<CSysMMTimerMngr>::destroy();
    Singleton<CSysMMTimerMngr>::destroy(); // a second destroy does nothing

    CSysMMTimerMngr* second = Singleton<CSysMMTimerMngr>::instance();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->TimelineStarted());
    second->AddTimer(kStart + 20, &FiredLog::Fire, log.Make("fires"));
    ASSERT_TRUE(clock.WaitForSleeper(kStart + 20));
    // Also passes the due time of "dropped" at 10, which must not have carried over to the second
    // manager.
    clock.Advance(20);
    ASSERT_TRUE(log.WaitForCount(1));
    EXPECT_EQ(log.Fired(), (Names{"fires"}));

    // The manager uses the local clock and may hold tags of the local log, so it has to go before
    // either leaves scope.
    Singleton<CSysMMTimerMngr>::destroy();
    // A default equal to &clock would dangle after this test, so it is replaced by nullptr.
    vq::SetDefaultClock(previous == &clock ? nullptr : previous);
}

TEST(TimerManagerRealClock, EntryFiresOnTheMonotonicClock)
{
    CSysMMTimerMngr mgr;
    FiredLog log;
    const uint64_t now = mgr.Clock().NowMs();
    mgr.AddTimer(now + 20, &FiredLog::Fire, log.Make("real"));
    ASSERT_TRUE(log.WaitForCount(1));
    // Allows for the 2 ms by which an entry may fire early: one due at now + 20 can fire at now +
    // 18.
    EXPECT_GE(mgr.Clock().NowMs() + 2, now + 20);
}

TEST(MonotonicClockWait, TimedWaitEndsWhenTheClockHasReachedItsDeadline)
{
    vq::MonotonicClock clock;
    CSysEvent event(0, 0);
    for (uint64_t ahead : {1u, 7u, 40u}) {
        SCOPED_TRACE(ahead);
        const uint64_t deadline = clock.NowMs() + ahead;
        // Nothing sets the event in this loop, so the wait can end only by its deadline, which
        // gives 0.
        EXPECT_EQ(clock.WaitEventUntil(event, deadline), 0);
        EXPECT_GE(clock.NowMs(), deadline);
    }
    event.SetEvent();
    // With the deadline a minute away, the result 1 comes from the event that is already set.
    EXPECT_EQ(clock.WaitEventUntil(event, clock.NowMs() + 60000), 1);
}

} // namespace
