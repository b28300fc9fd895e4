// The second generation's object base: unique ids, log tags, the start (at once and
// delayed), statuses and the one stop, from the io thread and from other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "v1/common/io_context_pool.h"
#include "v1/net/net_base.h"

#include <boost/asio/error.hpp>

namespace {

using namespace std::chrono_literals;
using vq_p2p_v1::client_status;
using Statuses = std::vector<client_status>;

// Every RecordingNetBase is built on this one context, so a task posted here queues behind the
// work those objects have already posted to it.
vq_p2p_v1::io_context& Loop()
{
    return vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
}

// Records what the hooks see; `refuse` is answered non-zero when reported.
class RecordingNetBase : public vq_p2p_v1::net_base {
public:
    // An id of 0 lets the base draw the next number; any other value becomes the object's id, as
    // the case with 7 checks. With log_enabled false the object's lines stay out of the log.
    RecordingNetBase(std::string did = "did0", bool log_enabled = true, std::uint32_t id = 0)
        : net_base(Loop(), std::move(did), "test_net", {}, id, log_enabled)
    {
    }

    // No case reports uninitialized, so by default each status is answered 0. Set it before start:
    // the hook reads it on the io thread, and the mutex does not cover the write.
    client_status refuse = client_status::uninitialized;

    // Reports a status on the io thread and returns the answer.
    int report(client_status s)
    {
        int ret = 0;
        auto self = shared_as<RecordingNetBase>();
        // The task holds its own reference to the object, while ret is a local captured by
        // reference; that works only because sync_post returns after the task has run.
        context().sync_post([self, s, &ret] { ret = self->process_net_status(s); });
        return ret;
    }
    // Runs `f` on the io thread and waits.
    void on_loop(const std::function<void()>& f) { context().sync_post(f); }

    // Hands out a copy taken under the lock, since the io thread may append while a test compares.
    Statuses statuses() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }

protected:
    void start_in_loop() override { ++starts_; }
    void stop_in_loop() override { ++stops_; }
    // The status is recorded before the answer is chosen, so a refused status still shows in the
    // list.
    int handle_net_status(client_status s) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        statuses_.push_back(s);
        return s == refuse ? -1 : 0;
    }

private:
    mutable std::mutex mutex_;
    Statuses statuses_;
    std::atomic<int> starts_{0};
    std::atomic<int> stops_{0};
};

// Waits until every task posted to the loop before this call has run.
void Drain()
{
    // Waits for tasks already queued, not for timers: a delayed start can still be pending when
    // this returns.
    Loop().sync_post([] {});
}

// The last argument marks the call as coming from outside the io thread, which the log shows as
// call_by_outside:true.
void StopOutside(const std::shared_ptr<RecordingNetBase>& c)
{
    c->stop("test", {}, 0, true);
}

// Flushes first so that lines still buffered in the logger are in the file when it is read;
// without a logger the file is read as it stands.
std::string V1Log(const std::string& path)
{
    if (auto l = vq_p2p_v1::log::instance().logger())
        l->flush();
    return p2ptest::ReadFile(path);
}

} // namespace

class P2PV1NetBase : public P2PLibraryFixture {};

TEST_F(P2PV1NetBase, LifeCycleEdgeCases)
{
    // One scenario: `act` drives a fresh object, and the other fields are what its hooks and state
    // must show once the loop has drained.
    struct Row {
        const char* what;
        std::function<void(const std::shared_ptr<RecordingNetBase>&)> act;
        Statuses statuses;
        int starts;
        int stops;
        bool running;
    };
    const Row rows[] = {
        {"start at once", [](auto& c) { c->start("go", 0); }, {client_status::connecting}, 1, 0, true},
        {"start after a stop of an object that never ran",
         [](auto& c) {
             // A stop before any start reaches no hook and reports no close, yet it is final: the
             // start after it does nothing.
             StopOutside(c);
             c->start("go", 0);
         },
         {}, 0, 0, false},
        {"start after a stop of a running object",
         [](auto& c) {
             c->start("go", 0);
             StopOutside(c);
             c->start("again", 0);
         },
         {client_status::connecting, client_status::close}, 1, 1, false},
        {"second start while running",
         [](auto& c) {
             c->start("go", 0);
             c->start("again", 0);
         },
         {client_status::connecting}, 1, 0, true},
        {"stop during a delayed start",
         [](auto& c) {
             // The drain lets the delayed start be taken up before the stop. The 250 ms sleep
             // outlasts its 100 ms delay, so a timer that survived the stop would show up as a
             // start; the expected result is a close with no connecting before it.
             c->start("later", 100);
             Drain();
             StopOutside(c);
             std::this_thread::sleep_for(250ms);
         },
         {client_status::close}, 0, 1, false},
        {"delayed start runs after its delay",
         [](auto& c) {
             c->start("later", 50);
             Drain();
             EXPECT_TRUE(c->statuses().empty());
             p2ptest::WaitFor([&] { return c->starts() > 0; }, 5s);
         },
         {client_status::connecting}, 1, 0, true},
        {"same status twice",
         [](auto& c) {
             // The repeat is answered 0 without reaching the hook, so success is listed once.
             c->start("go", 0);
             EXPECT_EQ(c->report(client_status::success), 0);
             EXPECT_EQ(c->report(client_status::success), 0);
         },
         {client_status::connecting, client_status::success}, 1, 0, true},
        {"status while not running",
         [](auto& c) {
             // Reports before the start and after the stop are both answered 0 and leave no entry.
             EXPECT_EQ(c->report(client_status::success), 0);
             c->start("go", 0);
             StopOutside(c);
             EXPECT_EQ(c->report(client_status::send_ready), 0);
         },
         {client_status::connecting, client_status::close}, 1, 1, false},
        {"non-zero answer to success",
         [](auto& c) {
             // The hook's -1 goes back to the reporter and also stops the object, hence the close
             // after success.
             c->refuse = client_status::success;
             c->start("go", 0);
             EXPECT_EQ(c->report(client_status::success), -1);
         },
         {client_status::connecting, client_status::success, client_status::close}, 1, 1, false},
        {"non-zero answer to connecting",
         [](auto& c) {
             // Connecting is reported before start_in_loop, so refusing it gives 0 starts; the
             // stop hook and the close still come once.
             c->refuse = client_status::connecting;
             c->start("go", 0);
         },
         {client_status::connecting, client_status::close}, 0, 1, false},
        {"stop while not running", [](auto& c) { StopOutside(c); }, {}, 0, 0, false},
        {"stop_post of a running object",
         [](auto& c) {
             c->start("go", 0);
             c->stop_post("post", true);
         },
         {client_status::connecting, client_status::close}, 1, 1, false},
        {"stop on the io thread",
         [](auto& c) {
             c->start("go", 0);
             // On the io thread the stop takes effect before it returns, so running() is checked
             // inside the same task.
             c->on_loop([&] {
                 c->stop("in loop", {}, 0, false);
                 EXPECT_FALSE(c->running());
             });
         },
         {client_status::connecting, client_status::close}, 1, 1, false},
    };
    for (const Row& row : rows) {
        auto c = std::make_shared<RecordingNetBase>();
        row.act(c);
        Drain();
        EXPECT_EQ(c->statuses(), row.statuses) << row.what;
        EXPECT_EQ(c->starts(), row.starts) << row.what;
        EXPECT_EQ(c->stops(), row.stops) << row.what;
        EXPECT_EQ(c->running(), row.running) << row.what;
        EXPECT_EQ(c->stopped(), !row.running) << row.what;
        // Ends the rows that leave their object running, so that it does not carry on into the
        // next row.
        StopOutside(c);
    }
}

TEST_F(P2PV1NetBase, StopsFromEightThreadsAndTheIoThreadGiveOneClose)
{
    for (int round = 0; round < 20; ++round) {
        auto c = std::make_shared<RecordingNetBase>();
        c->start("go", 0);
        Drain();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // The threads spin until the io thread opens the gate, so their eight stops
                // compete with the one made there.
                while (!go)
                    std::this_thread::yield();
                StopOutside(c);
                // The stop has been handed over and done: the object no longer runs.
                EXPECT_FALSE(c->running());
            });
        // Capturing go by reference is sound because the threads cannot be joined before this task
        // has set it, and the task does not touch it afterwards. The joins do not wait for the
        // task's own stop; the drain below does.
        Loop().post([c, &go] {
            go = true;
            c->stop("io thread", {}, 0, false);
        });
        for (std::thread& t : threads)
            t.join();
        Drain();
        EXPECT_EQ(c->statuses(), (Statuses{client_status::connecting, client_status::close})) << round;
        EXPECT_EQ(c->stops(), 1) << round;
    }
}

TEST_F(P2PV1NetBase, AStopWithNoLoopRunningReturnsAndMarksTheObject)
{
    auto c = std::make_shared<RecordingNetBase>();
    c->start("go", 0);
    Drain();
    // With the pool stopped no loop can run a handed-over stop, so the call must mark the object
    // itself instead of waiting forever.
    vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().stop();
    StopOutside(c);
    EXPECT_TRUE(c->stopped());
    EXPECT_FALSE(c->running());
    // The pool has to run again before Drain can return. The start count staying at 1 then shows
    // that the stop made without a loop was final too.
    ASSERT_EQ(vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().start(), 0);
    c->start("again", 0);
    Drain();
    EXPECT_EQ(c->starts(), 1);
}

TEST_F(P2PV1NetBase, UniqueIdsRiseWithoutRepeatsAcrossThreads)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    // Sized up front, with each thread appending only to its own list, so no lock is needed.
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Odd turns draw directly and even turns through a new object, which shows that
                // both take from one counter.
                if (i % 2)
                    ids[t].push_back(vq_p2p_v1::global_unique_id());
                else
                    ids[t].push_back(std::make_shared<RecordingNetBase>("d", false)->unique_id());
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::set<std::uint32_t> all;
    for (const auto& list : ids) {
        // is_sorted accepts equal neighbours, so the adjacent_find check is what makes the rise
        // strict.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
        all.insert(list.begin(), list.end());
        EXPECT_GE(*std::min_element(list.begin(), list.end()), 1u);
    }
    // 8 threads with 500 ids each must leave 4000 distinct values in the set; an id shared by two
    // threads would make it smaller.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));

    // A given id replaces the drawn one, and the counter still advances.
    const std::uint32_t before = vq_p2p_v1::global_unique_id();
    // If before is 4001, building this object uses up 4002 although it keeps 7, and the next draw
    // gives 4003. The sum holds only while nothing else draws ids.
    auto fixed = std::make_shared<RecordingNetBase>("d", false, 7);
    EXPECT_EQ(fixed->unique_id(), 7u);
    EXPECT_EQ(vq_p2p_v1::global_unique_id(), before + 2);
}

TEST_F(P2PV1NetBase, LogTagsAndTheLinesOfTheLifeCycle)
{
    auto c = std::make_shared<RecordingNetBase>("dev-1");
    const std::string base = c->log_tag();
    EXPECT_EQ(base, fmt::format("this:{}, did:dev-1, type:test_net, unique_id:{}",
                                static_cast<const void*>(c.get()), c->unique_id()));
    // Both an empty string and the literal word "empty" count as no extra tag, so the tag stays at
    // its base form.
    c->set_log_tag("");
    c->set_log_tag("empty");
    EXPECT_EQ(c->log_tag(), base);
    EXPECT_EQ(c->extra_tag(), "");
    c->set_log_tag("relay#2");
    EXPECT_EQ(c->log_tag(), base + ", relay#2");
    EXPECT_EQ(c->extra_tag(), "relay#2");

    c->set_log_ip("127.0.0.1:9");
    c->start("first", 0);
    Drain();
    c->stop("done", boost::asio::error::make_error_code(boost::asio::error::connection_reset), -29, true);
    // The tag contains the object's address, so it is copied before the last reference goes; the
    // destroy line is looked up by it afterwards.
    const std::string tag = c->log_tag();
    const std::uint32_t id = c->unique_id();
    c.reset();

    auto quiet = std::make_shared<RecordingNetBase>("quiet-dev", false);
    quiet->start("q", 0);
    Drain();
    quiet.reset();

    std::string log;
    const std::string destroy = "[" + tag + "] destroy";
    // The destroy line is the last one expected of this object, so the log is read again until it
    // appears, for up to five seconds, and the checks below use that last reading.
    p2ptest::WaitFor(
        [&] {
            log = V1Log(v1_log_path());
            return log.find(destroy) != std::string::npos;
        },
        5s);
    // The create line is matched by id alone, with the bracket right after it, because relay#2 was
    // not yet part of the tag when the object was built.
    EXPECT_NE(log.find("unique_id:" + std::to_string(id) + "] create"), std::string::npos) << log;
    EXPECT_NE(log.find("[" + tag + "], <start>, msg:first, delay_start:0, log_ip:127.0.0.1:9"), std::string::npos);
    EXPECT_NE(log.find("[" + tag + "] <process_net_status>, status:connecting, <handle_net_status> err:0"),
              std::string::npos);
    EXPECT_NE(log.find("[" + tag + "], <stop>, msg:done, ec:Connection reset by peer, ret:-29, running:true, "
                       "call_by_outside:true"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(destroy), std::string::npos);
    EXPECT_EQ(log.find("quiet-dev"), std::string::npos);
}
