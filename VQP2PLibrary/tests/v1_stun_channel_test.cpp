// Pseudo-TCP channels over the punched path against the simulated device, whose channels
// are an independent Python pseudo-TCP peer (peers/v1_ptcp_stream.py) bridged to an echo
// service: opening and the first message, ids across sessions, bulk transfer both ways,
// one send larger than the engine's ring, the relay-to-punch switch with its cache, the
// business timers, and the frames that close only their channel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "support/path_stand_ins.h"
#include "v1/session/session_stun.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::OnLoop;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;
using p2ptest::RecordingPathManager;
using p2ptest::StandInLocalConnection;
using vq_p2p_v1::session_stun;

// The bulk transfer: 64 MiB each way in the slow run, 8 MiB in the default one.
#ifdef VQ_STUN_CHANNEL_SLOW
constexpr std::uint64_t kBulk = 64ull << 20;
#else
constexpr std::uint64_t kBulk = 8ull << 20;
#endif

class P2PV1StunChannel : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        manager_ = std::make_shared<RecordingPathManager>();
        echo_ = std::make_unique<p2ptest::Peer>("tcp-echo");
        ASSERT_TRUE(echo_->ok());
        device_ = std::make_unique<PathSimulator>(std::vector<std::string>{
            "/usr/bin/python3", PeersScript("v1_device.py"), "--protocols", "1", "--punch-host", "127.0.0.4",
            "--service", "1=127.0.0.1:" + std::to_string(echo_->port())});
        ASSERT_TRUE(device_->ok());
        // A local connection's bytes go on once its channel took the first message.
        manager_->on_channel = [this](const RecordingPathManager::Report& r) {
            if (r.status != 1)
                return;
            auto it = conns_.find(r.conn_id);
            if (it == conns_.end())
                return;
            auto conn = it->second;
            p2ptest::V1Loop().post([conn] { conn->pump(); });
        };
    }
    void TearDown() override
    {
        for (auto& s : sessions_)
            s->stop("test end", {}, 0, true);
        sessions_.clear();
        device_.reset();
        echo_.reset();
        P2PLibraryFixture::TearDown();
    }

    std::shared_ptr<vq_p2p_v1::p2p_stun_config> Config()
    {
        auto c = std::make_shared<vq_p2p_v1::p2p_stun_config>();
        c->retransmit = {50};
        c->mtu_size = 1400;
        c->create_time = 5000;
        c->heartbeat_time = 1000;
        c->client_heartbeat_timeout = 5000;
        c->work_heartbeat_timeout = 8000;
        c->uuid = "u";
        c->random = 1;
        return c;
    }

    // A session that selected the device.
    std::shared_ptr<session_stun> Selected()
    {
        auto s = std::make_shared<session_stun>(p2ptest::V1Loop(), "dev-1234", manager_, "http",
                                                std::chrono::steady_clock::now(), true, 0);
        s->set_p2p_util(Config());
        s->start("start_pair", 0);
        sessions_.push_back(s);
        Json::Value local, c;
        c["ip"] = "127.0.0.4";
        c["port"] = device_->port();
        local["candidate"].append(c);
        const std::size_t before = manager_->count(1);
        p2ptest::WaitFor([&] { return OnLoop<bool>([&] { return s->running(); }); }, 3s);
        p2ptest::V1Loop().sync_post([&] { s->set_local_candidate(local); });
        EXPECT_TRUE(p2ptest::WaitFor([&] { return manager_->count(1) > before; }, 10s));
        return s;
    }

    std::shared_ptr<StandInLocalConnection> Conn(std::uint64_t id, std::uint64_t total, std::uint32_t seed = 1)
    {
        auto conn = std::make_shared<StandInLocalConnection>(seed, total, false);
        conns_[id] = conn;
        return conn;
    }

    int Open(const std::shared_ptr<session_stun>& s, std::uint64_t id, const char* extra = nullptr)
    {
        auto conn = conns_.at(id);
        conn->send = [s, id](vq_p2p_v1::buffer_queue&& q) { s->send_frame(std::move(q), id); };
        vq_p2p_v1::task_info task;
        task.client = conn;
        task.conn_id = id;
        return OnLoop<int>([&] { return s->start_channel("test", task, extra); });
    }

    std::uint32_t PtcpId(const std::shared_ptr<session_stun>& s, std::uint64_t id)
    {
        return OnLoop<std::uint32_t>([&] {
            auto* ch = s->channels() ? s->channels()->find(id) : nullptr;
            return ch ? ch->ptcp_id : 0u;
        });
    }

    std::size_t Events(std::uint32_t value, std::uint64_t conn)
    {
        std::size_t n = 0;
        for (const auto& e : manager_->channel_events())
            n += e.status == value && e.conn_id == conn;
        return n;
    }

    std::shared_ptr<RecordingPathManager> manager_;
    std::unique_ptr<p2ptest::Peer> echo_;
    std::unique_ptr<PathSimulator> device_;
    std::vector<std::shared_ptr<session_stun>> sessions_;
    std::map<std::uint64_t, std::shared_ptr<StandInLocalConnection>> conns_;
};

TEST_F(P2PV1StunChannel, OpeningBeforeTheSelectionFailsAndKeepsNoRecord)
{
    auto s = std::make_shared<session_stun>(p2ptest::V1Loop(), "dev-1234", manager_, "http",
                                            std::chrono::steady_clock::now(), true, 0);
    s->set_p2p_util(Config());
    s->start("start_pair", 0);
    sessions_.push_back(s);
    Conn(1, 0);
    EXPECT_EQ(Open(s, 1), -1);
    EXPECT_EQ(OnLoop<bool>([&] { return s->channels() != nullptr; }), false);
    EXPECT_TRUE(manager_->channel_events().empty());
}

TEST_F(P2PV1StunChannel, OpenedSendsTheFirstMessageAndTheCachedBytes)
{
    auto s = Selected();
    auto conn = Conn(5, 0);
    {
        vq_p2p_v1::buffer b;
        b.append("hello", 5);
        conn->first_cached.push_back(std::move(b));
        conn->control_text = "ctl-text";
    }
    ASSERT_EQ(Open(s, 5), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == 5; }, 10s));
    EXPECT_EQ(conn->received_prefix(), "hello");
    EXPECT_EQ(Events(1, 5), 1u);
    EXPECT_EQ(conn->steals(), 1);
    const Json::Value dev = device_->stats();
    ASSERT_EQ(dev["selects"].size(), 1u);
    EXPECT_EQ(dev["selects"][0].asInt(), 1);
    EXPECT_EQ(dev["changes"].size(), 0u);
    // Work timing while a channel is open.
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return s->recv_timeout_ms(); }), 8000u);
}

TEST_F(P2PV1StunChannel, ChannelIdsFollowEachOtherAcrossSessions)
{
    auto a = Selected();
    auto b = Selected();
    Conn(1, 0);
    Conn(2, 0);
    ASSERT_EQ(Open(a, 1), 0);
    ASSERT_EQ(Open(b, 2), 0);
    EXPECT_EQ(PtcpId(b, 2), PtcpId(a, 1) + 1);
}

TEST_F(P2PV1StunChannel, BytesGoBothWaysUnchanged)
{
    auto s = Selected();
    auto conn = Conn(3, kBulk, 3);
    ASSERT_EQ(Open(s, 3), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == kBulk; }, 300s))
        << conn->sent() << " sent, " << conn->received() << " back";
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());
    EXPECT_GT(conn->block_changes(), 0) << "the 1 MiB mark held the reader";
}

// An application that reads slower than the device sends: the engine is not read while
// the connection's queue is over its mark (the device's window closes), so that queue
// stays near the mark, and every byte still arrives in order.
TEST_F(P2PV1StunChannel, ASlowApplicationHoldsTheDeviceBackAndLosesNoByte)
{
    auto s = Selected();
    constexpr std::uint64_t kTotal = 6ull << 20;
    auto conn = Conn(6, kTotal, 6);
    conn->start_slow_reader(4ull << 20); // about a second and a half for the whole echo
    ASSERT_EQ(Open(s, 6), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == kTotal; }, 120s))
        << conn->sent() << " sent, " << conn->received() << " back";
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());
    EXPECT_GT(conn->app_waits(), 0) << "the engine was held";
    EXPECT_LE(conn->peak_app_queue(), vq_p2p_v1::kPathQueueHighWater + (256u << 10))
        << "the queue towards the application stays near its mark";
    EXPECT_EQ(Events(2, 6), 0u);
}

TEST_F(P2PV1StunChannel, OneSendLargerThanTheEngineRingArrivesWhole)
{
    auto s = Selected();
    auto conn = Conn(4, 3u << 20, 4);
    conn->block = 3u << 20; // one buffer, far beyond the engine's send ring
    ASSERT_EQ(Open(s, 4), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == (3u << 20); }, 60s));
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());
}

TEST_F(P2PV1StunChannel, WhileSwitchingTheDeviceFramesWaitForTheCacheToEnd)
{
    ASSERT_TRUE(device_->set("change_ack_twice", "true"));
    auto s = Selected();
    auto conn = Conn(6, 0);
    ASSERT_EQ(Open(s, 6, "relay-uuid"), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(4, 6) == 1; }, 10s));
    const Json::Value dev = device_->stats();
    ASSERT_EQ(dev["changes"].size(), 1u);
    EXPECT_EQ(dev["changes"][0]["uuid"].asString(), "relay-uuid");
    EXPECT_EQ(conn->steals(), 0) << "a switching channel takes no cached bytes";
    // Device frames, then the device's close, all while switching.
    ASSERT_TRUE(device_->set("inject", "\"0102000000414201020000004344\"")); // "AB", "CD"
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(device_->set("close_channels", "true"));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(conn->received(), 0u);
    EXPECT_EQ(Events(2, 6), 0u) << "the close waits for the cache";
    EXPECT_EQ(Events(4, 6), 1u) << "a second change ack is only logged";
    p2ptest::V1Loop().sync_post([&] { s->stop_cache_msg(6); });
    EXPECT_EQ(conn->received_prefix(), "ABCD");
    EXPECT_EQ(Events(2, 6), 1u);
    const auto events = manager_->channel_events();
    EXPECT_EQ(events.back().status, 2u);
}

// A slow application can keep the relay's last bytes back long after the device moved its
// stream to the channel: the device's frames then wait in the cache up to its mark and
// behind it in the engine (whose window closes), never failing the channel at the cap;
// once the relay ended they all arrive.
TEST_F(P2PV1StunChannel, WhileSwitchingBytesBeyondTheCacheCapWaitInTheEngine)
{
    auto s = Selected();
    auto conn = Conn(6, 0);
    ASSERT_EQ(Open(s, 6, "relay-uuid"), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(4, 6) == 1; }, 10s));
    constexpr std::uint64_t kFrames = 5000, kPayload = 1000; // 5,025,000 framed bytes, above the cap
    static_assert(kFrames * (kPayload + 5) > vq_p2p_v1::ptcp_channels::kSwitchCacheCap, "beyond the cap");
    const std::string frame_hex = "01e8030000" + std::string(2 * kPayload, '5'); // payload bytes 0x55
    ASSERT_TRUE(device_->set("inject", "{\"hex\":\"" + frame_hex + "\",\"repeat\":" + std::to_string(kFrames) + "}"));
    const auto cached = [&] {
        return OnLoop<std::uint64_t>([&] {
            auto* ch = s->channels() ? s->channels()->find(6) : nullptr;
            return ch ? ch->cached_bytes : 0u;
        });
    };
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return Events(2, 6) > 0 || cached() + kPayload + 5 > vq_p2p_v1::ptcp_channels::kSwitchCacheMark; },
        20s));
    // Time for the device to push the rest, were it read.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(Events(2, 6), 0u) << "the channel stays while the relay has not ended";
    EXPECT_LE(cached(), vq_p2p_v1::ptcp_channels::kSwitchCacheMark);
    EXPECT_EQ(conn->received(), 0u);
    p2ptest::V1Loop().sync_post([&] { s->stop_cache_msg(6); });
    EXPECT_TRUE(p2ptest::WaitFor([&] { return conn->received() == kFrames * kPayload; }, 30s)) << conn->received();
    EXPECT_EQ(conn->received_prefix().substr(0, 4), "UUUU");
    EXPECT_EQ(Events(2, 6), 0u);
}

TEST_F(P2PV1StunChannel, TheBusinessTimersEndWithTheLastChannelTheEngineCloses)
{
    auto s = Selected();
    Conn(7, 0);
    Conn(8, 0);
    ASSERT_EQ(Open(s, 7), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(1, 7) == 1; }, 10s));
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return s->recv_timeout_ms(); }), 8000u);
    // Closed by the manager: the work timing stays.
    EXPECT_EQ(OnLoop<int>([&] { return s->stop_channel("manager", 7); }), 0);
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return s->recv_timeout_ms(); }), 8000u);
    EXPECT_EQ(Events(2, 7), 0u) << "no event for the manager's own close";
    // Closed by the device: back to the free timing.
    ASSERT_EQ(Open(s, 8), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(1, 8) == 1; }, 10s));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return device_->stats()["convs"].size() == 2; }, 5s));
    ASSERT_TRUE(device_->set("close_channels", "true"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(2, 8) == 1; }, 10s));
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return s->recv_timeout_ms(); }), 5000u);
}

TEST_F(P2PV1StunChannel, ABadFrameClosesOnlyItsChannel)
{
    struct Case {
        const char* name;
        const char* hex;
    };
    const Case cases[] = {
        {"above 16 MiB", "0101000001"},
        {"empty data", "0100000000"},
        {"unknown type", "5500000000"},
    };
    auto s = Selected();
    std::uint64_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t bad = id++, good = id++;
        Conn(bad, 0);
        auto keeper = Conn(good, 1000, 9);
        ASSERT_EQ(Open(s, bad), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(1, bad) == 1; }, 10s));
        const std::uint32_t conv = PtcpId(s, bad);
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] {
                const Json::Value stats = device_->stats();
                for (const Json::Value& v : stats["convs"])
                    if (v.asUInt() == conv)
                        return true;
                return false;
            },
            5s));
        ASSERT_TRUE(device_->set("inject", std::string("{\"conv\": ") + std::to_string(conv) + ", \"hex\": \"" +
                                               c.hex + "\"}"));
        ASSERT_TRUE(p2ptest::WaitFor([&] { return Events(2, bad) == 1; }, 10s));
        // The path and another channel go on.
        ASSERT_EQ(Open(s, good), 0);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return keeper->received() == 1000; }, 10s));
        EXPECT_EQ(manager_->count(2), 0u);
    }
}

} // namespace
