// Io pools of both generations and the one blocking hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "media_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/traced_post.h"
#include "v1/common/io_context_pool.h"

namespace {

using namespace std::chrono_literals;
using v1_pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>;

// Drives the event loops of both generations through start, stop, post and sync_post, and the
// pools that hand such loops out. start and stop return 0, or -1 when the loop is already in that
// state; sync_post returns 0 once its task has run and -1 when it will not run. ThreadOf uses that
// blocking hand-off to learn which thread serves a loop. The P2PIoLoop cases each build a loop of
// their own.
std::thread::id ThreadOf(vq_p2p::event_loop& loop)
{
    std::thread::id id;
    EXPECT_EQ(loop.sync_post([&id] { id = std::this_thread::get_id(); }), 0);
    return id;
}

} // namespace

TEST(P2PIoPool, FirstGenerationHasOneIoThreadWhateverTheCount)
{
    auto& pool = vq_p2p::io_service_pool::instance(8);
    // The first call asks for eight and this one for one, yet both get the same pool: the count
    // has no effect on the shared instance.
    EXPECT_EQ(&vq_p2p::io_service_pool::instance(1), &pool);
    EXPECT_EQ(pool.size(), 1u);
    vq_p2p::io_service& first = pool.get_io_service();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(&pool.get_io_service(), &first);
    // A pool built directly with a count has that many.
    EXPECT_EQ(vq_p2p::io_service_pool(3).size(), 3u);
    // A count of 0 still gives one loop.
    EXPECT_EQ(vq_p2p::io_service_pool(0).size(), 1u);
}

TEST(P2PIoPool, SecondGenerationRunsTwoLoopsHandedOutInTurn)
{
    auto& pool = v1_pool::instance();
    ASSERT_EQ(pool.start(), 0);
    EXPECT_EQ(pool.start(), -1);
    std::set<vq_p2p_v1::io_context*> seen;
    vq_p2p_v1::io_context* previous = &pool.next_io_context();
    for (int i = 0; i < 6; ++i) {
        vq_p2p_v1::io_context* next = &pool.next_io_context();
        // No loop may come twice in a row, and the set must end with two members, so the picks
        // alternate strictly.
        EXPECT_NE(next, previous);
        seen.insert(next);
        previous = next;
    }
    EXPECT_EQ(seen.size(), 2u);
    const std::thread::id a = ThreadOf(pool.loop(0));
    const std::thread::id b = ThreadOf(pool.loop(1));
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::this_thread::get_id());
    // Used as a loop itself the pool is its first loop.
    EXPECT_EQ(&static_cast<vq_p2p_v1::io_context&>(pool), &pool.loop(0));
    std::promise<std::thread::id> on;
    boost::asio::post(pool.get_executor(), [&on] { on.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(on.get_future().get(), a);
    // The ids are taken while the threads run, to check after the stop that the threads themselves
    // are gone.
    const long tid0 = pool.loop(0).thread_id();
    const long tid1 = pool.loop(1).thread_id();
    ASSERT_EQ(pool.stop(), 0);
    EXPECT_FALSE(p2ptest::ThreadExists(tid0));
    EXPECT_FALSE(p2ptest::ThreadExists(tid1));
    EXPECT_EQ(pool.stop(), -1);
}

TEST(P2PIoLoop, SyncPostRunsInlineOnItsLoopAndWaitsElsewhere)
{
    vq_p2p::io_service loop;
    ASSERT_EQ(loop.start(), 0);
    std::vector<int> order;
    std::promise<int> inner;
    loop.post([&] {
        order.push_back(1);
        // On the loop's own thread the task has to run inline. If it were queued, the thread would
        // wait for itself and the get() below would never return.
        inner.set_value(loop.sync_post([&] { order.push_back(2); }));
        order.push_back(3);
    });
    EXPECT_EQ(inner.get_future().get(), 0);
    int value = 0;
    EXPECT_EQ(loop.sync_post([&] {
        // A sync_post that returned too early would find the value still 0.
        std::this_thread::sleep_for(20ms);
        value = 7;
    }),
              0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(loop.running());
    EXPECT_FALSE(loop.running_in_this_thread());
    ASSERT_EQ(loop.stop(), 0);
}

TEST(P2PIoLoop, SyncPostFailsAtOnceWhenTheLoopIsNotRunning)
{
    vq_p2p_v1::io_context loop;
    bool ran = false;
    const auto begin = std::chrono::steady_clock::now();
    // Tried before the first start and again after a stop; both must fail without waiting and
    // without running the task.
    EXPECT_EQ(loop.sync_post([&] { ran = true; }, __func__, __LINE__), -1);
    ASSERT_EQ(loop.start(), 0);
    ASSERT_EQ(loop.stop(), 0);
    EXPECT_EQ(loop.sync_post([&] { ran = true; }, __func__, __LINE__), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_FALSE(ran);
}

TEST(P2PIoLoop, SyncPostFailsWhenTheLoopStopsWhileItWaits)
{
    vq_p2p::io_service loop;
    ASSERT_EQ(loop.start(), 0);
    std::atomic<bool> blocker_started{false};
    loop.post([&] {
        blocker_started = true;
        std::this_thread::sleep_for(300ms);
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return blocker_started.load(); }, 5s));
    std::atomic<bool> ran{false};
    auto waiting = std::async(std::launch::async, [&] { return loop.sync_post([&] { ran = true; }); });
    // Gives the other thread time to queue its hand-off behind the 300 ms sleeper, so the stop
    // arrives while it waits.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(loop.stop(), 0);
    EXPECT_EQ(waiting.get(), -1);
    EXPECT_FALSE(ran);
}

TEST(P2PIoLoop, StopReturnsAfterPendingWork)
{
    vq_p2p::io_service loop;
    ASSERT_EQ(loop.start(), 0);
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i)
        loop.post([&done] {
            std::this_thread::sleep_for(1ms);
            ++done;
        });
    // The hundred tasks need at least 100 ms, well within the default drain bound of 2000 ms, so
    // the stop can run them all.
    ASSERT_EQ(loop.stop(), 0);
    EXPECT_EQ(done, 100);
}

TEST(P2PIoLoop, ARepeatingTimerStillStopsWithinTheDrainBound)
{
    vq_p2p_v1::io_context loop;
    loop.set_drain_timeout(200ms);
    EXPECT_EQ(vq_p2p_v1::io_context().drain_timeout(), 2000ms);
    ASSERT_EQ(loop.start(), 0);
    boost::asio::steady_timer timer(loop.context());
    std::atomic<int> ticks{0};
    // Each tick arms the next one, so the loop never runs out of work and only the drain bound can
    // end the stop.
    std::function<void()> arm = [&] {
        timer.expires_after(5ms);
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) {
                ++ticks;
                arm();
            }
        });
    };
    loop.post(arm);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ticks > 3; }, 5s));
    const long tid = loop.thread_id();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(loop.stop(), 0);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The lower limit shows that the stop did wait for about its 200 ms, the upper one that it did
    // not use the default of 2000 ms.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_FALSE(p2ptest::ThreadExists(tid));
    // The thread that ran the handlers has ended, so this cannot race with arm.
    timer.cancel();
}

// Tasks still queued when a stop gives up its drain belong to the run that ended: they
// are dropped, never run after the next start; a blocking hand-off among them fails.
TEST(P2PIoLoop, TasksLeftByAStopThatGaveUpNeverRunAfterTheNextStart)
{
    vq_p2p::io_service loop;
    // The sleeper below takes 600 ms, so the drain gives up while a plain task, a traced task and
    // a hand-off are queued behind it.
    loop.set_drain_timeout(100ms);
    ASSERT_EQ(loop.start(), 0);
    std::atomic<bool> blocking{false};
    loop.post([&blocking] {
        blocking = true;
        std::this_thread::sleep_for(600ms);
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return blocking.load(); }, 5s));
    std::atomic<int> stale{0};
    loop.post([&stale] { ++stale; });
    auto self = std::make_shared<int>(0);
    vq_p2p::post_traced(loop, "stale_traced", __LINE__, self, [&stale] { ++stale; });
    std::future<int> handoff = std::async(std::launch::async, [&] { return loop.sync_post([&stale] { ++stale; }); });
    std::this_thread::sleep_for(50ms); // the hand-off is queued behind the sleeper
    ASSERT_EQ(loop.stop(), 0);
    EXPECT_EQ(handoff.get(), -1);
    EXPECT_EQ(self.use_count(), 2) << "the traced task still holds its object, unrun";
    ASSERT_EQ(loop.start(), 0);
    std::atomic<bool> fresh{false};
    loop.post([&fresh] { fresh = true; });
    // Queued after the fresh task, so when it returns everything before it has been run or dropped
    // and the counters can be read at once.
    EXPECT_EQ(loop.sync_post([] {}), 0);
    EXPECT_TRUE(fresh.load());
    EXPECT_EQ(stale.load(), 0);
    // The plain and the traced task; the hand-off had already failed with -1 and is not counted.
    EXPECT_EQ(loop.dropped_tasks(), 2u);
    EXPECT_EQ(self.use_count(), 1) << "dropped, its object let go";
    ASSERT_EQ(loop.stop(), 0);
}

TEST(P2PIoLoop, AnEscapingExceptionIsLoggedAndTheLoopGoesOn)
{
    vqtest::TempDir dir;
    auto& log = vq_p2p::net_log::instance();
    log.start(dir.file("e_v0.log"));
    log.enable_console(false);
    vq_p2p::io_service loop;
    ASSERT_EQ(loop.start(), 0);
    loop.post([] { throw std::runtime_error("handler broke"); });
    std::atomic<bool> after{false};
    loop.post([&] { after = true; });
    // The flag is set by a task queued behind the throwing one, so the same loop must have gone
    // on.
    EXPECT_TRUE(p2ptest::WaitFor([&] { return after.load(); }, 5s));
    EXPECT_EQ(loop.sync_post([] {}), 0);
    ASSERT_EQ(loop.stop(), 0);
    log.release();
    EXPECT_NE(p2ptest::ReadFile(dir.file("e_v0.log")).find("exception:handler broke"), std::string::npos);
}

TEST(P2PIoLoop, SecondStartIsRefusedAndARestartWorks)
{
    vq_p2p::io_service loop;
    EXPECT_EQ(loop.stop(), -1);
    // Several rounds show that each stop leaves the loop fit for another start, with the same
    // refusals every time.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(loop.start(), 0) << round;
        EXPECT_EQ(loop.start(), -1);
        int value = 0;
        EXPECT_EQ(loop.sync_post([&] { value = round + 1; }), 0);
        EXPECT_EQ(value, round + 1);
        ASSERT_EQ(loop.stop(), 0);
        EXPECT_EQ(loop.stop(), -1);
    }
}

// A loop that looked a name up leaves no thread behind once stopped (the lookups' own
// thread ends with it), and after a restart lookups work again.
TEST(P2PIoLoop, AStopEndsTheNameLookupThreadAndLookupsWorkAfterARestart)
{
    // Linux lists one entry per thread of the process in this directory, so the count includes
    // threads that Asio starts by itself.
    const auto threads = [] {
        const std::filesystem::directory_iterator tasks("/proc/self/task"), end;
        return std::distance(tasks, end);
    };
    vq_p2p::io_service loop;
    const auto before = threads();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(loop.start(), 0);
        boost::asio::ip::tcp::resolver resolver(loop.context());
        std::promise<boost::system::error_code> looked_up;
        loop.post([&] {
            // Asio does the blocking lookup on a background thread of its own, and that thread has
            // to end with the loop.
            resolver.async_resolve("localhost", "80",
                                   [&](const boost::system::error_code& ec,
                                       const boost::asio::ip::tcp::resolver::results_type&) { looked_up.set_value(ec); });
        });
        auto result = looked_up.get_future();
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << round;
        EXPECT_FALSE(result.get()) << round;
        EXPECT_GT(threads(), before) << "the loop's thread and the lookup thread run";
        ASSERT_EQ(loop.stop(), 0);
        // Polled, because the entry of a thread that has just ended can stay in /proc for a
        // moment.
        EXPECT_TRUE(p2ptest::WaitFor([&] { return threads() == before; }, 20s))
            << round << ": " << threads() << " threads, " << before << " before the start";
    }
}
