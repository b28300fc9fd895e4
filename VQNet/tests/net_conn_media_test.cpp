// The media connection against the simulated recorder: the login in every protection and
// login mode, the failure mapping, the downgrade guard, timers, the receive loop and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "media_conn_fixture.h"
#include "vq_common/vq_bytes.h"

namespace {

using vqnettest::LiveMedia;
using vqnettest::MediaEvent;
using vqnettest::MediaRecorderConfig;
using vqnettest::SimRec;

std::vector<Json::Value> LoginRequests(const SimRec& rec)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : rec.WireLog())
        if (e["dir"].asString() == "in" && (e["main"].asUInt() == 617 || e["main"].asUInt() == 31))
            out.push_back(e);
    return out;
}

TEST(ConnMedia, RefusedMediaLoginReportsOnly160)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(MediaRecorderConfig("127.0.37.1", 4)));
    LiveMedia live;
    vqnet::dev_login_info r = live.Record(rec);
    r.cgi_supported = true;
    live.Start(r);
    ASSERT_TRUE(live.owner->wait_status(160));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(live.owner->codes(), std::vector<int>{160});
    EXPECT_TRUE(rec.WireLog().empty());
    EXPECT_EQ(live.Query(nullptr, 101, 1, 0), 0u);
}

// SRP-6 devices in modes 4 and 2: connect, credentials, logged in with the reply body and
// the announced mode in force; the device recorded for the downgrade guard.
TEST(ConnMedia, SrpLoginInModes4And2)
{
    for (int mode : {4, 2}) {
        SCOPED_TRACE(mode);
        SimRec rec;
        ASSERT_TRUE(rec.Start(MediaRecorderConfig(mode == 4 ? "127.0.37.2" : "127.0.37.3", mode)));
        LiveMedia live;
        live.Start(rec);
        ASSERT_TRUE(live.owner->wait_status(101));
        EXPECT_EQ(live.owner->codes(), (std::vector<int>{0, 1, 100, 101}));
        for (const MediaEvent& e : live.owner->events()) {
            if (e.type == MediaEvent::logged_in) {
                EXPECT_EQ(e.mode, mode);
                ASSERT_EQ(e.body.size(), 1232u);
                EXPECT_EQ(e.body[6], 0x4B);
                EXPECT_EQ(vqnet::load_u32(e.body.data() + 160), 0x37373737u);
            }
            if (e.type == MediaEvent::listen)
                EXPECT_NE(e.port, 0);
        }
        const auto logins = LoginRequests(rec);
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(logins[0]["note"].asString(), "credentials blank");
        EXPECT_EQ(logins[0]["size"].asUInt(), 352u); // blank probe with the trailer
        EXPECT_EQ(logins[1]["note"].asString(), "credentials present");
        EXPECT_EQ(logins[1]["size"].asUInt(), 80u);
        EXPECT_EQ(logins[1]["mode"].asInt(), mode);
        EXPECT_EQ(live.memory.devices.size(), 1u);
        EXPECT_EQ(live.OnIo<int>([&] { return live.conn->login_state(); }), 1);
    }
}

TEST(ConnMedia, BlankProbeAnsweredWithAck0LogsInWithoutCredentials)
{
    Json::Value cfg = MediaRecorderConfig("127.0.37.4", 0, false);
    cfg["blank_probe_ack"] = 0;
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    live.Start(rec);
    ASSERT_TRUE(live.owner->wait_status(101));
    EXPECT_EQ(live.owner->codes(), (std::vector<int>{0, 1, 101}));
    const auto logins = LoginRequests(rec);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["note"].asString(), "credentials blank");
    EXPECT_EQ(live.OnIo<int>([&] { return live.conn->current_login_mode(); }), 2);
}

TEST(ConnMedia, RequestsBeforeLoginOrAfterStopAnswer0)
{
    Json::Value cfg = MediaRecorderConfig("127.0.37.5", 4);
    cfg["handlers"]["500"]["silent"] = true;
    SimRec rec;
    ASSERT_TRUE(rec.Start(cfg));
    LiveMedia live;
    live.Start(rec);
    std::uint8_t record[64] = {};
    EXPECT_EQ(live.Query(record, 500, 3, 0), 0u); // not logged in yet
    ASSERT_TRUE(live.owner->wait_status(101));
    EXPECT_EQ(live.Query(record, 500, 0, 0), 0u);  // kind outside 1-23
    EXPECT_EQ(live.Query(record, 500, 24, 0), 0u);
    live.Stop();
    EXPECT_EQ(live.Query(record, 500, 3, 0), 0u);
}

} // namespace
