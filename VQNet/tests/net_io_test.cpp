// The io thread: sync_call, running_in_this_thread, release with pending work, restart,
// and logging threads while the library is released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_test_util.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"

namespace {

vq::io_context& Io()
{
    return vqnet::net_pool().get_io_context();
}

class NetIo : public ::testing::Test {
protected:
    void SetUp() override { vqnettest::ResetNetLibrary(); }
    void TearDown() override { vqnettest::ResetNetLibrary(); }
};

// Outcome of a timer wait, kept apart from the timer so that it outlives the test.
struct TimerOutcome {
    std::atomic<int> calls{0};
    std::atomic<bool> aborted{false};
};

} // namespace

TEST_F(NetIo, SyncCallRunsOnTheIoThread)
{
    ASSERT_EQ(VQNetInit(), 1);
    EXPECT_FALSE(Io().running_in_this_thread());

    std::thread::id where;
    bool inLoop = false;
    ASSERT_TRUE(Io().sync_call([&] {
        where = std::this_thread::get_id();
        inLoop = Io().running_in_this_thread();
    }));
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_TRUE(inLoop);

    // From the io thread the function runs at once, before sync_call returns, without
    // going through the queue: a task posted earlier has not run yet.
    std::vector<int> order;
    std::promise<void> done;
    Io().post([&] {
        Io().post([&] { order.push_back(3); });
        const bool ok = Io().sync_call([&] { order.push_back(1); });
        order.push_back(ok ? 2 : -2);
        Io().post([&] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(NetIo, SyncCallFailsAtOnceWhenNotRunning)
{
    bool ran = false;
    EXPECT_FALSE(Io().sync_call([&] { ran = true; })); // never started
    ASSERT_EQ(VQNetInit(), 1);
    ASSERT_EQ(VQNetRelease(), 0);
    EXPECT_FALSE(Io().sync_call([&] { ran = true; })); // released
    EXPECT_FALSE(ran);
    EXPECT_FALSE(Io().sync_call([] { throw std::runtime_error("x"); }));
}

TEST_F(NetIo, SyncCallThatThrowsFailsAndTheLoopGoesOn)
{
    ASSERT_EQ(VQNetInit(), 1);
    EXPECT_FALSE(Io().sync_call([] { throw std::runtime_error("broken"); }));
    bool ran = false;
    EXPECT_TRUE(Io().sync_call([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A caller blocked in sync_call while the io thread is busy and the library is being
// released is never left hanging: its function either runs before the loop ends (true)
// or never runs at all, not even after a later start (false).
TEST_F(NetIo, ReleaseDoesNotStrandWaitingSyncCalls)
{
    ASSERT_EQ(VQNetInit(), 1);
    std::promise<void> blockerRunning;
    std::promise<void> unblock;
    std::shared_future<void> unblocked = unblock.get_future().share();
    Io().post([&blockerRunning, unblocked] {
        blockerRunning.set_value();
        unblocked.wait();
    });
    blockerRunning.get_future().wait();

    std::atomic<bool> lateRan{false};
    std::promise<bool> waiterResult;
    std::thread waiter([&] { waiterResult.set_value(Io().sync_call([&] { lateRan = true; })); });
    std::thread releaser([] { VQNetRelease(); });
    // Both queue behind the blocker (in either order); then the io thread goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unblock.set_value();
    releaser.join();
    waiter.join();
    const bool result = waiterResult.get_future().get();
    EXPECT_EQ(lateRan.load(), result);
    ASSERT_EQ(VQNetInit(), 1);
    ASSERT_TRUE(Io().sync_call([] {}));
    EXPECT_EQ(lateRan.load(), result);
}

TEST_F(NetIo, ReleaseReturnsWithTimersPending)
{
    ASSERT_EQ(VQNetInit(), 1);
    const auto owned = std::make_shared<TimerOutcome>();
    const auto foreign = std::make_shared<TimerOutcome>();
    auto ownedTimer = std::make_shared<boost::asio::steady_timer>(Io().native(), std::chrono::hours(1));
    auto foreignTimer = std::make_shared<boost::asio::steady_timer>(Io().native(), std::chrono::hours(1));
    ASSERT_TRUE(Io().sync_call([&] {
        ownedTimer->async_wait([owned, ownedTimer](const boost::system::error_code& ec) {
            owned->aborted = ec == boost::asio::error::operation_aborted;
            ++owned->calls;
        });
        foreignTimer->async_wait([foreign, foreignTimer](const boost::system::error_code& ec) {
            foreign->aborted = ec == boost::asio::error::operation_aborted;
            ++foreign->calls;
        });
    }));
    // The library's own timer is stopped by the release; the other one is left pending.
    Io().add_stop_hook([ownedTimer] { ownedTimer->cancel(); });

    EXPECT_EQ(VQNetRelease(), 0); // would wait an hour if it waited for the timers
    EXPECT_EQ(owned->calls.load(), 1);
    EXPECT_TRUE(owned->aborted.load());
    EXPECT_EQ(foreign->calls.load(), 0);
    EXPECT_FALSE(vqnet::library_started());
}

TEST_F(NetIo, StopHooksRunOnceOnTheIoThreadAndCanBeRemoved)
{
    ASSERT_EQ(VQNetInit(), 1);
    std::atomic<int> kept{0};
    std::atomic<int> removed{0};
    std::atomic<bool> onIoThread{false};
    Io().add_stop_hook([&] {
        ++kept;
        onIoThread = Io().running_in_this_thread();
    });
    const auto id = Io().add_stop_hook([&] { ++removed; });
    Io().remove_stop_hook(id);
    ASSERT_EQ(VQNetRelease(), 0);
    ASSERT_EQ(VQNetInit(), 1);
    ASSERT_EQ(VQNetRelease(), 0);
    EXPECT_EQ(kept.load(), 1);
    EXPECT_EQ(removed.load(), 0);
    EXPECT_TRUE(onIoThread.load());
}

TEST_F(NetIo, StartAfterReleaseWorks)
{
    vqtest::TempDir dir;
    const std::string logPath = dir.file("net.log");
    vqnettest::WriteFile(dir.file("VQNet.ini"), "[VQNetLogConig]\nlog_path=" + logPath + "\n");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vqnet::start_library(dir.path()), 1);
        std::thread::id io;
        ASSERT_TRUE(Io().sync_call([&] { io = std::this_thread::get_id(); }));
        // A timer on the restarted loop fires.
        std::promise<bool> fired;
        boost::asio::steady_timer timer(Io().native(), std::chrono::milliseconds(1));
        timer.async_wait([&](const boost::system::error_code& ec) { fired.set_value(!ec); });
        auto result = fired.get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(result.get());
        vqnet_log_module(1, 12, "round %d", round);
        ASSERT_EQ(VQNetRelease(), 0);
    }
    const std::vector<std::string> lines = vqnettest::ReadLines(logPath);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("round 2\n"), std::string::npos);
}

// Eight threads log through both writers while the library starts and is released over
// and over: every line in the file is whole, and the sanitizers find nothing.
TEST_F(NetIo, LoggingThreadsDuringRelease)
{
    vqtest::TempDir dir;
    const std::string logPath = dir.file("net.log");
    vqnettest::WriteFile(dir.file("VQNet.ini"),
                         "[VQNetLogConig]\nlog_path=" + logPath + "\ngEnableHttpStatus=1\n");
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 4000;
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kLinesPerThread; ++i) {
                if (i % 2 == 0)
                    vqnet_log_module(1 + i % 3, 11, "thread %d line %d %s", t, i, std::string(i % 300, 'x').c_str());
                else
                    vqnet_log_printf("thread %d line %d", t, i);
            }
            ++finished;
        });
    }
    go = true;
    int rounds = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((finished.load() < kThreads || rounds < 3) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(vqnet::start_library(dir.path()), 1);
        Io().sync_call([] { vqnet_log_module(1, 12, "io thread"); });
        ASSERT_EQ(VQNetRelease(), 0);
        ++rounds;
    }
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(finished.load(), kThreads);

    const std::regex modulePattern(vqnettest::kModuleLinePattern);
    const std::regex plainPattern(vqnettest::kPlainLinePattern);
    const std::vector<std::string> lines = vqnettest::ReadLines(logPath);
    EXPECT_GE(lines.size(), 3u);
    for (const std::string& line : lines)
        ASSERT_TRUE(std::regex_match(line, modulePattern) || std::regex_match(line, plainPattern)) << line;
}
