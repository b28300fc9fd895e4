// The relay and punch managers end to end: the real rendezvous manager and link against the
// simulated IoT router (peers/iot_router.py), which answers the relay and punch calls as
// scripted, hands the device side of each call (the client's candidate, "uuid", "random",
// relay "id" and servers) to the simulated device (peers/v1_device.py) and records the
// reports the managers send; the simulated relay and STUN servers pair the two. Everything
// runs in a network namespace of the test's own with a hosts file naming the router (root,
// else skipped); each case runs in its own process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p_test_util.h"
#include "recording_front_end.h"
#include "support/iot_router.h"
#include "support/iot_stand_ins.h"
#include "support/path_stand_ins.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/session_stun_mng.h"
#include "v1/session/session_turn_mng.h"
#include "v1_path_world.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::IotRouter;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;
using p2ptest::RecordingFrontEnd;

constexpr const char* kDid = p2ptest::kWorldDid;
constexpr std::uint64_t kRandom = p2ptest::kWorldRandom;
constexpr const char* kRelayId = "r9Z";
constexpr const char* kPunchPath = "/iot/p2p/punch";
constexpr const char* kRelayPath = "/iot/p2p/relay";

Json::Value Parsed(const std::string& text)
{
    Json::Value v;
    parse_json(text, v);
    return v;
}

class PathMngRouterTest : public V1PathWorld {
protected:
    void SetUp() override
    {
        SetUpWorld([this] {
            echo_ = std::make_unique<p2ptest::Peer>("tcp-echo");
            return echo_->ok() ? "127.0.0.1:" + std::to_string(echo_->port()) : std::string();
        });
        if (IsSkipped() || HasFatalFailure())
            return;
        front_ = std::make_shared<RecordingFrontEnd>();
        // The front end checks the device online first: that makes the link and record.
        online_ = std::make_shared<p2ptest::RecordingSession>();
        ASSERT_EQ(session_iot_mng::instance().subscribe_did(kDid, 1, online_), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return !online_->reports().empty(); }, 15s));
        ASSERT_EQ(online_->reports()[0].code, 0);
    }
    void TearDown() override
    {
        for (auto& stop : stops_)
            stop();
        stops_.clear();
        TearDownWorld();
        echo_.reset();
    }

    std::shared_ptr<session_stun_mng> MakeStun(bool easy)
    {
        auto m = std::make_shared<session_stun_mng>(p2ptest::V1Loop(), kDid, front_, 0, "http", 1, easy, 0);
        stops_.push_back([m] { m->stop("test end", {}, 0, true); });
        return m;
    }
    std::shared_ptr<session_turn_mng> MakeTurn(std::uint32_t id)
    {
        auto m = std::make_shared<session_turn_mng>(p2ptest::V1Loop(), kDid, front_, id, "http", 0);
        stops_.push_back([m] { m->stop("test end", {}, 0, true); });
        return m;
    }

    std::string PunchReply(bool report_log)
    {
        return V1PathWorld::PunchReply("punch-uuid-7", report_log);
    }
    std::string RelayReply(const std::vector<std::pair<int, int>>& servers)
    {
        return p2ptest::RelayReplyBody(servers, "relay-uuid-7", kRandom, kRelayId, true);
    }
    bool WaitFrames(const std::string& path, std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        return p2ptest::WaitFor([&] { return router_->Frames(path).size() >= n; }, limit);
    }
    bool WaitReports(std::size_t n, std::chrono::milliseconds limit)
    {
        return p2ptest::WaitFor([&] { return front_->reports().size() >= n; }, limit);
    }
    std::vector<Json::Value> Handoffs()
    {
        return router_->Events("handoff");
    }

    std::unique_ptr<p2ptest::Peer> echo_;
    std::shared_ptr<RecordingFrontEnd> front_;
    std::shared_ptr<p2ptest::RecordingSession> online_;
    std::vector<std::function<void()>> stops_;
};

// The router reads the punch request, hands the client's candidate, uuid and random to the
// device, which registers at the STUN servers under that random: fd0 pairs with it, and
// the router receives the result and the log.
TEST_F(PathMngRouterTest, PunchThroughTheRouterPairsWithTheDeviceItToldAndReports)
{
    ASSERT_TRUE(Script(kPunchPath, PunchReply(true)));
    auto m = MakeStun(false);
    m->start("test", 0);
    ASSERT_TRUE(WaitReports(1, 15s));
    const auto r = front_->reports()[0];
    ASSERT_EQ(r.status, notify_success) << r.msg;
    EXPECT_EQ(r.msg.rfind("fd0:", 0), 0u) << r.msg;
    EXPECT_NE(r.msg.find(" =is_win=, "), std::string::npos) << r.msg;
    EXPECT_EQ(r.dev, 1u);
    EXPECT_EQ(r.uuid, "punch-uuid-7");

    const auto calls = router_->Frames(kPunchPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["head"]["did"].asString(), kDid);
    const Json::Value request = Parsed(calls[0]["body"].asString());
    ASSERT_EQ(request["candidate"].size(), 1u);
    // The link's own address towards the router.
    EXPECT_EQ(request["candidate"][0]["ip"].asString(), p2ptest::NetnsPair::kAddrA);
    EXPECT_NE(request["candidate"][0]["port"].asUInt(), 0u);
    EXPECT_FALSE(request["is_easy_punch"].asBool());
    EXPECT_FALSE(request.isMember("operatorCode"));

    // The device side of the call: what the router told the device is what it received.
    const auto handoffs = Handoffs();
    ASSERT_EQ(handoffs.size(), 1u);
    EXPECT_EQ(handoffs[0]["answer"].asString(), "\"ok\"");
    const Json::Value stats = device_->stats();
    ASSERT_EQ(stats["punch_calls"].size(), 1u);
    const Json::Value& told = stats["punch_calls"][0];
    EXPECT_EQ(told["candidate"], request["candidate"]);
    EXPECT_EQ(told["uuid"].asString(), "punch-uuid-7");
    EXPECT_EQ(told["random"].asUInt64(), kRandom);
    EXPECT_EQ(told["server_list"].size(), 2u);
    EXPECT_EQ(stats["uuid_mismatch"].asInt(), 0);
    EXPECT_GE(stats["syns"].size(), 1u);
    EXPECT_EQ(stuns_[0]->stats()["devices"][std::to_string(kRandom)].asString().rfind("127.0.0.4:", 0), 0u);

    ASSERT_TRUE(WaitFrames("/iot/p2p/punch/result", 1));
    ASSERT_TRUE(WaitFrames("/iot/p2p/punch/log", 1));
    const auto results = router_->Frames("/iot/p2p/punch/result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Parsed(results[0]["body"].asString())["result"], Json::Value(true));
    const Json::Value log = Parsed(router_->Frames("/iot/p2p/punch/log")[0]["body"].asString());
    EXPECT_EQ(log["result"].asString(), "ok");
    EXPECT_EQ(log["uuid"].asString(), "punch-uuid-7");
    EXPECT_EQ(log["status"]["iot"][0]["msg"].asString(), "recv_iot_list");
    ASSERT_TRUE(log["status"]["stun"].isArray());
    EXPECT_GE(log["status"]["stun"].size(), 1u) << log;
    EXPECT_TRUE(log["status"]["p2p"].isMember("summary"));
    EXPECT_TRUE(log["status"]["p2p"]["resend_list"].isArray());
}

// Non-easy and unanswered: the time-out's {"result": false} reaches the router; a "try
// later" reply hands the device nothing.
TEST_F(PathMngRouterTest, PunchTimeOutAndTryLaterThroughTheRouter)
{
    ASSERT_TRUE(router_->Script(kPunchPath, Json::Value(Json::arrayValue))); // unanswered
    auto m = MakeStun(false);
    m->get_list_time = 300;
    m->start("test", 0);
    ASSERT_TRUE(WaitReports(1, 5s));
    EXPECT_EQ(front_->reports()[0].msg, "timer_get_list_time_timeout:300");
    ASSERT_TRUE(WaitFrames("/iot/p2p/punch/result", 1));
    EXPECT_EQ(Parsed(router_->Frames("/iot/p2p/punch/result")[0]["body"].asString())["result"], Json::Value(false));

    ASSERT_TRUE(Script(kPunchPath, R"({"after_try":30})"));
    auto next = MakeStun(false);
    next->start("test", 0);
    ASSERT_TRUE(WaitReports(2, 5s));
    EXPECT_EQ(front_->reports()[1].msg, "<iot_sess_callback>, recv_after_try:30");
    EXPECT_EQ(front_->reports()[1].black_time, 30u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(router_->Frames("/iot/p2p/punch/result").size(), 1u);
    const auto handoffs = Handoffs();
    ASSERT_EQ(handoffs.size(), 2u);
    EXPECT_TRUE(handoffs[1]["sent"].isNull());
    EXPECT_EQ(device_->stats()["punch_calls"].size(), 0u);
}

// The router hands the relay id, random and servers to the device, which meets the client
// at the one live relay; the first relay to pair wins and the relay log reaches the router.
TEST_F(PathMngRouterTest, RelayThroughTheRouterPairsWithTheDeviceItToldAndLogs)
{
    const int dead1 = p2ptest::FreeTcpPort(), dead2 = p2ptest::FreeTcpPort();
    ASSERT_TRUE(Script(kRelayPath, RelayReply({{dead1, 0}, {relay_->port(), 50}, {dead2, 20}})));
    auto m = MakeTurn(5);
    m->start("test", 0);
    ASSERT_TRUE(WaitReports(1, 15s));
    const auto r = front_->reports()[0];
    ASSERT_EQ(r.status, notify_success) << r.msg;
    EXPECT_TRUE(r.is_turn);
    EXPECT_EQ(r.mng_id, 5u);
    EXPECT_NE(r.msg.find(" =is_win=, turn_server"), std::string::npos) << r.msg;
    EXPECT_EQ(r.dev, 1u);

    const auto calls = router_->Frames(kRelayPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["head"]["did"].asString(), kDid);
    const Json::Value stats = device_->stats();
    ASSERT_EQ(stats["relay_calls"].size(), 1u);
    EXPECT_EQ(stats["relay_calls"][0]["id"].asString(), kRelayId);
    EXPECT_EQ(stats["relay_calls"][0]["random"].asUInt64(), kRandom);
    EXPECT_EQ(stats["relay_calls"][0]["server_list"].size(), 3u);
    // The relay answers both ends of the pair; the device may read its answer after ours.
    EXPECT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["relay_paired"].asBool(); }, 10s));

    ASSERT_TRUE(WaitFrames("/iot/p2p/relay/log", 1));
    std::this_thread::sleep_for(200ms); // the losers end meanwhile: no second log
    const auto logs = router_->Frames("/iot/p2p/relay/log");
    ASSERT_EQ(logs.size(), 1u);
    const Json::Value log = Parsed(logs[0]["body"].asString());
    EXPECT_EQ(log["result"].asString(), "ok");
    EXPECT_EQ(log["uuid"].asString(), "relay-uuid-7");
    EXPECT_TRUE(log["status"]["turn"].isArray());
    EXPECT_EQ(front_->reports().size(), 1u);
}

} // namespace
