// The relay session against the simulated relay and device (peers/v1_relay.py,
// peers/v1_device.py) with a recording stand-in manager and local connection: the verify
// code as the relay's own parser reads it, pairing, protocol select, heartbeats only once
// paired, 64 MiB each way through the device's bridge to an echo service, the end request
// and its ack, the manager's refusal, the server record, the timing rules, and the hostile
// relay (empty or unusable synack, data before the binding, garbage, a stall mid-frame).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "support/path_stand_ins.h"
#include "v1/common/v1_frame.h"
#include "v1/session/session_turn.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::OnLoop;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;
using p2ptest::RecordingPathManager;
using p2ptest::StandInLocalConnection;
using vq_p2p_v1::session_turn;

// The same number goes into the session's config and onto the device's command line, and the 64
// MiB test checks that the relay read it out of the verify code.
constexpr std::uint64_t kRandom = 0x1122334455667788ull;
const char* const kRelayId = "r7Q";

// Builds a new object on each call, so a test can change its copy without touching another's. The
// free values (1000 and 4000 ms) differ from the work values (2000 and 6000 ms), so a getter's
// answer shows which pair is in force.
std::shared_ptr<vq_p2p_v1::p2p_turn_config> Config()
{
    auto c = std::make_shared<vq_p2p_v1::p2p_turn_config>();
    c->create_time = 5000;
    c->free_heartbeat_time = 1000;
    c->free_heartbeat_timeout = 4000;
    c->work_heartbeat_time = 2000;
    c->work_heartbeat_timeout = 6000;
    c->random = kRandom;
    c->id = kRelayId;
    c->uuid = "uuid-of-the-relay";
    return c;
}

// SetUp brings up the relay, the echo service and the manager. A test then changes relay settings,
// calls StartDevice, sets the manager's success callback if it needs a bound connection, and calls
// StartSession last, because pairing may follow at once.
class P2PV1SessionTurn : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        relay_ = std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_relay.py")});
        ASSERT_TRUE(relay_->ok()) << relay_->errors();
        echo_ = std::make_unique<p2ptest::Peer>("tcp-echo");
        ASSERT_TRUE(echo_->ok());
        manager_ = std::make_shared<RecordingPathManager>();
    }

    void TearDown() override
    {
        // The session is stopped while the relay and the device still run; tests that never called
        // StartSession have nothing to stop here.
        if (session_)
            session_->stop("test end", {}, 0, true);
        session_.reset();
        device_.reset();
        relay_.reset();
        echo_.reset();
        P2PLibraryFixture::TearDown();
    }

    // The device joins the relay with `protocols`; its protocol 1 (http) and 4 (media)
    // bridge to the echo service.
    void StartDevice(int protocols)
    {
        // Needs the running relay and echo service, since both ports go on the command line. The
        // random number and id match those in Config(), and `protocols` is a bit mask: 1 | 4
        // offers 5.
        device_ = std::make_unique<PathSimulator>(std::vector<std::string>{
            "/usr/bin/python3", PeersScript("v1_device.py"), "--protocols", std::to_string(protocols), "--relay",
            "127.0.0.1:" + std::to_string(relay_->port()), "--random", std::to_string(kRandom), "--id", kRelayId,
            "--service", "1=127.0.0.1:" + std::to_string(echo_->port()), "--service", "4=127.0.0.1:" +
            std::to_string(echo_->port())});
        ASSERT_TRUE(device_->ok());
    }

    // The default config is built anew at each call. Host and config are set before start(), so
    // the session begins with the test's timings and not its built-in ones.
    void StartSession(const std::string& protocol = "http", std::uint32_t remote_port = 0,
                      std::shared_ptr<vq_p2p_v1::p2p_turn_config> config = Config())
    {
        session_ = std::make_shared<session_turn>(p2ptest::V1Loop(), "dev-1234", manager_, protocol,
                                                  std::chrono::steady_clock::now(), remote_port);
        session_->set_host("127.0.0.1", static_cast<std::uint32_t>(relay_->port()));
        session_->set_p2p_util(config);
        session_->start("test", 0);
    }

    // The manager binds `conn` when the relay pairs, as the relay manager does.
    void BindOnSuccess(const std::shared_ptr<StandInLocalConnection>& conn)
    {
        // Runs when the manager gets the success report, not when BindOnSuccess is called. That is
        // why session_ is read inside the callback: at the time of the call StartSession has not
        // yet made the session.
        manager_->on_success = [this, conn] {
            vq_p2p_v1::task_info task;
            task.client = conn;
            task.conn_id = 7;
            task.ptcp_id = 9;
            auto s = session_;
            conn->send = [s](vq_p2p_v1::buffer_queue&& q) { s->send_frame(std::move(q)); };
            // After the report returns (the session is then paired).
            p2ptest::V1Loop().post([s, task, conn] {
                // The binding comes before the pump, so the connection only begins to send once
                // the session knows its task.
                s->start_business(task);
                conn->pump();
            });
        };
    }

    // Adds both final reports, so either one ends the wait; the caller must check which of them
    // came. It counts on the current manager_, so a test that runs several sessions needs a new
    // manager for each.
    bool WaitStopped(std::chrono::milliseconds limit = 15s)
    {
        return p2ptest::WaitFor([&] { return manager_->count(vq_p2p_v1::notify_fail) +
                                                 manager_->count(vq_p2p_v1::notify_end_ack) > 0; },
                                limit);
    }

    std::unique_ptr<PathSimulator> relay_, device_;
    std::unique_ptr<p2ptest::Peer> echo_;
    std::shared_ptr<RecordingPathManager> manager_;
    // Null until StartSession and again after each hostile case, which is why TearDown tests it
    // first.
    std::shared_ptr<session_turn> session_;
};

TEST(P2PV1SessionTurnFrames, TheVerifyCodeOfAThreeCharacterRelayIdIsThirtyOneBytes)
{
    // Every byte of the numeric fields is different, so a swapped field or a wrong byte order
    // changes the result.
    vq_p2p_v1::p2p_turn_config c;
    c.work_heartbeat_timeout = 0x01020304;
    c.create_time = 0x05060708;
    c.random = 0x1112131415161718ull;
    c.free_heartbeat_timeout = 0x21222324;
    c.id = "abc";
    const vq_p2p_v1::buffer f = session_turn::build_verify_code(c);
    const std::string bytes(reinterpret_cast<const char*>(f.read_begin()), f.readable_bytes());
    // Type 0x65, then the length 0x1a = 26 in four little-endian bytes, then the payload: 'C' (1),
    // work time-out (4), create time (4), random (8), free time-out (4), two zero bytes and the id
    // (3). That is 5 + 23 + 3 = 31. The literal is split before "C" and "abc" because those
    // letters are hex digits and would be read as part of the \x00 before them. The explicit 31 is
    // needed because the string holds zero bytes.
    const std::string expected("\x65\x1a\x00\x00\x00"
                               "C\x04\x03\x02\x01\x08\x07\x06\x05\x18\x17\x16\x15\x14\x13\x12\x11"
                               "\x24\x23\x22\x21\x00\x00"
                               "abc",
                               31);
    EXPECT_EQ(bytes, expected);
}

TEST_F(P2PV1SessionTurn, PairsSelectsTheProtocolAndCarriesSixtyFourMiBEachWay)
{
    StartDevice(1 | 4);
    auto conn = std::make_shared<StandInLocalConnection>(5, 64ull << 20, true);
    {
        // A frame already waiting when the session binds: 18 bytes of request that the echo must
        // return ahead of the pattern.
        vq_p2p_v1::buffer first;
        vq_p2p_v1::append_frame(first, 0x01, "GET / HTTP/1.1\r\n\r\n");
        conn->first_cached.push_back(std::move(first));
    }
    BindOnSuccess(conn);
    StartSession("http");

    // The second condition keeps the start, where both counts are 0, from ending the wait.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() >= conn->sent() && conn->sent() >= (64ull << 20) + 0; },
                                 120s))
        << "sent " << conn->sent() << " received " << conn->received();
    // The wait can end while up to 18 bytes are still on their way, because the cached request is
    // echoed but not counted in sent(). The pause lets them arrive before the exact comparison,
    // 67108864 + 18 = 67108882 for the full pattern.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(conn->received(), conn->sent() + 18);
    // The echo returns the cached request first, then the pattern.
    EXPECT_EQ(conn->received_prefix().substr(0, 18), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(conn->steals(), 1);
    EXPECT_GT(conn->block_changes(), 0) << "the 1 MiB high-water mark held the reader";

    const auto reports = manager_->reports();
    ASSERT_GE(reports.size(), 1u);
    EXPECT_EQ(reports[0].status, vq_p2p_v1::notify_success);
    EXPECT_EQ(reports[0].dev_protocol, 1 | 4);
    EXPECT_EQ(reports[0].match_protocol, 1);
    EXPECT_EQ(reports[0].win_type, 1u);

    const Json::Value relay = relay_->stats();
    ASSERT_EQ(relay["verify"].size(), 1u);
    const Json::Value& v = relay["verify"][0];
    // The length leaves out the five header bytes: 23 fixed bytes plus the three of "r7Q".
    EXPECT_EQ(v["length"].asInt(), 23 + 3);
    EXPECT_EQ(v["work_heartbeat_timeout"].asUInt(), 6000u);
    EXPECT_EQ(v["create_time"].asUInt(), 5000u);
    EXPECT_EQ(v["random"].asString(), std::to_string(kRandom));
    EXPECT_EQ(v["free_heartbeat_timeout"].asUInt(), 4000u);
    EXPECT_EQ(v["reserved"].asUInt(), 0u);
    EXPECT_EQ(v["id"].asString(), kRelayId);
    ASSERT_EQ(relay["selects"].size(), 1u);
    EXPECT_EQ(relay["selects"][0].asInt(), 1);
    EXPECT_EQ(device_->stats()["bridged"].size(), 1u);

    // Work timing once bound.
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return session_->heartbeat_ms(); }), 2000u);
    // An unbound session would still give the free values, 1000 and 4000.
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return session_->recv_timeout_ms(); }), 6000u);

    // The per-server record: every key, times in the order of the events.
    const Json::Value rec = OnLoop<Json::Value>([&] {
        // The record is copied on the loop, so the checks below work on a snapshot. With no record
        // a null value comes back, and the host check fails without touching begin() of an empty
        // map.
        auto& records = session_->server_records();
        return records.empty() ? Json::Value() : records.begin()->second.json;
    });
    EXPECT_EQ(rec["host"].asString(), "127.0.0.1:" + std::to_string(relay_->port()));
    EXPECT_EQ(rec["state"].asString(), "pair ok");
    // A missing key reads as 0, and 0 <= 0 would pass the order checks below, so the keys are
    // required first.
    ASSERT_TRUE(rec.isMember("connect") && rec.isMember("connect_ok") && rec.isMember("send_verify_code") &&
                rec.isMember("recv_ok"));
    EXPECT_LE(rec["connect"].asUInt(), rec["connect_ok"].asUInt());
    EXPECT_LE(rec["connect_ok"].asUInt(), rec["send_verify_code"].asUInt());
    EXPECT_LE(rec["send_verify_code"].asUInt(), rec["recv_ok"].asUInt());
    // Only the length of the hash text can be checked here, as the cached request makes the echo's
    // hash differ from the pattern's.
    EXPECT_EQ(conn->received_sha().size(), 64u);
}

// The pattern's hash against the echo's: a separate small case keeps the comparison exact
// (the echoed stream above starts with the cached request).
TEST_F(P2PV1SessionTurn, WhatGoesOutComesBackUnchanged)
{
    StartDevice(1);
    auto conn = std::make_shared<StandInLocalConnection>(11, 3ull << 20, true);
    BindOnSuccess(conn);
    StartSession("http");
    // The total is part of the condition because the two counts are also equal before anything is
    // sent.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->sent() == (3ull << 20) && conn->received() == conn->sent(); },
                                 60s));
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());
}

// An application that reads slower than the device sends: the relay socket is not read
// while the connection's queue is over its mark, so that queue stays near the mark, and
// every byte still arrives in order.
TEST_F(P2PV1SessionTurn, ASlowApplicationHoldsTheRelayBackAndLosesNoByte)
{
    StartDevice(1);
    constexpr std::uint64_t kTotal = 12ull << 20;
    auto conn = std::make_shared<StandInLocalConnection>(13, kTotal, true);
    conn->start_slow_reader(6ull << 20); // about two seconds for the whole echo
    BindOnSuccess(conn);
    StartSession("http");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == kTotal; }, 60s))
        << "sent " << conn->sent() << " received " << conn->received();
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());
    // A small peak alone could also come from a slow sender; the waits show that the mark was
    // really reached.
    EXPECT_GT(conn->app_waits(), 0) << "the relay was held back";
    // The extra 256 KiB leaves room for data that carries the queue past the mark before reading
    // stops.
    EXPECT_LE(conn->peak_app_queue(), vq_p2p_v1::kPathQueueHighWater + (256u << 10))
        << "the queue towards the application stays near its mark";
    EXPECT_EQ(manager_->count(vq_p2p_v1::notify_fail), 0u);
}

TEST_F(P2PV1SessionTurn, TheSixtyFiveThousandProtocolSelectsTheRemotePort)
{
    StartDevice(128);
    auto conn = std::make_shared<StandInLocalConnection>(1, 1000, true);
    BindOnSuccess(conn);
    StartSession("65000", static_cast<std::uint32_t>(echo_->port()));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == 1000; }, 20s));
    const Json::Value relay = relay_->stats();
    ASSERT_EQ(relay["selects"].size(), 1u);
    // The select carries the port itself, where the http case sends 1.
    EXPECT_EQ(relay["selects"][0].asInt(), echo_->port());
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());
}

TEST_F(P2PV1SessionTurn, HeartbeatsGoOnlyOncePairedOnePerInterval)
{
    // Longer than two free intervals, so a session that beats too early would be caught, yet below
    // the 4000 ms free time-out and the 5000 ms create time.
    ASSERT_TRUE(relay_->set("synack_delay_ms", "2500"));
    StartDevice(1);
    // No connection is bound, so the free interval of 1000 ms stays in force after pairing.
    StartSession("http");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return manager_->count(vq_p2p_v1::notify_success) == 1; }, 15s));
    std::this_thread::sleep_for(3500ms);
    const Json::Value relay = relay_->stats();
    ASSERT_EQ(relay["paired_at"].size(), 1u);
    const int paired_at = relay["paired_at"][0].asInt();
    const Json::Value& beats = relay["heartbeats"];
    // This loop passes on an empty list; the lower bound on the count below rules that out.
    for (const Json::Value& t : beats)
        EXPECT_GE(t.asInt(), paired_at) << "a heartbeat before the synack";
    // One a second (the free interval) over about 3.5 s.
    EXPECT_GE(beats.size(), 2u);
    EXPECT_LE(beats.size(), 4u);
    // 700 ms leaves 300 ms for scheduling delay, but still catches beats sent in bursts.
    for (Json::ArrayIndex i = 1; i < beats.size(); ++i)
        EXPECT_GE(beats[i].asInt() - beats[i - 1].asInt(), 700);
}

TEST_F(P2PV1SessionTurn, TheEndAckStopsWithEndStatusFive)
{
    StartDevice(1);
    auto conn = std::make_shared<StandInLocalConnection>(2, 1000, true);
    BindOnSuccess(conn);
    StartSession("http");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == 1000; }, 20s));
    // Sent from the loop, with the ptcp_id that BindOnSuccess gave the task.
    p2ptest::V1Loop().sync_post([&] { session_->send_end(9, "uuid-of-the-relay"); });
    ASSERT_TRUE(WaitStopped());
    const auto reports = manager_->reports();
    // Exactly two: the success and the end ack, with no failure reported as well.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, vq_p2p_v1::notify_end_ack);
    // The manager is told the conn_id, 7, while the relay gets 9 as conv; two different numbers
    // would expose a mix-up.
    EXPECT_EQ(reports[1].conn_id, 7u);
    const Json::Value relay = relay_->stats();
    ASSERT_EQ(relay["end_requests"].size(), 1u);
    EXPECT_EQ(relay["end_requests"][0]["conv"].asUInt(), 9u);
    EXPECT_EQ(relay["end_requests"][0]["uuid"].asString(), "uuid-of-the-relay");
}

TEST_F(P2PV1SessionTurn, AfterTheEndRequestHeartbeatsNoLongerKeepItAlive)
{
    ASSERT_TRUE(relay_->set("ignore_end", "true"));
    // A beat every 300 ms is well inside the 2000 ms time-out, so without the end request the
    // relay would keep the session alive.
    ASSERT_TRUE(relay_->set("heartbeat_ms", "300"));
    StartDevice(1);
    auto conn = std::make_shared<StandInLocalConnection>(2, 100, true);
    BindOnSuccess(conn);
    auto config = Config();
    // The work time-out is the one to shorten, since the connection is bound when the end request
    // goes out.
    config->work_heartbeat_timeout = 2000;
    StartSession("http", 0, config);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == 100; }, 20s));
    const auto sent_at = std::chrono::steady_clock::now();
    p2ptest::V1Loop().sync_post([&] { session_->send_end(9, "u"); });
    ASSERT_TRUE(WaitStopped(10s));
    // The lower bound shows that the session waited for the time-out and did not stop at the
    // request; 1500 leaves 500 ms of slack under 2000.
    EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 1500ms);
    const auto reports = manager_->reports();
    EXPECT_EQ(reports.back().status, vq_p2p_v1::notify_fail);
}

TEST_F(P2PV1SessionTurn, ASecondSynackReportsNothing)
{
    ASSERT_TRUE(relay_->set("second_synack", "true"));
    StartDevice(1);
    StartSession("http");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return manager_->count(vq_p2p_v1::notify_success) == 1; }, 15s));
    // Something that must not happen cannot be waited for, so a second report gets half a second
    // to show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(manager_->count(vq_p2p_v1::notify_success), 1u);
    EXPECT_EQ(manager_->count(vq_p2p_v1::notify_fail), 0u);
    EXPECT_EQ(relay_->stats()["selects"].size(), 1u);
}

TEST_F(P2PV1SessionTurn, AManagerAnsweringAlreadySucceededStopsIt)
{
    // The manager still records the success report and then refuses it through this return value,
    // so a success and a failure are both expected.
    manager_->answer_success = -17;
    StartDevice(1);
    StartSession("http");
    ASSERT_TRUE(WaitStopped());
    const auto reports = manager_->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status, vq_p2p_v1::notify_success);
    EXPECT_EQ(reports[1].status, vq_p2p_v1::notify_fail);
    // The refusal takes effect before any protocol is selected.
    EXPECT_EQ(relay_->stats()["selects"].size(), 0u);
}

// Hostile relays: each stops the session once, reported as status 2.
TEST_F(P2PV1SessionTurn, HostileRelaysStopTheSession)
{
    // `value` is JSON text, so string settings carry their own quotes while true does not.
    struct Case {
        const char* name;
        const char* value;
        const char* protocol;
    };
    const Case cases[] = {
        {"synack_payload", "\"\"", "http"},       // L = 0
        {"synack_payload", "\"0200\"", "http"},   // only https offered
        {"garbage_before", "\"7f00000000\"", "http"},
        {"stall_after_synack", "true", "http"},    // half a frame, then silence: the time-out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // A new relay for each case, so that the previous case's setting does not linger. It must
        // exist before StartDevice and StartSession, which read its port.
        relay_ = std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_relay.py")});
        ASSERT_TRUE(relay_->ok());
        ASSERT_TRUE(relay_->set(c.name, c.value));
        // Replaced before StartSession hands it to the session, so that the count of one failure
        // below belongs to this case alone.
        manager_ = std::make_shared<RecordingPathManager>();
        StartDevice(1);
        StartSession(c.protocol);
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(WaitStopped(15s));
        EXPECT_EQ(manager_->count(vq_p2p_v1::notify_fail), 1u);
        // Nothing is bound in these cases, so the 4000 ms free time-out applies. A stop before
        // 3500 ms would mean that something else ended the session.
        if (std::string(c.name) == "stall_after_synack") {
            EXPECT_GE(std::chrono::steady_clock::now() - began, 3500ms) << "ended by the receive time-out";
        }
        session_.reset();
    }
}

TEST_F(P2PV1SessionTurn, DataBeforeTheBindingIsDeliveredFirst)
{
    ASSERT_TRUE(relay_->set("early_data", "\"4541524c59\"")); // "EARLY"
    StartDevice(1);
    // With a total of 0 the connection sends no pattern, so there is no echo to mix with the early
    // bytes.
    auto conn = std::make_shared<StandInLocalConnection>(3, 0, true);
    // Bound only a while after the pairing.
    manager_->on_success = [this, conn] {
        auto s = session_;
        // The delay runs on its own thread, so the manager's callback returns at once. The thread
        // holds its own references to the session and the connection and does not use the fixture,
        // so it may outlive the test.
        std::thread([s, conn] {
            std::this_thread::sleep_for(300ms);
            p2ptest::V1Loop().post([s, conn] {
                vq_p2p_v1::task_info task;
                task.client = conn;
                task.conn_id = 1;
                s->start_business(task);
            });
        }).detach();
    };
    StartSession("http");
    // Counts to five, the length of the early data, all of which reached the session before it had
    // a client.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() >= 5; }, 15s));
    EXPECT_EQ(conn->received_prefix().substr(0, 5), "EARLY");
    EXPECT_EQ(manager_->count(vq_p2p_v1::notify_fail), 0u);
}

TEST_F(P2PV1SessionTurn, TimingsStartFreeAndValuesUpToOneSecondGiveOneSecond)
{
    // 500 is raised to 1000, 1000 stays at the limit, and a time-out of 0 leaves the built-in
    // 25000.
    auto config = Config();
    config->create_time = 500;
    config->free_heartbeat_time = 1000;
    config->free_heartbeat_timeout = 0; // keeps the base's value
    auto s = std::make_shared<session_turn>(p2ptest::V1Loop(), "dev-1234", manager_, "http",
                                            std::chrono::steady_clock::now(), 0);
    // The session is never started, so port 1 is not contacted. It is also kept out of session_,
    // so TearDown has nothing to stop.
    s->set_host("127.0.0.1", 1);
    s->set_p2p_util(config);
    EXPECT_EQ(s->conn_timeout_ms(), 1000u);
    EXPECT_EQ(s->heartbeat_ms(), 1000u);
    EXPECT_EQ(s->recv_timeout_ms(), 25000u);
}

} // namespace
