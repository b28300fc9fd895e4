// The IoT manager: id checks, regions made on demand, a manager not running, the relay's
// punch wait read from many threads, and stop reasons, with recording IoT-session doubles;
// then the whole way manager -> region -> IoT server session -> simulated IoT server
// (peers/iot_server.py) on loopback: online queries and their cache, generation records,
// relay and punch replies, a refused greeting and a misbehaving server. The regions'
// list host is a closed port on loopback (a fetch fails at once); their servers come from
// the initial list.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <json/json.h>

#include "https_fixture.h"
#include "support/https_list_server.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "v0/common/timeout_log.h"
#include "support/recording_iot_link.h"
#include "support/recording_requesters.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "v1/common/global_config.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::HttpsListServer;
using p2ptest::IotServerSim;
using p2ptest::RecordingIotFactory;
using p2ptest::RecordingPunchRequester;
using p2ptest::RecordingSession;
using p2ptest::RecordingTurnRequester;
using vq_p2p::client_manager_iot;
using vq_p2p::session_iot;
using vq_p2p::session_iot_region;

// Port 0 lets the system choose a free port. The acceptor listens on it only until this function
// returns, so a later connect to that number is refused at once, as long as no other process has
// taken it meanwhile.
unsigned short ClosedPort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// An empty indentation puts the whole document on one line. The text goes into another JSON
// document as a string value, or is served as a reply body.
std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}

// An initial server list naming, for region 'A' (65), list `id` with these OEM servers.
std::string InitialList(unsigned id, const std::vector<std::pair<std::string, std::string>>& servers)
{
    // The reply for a region is built first and then stored as text, so "65" holds a string and
    // not an object. InitialList(7, {{"AB", "h"}}) gives
    // {"server_list":{"65":"{\"AB\":\"h\",\"id\":7}"}}, and a reader has to parse twice.
    Json::Value reply(Json::objectValue);
    reply["id"] = id;
    for (const auto& [oem, address] : servers)
        reply[oem] = address;
    Json::Value v;
    v["server_list"]["65"] = Compact(reply);
    return Compact(v);
}

// Bytes are read as unsigned char, so a value above 0x7F can't become a negative index into the
// digits: 0xC3 gives 12 and 3, hence "c3".
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Shared by both halves: a manager whose regions fail their fetch at once.
class ManagerBase : public HttpsFixture {
protected:
    // Also runs after a skipped or half-finished SetUp, so each step checks what was really made.
    // The manager is stopped and released first, then the simulator, and the base fixture's own
    // teardown comes last.
    void TearDown() override
    {
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            // The posted stop runs before the pools go.
            manager_->service().sync_post([] {});
        }
        manager_.reset();
        sim_.reset();
        if (started_)
            HttpsFixture::TearDown();
    }

    // The region hook has to be in place before the first request, because regions are made on
    // demand and each gets its settings when it is made. A test that needs other settings replaces
    // the hook before it asks for a region.
    void MakeManager(std::shared_ptr<vq_p2p::iot_link_factory> factory, const std::string& list)
    {
        manager_ = std::make_shared<client_manager_iot>(std::move(factory));
        // Captured by value in the hook below, which runs long after this function has returned.
        const unsigned short closed = ClosedPort();
        manager_->configure_region = [closed](session_iot_region& r) {
            r.list_host = "127.0.0.1";
            r.list_port = closed;
            r.tick_period = 20ms;
            // The least time between two fetches of a region. It is short, so a test that expects
            // another fetch waits only a fraction of a second.
            r.request_interval = 200ms;
        };
        manager_->set_iot_server_list(list);
    }

    // Runs the task on the manager's own service and returns when it is done. A failed ASSERT in
    // here leaves only this helper, not the test that called it.
    void On(const std::function<void()>& task) { ASSERT_EQ(manager_->service().sync_post(task), 0); }
    template <class T>
    T Get(const std::function<T()>& read)
    {
        // Value-initialised, so a post that fails yields 0, false or null instead of an undefined
        // value. The lambda may write to this local because the post is synchronous.
        T value{};
        On([&] { value = read(); });
        return value;
    }
    // Waits until the manager's queued bodies have run.
    void Drain() { On([] {}); }
    // Flushes first: lines still in the logger's buffer would be missing from the file and a
    // search for them would fail.
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }

    // Set only when the base SetUp was not skipped; TearDown calls the base teardown only then.
    bool started_ = false;
    std::shared_ptr<client_manager_iot> manager_;
    // Stays null in the tests with recording doubles; only the chain tests below make a simulator.
    std::unique_ptr<IotServerSim> sim_;
};

// ---- the manager with recording IoT sessions ----

class IotManager : public ManagerBase {
protected:
    // A skip raised in the base SetUp returns only from that function, so it has to be asked for
    // here before anything else is built.
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        started_ = true;
        // List 7 names only OEM "AB", and only for region 'A'. Tests rely on both gaps: an id such
        // as "CDAdev" finds no entry in region 'A', and the regions of other letters start with no
        // servers.
        MakeManager(factory_, InitialList(7, {{"AB", "iot-ab.p2p.test"}}));
        manager_->start();
    }

    // Shared with the manager, so a test can fetch the link doubles the regions made, set their
    // state and read the calls they recorded.
    std::shared_ptr<RecordingIotFactory> factory_ = std::make_shared<RecordingIotFactory>();
};

// Each id goes through the static check and through all three kinds of request. The requests have
// to refuse a bad id in their return value, and no region may come into being for it.
TEST_F(IotManager, IdsNeedAThirdLetterOrDigit)
{
    struct Case {
        std::string id;
        bool valid;
    };
    // Only the third byte decides. "--9" passes although its first two are dashes, while
    // "AB\xC3\xA9" fails because 0xC3 is not an ASCII letter or digit. The valid rows have
    // different third characters (a, z, Q, 0, 9, x), so each has to make a region of its own.
    const Case cases[] = {
        {"", false},        {"AB", false},       {"AB-", false},     {"AB-dev", false}, {"AB_x", false},
        {"AB\xC3\xA9", false}, {"AB c", false},  {"ABa", true},      {"ABz", true},     {"ABQ", true},
        {"AB0dev", true},   {"--9", true},       {"ABx-anything", true},
    };
    auto session = std::make_shared<RecordingSession>();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        EXPECT_EQ(client_manager_iot::valid_iot_id(k.id), k.valid);
        const int expected = k.valid ? 0 : vq_p2p_id_err;
        EXPECT_EQ(manager_->get_id_online(std::make_shared<RecordingSession>(), std::string(k.id), 3000), expected);
        EXPECT_EQ(manager_->get_turn_server_addr(std::make_shared<RecordingTurnRequester>(1), std::string(k.id)),
                  expected);
        EXPECT_EQ(manager_->get_stun_server_addr(std::make_shared<RecordingPunchRequester>(1), std::string(k.id), 5),
                  expected);
        // A request returns before its region exists, as the region is made in a body queued on
        // the manager's service. Without this wait the next check could look too early.
        Drain();
        EXPECT_EQ(manager_->region(client_manager_iot::get_region(k.id)) != nullptr, k.valid);
    }
}

// A body of the manager that runs long is written to the watchdog's file under the name of
// its operation: the region hook of a new region, or the IoT session's stop, holds it.
TEST_F(IotManager, LongBodiesAppearInTheWatchdogUnderTheirOperationsNames)
{
    struct Case {
        const char* task;
        std::function<void(client_manager_iot&)> call;
    };
    // The three requests use the third letters A, B and C, so each makes a new region and passes
    // through the slow hook. A repeated letter would find its region there and finish quickly.
    // Stop comes last, since a stopped manager makes no regions.
    const Case cases[] = {
        {"get_id_online",
         [](client_manager_iot& m) { EXPECT_EQ(m.get_id_online(std::make_shared<RecordingSession>(), "ABAone", 3000), 0); }},
        {"get_turn_server_addr",
         [](client_manager_iot& m) {
             EXPECT_EQ(m.get_turn_server_addr(std::make_shared<RecordingTurnRequester>(2), "ABBtwo"), 0);
         }},
        {"get_stun_server_addr",
         [](client_manager_iot& m) {
             EXPECT_EQ(m.get_stun_server_addr(std::make_shared<RecordingPunchRequester>(3), "ABCthree", 9), 0);
         }},
        {"stop", [](client_manager_iot& m) { m.stop(vq_p2p::CALL_BY_STOP); }},
    };
    const auto hold = 10 * tick_; // ample for the watchdog's two ticks on a busy machine
    // The hook set by MakeManager is kept and called first, so the regions still get the closed
    // port and the short intervals.
    const auto configure = manager_->configure_region;
    manager_->configure_region = [configure, hold](session_iot_region& r) {
        configure(r);
        std::this_thread::sleep_for(hold);
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.task);
        // Stopping makes no region, so the hook can't slow it down. The delay goes into the link
        // double instead, which exists because "ABAone" in the first row made region 'A' start its
        // link to "AB".
        if (std::string(k.task) == "stop") {
            const auto ab = factory_->last("AB");
            ASSERT_NE(ab, nullptr);
            ab->stop_delay_ms = static_cast<int>(hold.count());
        }
        k.call(*manager_);
        Drain();
        // The comma after the task name makes the match end there, so a longer operation name that
        // begins the same way does not count.
        const std::string line = std::string("fun:") + k.task + ", line:";
        std::string text;
        // Polled, because the entry is not there as soon as the body ends. Each try flushes the
        // watchdog's file and reads it again from the start.
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] {
                vq_p2p::timeout_log::instance().flush();
                text = p2ptest::ReadFile(timeout_log_path());
                return text.find(line) != std::string::npos;
            },
            3s))
            << text;
    }
}

// The region depends on the third character alone: "ABAone" and "CDAtwo" have different OEM
// prefixes but both belong to 'A', while "ABBthree" has the prefix "AB" and belongs to 'B'.
TEST_F(IotManager, IdsSharingTheThirdCharacterShareARegion)
{
    auto session = std::make_shared<RecordingSession>();
    // A copy of the pointer is handed over, so the test keeps its own reference to the requester.
    ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(session), "ABAone", 3000), 0);
    ASSERT_EQ(manager_->get_turn_server_addr(std::make_shared<RecordingTurnRequester>(4), "CDAtwo"), 0);
    Drain();
    EXPECT_EQ(manager_->region_count(), 1u);
    const auto a = manager_->region('A');
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(manager_->get_stun_server_addr(std::make_shared<RecordingPunchRequester>(4), "ABBthree", 9), 0);
    Drain();
    EXPECT_EQ(manager_->region_count(), 2u);
    // Compares pointers: making region 'B' must leave 'A' as the same object, with its queue and
    // links.
    EXPECT_EQ(manager_->region('A'), a);
    EXPECT_NE(manager_->region('B'), nullptr);
    // Both requests of region A reached the one session of OEM "AB" or wait for "CD".
    const auto ab = factory_->last("AB");
    ASSERT_NE(ab, nullptr);
    // The link is started with the id of the list that named its server, here the 7 given to
    // InitialList in SetUp.
    EXPECT_EQ(ab->sid, 7u);
    // "ABAone" is counted because its link double was never made ready, "CDAtwo" because list 7
    // has no "CD" entry.
    EXPECT_EQ(Get<std::size_t>([&] { return a->queued(); }), 2u);
}

// A return of 0 says only that the id was accepted. A manager that is not running still returns 0
// for a good id, then drops the request without making a region, starting a link or telling the
// requester.
TEST_F(IotManager, ManagerNotRunningMakesNothing)
{
    auto idle = std::make_shared<client_manager_iot>(factory_);
    auto session = std::make_shared<RecordingSession>();
    auto check = [&](client_manager_iot& m) {
        EXPECT_EQ(m.get_id_online(std::shared_ptr<RecordingSession>(session), "ABAdev", 3000), 0);
        EXPECT_EQ(m.get_turn_server_addr(std::make_shared<RecordingTurnRequester>(2), "ABAdev"), 0);
        EXPECT_EQ(m.get_stun_server_addr(std::make_shared<RecordingPunchRequester>(2), "ABAdev", 1), 0);
        m.report_turn_log(iot_turn::ReportLog(), "ABAdev");
        // Waits on the service of the manager under check. Drain() would wait only for manager_
        // and miss what the idle one has queued.
        ASSERT_EQ(m.service().sync_post([] {}), 0);
        EXPECT_EQ(m.region_count(), 0u);
    };
    check(*idle);  // never started
    manager_->stop(vq_p2p::CALL_BY_STOP);
    check(*manager_);  // stopped
    // Both managers were given the same factory, so this one look covers the links of either.
    EXPECT_TRUE(factory_->started().empty());
    EXPECT_TRUE(session->notices().empty());
    // The base teardown knows only manager_, so this second manager is stopped and drained here
    // before it is released.
    idle->stop(vq_p2p::CALL_BY_STOP);
    idle->service().sync_post([] {});
}

// Only requests make regions. A removal or a report for an id without a region is dropped, and one
// for an existing region is passed on to the link of the id's OEM.
TEST_F(IotManager, RemovalsAndReportsNeedTheirRegion)
{
    manager_->remove_session_base(3, "ABAdev");
    manager_->remove_session_turn(3, "ABAdev");
    manager_->report_stun_log(iot_punch::PunchState(), "ABAdev");
    Drain();
    EXPECT_EQ(manager_->region_count(), 0u);

    ASSERT_EQ(manager_->get_id_online(std::make_shared<RecordingSession>(), "ABAdev", 3000), 0);
    Drain();
    const auto ab = factory_->last("AB");
    ASSERT_NE(ab, nullptr);
    // The link is made ready before the report is handed in, so that the region has a usable link
    // to pass it to.
    ab->set_ready(true);
    iot_turn::ReportLog report;
    report.set_iotid("ABAdev");
    manager_->report_turn_log(std::move(report), "ABAdev");
    manager_->remove_session_stun(6, "ABAdev");
    manager_->remove_session_stun(6, "AB");  // invalid: ignored
    // Drained twice: the second wait also covers a body that was queued by one of the bodies the
    // first wait ran.
    Drain();
    Drain();
    const auto calls = ab->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "report_turn ABAdev"), calls.end());
    // Exactly one. Had the removal for the too short id "AB" got through, the double would show
    // "remove_stun 6" a second time.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove_stun 6"), 1);
}

// The wait is 2000 unless the id leads to a region, an entry and a ready link; then it is that
// link's punch time. The calls come straight from the test's thread, and a change of the link
// shows in the next call without a drain.
TEST_F(IotManager, TurnAfterPunchTimerIsTheReadyLinksPunchTime)
{
    EXPECT_EQ(manager_->turn_after_punch_timer("ABAdev"), 2000u);  // no region
    EXPECT_EQ(manager_->turn_after_punch_timer("AB"), 2000u);      // no region possible
    ASSERT_EQ(manager_->get_id_online(std::make_shared<RecordingSession>(), "ABAdev", 3000), 0);
    Drain();
    const auto ab = factory_->last("AB");
    ASSERT_NE(ab, nullptr);
    // Set before the link is ready, so that the next check proves the value is held back until
    // readiness and not merely unset.
    ab->set_punch_time(3500);
    EXPECT_EQ(manager_->turn_after_punch_timer("ABAdev"), 2000u);  // link not ready
    ab->set_ready(true);
    EXPECT_EQ(manager_->turn_after_punch_timer("ABAdev"), 3500u);
    // Region 'A' now has a ready link, but it belongs to "AB". Another OEM in the same region must
    // not borrow its time.
    EXPECT_EQ(manager_->turn_after_punch_timer("CDAdev"), 2000u);  // no entry for "CD"
}

// Stop drops the regions and stops their links, and writes its reason by name. It may be called
// again: the second call finds no regions but still logs its own reason.
TEST_F(IotManager, StopLogsItsReasonAndStopsEveryRegion)
{
    ASSERT_EQ(manager_->get_id_online(std::make_shared<RecordingSession>(), "ABAdev", 3000), 0);
    Drain();
    const auto ab = factory_->last("AB");
    ASSERT_NE(ab, nullptr);
    manager_->stop(vq_p2p::CALL_BY_LOCAL_ERROR);
    Drain();
    EXPECT_EQ(manager_->region_count(), 0u);
    const auto calls = ab->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "stop 7"), calls.end());
    // A reason without a name of its own in the log is written as CALL_BY_UNKNOWN.
    manager_->stop(12);
    Drain();
    const std::string log = Log();
    EXPECT_NE(log.find("<client_manager_iot> stop CALL_BY_LOCAL_ERROR"), std::string::npos);
    EXPECT_NE(log.find("<client_manager_iot> stop CALL_BY_UNKNOWN"), std::string::npos);
    EXPECT_NE(log.find("type:mng_iot "), std::string::npos);
}

// Eight threads read the punch wait while regions are made and their links are made
// ready, fail and come back (clean under the thread sanitizer).
TEST_F(IotManager, TurnAfterPunchTimerFromManyThreads)
{
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> readers;
    const std::string regions = "ABCDEFGH";
    for (int t = 0; t < 8; ++t) {
        // The thread's number t is captured by value, because the loop goes on changing it while
        // the threads start. Everything else is shared by reference and outlives the readers,
        // which are joined below.
        readers.emplace_back([&, t] {
            std::string id = "ABAdev";
            for (int i = 0; i < 200000 && !done; ++i) {
                // Spreads the readers over the regions, so that at one moment they tend to ask
                // about different ones. Thread 3 at i = 6 takes (6 + 3) % 8 = 1, which is 'B', and
                // asks for "ABBdev".
                id[2] = regions[(i + t) % regions.size()];
                const std::uint32_t v = manager_->turn_after_punch_timer(id);
                // Two answers are possible: 2000 when no ready link is found, 1500 from a ready
                // one. Anything else would mean a value read while it was being changed.
                EXPECT_TRUE(v == 2000u || v == 1500u) << v;
                ++reads;
            }
        });
    }
    // Only region 'A' has a server in the list, so links start there; the other seven letters make
    // the readers look up regions that appear during the first round.
    for (int round = 0; round < 20; ++round) {
        for (char c : regions) {
            std::string id = "ABAdev";
            id[2] = c;
            ASSERT_EQ(manager_->get_id_online(std::make_shared<RecordingSession>(), std::move(id), 3000), 0);
        }
        Drain();
        for (const auto& link : factory_->started()) {
            link->set_punch_time(1500);
            // Ready in even rounds and not in odd ones, so the readers see the answer change in
            // both directions.
            link->set_ready(round % 2 == 0);
        }
        // A failing link is forgotten by its region; a new list brings the entry back and
        // the next request starts another link.
        On([&] {
            // The region is changed on the manager's service, in the same place as its other work;
            // only the readers' call comes from outside.
            const auto a = manager_->region('A');
            if (!a)
                return;
            if (const auto link = a->find_iot_by_id("ABAdev"))
                a->connect_notify(0, false, link);
            // The list id rises with each round, from 7 to 26.
            a->set_init_server_list(InitialList(7 + round, {{"AB", "iot-ab.p2p.test"}}));
        });
    }
    // Ends the readers early. Without it each would still stop by itself after 200000 reads.
    done = true;
    for (auto& r : readers)
        r.join();
    // Guards against a run in which no reader got a turn, which would pass without having tested
    // anything.
    EXPECT_GT(reads.load(), 0u);
}

// ---- the whole way to the simulated IoT server ----

class IotManagerChain : public ManagerBase {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        // Set before the simulator is checked, so that the base teardown still runs when the
        // ASSERT below ends this SetUp early.
        started_ = true;
        sim_ = std::make_unique<IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(sim_->ok());
        auto factory = std::make_shared<vq_p2p::session_iot_factory>();
        // The simulator's port is known only once it runs, so it has to be made before the factory
        // is filled in.
        factory->port = sim_->port();
        factory->tick = 20ms;
        // Both OEMs point to the one simulator, but each entry still gets a link of its own.
        MakeManager(factory, InitialList(7, {{"AB", "127.0.0.1"}, {"zx", "127.0.0.1"}}));
        manager_->start();
    }

    // Tells the simulator how to behave. The mode is "normal" unless `extra` names another;
    // punch_time and devices are written in each call, so values for them in `extra` are lost. An
    // id absent from `devices` gets no answer to its online query.
    void Control(const Json::Value& devices, const Json::Value& extra = Json::Value())
    {
        Json::Value c = extra.isNull() ? Json::Value(Json::objectValue) : extra;
        if (!c.isMember("mode"))
            c["mode"] = "normal";
        c["punch_time"] = 2500;
        c["devices"] = devices;
        sim_->SetControl(c);
    }
    void Notice(const std::vector<std::string>& online, const std::vector<std::string>& offline)
    {
        Json::Value n;
        n["kind"] = "online";
        // Both lists are made as arrays up front, so an empty one is sent as [] and not as null.
        n["online"] = Json::Value(Json::arrayValue);
        n["offline"] = Json::Value(Json::arrayValue);
        for (const auto& id : online)
            n["online"].append(id);
        for (const auto& id : offline)
            n["offline"].append(id);
        sim_->Push(n);
    }
    // Gives null when the region does not exist, has no link for the id's OEM, or has a link of
    // another type. The lookup runs on the manager's service, where regions are made and dropped.
    std::shared_ptr<session_iot> Session(const std::string& id)
    {
        return Get<std::shared_ptr<session_iot>>([&] {
            const auto region = manager_->region(client_manager_iot::get_region(id));
            return region ? std::dynamic_pointer_cast<session_iot>(region->find_iot_by_id(id)) : nullptr;
        });
    }
    bool WaitNotices(const RecordingSession& s, std::size_t n)
    {
        // Waits for at least n, so it can't show that there were too many. Tests that need an
        // exact number compare the whole list afterwards.
        return p2ptest::WaitFor([&] { return s.notices().size() >= n; }, 5s);
    }
    std::size_t OnlineFramesFor(const std::string& id)
    {
        std::size_t n = 0;
        // Type 1 frames of "iot" are the online queries. The comparison binds tighter than +=, so
        // each match adds one.
        for (const Json::Value& f : sim_->FramesOf("iot", 1))
            n += f["decoded"]["iotid"][0].asString() == id;
        return n;
    }
    // Waits until the simulator has handled everything sent or pushed before: a relay
    // request answered on the same link, whose answer follows the earlier frames.
    void RoundTrip()
    {
        // Each probe takes a new number from 1001 up, clear of the relay number 5 used in a test.
        // "ABAprobe" travels on the link of "AB" in region 'A', so the order it proves holds for
        // that link only, not for "zx" or another region.
        auto probe = std::make_shared<RecordingTurnRequester>(++probe_index_);
        ASSERT_EQ(manager_->get_turn_server_addr(std::shared_ptr<RecordingTurnRequester>(probe), "ABAprobe"), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return !probe->replies().empty(); }, 5s));
    }
    std::uint32_t probe_index_ = 1000;
};

TEST_F(IotManagerChain, OnlineQueriesSettleAsTheServerSays)
{
    // Three ways for an id to behave: true is reported online, false offline, and one not listed,
    // such as "ABAlate" below, gets no answer until a notice is pushed.
    Json::Value devices;
    devices["ABAprobe"] = true;
    devices["ABAon"] = true;
    devices["ABAoff"] = false;
    Control(devices);

    // The first query goes out byte for byte, with its session's number as a 4-byte index.
    auto first = std::make_shared<RecordingSession>();
    ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(first), "ABAon", 3000), 0);
    ASSERT_TRUE(WaitNotices(*first, 1));
    const std::uint32_t n = first->session_number();
    // Lowest byte first: the number 0x01020304 becomes 04 03 02 01. Building the string from
    // single characters keeps zero bytes, which small numbers always have.
    const std::string index{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
    // Protobuf fields written by hand: field 1 with the 4 index bytes, field 2 "iot", field 3 the
    // type 1, field 4 the body length. The body below is 2 + 5 + 2 + 5 = 14 bytes, hence 0x0e.
    const std::string header = std::string("\x0a\x04", 2) + index + "\x12\x03iot" + "\x18\x01" + "\x20\x0e";
    // The tag bytes and the id are separate literals on purpose. In "\x05ABAon" the letters A and
    // B would be read as further hex digits of the escape.
    const std::string body = std::string("\x0a\x05") + "ABAon" + "\x12\x05" + "ABAon";
    const auto frames = sim_->FramesOf("iot", 1);
    ASSERT_EQ(frames.size(), 1u);
    // The header is 6 + 5 + 2 + 2 = 15 bytes, so the frame starts 01 0f 00: after the first byte
    // comes the header length in two bytes, low byte first.
    EXPECT_EQ(frames[0]["raw_hex"].asString(), Hex("\x01" + std::string(1, char(header.size())) + std::string(1, '\0') +
                                                    header + body));
    EXPECT_EQ(first->notices()[0].code, 0);
    EXPECT_EQ(first->notices()[0].origin, vq_p2p::CALL_BY_IOT);

    struct Row {
        const char* what;
        std::function<void(const std::shared_ptr<RecordingSession>&)> act;
        std::vector<int> codes;
    };
    // The rows share one link, its cache and the simulator's record of frames, so their order
    // matters. The first needs the "ABAon" answer from above, and the second counts on exactly one
    // query frame having been sent before it.
    const Row rows[] = {
        {"a cached id is answered without a frame",
         [&](const std::shared_ptr<RecordingSession>& s) {
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAon",
                                               3000),
                       0);
             ASSERT_TRUE(WaitNotices(*s, 1));
             // Still the one frame of the first query: the answer came from the cache.
             EXPECT_EQ(OnlineFramesFor("ABAon"), 1u);
         },
         {0}},
        {"a pending query is settled by a change notice",
         [&](const std::shared_ptr<RecordingSession>& s) {
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAlate",
                                               3000),
                       0);
             // Two in all: the query for "ABAon" and this one. The cached row between them sent
             // none.
             ASSERT_TRUE(sim_->WaitFrames("iot", 1, 2, 5s));
             // An empty list of notices proves nothing while an answer could still be on its way.
             // After the round trip the server has dealt with the query and said nothing.
             RoundTrip();
             EXPECT_TRUE(s->notices().empty());
             Notice({"ABAlate"}, {});
             ASSERT_TRUE(WaitNotices(*s, 1));
         },
         {0}},
        {"the same index twice: two frames, the first registration, one notification",
         [&](const std::shared_ptr<RecordingSession>& s) {
             auto self = s;
             // Counted here rather than written as a number, so this row does not depend on how
             // many queries the earlier rows sent.
             const std::size_t before = sim_->FramesOf("iot", 1).size();
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(self), "ABAtwin1", 3000), 0);
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(self), "ABAtwin2", 3000), 0);
             ASSERT_TRUE(sim_->WaitFrames("iot", 1, before + 2, 5s));
             RoundTrip();
             // Only the first id counts: a notice naming the second settles nothing.
             Notice({"ABAtwin2"}, {});
             RoundTrip();
             EXPECT_TRUE(s->notices().empty());
             Notice({"ABAtwin1"}, {});
             ASSERT_TRUE(WaitNotices(*s, 1));
             // Leaves time for a wrong second notification to arrive before the codes are
             // compared.
             RoundTrip();
         },
         {0}},
        {"an id listed online and offline ends offline",
         [&](const std::shared_ptr<RecordingSession>& s) {
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAboth",
                                               3000),
                       0);
             RoundTrip();
             // The requester gets a single notification carrying the offline result, not an online
             // one followed by a correction.
             Notice({"ABAboth"}, {"ABAboth"});
             ASSERT_TRUE(WaitNotices(*s, 1));
         },
         {vq_p2p_id_offline}},
        {"an id never reported stays pending",
         [&](const std::shared_ptr<RecordingSession>& s) {
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAnever",
                                               3000),
                       0);
             RoundTrip();
             Notice({"ABAother"}, {});
             RoundTrip();
             const auto session = Session("ABAnever");
             ASSERT_NE(session, nullptr);
             // Pending queries are keyed by the requester's session number. The entry is read on
             // the manager's service, as the link may change the map there.
             EXPECT_EQ(Get<std::size_t>([&] { return session->pending_online().count(s->session_number()); }), 1u);
         },
         {}},
        {"a removed requester is not told",
         [&](const std::shared_ptr<RecordingSession>& s) {
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAgone",
                                               3000),
                       0);
             RoundTrip();
             manager_->remove_session_base(s->session_number(), "ABAgone");
             // The removal is only queued by the call; it has to have run before the notice is
             // pushed, or the requester could still be told.
             Drain();
             Notice({"ABAgone"}, {});
             RoundTrip();
         },
         {}},
        {"an offline id is told -22",
         [&](const std::shared_ptr<RecordingSession>& s) {
             ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAoff",
                                               3000),
                       0);
             ASSERT_TRUE(WaitNotices(*s, 1));
         },
         {vq_p2p_id_offline}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new requester for each row, so the codes collected below belong to that row alone.
        auto s = std::make_shared<RecordingSession>();
        row.act(s);
        std::vector<int> codes;
        for (const auto& notice : s->notices()) {
            codes.push_back(notice.code);
            EXPECT_EQ(notice.origin, vq_p2p::CALL_BY_IOT);
        }
        // Compares the whole list, so an extra, missing or misordered notification fails the row.
        // The rows with {} expect none.
        EXPECT_EQ(codes, row.codes);
    }
}

// Online ids are recorded as first-generation devices; "zx" ids listed offline move
// their record to the fallback.
TEST_F(IotManagerChain, OnlineListsChangeTheGenerationRecords)
{
    // The configuration is one object for the process. Both ids are entered as first generation
    // beforehand, so that the later loss of the "zx" record, and the survival of the "AB" one, can
    // be seen.
    auto& config = vq_p2p_v1::global_config::instance();
    config.set_reported_version("zxAgone", vq_p2p_v1::kVersionFirst);
    config.set_reported_version("ABAgone", vq_p2p_v1::kVersionFirst);
    Json::Value devices;
    devices["ABAprobe"] = true;
    devices["ABAfirst"] = true;
    devices["zxAgone"] = false;
    devices["ABAgone"] = false;
    Control(devices);
    for (const char* id : {"ABAfirst", "zxAgone", "ABAgone"}) {
        auto s = std::make_shared<RecordingSession>();
        ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), id, 3000), 0);
        // The records are read as soon as the notices are in, so the link has to have updated them
        // by the time it tells the requester.
        ASSERT_TRUE(WaitNotices(*s, 1)) << id;
    }
    EXPECT_EQ(config.get_reported_version("ABAfirst"), vq_p2p_v1::kVersionFirst);
    EXPECT_EQ(config.get_reported_version("zxAgone"), vq_p2p_v1::kVersionUnknown);
    // The version is not lost: it leaves the reported record, which becomes unknown, and is found
    // again as the version to attempt.
    EXPECT_EQ(config.get_attempt_version("zxAgone"), vq_p2p_v1::kVersionFirst);
    EXPECT_EQ(config.get_reported_version("ABAgone"), vq_p2p_v1::kVersionFirst);
}

TEST_F(IotManagerChain, RelayAndPunchRepliesReachTheirRequesters)
{
    Json::Value extra(Json::objectValue);
    extra["turn"]["servers"].append(Json::Value(Json::arrayValue));
    extra["turn"]["servers"][0].append("relay.p2p.test");
    extra["turn"]["servers"][0].append(4431);
    extra["turn"]["servers"][0].append(3);
    // Starts with a zero byte and holds 0xff, so the value arrives whole only if it is handled as
    // bytes with a length and not as C text.
    extra["turn"]["uuid_hex"] = "00ff7e";
    extra["turn"]["report_log"] = true;
    extra["punch"]["uuid"] = "punch-1";
    extra["punch"]["mtu"] = 1200;
    Json::Value cand(Json::arrayValue);
    cand.append("10.1.2.3");
    cand.append(5000);
    extra["punch"]["cand"].append(cand);
    for (const char* uuid : {"c1", "c2"}) {
        Json::Value c;
        c["uuid"] = uuid;
        c["cand"].append(cand);
        extra["cands"].append(c);
    }
    Json::Value devices;
    devices["ABAprobe"] = true;
    Control(devices, extra);

    // Relay and punch numbers overlap without mixing.
    auto turn = std::make_shared<RecordingTurnRequester>(5);
    auto punch = std::make_shared<RecordingPunchRequester>(5);
    ASSERT_EQ(manager_->get_turn_server_addr(std::shared_ptr<RecordingTurnRequester>(turn), "ABAdev"), 0);
    ASSERT_EQ(manager_->get_stun_server_addr(std::shared_ptr<RecordingPunchRequester>(punch), "ABAdev", 40123), 0);
    // Waits for both answers, which may arrive in either order: one relay reply and the two
    // candidates "c1" and "c2".
    ASSERT_TRUE(p2ptest::WaitFor([&] { return turn->replies().size() == 1 && punch->cands().size() == 2; }, 5s));
    const auto info = turn->replies()[0];
    ASSERT_EQ(info.server_list_size(), 1);
    EXPECT_EQ(info.server_list(0).ip(), "relay.p2p.test");
    EXPECT_EQ(info.server_list(0).port(), 4431u);
    // The explicit length 3 is needed, since the literal begins with a zero byte and would
    // otherwise be read as empty.
    EXPECT_EQ(info.uuid(), std::string("\x00\xff\x7e", 3));
    EXPECT_TRUE(info.report_log());
    ASSERT_EQ(punch->punch().size(), 1u);
    EXPECT_EQ(punch->punch()[0].uuid(), "punch-1");
    EXPECT_EQ(punch->punch()[0].mtu(), 1200u);
    EXPECT_EQ(punch->cands()[1].uuid(), "c2");

    // The punch request: the link's local address, the given port, the client id, `cand`.
    const auto requests = sim_->FramesOf("punch", 1);
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value& ask = requests[0]["decoded"];
    EXPECT_EQ(requests[0]["index"].asUInt(), 5u);
    // The index on the wire is the requester's number 5 in four bytes, lowest first.
    EXPECT_EQ(requests[0]["index_hex"].asString(), "05000000");
    EXPECT_EQ(ask["iotid"].asString(), "ABAdev");
    EXPECT_TRUE(ask["has_cand"].asBool());
    ASSERT_EQ(ask["endpoints"].size(), 1u);
    EXPECT_EQ(ask["endpoints"][0]["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(ask["endpoints"][0]["port"].asUInt(), 40123u);
    const std::string client_id = ask["client_id"].asString();
    EXPECT_EQ(client_id, vq_p2p::net_log::instance().client_id());
    EXPECT_EQ(client_id.size(), 64u);
    // The client id is 64 characters long, all digits or capital letters A to F.
    EXPECT_EQ(client_id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(sim_->FramesOf("turn", 0).at(0)["decoded"]["iotid"].asString(), "ABAdev");

    // A second TURN_INFO of that index reaches nobody; later candidates do, until removed.
    auto raw = [&](const char* to, int type, const std::string& body_hex) {
        // Sends a message of any type and body for index 5, including ones the simulator would not
        // send by itself.
        Json::Value r;
        r["kind"] = "raw";
        r["to"] = to;
        r["type"] = type;
        r["index"] = 5;
        r["body_hex"] = body_hex;
        sim_->Push(r);
    };
    raw("turn", 0, "");
    // A hand-made candidate: 12 is field 2 as bytes, 02 its length, then the letters "c3", so the
    // body is 12 02 63 33.
    raw("punch", 2, "1202" + Hex("c3"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return punch->cands().size() == 3; }, 5s));
    // The empty relay message was pushed before the candidate, so by now it has been handled. A
    // relay requester is dropped after its one answer; a punch requester stays registered.
    EXPECT_EQ(turn->replies().size(), 1u);
    manager_->remove_session_stun(5, "ABAdev");
    Drain();
    raw("punch", 2, "1202" + Hex("c4"));
    raw("punch", 1, "");
    // Both pushed messages have been handled when this returns, so the unchanged counts below show
    // that they were dropped and not merely late.
    RoundTrip();
    EXPECT_EQ(punch->cands().size(), 3u);
    EXPECT_EQ(punch->punch().size(), 1u);
    const std::string log = Log();
    EXPECT_NE(log.find("<dispatch_msg> not found index5"), std::string::npos);
    EXPECT_NE(log.find("<dispatch_msg> index:5 convert to shared_ptr empty"), std::string::npos);
    // Reports go out with no index.
    iot_punch::PunchState state;
    state.set_uuid("punch-1");
    state.set_success(true);
    state.set_iotid("ABAdev");
    manager_->report_stun_log(std::move(state), "ABAdev");
    iot_turn::ReportLog report;
    report.set_result(false);
    report.set_iotid("ABAdev");
    manager_->report_turn_log(std::move(report), "ABAdev");
    // Reports get no answer, so the only sign that they went out is their arrival at the
    // simulator.
    ASSERT_TRUE(sim_->WaitFrames("turn", 1, 1, 5s));
    ASSERT_TRUE(sim_->WaitFrames("punch", 2, 1, 5s));
    const Json::Value state_frame = sim_->FramesOf("punch", 2)[0];
    EXPECT_TRUE(state_frame["index"].isNull());
    EXPECT_EQ(state_frame["decoded"]["uuid"].asString(), "punch-1");
    EXPECT_TRUE(state_frame["decoded"]["success"].asBool());
    EXPECT_TRUE(sim_->FramesOf("turn", 1)[0]["index"].isNull());
}

// A refusal naming a newer list: the region fetches at once, takes the sid, stops its
// sessions with reason 12, and the link ends.
TEST_F(IotManagerChain, RefusedGreetingMakesTheRegionFetch)
{
    // The simulator refuses the greeting and names list 9, which is newer than the 7 the region
    // started with.
    Json::Value extra(Json::objectValue);
    extra["mode"] = "refuse";
    extra["refuse_sid"] = 9;
    Control(Json::Value(Json::objectValue), extra);
    auto s = std::make_shared<RecordingSession>();
    ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "ABAdev", 3000), 0);
    Drain();
    const auto region = manager_->region('A');
    ASSERT_NE(region, nullptr);
    const std::uint32_t fetches = Get<std::uint32_t>([&] { return region->requests_started(); });
    // The fetch itself goes to the closed port and fails, so the 9 can only have come from the
    // refusal, not from a fetched list.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Get<std::uint32_t>([&] { return region->sid(); }) == 9u; }, 5s));
    EXPECT_GT(Get<std::uint32_t>([&] { return region->requests_started(); }), fetches);
    // The servers of the outdated list are dropped at once, even though no newer list has arrived
    // to replace them.
    EXPECT_TRUE(Get<bool>([&] { return region->servers().empty(); }));
    const std::string log = Log();
    EXPECT_NE(log.find("<session_iot> stop CALL_BY_UNKNOWN"), std::string::npos);
    EXPECT_NE(log.find("current_sid:7 < expect_sid:9, start new https:true"), std::string::npos);
    // The refusal is a matter between link and region; the requester gets no error from it.
    EXPECT_TRUE(s->notices().empty());
}

// A server that misbehaves ends its own link: the region forgets the entry, and the next
// request fetches the list again.
TEST_F(IotManagerChain, MisbehavingServerEndsOnlyItsLink)
{
    for (const char* mode : {"zero-header", "bad-body", "close-mid"}) {
        SCOPED_TRACE(mode);
        Json::Value extra(Json::objectValue);
        extra["mode"] = mode;
        Control(Json::Value(Json::objectValue), extra);
        // The first letter of the mode picks the region: "zero-header" gives 'A', "bad-body" 'B'
        // and "close-mid" 'C'.
        const char region_code = mode[0] == 'z' ? 'A' : (mode[0] == 'b' ? 'B' : 'C');
        std::string id = "ABAdev";
        id[2] = region_code;
        // Each case uses its own region, whose initial list names the simulator.
        Json::Value list;
        Json::Value reply;
        reply["id"] = 7;
        reply["AB"] = "127.0.0.1";
        // The key is the character code in decimal, so 'B' becomes "66". The list has to be set
        // before the request below, which makes the region.
        list["server_list"][std::to_string(int(region_code))] = Compact(reply);
        manager_->set_iot_server_list(Compact(list));
        // The simulator counts connections over all three modes, so the check needs the number
        // from before this one.
        const int connects = sim_->Connects();
        auto s = std::make_shared<RecordingSession>();
        ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), std::string(id), 3000), 0);
        Drain();
        const auto region = manager_->region(region_code);
        ASSERT_NE(region, nullptr);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return sim_->Connects() > connects; }, 5s));
        // The entry disappears only after the link has failed and reported it, so this is the sign
        // that the region has dealt with the failure.
        ASSERT_TRUE(
            p2ptest::WaitFor([&] { return Get<bool>([&] { return region->servers().count("AB") == 0; }); }, 5s));
        // The next request waits for a new list, which the region fetches.
        const std::uint32_t fetches = Get<std::uint32_t>([&] { return region->requests_started(); });
        ASSERT_EQ(manager_->get_id_online(std::make_shared<RecordingSession>(), std::string(id), 3000), 0);
        Drain();
        // The first request outlived its link: it is still in the region's queue, next to the new
        // one.
        EXPECT_EQ(Get<std::size_t>([&] { return region->queued(); }), 2u);  // both wait
        // Counts fetches begun, not completed, since the closed port lets none succeed. Polling
        // allows for the least time between two fetches.
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] { return Get<std::uint32_t>([&] { return region->requests_started(); }) > fetches; }, 5s));
        EXPECT_TRUE(s->notices().empty());
    }
}

// Manager, region, list server and IoT server together: a request for an OEM that the
// list lacks waits; a later list names it, and the request is answered.
TEST_F(IotManagerChain, RequestWaitsForTheListThatNamesItsServer)
{
    HttpsListServer lists(ca_->cert("ip"), ca_->key("ip"));
    ASSERT_TRUE(lists.ok());
    auto reply = [](unsigned id, bool with_cd) {
        Json::Value v(Json::objectValue);
        v["id"] = id;
        v["AB"] = "127.0.0.1";
        if (with_cd)
            v["CD"] = "127.0.0.1";
        return Compact(v);
    };
    lists.Serve(200, reply(3, false));
    const unsigned short port = static_cast<unsigned short>(lists.port());
    manager_->set_iot_server_list("");
    // Replaces the hook from MakeManager, so that region 'A', which the request below makes,
    // fetches from the list server instead of the closed port.
    manager_->configure_region = [port](session_iot_region& r) {
        r.list_host = "127.0.0.1";
        r.list_port = port;
        r.tick_period = 20ms;
        r.request_interval = 200ms;
        r.request_ticks = 5;
    };
    Json::Value devices;
    devices["CDAdev"] = true;
    Control(devices);

    auto s = std::make_shared<RecordingSession>();
    ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), "CDAdev", 3000), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !lists.Requests().empty(); }, 5s));
    const auto region = manager_->region('A');
    ASSERT_NE(region, nullptr);
    // The region has taken list 3, which names only "AB". The request for "CD" must therefore
    // still be queued and its requester untold.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Get<std::uint32_t>([&] { return region->sid(); }) == 3u; }, 5s));
    EXPECT_TRUE(s->notices().empty());
    EXPECT_EQ(Get<std::size_t>([&] { return region->queued(); }), 1u);
    EXPECT_EQ(lists.Requests()[0]["line"].asString(), "GET /route.json HTTP/1.1");

    // The next list names "CD"; a later request (past the least time between fetches)
    // fetches it, and the waiting request reaches its server and is answered too.
    lists.Serve(200, reply(4, true));
    // Longer than the 200 ms request_interval set above, so the next request may start a fetch at
    // once.
    std::this_thread::sleep_for(250ms);
    auto later = std::make_shared<RecordingSession>();
    ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(later), "CDAdev", 3000), 0);
    // The later request triggers the fetch, but both must be answered: the new list has to release
    // the older one from the queue as well.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !s->notices().empty() && !later->notices().empty(); }, 10s));
    EXPECT_EQ(s->notices()[0].code, 0);
    EXPECT_EQ(Get<std::uint32_t>([&] { return region->sid(); }), 4u);
    const auto hellos = sim_->FramesOf("iot", 4);
    // The newest greeting must carry the id of the list that named the server, 4, and not the 3
    // the region held before.
    ASSERT_FALSE(hellos.empty());
    EXPECT_EQ(hellos.back()["decoded"]["sid"].asUInt(), 4u);
}

// Tearing the library down with live, ready links returns promptly.
TEST_F(IotManagerChain, ReleaseWithLiveLinksReturnsPromptly)
{
    Json::Value devices;
    devices["ABAdev"] = true;
    devices["zxAdev"] = true;
    Control(devices);
    for (const char* id : {"ABAdev", "zxAdev"}) {
        auto s = std::make_shared<RecordingSession>();
        ASSERT_EQ(manager_->get_id_online(std::shared_ptr<RecordingSession>(s), id, 3000), 0);
        // An answer shows that the link is connected and greeted. With one id of each OEM, two
        // links are live when the teardown begins.
        ASSERT_TRUE(WaitNotices(*s, 1)) << id;
    }
    const auto begin = std::chrono::steady_clock::now();
    // The teardown is done by hand so that it can be timed. As manager_ is then null, the
    // fixture's TearDown skips its own stop.
    manager_->stop(vq_p2p::CALL_BY_STOP);
    manager_.reset();
    vq_p2p::io_service_pool::instance().stop();
    // The links are idle but open. If the pool waited for their pending reads to end by
    // themselves, this limit would be passed.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    // Both links must also be seen as closed at the server's end, not just given up on this side.
    EXPECT_TRUE(p2ptest::WaitFor([&] { return sim_->Closed() >= 2; }, 5s));
}

} // namespace
