// The IoT server session against the simulated IoT server (peers/iot_server.py) on
// loopback, TLS with a certificate of the test CA for 127.0.0.1: the greeting on the wire,
// readiness and the punch time, the heartbeat, a silent server, a refused greeting, and
// every misbehaviour of the server's control socket ending the link. The session stands
// alone here (no region); the supervision tick is shortened.

#include <gtest/gtest.h>

#include <json/json.h>

#include "https_fixture.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/server/session_iot.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::IotServerSim;
using vq_p2p::session_iot;

constexpr auto kTick = 20ms;

Json::Value Control(const std::string& mode)
{
    Json::Value c;
    c["mode"] = mode;
    return c;
}

class IotSession : public HttpsFixture {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        io_ = &vq_p2p::io_service_pool::instance().get_io_service();
        sim_ = std::make_unique<IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(sim_->ok());
    }
    void TearDown() override
    {
        if (session_)
            session_->stop_sync();
        session_.reset();
        sim_.reset();
        if (io_)
            HttpsFixture::TearDown();
    }

    void Start(std::uint32_t sid = 7)
    {
        session_ = std::make_shared<session_iot>(*io_, nullptr, "ABA" + std::string(15, ' '));
        session_->set_server("127.0.0.1", sim_->port());
        session_->set_current_sid(sid);
        session_->set_tick(kTick);
        session_->start();
    }

    template <class T>
    T Get(const std::function<T()>& read)
    {
        T value{};
        EXPECT_EQ(io_->sync_post([&] { value = read(); }), 0);
        return value;
    }
    bool Ready() { return Get<bool>([&] { return session_->is_ready(); }); }
    bool WaitReady() { return p2ptest::WaitFor([&] { return Ready(); }, 5s); }
    bool WaitClosed(std::chrono::milliseconds limit = 5s)
    {
        return p2ptest::WaitFor([&] { return Get<bool>([&] { return session_->link_ended(); }); }, limit);
    }
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }

    vq_p2p::io_service* io_ = nullptr;
    std::unique_ptr<IotServerSim> sim_;
    std::shared_ptr<session_iot> session_;
};

// HELLO {sid 7} and the header-only CONFIG, byte for byte, in the first read.
TEST_F(IotSession, GreetingLeavesInOneWriteAndConfigMakesTheLinkReady)
{
    Json::Value c = Control("normal");
    c["punch_time"] = 3500;
    sim_->SetControl(c);
    Start(7);
    ASSERT_TRUE(WaitReady());
    const std::string hello = "01" "0900" "1203696f74" "1804" "2002" "0807";
    const std::string config = "01" "0700" "1203696f74" "1803";
    bool found = false;
    for (const Json::Value& r : sim_->Records()) {
        if (r["event"].asString() == "first_read") {
            EXPECT_EQ(r["hex"].asString(), hello + config);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(session_->punch_time_ms(), 3500u);
    EXPECT_EQ(session_->status(), vq_p2p::net_send_ready);
}

// The punch time from CONFIG; without one it is 2000 ms, the value of a link not ready.
TEST_F(IotSession, PunchTimeComesFromConfigOrIs2000)
{
    struct Case {
        Json::Value punch_time;
        std::uint32_t expected;
    };
    for (const Case& k : {Case{Json::Value(), 2000u}, Case{Json::Value(1), 1u}, Case{Json::Value(9000), 9000u}}) {
        SCOPED_TRACE(k.expected);
        Json::Value c = Control("normal");
        if (!k.punch_time.isNull())
            c["punch_time"] = k.punch_time;
        sim_->SetControl(c);
        Start(3);
        ASSERT_TRUE(WaitReady());
        EXPECT_EQ(session_->punch_time_ms(), k.expected);
        session_->stop_sync();
    }
}

// After ten ticks without one, a heartbeat 01 05 00 12 03 69 6F 74; the link stays up.
TEST_F(IotSession, HeartbeatFollowsTenTicks)
{
    Start();
    ASSERT_TRUE(WaitReady());
    const auto ready_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim_->WaitFrames("iot", 0, 1, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - ready_at, kTick * 8);
    const auto beats = sim_->FramesOf("iot", 0);
    EXPECT_EQ(beats[0]["raw_hex"].asString(), "0105001203696f74");
    EXPECT_TRUE(Ready());
}

// A server that never answers: the heartbeats stay unanswered and the read time-out
// ends the link.
TEST_F(IotSession, SilentServerEndsTheLink)
{
    sim_->SetControl(Control("silent"));
    Start();
    ASSERT_TRUE(WaitClosed(10s));
    EXPECT_FALSE(Ready());
    EXPECT_GE(sim_->FramesOf("iot", 0).size(), 2u);
    EXPECT_NE(Log().find("read timer time out"), std::string::npos);
}

// A refusal of the greeting ends the link at once, also after CONFIG; a CONFIG after the
// refusal makes nothing ready.
TEST_F(IotSession, RefusedGreetingEndsTheLink)
{
    Json::Value refuse = Control("refuse");
    refuse["refuse_sid"] = 9;
    sim_->SetControl(refuse);
    Start(7);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(Get<std::uint32_t>([&] { return session_->expected_sid(); }), 9u);
    EXPECT_NE(Log().find("recv Hello, expect:9-current:7"), std::string::npos);
    session_->stop_sync();

    // HELLO after CONFIG.
    sim_->SetControl(Control("normal"));
    Start(7);
    ASSERT_TRUE(WaitReady());
    Json::Value hello;
    hello["kind"] = "hello";
    hello["sid"] = 3;
    sim_->Push(hello);
    ASSERT_TRUE(WaitClosed());
    session_->stop_sync();

    // HELLO then CONFIG in one read, before the link was ready.
    Json::Value silent = Control("silent");
    Json::Value config;
    config["kind"] = "config";
    config["punch_time"] = 4000;
    silent["push"].append(hello);
    silent["push"].append(config);
    sim_->SetControl(silent);
    Start(7);
    ASSERT_TRUE(WaitClosed());
    EXPECT_FALSE(Ready());
    EXPECT_EQ(session_->punch_time_ms(), session_iot::kDefaultPunchTimeMs);
}

// Every misbehaviour of the control socket ends the link with its code; a server that
// writes one byte at a time is served as usual.
TEST_F(IotSession, MisbehavingServerEndsOnlyWhatItMust)
{
    struct Case {
        const char* mode;
        const char* logged;  // "" for a link that must come up
    };
    const Case cases[] = {
        {"drip", ""},
        {"zero-header", "<unpacker> err:vq_p2p_frame_head_size_incorrect"},
        {"huge-body", "<unpacker> err:vq_p2p_head_size_too_big"},
        {"bad-body", "<unpacker> err:vq_p2p_proto_parse_fail"},
        {"close-mid", "start session error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        sim_->SetControl(Control(k.mode));
        Start();
        if (*k.logged == '\0') {
            ASSERT_TRUE(WaitReady());
        } else {
            ASSERT_TRUE(WaitClosed());
            EXPECT_FALSE(Ready());
            EXPECT_NE(Log().find(k.logged), std::string::npos);
        }
        session_->stop_sync();
    }
}

} // namespace
