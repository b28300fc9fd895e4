// The rendezvous manager against the simulated IoT router (peers/iot_router.py) in its own
// network and mount namespace (hosts file with the router hosts of the areas, the test CA
// trusted through SSL_CERT_FILE): subscriptions sharing records and links, zero ids tried
// on every area, calls numbered from many threads and answered, tokens, complex punch
// pacing on a member clock, and the two kinds of stop. Needs root (else skipped); each
// case runs in its own process.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "https_fixture.h"
#include "netns_pair.h"
#include "support/iot_router.h"
#include "process_memory.h"
#include "support/iot_stand_ins.h"
#include "support/p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/log.h"
#include "v1/iot/iot_info.h"
#include "v1/iot/rendezvous_cache.h"
#include "v1/iot/session_iot.h"
#include "v1/iot/session_iot_mng.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::IotRouter;
using p2ptest::OnlineReport;

// Host() puts an area in front of this, and the hosts file, the certificate's names and the
// expected server names are all built that way, so a change here carries through to all of them.
constexpr const char* kMngDomain = "routers.p2p.test";
constexpr const char* kMngSecondAddrB = "10.77.0.3";

// Host("C") gives "p2pC.routers.p2p.test". The same text must serve as hosts entry, certificate
// name and the server name the router reports, so it is built in this one place.
std::string Host(const std::string& area)
{
    return "p2p" + area + "." + kMngDomain;
}

// The kernel's thread id, taken by the raw system call so that it can be compared with the loop's
// thread_id(); a std::thread::id would not compare with that number.
long ThreadId()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

// A session that also notes the thread of every report.
class ThreadSession : public p2ptest::RecordingSession {
public:
    // Both overloads note the thread before they pass the report on. A test that waits for the
    // report to appear in reports() therefore finds the thread already in threads().
    void handle_id_online_status(int code) override
    {
        note();
        RecordingSession::handle_id_online_status(code);
    }
    void handle_id_online_status(int code, std::uint32_t count, std::uint32_t record_id) override
    {
        note();
        RecordingSession::handle_id_online_status(code, count, record_id);
    }
    std::set<long> threads() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    // Reports come on the manager's thread while the test's thread reads the set, hence the lock.
    // Repeats collapse, so a set of one element shows that every report so far came on the same
    // thread.
    void note()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(ThreadId());
    }
    mutable std::mutex mutex_;
    std::set<long> threads_;
};

// A listener with a fixed id and a fixed answer: 0 accepts the punch, -1 refuses it. The counter
// has no lock because the rounds run inside OnLoop and the test looks at it there or after OnLoop
// has returned.
class ComplexSession : public complex_punch_listener {
public:
    ComplexSession(std::uint32_t id, int answer) : id_(id), answer_(answer) {}
    // The id the session gives for itself. The pacing case queues one under a different number on
    // purpose, to see it passed over.
    std::uint32_t complex_punch_id() const override { return id_; }
    int notify_complex_stun() override
    {
        ++asked;
        return answer_;
    }
    int asked = 0;

private:
    std::uint32_t id_;
    int answer_;
};

// The manager's own cases: io pool and log, no router (tokens, pacing, numbering).
class SessionIotMngUnit : public P2PLibraryFixture {
protected:
    // The cache directory is set before the manager starts, because the time of the last complex
    // punch is written to a file there and must not land outside the test's own directory.
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        cache_ = std::make_unique<vqtest::TempDir>();
        global_config::instance().set_cache_directory(cache_->path());
        manager_ = std::make_shared<session_iot_mng>();
        ASSERT_EQ(manager_->start("unit", {{"", kMngDomain}}), 0);
    }
    // The manager is stopped before the process-wide port and link factory are cleared, and
    // released before the base fixture goes down. The cache directory goes last, so it still
    // exists while the rest is being shut down.
    void TearDown() override
    {
        if (manager_)
            manager_->stop("unit", false);
        set_rendezvous_port(nullptr);
        set_iot_link_factory(nullptr);
        manager_.reset();
        P2PLibraryFixture::TearDown();
        cache_.reset();
    }
    static io_context& Loop() { return io_context_pool<net_context_tag>::instance().first(); }
    // Runs the task on the manager's loop and returns once it has run. Tasks may therefore capture
    // locals by reference, and they read manager state on the thread that changes it.
    static void OnLoop(const std::function<void()>& task) { Loop().sync_post(task, __func__, __LINE__); }
    // An empty task queued behind the work already posted: when it has run, that earlier work has
    // run too. Cases use it after calls that only post to the loop.
    void Drain() { OnLoop([] {}); }

    std::unique_ptr<vqtest::TempDir> cache_;
    std::shared_ptr<session_iot_mng> manager_;
};

TEST_F(SessionIotMngUnit, RunsOnTheFirstLoopOfThePool)
{
    // The manager shares the pool's first loop, which is why OnLoop and Drain work on that one. A
    // second start is refused with an error and leaves the running manager as it was.
    EXPECT_EQ(manager_->context(), &Loop());
    EXPECT_EQ(manager_->start("again", {}), vq_p2p_ctx_err);
    EXPECT_TRUE(manager_->running());
}

TEST_F(SessionIotMngUnit, TokensFormOneTable)
{
    std::vector<std::uint32_t> granted;
    // The callback notes the holders in the order they are granted and returns the chosen answer.
    // It runs on the loop, so the list is read through OnLoop and needs no lock.
    auto borrow = [&](std::uint32_t id, int answer) {
        token_callback_info info;
        info.holder_id = id;
        info.callback = [&granted, answer](const token_callback_info& i) {
            granted.push_back(i.holder_id);
            return answer;
        };
        return manager_->borrow_token(std::move(info), true);
    };
    // One borrower more than the 32 tokens of this pool. Borrowing returns 0 for the 33rd as well:
    // having to wait is not an error, and the grant comes later through the callback.
    for (std::uint32_t id = 1; id <= 33; ++id)
        ASSERT_EQ(borrow(id, 0), 0);
    Drain();
    OnLoop([&] {
        EXPECT_EQ(granted.size(), 32u);
        EXPECT_EQ(manager_->available_tokens(true), 0u);
        EXPECT_EQ(manager_->waiting_tokens(true), 1u);
    });
    manager_->return_token(999, true); // not a holder: nothing changes
    Drain();
    OnLoop([&] { EXPECT_EQ(granted.size(), 32u); });
    // The token that 5 gives back goes straight to the waiting 33, so the free count stays 0 while
    // the holder changes.
    manager_->return_token(5, true);
    Drain();
    OnLoop([&] {
        ASSERT_EQ(granted.size(), 33u);
        EXPECT_EQ(granted.back(), 33u);
        EXPECT_EQ(manager_->available_tokens(true), 0u);
        EXPECT_EQ(manager_->token_holders(true).count(5), 0u);
    });

    // A borrower whose callback answers non-zero gives the token back at once.
    manager_->update_stun_parallel_count(2, 30); // overwrites, whatever is held
    Drain();
    OnLoop([&] {
        // 32 tokens were still held, yet the count reads 2 and not 2 less the holders: the new
        // number replaces the free count. The second argument became the complex interval.
        EXPECT_EQ(manager_->available_tokens(true), 2u);
        EXPECT_EQ(manager_->complex_interval(), 30u);
    });
    ASSERT_EQ(borrow(40, 1), 0);
    Drain();
    // The callback did run, so 40 is in the list, but its answer of 1 means it keeps nothing: the
    // count is back at 2 and 40 is not a holder.
    OnLoop([&] {
        EXPECT_EQ(granted.back(), 40u);
        EXPECT_EQ(manager_->available_tokens(true), 2u);
        EXPECT_EQ(manager_->token_holders(true).count(40), 0u);
    });

    // The complex pool is separate and holds one token.
    std::vector<std::uint32_t> complex_granted;
    for (std::uint32_t id = 50; id < 52; ++id) {
        token_callback_info info;
        info.holder_id = id;
        info.callback = [&complex_granted](const token_callback_info& i) {
            complex_granted.push_back(i.holder_id);
            return 0;
        };
        manager_->borrow_token(std::move(info), false);
    }
    Drain();
    // Setting the other pool to 2 tokens did not widen this one: 50 gets the single token and 51
    // waits for it.
    OnLoop([&] {
        EXPECT_EQ(complex_granted, (std::vector<std::uint32_t>{50}));
        EXPECT_EQ(manager_->waiting_tokens(false), 1u);
    });
}

TEST_F(SessionIotMngUnit, ComplexPunchingIsPacedOnTheMemberClock)
{
    // A fixed start makes the written time predictable. Rounds are tried at t0+61, +120, +122 and
    // +182 seconds. The second comes 59 s after the last punch and does nothing; the others come
    // 61, 61 and 60 s after it and run, so exactly 60 s is enough.
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    auto now = t0 + 61s;
    // The manager reads the time through this member, so moving the local variable moves its clock
    // and the case needs no sleeping.
    manager_->clock = [&now] { return now; };
    // The last punch time lives in one object for the whole process, so it is set here instead of
    // relying on whatever it held before.
    complex_stun::instance().set_last_time(t0);
    auto first = std::make_shared<ComplexSession>(1, 0);
    auto second = std::make_shared<ComplexSession>(2, 0);
    manager_->add_complex_stun(1, first);
    manager_->add_complex_stun(1, first); // queued once
    manager_->add_complex_stun(2, second);
    Drain();
    OnLoop([&] {
        // Three calls leave two entries, as id 1 was given twice. A round stops at the first
        // session that accepts, so the other stays queued.
        EXPECT_EQ(manager_->complex_queued(), 2u);
        manager_->complex_round();
        EXPECT_EQ(first->asked, 1);
        EXPECT_EQ(second->asked, 0); // waits for the next interval
        EXPECT_EQ(manager_->complex_queued(), 1u);
    });
    EXPECT_EQ(complex_stun::instance().last_time(), now);
    // The time of the punch is also stored in the cache directory, in whole seconds: 1,700,000,000
    // + 61 = 1,700,000,061.
    const std::string file = p2ptest::ReadFile(cache_->file(kComplexStunFile));
    EXPECT_NE(file.find(std::to_string(1'700'000'061)), std::string::npos) << file;

    // Within the interval nothing runs.
    now += 59s;
    OnLoop([&] { manager_->complex_round(); });
    EXPECT_EQ(second->asked, 0);

    // A refusing session is dropped and the next one asked in the same round; a session
    // that is gone or queued under another id counts as refusing.
    auto refusing = std::make_shared<ComplexSession>(3, -1);
    auto renamed = std::make_shared<ComplexSession>(40, 0);
    auto last = std::make_shared<ComplexSession>(5, 0);
    manager_->add_complex_stun(3, refusing);
    manager_->add_complex_stun(4, renamed);
    manager_->add_complex_stun(5, last);
    now += 2s;
    Drain();
    OnLoop([&] {
        // The sessions are asked in the order they were queued. Id 2 accepts and ends the round,
        // so 3, 4 and 5 are left for the next one.
        manager_->complex_round(); // second (queued first) accepts
        EXPECT_EQ(second->asked, 1);
        EXPECT_EQ(refusing->asked, 0);
    });
    now += 60s;
    OnLoop([&] {
        // One round clears the queue: 3 answers -1 and is dropped, the session under 4 calls
        // itself 40 and is passed over without being asked, and 5 accepts. Had a refusal ended the
        // round, 5 would have lost a whole interval.
        manager_->complex_round();
        EXPECT_EQ(refusing->asked, 1);
        EXPECT_EQ(renamed->asked, 0);
        EXPECT_EQ(last->asked, 1);
        EXPECT_EQ(manager_->complex_queued(), 0u);
    });
    EXPECT_EQ(complex_stun::instance().last_time(), now);
}

TEST_F(SessionIotMngUnit, CallsAreNumberedUniquelyFromManyThreadsAndFailThroughTheirCallbacks)
{
    constexpr int kThreads = 8;
    constexpr int kCalls = 100;
    // Sized before the threads start, and each thread appends only to its own element, so the
    // numbers can be gathered without a lock.
    std::vector<std::vector<std::uint32_t>> seqs(kThreads);
    std::atomic<int> failures{0};
    std::mutex texts_mutex;
    std::set<std::string> texts;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread's index is captured by value because the loop variable changes while the
        // threads run; the rest is shared by reference and outlives the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                call_param p;
                p.act = "req";
                p.msg = "/iot/p2p/relay";
                p.did = (i % 2) ? "XYZ123" : "#YZ123"; // no record / no router
                p.callback = [&](const sess_callback_info& info) {
                    ++failures;
                    std::lock_guard<std::mutex> lock(texts_mutex);
                    texts.insert(info.error ? info.error : "<null>");
                };
                seqs[t].push_back(manager_->call(std::move(p)));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::uint32_t> all;
    for (const auto& s : seqs) {
        // Numbers go up within a thread, though with gaps left by the other threads. This check
        // alone would let equal neighbours pass; the size of the joined set, 8 * 100 = 800, is
        // what proves them unique.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), std::size_t(kThreads * kCalls));
    // 0 must stay free, because call() returns it to say that nothing was sent, as the stopped
    // manager does below.
    EXPECT_EQ(all.count(0), 0u);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return failures.load() == kThreads * kCalls; }, 10s));
    EXPECT_EQ(texts, (std::set<std::string>{"vq_p2p_fail", "vq_p2p_id_err"}));

    // Stopped: no number, nothing posted.
    ASSERT_EQ(manager_->stop("unit", false), 0);
    call_param p;
    p.did = "ABC123";
    p.callback = [&](const sess_callback_info&) { ++failures; };
    // A stopped manager does not run the callback either: the count is compared with 800 again
    // after a Drain, which would have let a posted failure through. Subscribing and cancelling
    // return an error code instead of 0.
    EXPECT_EQ(manager_->call(std::move(p)), 0u);
    auto session = std::make_shared<ThreadSession>();
    EXPECT_EQ(manager_->subscribe_did("ABC123", 1, session), vq_p2p_app_stopped);
    EXPECT_EQ(manager_->cancel("ABC123", 1), vq_p2p_app_stopped);
    Drain();
    EXPECT_EQ(failures.load(), kThreads * kCalls);
}

TEST_F(SessionIotMngUnit, AnIdThatNamesNoRouterIsRefused)
{
    auto session = std::make_shared<ThreadSession>();
    // The first three characters choose the router. Here the second one is neither a letter nor a
    // digit, and the next id is too short to have three.
    EXPECT_EQ(manager_->subscribe_did("A#C123", 1, session), vq_p2p_id_err);
    EXPECT_EQ(manager_->subscribe_did("AB", 1, session), vq_p2p_id_err);
    // The first two bytes are one non-ASCII letter in UTF-8. The literal is split because a hex
    // escape takes in every hex digit that follows, and the C and the digits of the id would
    // otherwise become part of it.
    EXPECT_EQ(manager_->subscribe_did("\xC3\xA9" "C123", 1, session), vq_p2p_id_err);
    EXPECT_TRUE(valid_router_id("aZ9"));
    Drain();
    // A refused id must leave nothing behind: no record is made for it.
    OnLoop([&] { EXPECT_EQ(manager_->records(), 0u); });
}

TEST_F(SessionIotMngUnit, ZeroIdCodesAndRegionTexts)
{
    // An ordinary id yields its own first three characters. A zero id such as AB9123 yields an
    // empty text until a code has been stored for it.
    EXPECT_EQ(manager_->get_sub_three("ABC123"), "ABC");
    EXPECT_EQ(manager_->get_sub_three("AB9123"), "");
    // Filled beforehand so that outputs left alone can be told from outputs that were emptied.
    std::string regions = "unchanged", area = "unchanged";
    manager_->get_regions_list_and_current_region("AB9123", regions, area);
    EXPECT_EQ(regions, "unchanged"); // no code yet
    manager_->set_sub_three("ABC123", "ABx"); // not a zero id: ignored
    EXPECT_EQ(manager_->get_sub_three("ABC123"), "ABC");
    // The third character of a stored code is the area, so "ABa" makes "a" the current region in
    // the texts below, while the list names all the areas tried.
    manager_->set_sub_three("AB9123", "ABa");
    EXPECT_EQ(manager_->get_sub_three("AB9123"), "ABa");
    manager_->get_regions_list_and_current_region("AB9123", regions, area);
    EXPECT_EQ(regions, "[m, a, x]");
    EXPECT_EQ(area, "a");
    // A later code replaces the earlier one, so an id can move to another area.
    manager_->set_sub_three("AB9123", "ABx");
    EXPECT_EQ(manager_->get_sub_three("AB9123"), "ABx");
}

// ---- against the simulated router ----

class SessionIotMng : public HttpsFixture {
protected:
    void SetUp() override
    {
        // Static, because googletest makes a new fixture object for each test and the count has to
        // last for the whole process.
        static int s_cases = 0;
        SkipUnlessFirstCaseIn(ns_, s_cases);
        // A skip inside a helper returns from the helper only, so SetUp has to look and return by
        // itself, here and after the base class's SetUp.
        if (IsSkipped())
            return;
        std::vector<std::pair<std::string, std::string>> hosts;
        std::string san;
        // C is the area of the ordinary id ABC123; m, a and x are the ones tried for a zero id.
        for (const char* area : {"C", "m", "a", "x"}) {
            hosts.emplace_back(p2ptest::NetnsPair::kAddrB, Host(area));
            // Builds the certificate's list of names,
            // "DNS:p2pC.routers.p2p.test,DNS:p2pm.routers.p2p.test" and so on. A host missing from
            // it would fail the TLS name check.
            san += (san.empty() ? "DNS:" : ",DNS:") + Host(area);
        }
        // Two router addresses: handing out the first of a list does not make the domain
        // search refetch it, so every lookup the router sees is a link's own.
        ASSERT_TRUE(ns_.AddAddressB(kMngSecondAddrB)) << ns_.why();
        // The region service answers what is no area list: the default areas are tried.
        hosts.emplace_back(p2ptest::NetnsPair::kAddrB, std::string("info.") + kMngDomain);
        // Entered before the base fixture's SetUp: on Linux a thread enters a namespace for
        // itself, and only threads started afterwards inherit it.
        ASSERT_TRUE(ns_.EnterWithHosts(hosts)) << ns_.why();
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        // The router's address too, for a router table naming it with its port.
        ASSERT_TRUE(ca_->MakeSigned("routers", san + ",IP:" + p2ptest::NetnsPair::kAddrB));
        cache_ = std::make_unique<vqtest::TempDir>();
        global_config::instance().set_cache_directory(cache_->path());
        // The area list is shared by the whole process; clearing it makes the manager start
        // without learned areas.
        zero_id_area_list::instance().clear();
        // Listens on all addresses of its side, so both addresses it hands out reach it.
        router_ = std::make_unique<IotRouter>(ca_->cert("routers"), ca_->key("routers"), ns_.InB({}),
                                              "0.0.0.0", 443,
                                              std::vector<std::string>{p2ptest::NetnsPair::kAddrB, kMngSecondAddrB});
        ASSERT_TRUE(router_->ok());
        manager_ = std::make_shared<session_iot_mng>();
        // The first pause before a lost link is replaced. It is set before start so that the first
        // link already works with it.
        manager_->replace_delay_ms = 300;
        // AB leads to the simulated router. ZZ has an empty domain, for the case that expects the
        // matching error.
        ASSERT_EQ(manager_->start("test", {{"AB", kMngDomain}, {"ZZ", ""}}), 0);
    }
    // TearDown runs even when SetUp skipped or failed, so the manager may not exist. It is stopped
    // while the router still runs, so its links are closed from this side.
    void TearDown() override
    {
        if (manager_)
            manager_->stop("test", false);
        set_rendezvous_port(nullptr);
        set_iot_link_factory(nullptr);
        router_.reset();
        HttpsFixture::TearDown();
        manager_.reset();
        cache_.reset();
    }
    static io_context& Loop() { return io_context_pool<net_context_tag>::instance().first(); }
    static void OnLoop(const std::function<void()>& task) { Loop().sync_post(task, __func__, __LINE__); }

    // The server name of the TLS connection tells which area host a subscription went to, as all
    // the hosts share one router. Frames are collected from the router's start, and repeats to one
    // host count once.
    std::set<std::string> SubscribedHosts()
    {
        std::set<std::string> hosts;
        for (const Json::Value& f : router_->Frames("/usr/sub_dev_state"))
            hosts.insert(f["sni"].asString());
        return hosts;
    }

    p2ptest::NetnsPair ns_;
    std::unique_ptr<vqtest::TempDir> cache_;
    std::unique_ptr<IotRouter> router_;
    std::shared_ptr<session_iot_mng> manager_;
};

TEST_F(SessionIotMng, SessionsOfOneCodeShareRecordAndLink)
{
    ASSERT_TRUE(router_->Device("ABC123", 1));
    auto first = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, first), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !first->reports().empty(); }, 15s));
    EXPECT_EQ(first->reports()[0], (OnlineReport{0, 0, 0}));
    // One lookup, one ready link and one subscription for the first session. These counts are the
    // base for showing below that the second session adds no connection and no frame.
    EXPECT_EQ(router_->Events("lookup").size(), 1u);
    EXPECT_EQ(router_->Events("ready").size(), 1u);
    EXPECT_EQ(router_->Frames("/usr/sub_dev_state").size(), 1u);
    EXPECT_EQ(SubscribedHosts(), (std::set<std::string>{Host("C")}));

    // The record already knows the device's state, so the second session is answered from it. That
    // is why this wait can be much shorter than the first, which covers lookup, connection and
    // TLS.
    auto second = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 2, second), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !second->reports().empty(); }, 2s));
    EXPECT_EQ(second->reports()[0], (OnlineReport{0, 0, 0}));
    OnLoop([&] { EXPECT_EQ(manager_->records(), 1u); });
    EXPECT_EQ(router_->Events("connect").size(), 1u);
    EXPECT_EQ(router_->Frames("/usr/sub_dev_state").size(), 1u);

    ASSERT_TRUE(router_->Device("ABC123", 0));
    // One change at the router has to reach both sessions, each with exactly one more report.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return first->reports().size() == 2 && second->reports().size() == 2; }, 10s));
    EXPECT_EQ(first->reports()[1], (OnlineReport{vq_p2p_id_offline, 0, 0}));
    EXPECT_EQ(second->reports()[1], (OnlineReport{vq_p2p_id_offline, 0, 0}));
    // Reports run on the manager's thread, the first loop of the pool.
    EXPECT_EQ(first->threads(), (std::set<long>{Loop().thread_id()}));

    // An unsubscribed session hears nothing more.
    manager_->unsubscribe_did("ABC123", 2);
    ASSERT_TRUE(router_->Device("ABC123", 1));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return first->reports().size() == 3; }, 10s));
    // The first session has already had the change. The short sleep gives a stray report to the
    // unsubscribed session time to show up before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second->reports().size(), 2u);

    // A prefix whose router domain is empty answers -48.
    auto third = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ZZC123", 3, third), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !third->reports().empty(); }, 5s));
    EXPECT_EQ(third->reports()[0], (OnlineReport{vq_p2p_iot_router_empty, 0, 0}));
}

TEST_F(SessionIotMng, AZeroIdIsTriedOnEveryAreaThenOnlyWhereItWasFound)
{
    // Online at area a only; the routers of m and x will answer that it is offline.
    ASSERT_TRUE(router_->Device("AB9123", 1, Host("a")));
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("AB9123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return session->reports().size() == 3; }, 20s));
    EXPECT_EQ(SubscribedHosts(), (std::set<std::string>{Host("m"), Host("a"), Host("x")}));
    std::uint32_t id_m = 0, id_x = 0;
    // Records are keyed by the three-character code, one for each area tried. Their ids are read
    // because a test cannot know them beforehand.
    OnLoop([&] {
        EXPECT_EQ(manager_->records(), 3u);
        id_m = manager_->record("ABm")->unique_id();
        id_x = manager_->record("ABx")->unique_id();
        EXPECT_EQ(manager_->record("ABa")->router_address(), "p2pa.routers.p2p.test/out");
    });
    // The three links answer in no fixed order, so the reports are sorted by record id. The online
    // answer carries 0 and comes first; each offline one carries its record's id and 3, the number
    // of areas tried. min and max are used because it is not known which of m and x has the lower
    // id.
    std::vector<OnlineReport> reports = session->reports();
    std::sort(reports.begin(), reports.end(),
              [](const OnlineReport& a, const OnlineReport& b) { return a.record_id < b.record_id; });
    std::vector<OnlineReport> expected = {{0, 0, 0},
                                          {vq_p2p_id_offline, 3, std::min(id_m, id_x)},
                                          {vq_p2p_id_offline, 3, std::max(id_m, id_x)}};
    EXPECT_EQ(reports, expected);
    // The area that answered online has been stored as the id's code, without a call to
    // set_sub_three.
    EXPECT_EQ(manager_->get_sub_three("AB9123"), "ABa");
    std::string regions, area;
    manager_->get_regions_list_and_current_region("AB9123", regions, area);
    EXPECT_EQ(regions, "[m, a, x]");
    EXPECT_EQ(area, "a");

    // After a stop that keeps running, the stored code is the only router asked.
    ASSERT_EQ(manager_->stop("network_changed", true), 0);
    // Frames from before the stop stay in the router's list, so the new ones are counted from
    // here: one for the stored area, where the first search sent three.
    const std::size_t frames_before = router_->Frames("/usr/sub_dev_state").size();
    auto again = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("AB9123", 2, again), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !again->reports().empty(); }, 15s));
    EXPECT_EQ(again->reports()[0], (OnlineReport{0, 0, 0}));
    const auto frames = router_->Frames("/usr/sub_dev_state");
    ASSERT_EQ(frames.size(), frames_before + 1);
    EXPECT_EQ(frames.back()["sni"].asString(), Host("a"));
    OnLoop([&] { EXPECT_EQ(manager_->records(), 1u); });
}

TEST_F(SessionIotMng, CallsReachTheRouterAndTheirRepliesTheirCallbacks)
{
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    // No device state was set, so what the report says does not matter here; it only shows that
    // the link is up before calls are made.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    Json::Value replies(Json::arrayValue);
    Json::Value reply;
    reply["ret"] = "ok";
    reply["body"] = R"({"relay":"r1"})";
    replies.append(reply);
    // The same reply is added again with a delay, so the two answers come apart in time.
    reply["delay"] = 0.2;
    replies.append(reply); // the punch call's copy answers a second time
    ASSERT_TRUE(router_->Script("/iot/p2p/punch", replies));

    std::mutex m;
    std::vector<std::pair<std::uint32_t, std::string>> answers;
    call_param p;
    p.act = "req";
    p.msg = "/iot/p2p/punch";
    p.did = "ABC123";
    p.body = "{}";
    // Runs on the manager's thread while the test polls the list, hence the lock. The body is
    // taken by its length, without relying on a closing zero, and is copied before the callback
    // returns.
    p.callback = [&](const sess_callback_info& info) {
        std::lock_guard<std::mutex> lock(m);
        answers.emplace_back(info.seq, info.body ? std::string(info.body, info.body_length) : "<null>");
    };
    const std::uint32_t seq = manager_->call(std::move(p));
    ASSERT_NE(seq, 0u);
    ASSERT_TRUE(p2ptest::WaitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return answers.size() == 2;
    }, 10s));
    EXPECT_EQ(answers[0], std::make_pair(seq, std::string(R"({"relay":"r1"})")));
    const auto frames = router_->Frames("/iot/p2p/punch");
    // Both answers came from one frame. The number that call() returned travels in its head as the
    // first via entry.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["head"]["via"][0].asUInt(), seq);
    EXPECT_EQ(frames[0]["head"]["did"].asString(), "ABC123");

    // A cancelled call is not answered.
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", Json::Value(Json::arrayValue)));
    call_param q;
    q.act = "req";
    q.msg = "/iot/p2p/relay";
    q.did = "ABC123";
    q.callback = [&](const sess_callback_info&) {
        std::lock_guard<std::mutex> lock(m);
        answers.emplace_back(0, "cancelled call answered");
    };
    const std::uint32_t relay_seq = manager_->call(std::move(q));
    // Waits until the router has the frame, so the cancel meets a call that was really sent and
    // not one still queued.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames("/iot/p2p/relay").size() == 1; }, 10s));
    EXPECT_EQ(manager_->cancel("ABC123", relay_seq), 0);
    OnLoop([&] { EXPECT_EQ(manager_->record("ABC")->pending_calls(), 0u); });
}

TEST_F(SessionIotMng, AStopThatKeepsRunningAnswersTheWaitingAndReconnectsLater)
{
    ASSERT_TRUE(router_->Mode("stall", true)); // subscriptions and calls stay unanswered
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames("/usr/sub_dev_state").size() == 1; }, 15s));
    std::atomic<int> closed_calls{0};
    call_param p;
    p.act = "req";
    p.msg = "/iot/p2p/relay";
    p.did = "ABC123";
    // Counts only the error expected from the stop, so a call ended for another reason would make
    // the check below fail.
    p.callback = [&](const sess_callback_info& info) {
        if (info.error && std::string(info.error) == "vq_p2p_iot_closed")
            ++closed_calls;
    };
    ASSERT_NE(manager_->call(std::move(p)), 0u);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames("/iot/p2p/relay").size() == 1; }, 10s));

    // From another thread: the answers have been given when stop returns.
    ASSERT_EQ(manager_->stop("enter_background", true), 0);
    // Checked without waiting: the stop itself must have delivered exactly one closed report to
    // the session and one failure to the call.
    EXPECT_EQ(session->reports(), (std::vector<OnlineReport>{{vq_p2p_iot_closed, 0, 0}}));
    EXPECT_EQ(closed_calls.load(), 1);
    OnLoop([&] { EXPECT_EQ(manager_->records(), 0u); });
    EXPECT_TRUE(manager_->running());

    // The next subscription makes a new record and link.
    ASSERT_TRUE(router_->Mode("stall", false));
    ASSERT_TRUE(router_->Device("ABC123", 1));
    // Counted before subscribing, so that a rise shows a new link was opened instead of the old
    // one being used again.
    const std::size_t connects = router_->Events("connect").size();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return session->reports().size() == 2; }, 15s));
    EXPECT_EQ(session->reports()[1], (OnlineReport{0, 0, 0}));
    EXPECT_GT(router_->Events("connect").size(), connects);

    // A full stop: later subscriptions answer -23.
    ASSERT_EQ(manager_->stop("uninit", false), 0);
    EXPECT_FALSE(manager_->running());
    EXPECT_EQ(manager_->subscribe_did("ABC123", 1, session), vq_p2p_app_stopped);
    OnLoop([&] { EXPECT_EQ(manager_->records(), 0u); });
}

// The second generation's log in a file of the test's, read back for the lines a case
// expects; released with the object.
class V1LogFile {
public:
    // The directory is declared before the path because members are initialised in that order and
    // the path is made from it. It is also destroyed after the destructor's body has released the
    // log.
    V1LogFile() : path_(dir_.file("p2pv1.log")) { log::instance().start(path_, 20, 1); }
    ~V1LogFile() { log::instance().release(); }
    const std::string& path() const { return path_; }
    // Reads the file afresh on each call, so it can be polled in WaitFor while the log is still
    // being written.
    std::size_t Count(const std::string& text) const
    {
        const std::string all = p2ptest::ReadFile(path_);
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

private:
    vqtest::TempDir dir_;
    std::string path_;
};

// A router address written "IP:port" is that router's own address: the link goes there
// without a lookup (the certificate checked against the address), and the subscription
// is answered.
TEST_F(SessionIotMng, ARouterAddressWithAPortIsUsedAsItIs)
{
    V1LogFile v1log;
    // The router table is given to start, and a running manager refuses a second start. To change
    // the table, the fixture's manager is stopped and a new one takes its place.
    manager_->stop("test", false);
    manager_ = std::make_shared<session_iot_mng>();
    // The certificate made in SetUp also names this address, so the check against the address
    // succeeds.
    const std::string address = std::string(p2ptest::NetnsPair::kAddrB) + ":" + std::to_string(router_->router_port());
    ASSERT_EQ(manager_->start("test", {{"AB", address}}), 0);
    ASSERT_TRUE(router_->Device("ABC123", 1));
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    EXPECT_EQ(session->reports()[0], (OnlineReport{0, 0, 0}));
    EXPECT_EQ(router_->Events("lookup").size(), 0u);
    EXPECT_EQ(router_->Frames("/usr/sub_dev_state").size(), 1u);
    EXPECT_EQ(v1log.Count("<domain_search>"), 0u);
}

// A router that cannot be reached is tried again ever later, one line a try: the pause
// doubles from the replacement delay, and the address is never taken for a name.
TEST_F(SessionIotMng, AnUnreachableRouterIsTriedAgainAfterDoublingPauses)
{
    V1LogFile v1log;
    manager_->stop("test", false);
    manager_ = std::make_shared<session_iot_mng>();
    // Set before start: the first pause has to be 200 for the doubled values below to come out.
    manager_->replace_delay_ms = 200;
    ASSERT_EQ(manager_->start("test", {{"AB", "127.0.0.1:1"}}), 0);
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    // Reads the announced pauses from the log in the order they were written; the regex's first
    // group is the number of milliseconds.
    const auto pauses = [&] {
        std::vector<int> out;
        const std::regex re("link_closed, next_link_in_ms:(\\d+)");
        const std::string all = p2ptest::ReadFile(v1log.path());
        for (std::sregex_iterator it(all.begin(), all.end(), re), end; it != end; ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    };
    // The fifth line comes after the first four pauses, 200 + 400 + 800 + 1600 = 3000 ms, and
    // announces 3200 without that having to pass, so 20 s is ample.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return pauses().size() >= 5; }, 20s)) << p2ptest::ReadFile(v1log.path());
    const std::vector<int> seen = pauses();
    // Only the first five are compared, since further tries may have been logged by the time the
    // file is read.
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 5), (std::vector<int>{200, 400, 800, 1600, 3200}));
    const std::string all = p2ptest::ReadFile(v1log.path());
    // Taken for a domain, the address would get an area host in front and a path behind, as in
    // "p2pC.127.0.0.1:1/out". The text looked for is the part that does not depend on the area.
    EXPECT_EQ(all.find(".127.0.0.1:1/out"), std::string::npos) << "the address was taken for a domain";
    EXPECT_EQ(v1log.Count("<domain_search>"), 0u);
    OnLoop([&] { EXPECT_EQ(manager_->record("ABC")->router_address(), "127.0.0.1:1"); });
}

// A router domain whose lookup fails (its service refuses) is tried again after the same
// doubling pauses, with one warning a try: the lookup's end and the empty address list are
// not warnings of their own.
TEST_F(SessionIotMng, AFailingRouterLookupIsOneWarningATry)
{
    V1LogFile v1log;
    manager_->stop("test", false);
    manager_ = std::make_shared<session_iot_mng>();
    manager_->replace_delay_ms = 200;
    auto refusing = std::make_shared<p2ptest::ClosedTcpPort>();
    // Points the link's router lookup at a port that refuses. The closed port is held through the
    // captured pointer, so it lasts as long as the manager can make links. The cast leaves other
    // kinds of link alone.
    manager_->prepare_link = [refusing](iot_link& link) {
        if (auto* made = dynamic_cast<session_iot*>(&link))
            made->lookup_port = static_cast<unsigned>(refusing->port());
    };
    ASSERT_EQ(manager_->start("test", {{"AB", kMngDomain}}), 0);
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return v1log.Count("link_closed, next_link_in_ms:") >= 3; }, 20s))
        << p2ptest::ReadFile(v1log.path());
    // Stopped before the counting, so no further try starts between the count of tries and the
    // count of warnings.
    manager_->stop("test", false);
    const std::size_t tries = v1log.Count("link_closed, next_link_in_ms:");
    EXPECT_EQ(v1log.Count("[warning]"), tries) << p2ptest::ReadFile(v1log.path());
    EXPECT_GE(v1log.Count("<domain_search>, with_new_one_end, failed"), 3u);
    EXPECT_EQ(router_->Events("lookup").size(), 0u);
}

// 4 MB of JSON that would build a value tree fifty times its size (twice the largest
// notification's limit, sixteen times a reply's).
constexpr int kHugeJsonElements = 2000000;
// 160 MiB is 167,772,160 bytes. A value tree fifty times 4 MB would take about 200,000,000, so
// building it would break the bound, while holding the raw frame stays well inside it.
constexpr std::uint64_t kRouterMemoryBound = 160ull << 20;

// A router frame far past its kind's limits (an online notification, a call's reply) is
// refused with one log line and costs little memory; the link goes on: a later
// notification and a later reply on it are taken.
TEST_F(SessionIotMng, AnOversizedRouterFrameIsRefusedAndTheLinkGoesOn)
{
    V1LogFile v1log;
    ASSERT_TRUE(router_->Device("ABC123", 1));
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    // The peak can be judged only if it could be reset; otherwise it might stem from earlier work,
    // and the check at the end is left out. The starting size is taken with the link up, so
    // setting it up is not counted.
    const bool peak_reset = vqtest::ResetPeakResident();
    const std::uint64_t resident_before = vqtest::StatusBytes("VmRSS");

    // The router answers a log call with a 4 MB online notification.
    Json::Value notify(Json::arrayValue);
    // The head makes this reply look like an online notification. big_body is a number of elements
    // and the router builds the body from it, so the test's own process does not hold that text.
    notify.append(Json::Value(Json::objectValue));
    notify[0]["head"]["msg"] = "/usr/sub_dev_state";
    notify[0]["head"]["act"] = "notify";
    notify[0]["head"]["ret"] = "ok";
    notify[0]["big_body"] = kHugeJsonElements;
    ASSERT_TRUE(router_->Script("/iot/p2p/relay/log", notify));
    call_param log_call;
    log_call.act = "req";
    log_call.msg = "/iot/p2p/relay/log";
    log_call.did = "ABC123";
    log_call.body = "{}";
    ASSERT_NE(manager_->call(std::move(log_call)), 0u);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return v1log.Count("parse_sub_dev_state_json_body_failed") > 0; }, 60s));
    // An ordinary change on the same link. Exactly two reports show that it was taken and that the
    // refused notification produced none.
    ASSERT_TRUE(router_->Device("ABC123", 0));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return session->reports().size() == 2; }, 15s));
    EXPECT_EQ(session->reports()[1], (OnlineReport{vq_p2p_id_offline, 0, 0}));

    // A call whose reply is as large: the call fails at once, the next one is answered.
    const auto call = [&](std::mutex& m, std::vector<std::string>& seen) {
        call_param p;
        p.act = "req";
        p.msg = "/iot/p2p/relay";
        p.did = "ABC123";
        p.body = "{}";
        p.callback = [&m, &seen](const sess_callback_info& info) {
            std::lock_guard<std::mutex> lock(m);
            // Error, body and neither are kept apart in the text, so the checks below can tell how
            // a call ended.
            seen.push_back(info.error  ? std::string(info.error)
                           : info.body ? std::string(info.body, info.body_length)
                                       : std::string("<null>"));
        };
        return manager_->call(std::move(p));
    };
    Json::Value replies(Json::arrayValue);
    replies.append(Json::Value(Json::objectValue));
    replies[0]["ret"] = "ok";
    replies[0]["big_body"] = kHugeJsonElements;
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", replies));
    std::mutex m;
    std::vector<std::string> seen;
    ASSERT_NE(call(m, seen), 0u);
    const auto answered = [&](std::size_t n) {
        return p2ptest::WaitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() == n;
        }, 60s);
    };
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(seen[0], "vq_p2p_parse_json_err");
    // The same scripted reply without the large body, so the size is what separates the refused
    // call from the answered one.
    replies[0].removeMember("big_body");
    replies[0]["body"] = R"({"relay":"r2"})";
    ASSERT_TRUE(router_->Script("/iot/p2p/relay", replies));
    ASSERT_NE(call(m, seen), 0u);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(seen[1], R"({"relay":"r2"})");

    // Still the first connection: neither refused frame made the manager replace the link.
    EXPECT_EQ(router_->Events("connect").size(), 1u);
    // The log is written by its own thread: the line may follow the call's failure.
    EXPECT_TRUE(p2ptest::WaitFor([&] { return v1log.Count("reply_body_refused") > 0; }, 10s));
    EXPECT_EQ(v1log.Count("parse_sub_dev_state_json_body_failed"), 1u);
    EXPECT_EQ(v1log.Count("reply_body_refused"), 1u);
    if (peak_reset) {
        EXPECT_LT(vqtest::StatusBytes("VmHWM") - resident_before, kRouterMemoryBound);
    }
}

// Ids the router pushes beyond the bound let the oldest pushed ids go, never an id a
// session watches: the subscription a new link sends holds the watched id and the newest
// pushed ids, as many as the bound.
struct SubscriptionBoundCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::size_t bound; // 0: the manager's own
    int pushed;
};

class SessionIotMngBound : public SessionIotMng, public ::testing::WithParamInterface<SubscriptionBoundCase> {};

TEST_P(SessionIotMngBound, TheSubscriptionKeepsWatchedIdsAndTheNewestPushedIds)
{
    const SubscriptionBoundCase& c = GetParam();
    ASSERT_TRUE(router_->Device("ABC123", 1));
    auto session = std::make_shared<ThreadSession>();
    ASSERT_EQ(manager_->subscribe_did("ABC123", 1, session), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !session->reports().empty(); }, 15s));
    std::size_t bound = 0;
    // The record belongs to the loop, so its bound is changed there. The default is checked in
    // both cases before the lowered one replaces it.
    OnLoop([&] {
        EXPECT_EQ(manager_->record("ABC")->max_subscribed_ids, 4096u);
        if (c.bound != 0)
            manager_->record("ABC")->max_subscribed_ids = c.bound;
        bound = manager_->record("ABC")->max_subscribed_ids;
    });
    Json::Value pushed(Json::arrayValue);
    std::vector<std::string> expected{"ABC123"};
    for (int i = 0; i < c.pushed; ++i) {
        Json::Value e;
        // The ids begin with ABC, so they belong to the same record as the watched one. The zero
        // padding makes text order match the order of pushing.
        e["did"] = fmt::format("ABCX{:05}", i);
        e["online"] = 1;
        pushed.append(e);
        // The watched id takes one place, which leaves bound - 1 for pushed ids. With a bound of 8
        // and 20 pushed, i from 13 to 19 gives 7, and 8 in all; with 4096 and 5000, i from 905 to
        // 4999 gives 4095, and 4096 in all.
        if (static_cast<std::size_t>(c.pushed - i) < bound)
            expected.push_back(e["did"].asString());
    }
    std::sort(expected.begin(), expected.end());
    const std::string last = fmt::format("ABCX{:05}", c.pushed - 1);
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    ASSERT_TRUE(router_->Push({{R"({"msg":"/usr/sub_dev_state","act":"notify","ret":"ok"})", Json::writeString(w, pushed)}}));
    // Starts from a value that means not yet and waits for 0, online, on the last id of the list.
    // Closing the link earlier could lose the push.
    ASSERT_TRUE(p2ptest::WaitFor([&] {
        int state = 1;
        OnLoop([&] { state = manager_->record("ABC")->online_state(last); });
        return state == 0;
    }, 10s));

    // Losing the link makes the record open another and subscribe again. That second frame, at
    // index 1, shows which ids were kept.
    ASSERT_TRUE(router_->Fault("close"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames("/usr/sub_dev_state").size() == 2; }, 15s));
    Json::Value body;
    Json::CharReaderBuilder b;
    std::string errors;
    // The body is a JSON text inside the frame, so it has to be parsed on its own.
    std::istringstream in(router_->Frames("/usr/sub_dev_state")[1]["body"].asString());
    ASSERT_TRUE(Json::parseFromStream(b, in, &body, &errors));
    std::vector<std::string> subscribed;
    for (const Json::Value& id : body["did"])
        subscribed.push_back(id.asString());
    EXPECT_EQ(subscribed.size(), bound);
    // Compared without sorting the received list, so the frame must name the ids in text order as
    // well.
    EXPECT_EQ(subscribed, expected);
    OnLoop([&] { EXPECT_EQ(manager_->record("ABC")->online_state("ABC123"), 0); });
}

INSTANTIATE_TEST_SUITE_P(Bounds, SessionIotMngBound,
                         ::testing::Values(SubscriptionBoundCase{"Lowered", 8, 20},
                                           SubscriptionBoundCase{"Default", 0, 5000}),
                         [](const ::testing::TestParamInfo<SubscriptionBoundCase>& info) { return info.param.name; });

} // namespace

namespace {

// Eight caller threads subscribe, call, borrow and cancel while the router closes every
// link now and then; afterwards, and after a keep-running stop in the middle of traffic,
// the manager still serves a subscription. (Run under TSan and ASan by hand.)
TEST_F(SessionIotMng, CallersOnEightThreadsWhileTheRouterFlaps)
{
    ASSERT_TRUE(router_->Device("ABC123", 1));
    std::atomic<bool> done{false};
    std::atomic<int> callbacks{0};
    std::vector<std::shared_ptr<ThreadSession>> sessions;
    for (int t = 0; t < 8; ++t)
        sessions.push_back(std::make_shared<ThreadSession>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads share one id and so meet on one record. Even ones each use a zero id of
            // their own, such as AB9100 for thread 0 and AB9102 for thread 2, and go through the
            // search over the areas.
            const std::string did = t % 2 ? "ABC123" : "AB9" + std::to_string(100 + t);
            for (int i = 0; i < 40 && !done.load(); ++i) {
                manager_->subscribe_did(did, std::uint32_t(t + 1), sessions[t]);
                call_param p;
                p.act = "req";
                p.msg = i % 3 ? "/iot/p2p/relay" : "/iot/p2p/punch";
                p.did = did;
                p.body = "{}";
                p.callback = [&](const sess_callback_info&) { ++callbacks; };
                const std::uint32_t seq = manager_->call(std::move(p));
                token_callback_info info;
                info.holder_id = std::uint32_t(100 + t);
                info.callback = [&](const token_callback_info&) { return 0; };
                // Even rounds use one token pool and odd rounds the other. The return below
                // repeats the same condition, so a token goes back to the pool it was borrowed
                // from.
                manager_->borrow_token(std::move(info), i % 2 == 0);
                if (i % 4 == 0)
                    manager_->cancel(did, seq);
                manager_->return_token(std::uint32_t(100 + t), i % 2 == 0);
                // Dropped in rounds 4, 9, 14 and so on, and taken up again at the top of the next
                // round, so subscriptions come and go while links are being closed.
                if (i % 5 == 4)
                    manager_->unsubscribe_did(did, std::uint32_t(t + 1));
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    for (int flap = 0; flap < 3; ++flap) {
        std::this_thread::sleep_for(150ms);
        router_->Fault("close");
    }
    ASSERT_EQ(manager_->stop("network_changed", true), 0);
    for (auto& th : threads)
        th.join();
    done = true;
    // With the callers joined, this stop clears what they added after the previous one, so the
    // last subscription starts with a new record and link.
    ASSERT_EQ(manager_->stop("network_changed", true), 0);

    auto after = std::make_shared<ThreadSession>();
    // 99 lies outside the numbers 1 to 8 that the threads used, so this session cannot replace one
    // of theirs.
    ASSERT_EQ(manager_->subscribe_did("ABC123", 99, after), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !after->reports().empty(); }, 15s));
    EXPECT_EQ(after->reports().back(), (OnlineReport{0, 0, 0}));
    EXPECT_EQ(after->threads(), (std::set<long>{Loop().thread_id()}));
}

} // namespace
