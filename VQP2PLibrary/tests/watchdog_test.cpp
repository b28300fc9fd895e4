// The task watchdog on a shortened tick: which running tasks it reports and when, its stop,
// and io threads adding and removing entries while ticks run.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/timeout_log.h"
#include "v0/common/traced_post.h"
#include "v1/common/io_context_pool.h"

namespace {

using namespace std::chrono_literals;

// Watchdog lines for one task text: the ages they report, in order.
std::vector<int> AgesOf(const std::string& path, const std::string& text)
{
    // The text goes into the pattern unescaped, so regex characters in it act as such. The closing
    // $ keeps "line:20" from matching "line:202". A line ending in "this:0x1f 2 fun:long_task,
    // line:20" yields age 2.
    std::vector<int> ages;
    const std::regex re("\\[p2p \\] \\[info\\] this:0x[0-9a-f]+ (\\d+) " + text + "$");
    for (const std::string& line : p2ptest::ReadLines(path)) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            ages.push_back(std::stoi(m[1]));
    }
    return ages;
}

// An object for the posted tasks to belong to; the reports print its address after "this:".
struct Component {
    int value = 0;
};

} // namespace

class WatchdogTest : public P2PLibraryFixture {};

TEST_F(WatchdogTest, ReportsOnlyTasksRunningTwoTicksOrMore)
{
    auto& watchdog = vq_p2p::timeout_log::instance();
    auto& loop = vq_p2p::io_service_pool::instance().get_io_service();
    auto object = std::make_shared<Component>();

    // Many short tasks: each shorter than a tick.
    std::atomic<int> ran{0};
    // The tasks run one after another on a single loop, so together they may span several ticks
    // although none of them does alone.
    for (int i = 0; i < 50; ++i) {
        vq_p2p::post_traced(loop, "short_task", 10, object, [&ran] {
            std::this_thread::sleep_for(2ms);
            ++ran;
        });
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ran == 50; }, 5s));

    // One long task, held until the watchdog has reported it with ages 2 and 3.
    std::atomic<bool> release{false};
    // Blocks the io thread itself, as a stuck handler would, and gives up after 10 s.
    vq_p2p::post_traced(loop, "long_task", 20, object, [&release] {
        p2ptest::WaitFor([&] { return release.load(); }, 10s);
    });
    const std::string path = timeout_log_path();
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            watchdog.flush();
            return AgesOf(path, "fun:long_task, line:20").size() >= 2;
        },
        10s));
    release = true;
    ASSERT_TRUE(p2ptest::WaitFor([&] { return watchdog.task_count() == 0; }, 5s));
    // Four more ticks with no task left: a finished task that was still being reported would add
    // lines here.
    std::this_thread::sleep_for(tick_ * 4);
    watchdog.flush();

    const std::vector<int> ages = AgesOf(path, "fun:long_task, line:20");
    ASSERT_GE(ages.size(), 2u);
    // The first report comes at age 2 and each later tick adds one, so the ages read 2, 3, 4 with
    // no gap and no repeat.
    for (std::size_t i = 0; i < ages.size(); ++i)
        EXPECT_EQ(ages[i], static_cast<int>(i) + 2);
    EXPECT_TRUE(AgesOf(path, "fun:short_task, line:10").empty());
    EXPECT_NE(p2ptest::ReadFile(path).find("this:" + fmt::format("{}", static_cast<const void*>(object.get()))),
              std::string::npos);
}

// The two loops have separate threads, so both tasks can be held at once. On one loop the second
// would wait behind the first and could not be running with it.
TEST_F(WatchdogTest, TwoRunningTasksOfDifferentComponentsAreBothReported)
{
    auto& watchdog = vq_p2p::timeout_log::instance();
    auto& v0 = vq_p2p::io_service_pool::instance().get_io_service();
    auto& v1 = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
    auto a = std::make_shared<Component>();
    auto b = std::make_shared<Component>();
    std::atomic<bool> release{false};
    auto hold = [&release] { p2ptest::WaitFor([&] { return release.load(); }, 10s); };
    vq_p2p::post_traced(v0, "tcp_client::start_in_loop", 101, a, hold);
    vq_p2p::post_traced(v1, "udp_client::start_in_loop", 202, b, hold);
    const std::string path = timeout_log_path();
    const bool both = p2ptest::WaitFor(
        [&] {
            watchdog.flush();
            return !AgesOf(path, "fun:tcp_client::start_in_loop, line:101").empty() &&
                   !AgesOf(path, "fun:udp_client::start_in_loop, line:202").empty();
        },
        10s);
    // Released before the result is checked, so both tasks end even when the reports did not come;
    // an ASSERT on the wait would have left them held.
    release = true;
    EXPECT_TRUE(both);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return watchdog.task_count() == 0; }, 5s));
}

TEST_F(WatchdogTest, AfterStopNoTicksAndTheThreadIsGone)
{
    auto& watchdog = vq_p2p::timeout_log::instance();
    // The id reads 0 until the thread is known, so the test waits for it before using it.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return watchdog.thread_id() != 0; }, 5s));
    const long tid = watchdog.thread_id();
    ASSERT_TRUE(p2ptest::ThreadExists(tid));
    EXPECT_EQ(watchdog.start(timeout_log_path()), -1);  // already running: refused
    // An entry left in place gives every later tick something to report. An unchanged file after
    // the stop then means that no tick ran, and not that there was nothing to say.
    watchdog.add(-77, "stuck", 7, this);
    watchdog.stop();
    EXPECT_FALSE(watchdog.running());
    EXPECT_FALSE(p2ptest::ThreadExists(tid));
    const std::string before = p2ptest::ReadFile(timeout_log_path());
    std::this_thread::sleep_for(tick_ * 4);
    EXPECT_EQ(p2ptest::ReadFile(timeout_log_path()), before);
    // Taken out again before the restart, so the new run does not report it.
    watchdog.remove(-77, "stuck", 7, this);
    // It starts again after a stop.
    ASSERT_EQ(watchdog.start(timeout_log_path()), 0);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return p2ptest::ThreadExists(watchdog.thread_id()); }, 5s));
}

// Io threads of both generations add and remove entries while ticks run (meant for a
// thread-sanitizer build as well).
TEST_F(WatchdogTest, IoThreadsTraceWhileTicksRun)
{
    // The interval is changed between a stop and a start, while no ticks run.
    vq_p2p::timeout_log::instance().stop();
    vq_p2p::timeout_log::instance().set_tick_interval(1ms);
    ASSERT_EQ(vq_p2p::timeout_log::instance().start(timeout_log_path()), 0);
    auto& pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance();
    // One loop of the first generation and two of the second, so three threads work on the
    // watchdog's entries at the same time.
    vq_p2p::event_loop* loops[] = {&vq_p2p::io_service_pool::instance().get_io_service(), &pool.loop(0),
                                   &pool.loop(1)};
    auto object = std::make_shared<Component>();
    std::atomic<int> ran{0};
    const int per_loop = 2000;
    for (int i = 0; i < per_loop; ++i)
        for (auto* loop : loops)
            vq_p2p::post_traced(*loop, "busy", i, object, [&ran, i] {
                // Tasks 0, 500, 1000 and 1500 of each loop last about three ticks of 1 ms, so
                // ticks also meet entries old enough to report.
                if (i % 500 == 0)
                    std::this_thread::sleep_for(3ms);
                ++ran;
            });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ran == 3 * per_loop; }, 20s));
    EXPECT_TRUE(p2ptest::WaitFor([&] { return vq_p2p::timeout_log::instance().task_count() == 0; }, 5s));
}

TEST(TraceIds, OneProcessWideCounter)
{
    std::set<int> ids;
    std::vector<std::thread> threads;
    std::mutex mutex;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                const int id = vq_p2p::next_trace_id();
                // Locked only after the id is taken: the lock guards the set, while the counter
                // itself has to cope with four threads at once.
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(id);
            }
        });
    for (auto& t : threads)
        t.join();
    // A set drops duplicates, so 4 threads with 1000 ids each give 4000 only if no id was handed
    // out twice.
    EXPECT_EQ(ids.size(), 4000u);
}
