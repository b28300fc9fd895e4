// The generation choice of the C interface against the first generation's simulated IoT
// server (peers/iot_server.py) on loopback, reached through the session wrapper's IoT
// manager: a "zx" id alternates until the server lists it online, is then always made as
// a first-generation session without a record of the attempt, and alternates again once
// the server lists it offline; the online check of a "zx" id alternates too and its
// first-generation turn asks the server; a first-generation session connects, maps a port
// through the simulated relay (peers/v0_relay.py) and reports its status, all through the
// exported calls. One case per process.
#include <gtest/gtest.h>

#include <cstring>

#include <json/json.h>

#include "agent/library_state.h"
#include "agent/session_registry.h"
#include "https_fixture.h"
#include "support/app_connection.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "support/recording_requesters.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/server/client_manager_iot.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "vq_p2p_agent.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p_v1::global_config;
using vq_p2p_v1::kVersionFirst;
using vq_p2p_v1::kVersionSecond;
using vq_p2p_v1::kVersionUnknown;

std::string V0IdText(const std::string& id)
{
    return "{\"id\":\"" + id + "\"}";
}

std::uint8_t Generation(vq_p2p_session_handle h)
{
    return global_config::instance().get_p2p_session_version(
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)));
}

// Bytes written to the mapped `port` come back whole (the relay echoes them).
bool Echoes(int port, std::size_t size, std::uint8_t seed)
{
    p2ptest::App app(port);
    const std::string bytes = p2ptest::Pattern(size, seed);
    std::string back;
    return app.ok() && app.Write(bytes) && app.Read(bytes.size(), back) && back == bytes;
}

class AgentFirstGeneration : public HttpsFixture {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        started_ = true;
        sim_ = std::make_unique<p2ptest::IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(sim_->ok());
        Json::Value control;
        control["mode"] = "normal";
        control["devices"]["zxAdev"] = true;
        control["devices"]["zxAprobe"] = true;
        control["devices"]["zxAoff"] = false;
        sim_->SetControl(control);
        iot_ = p2ptest::MakeIotManager(*sim_, {"AB", "zx"});
        ASSERT_EQ(vq_p2p::p2p_session_wrapper::instance().start(
                      iot_, std::make_shared<vq_p2p::client_manager_multicast>()),
                  0);
        vq_p2p_agent::set_library_started(true);
    }
    void TearDown() override
    {
        for (vq_p2p_session_handle h : handles_)
            vq_p2p_agent_destroy_session(h);
        handles_.clear();
        vq_p2p_agent::set_library_started(false);
        if (!started_)
            return;
        vq_p2p::p2p_session_wrapper::instance().stop();
        iot_.reset();
        sim_.reset();
        HttpsFixture::TearDown();
    }

    vq_p2p_session_handle Create(const std::string& id)
    {
        vq_p2p_session_handle h = vq_p2p_agent_create_session(V0IdText(id).c_str());
        if (h)
            handles_.push_back(h);
        return h;
    }
    // The IoT server names `relay`, the simulated relay, for `id`, a device of the first
    // generation that the relay pairs by the ticket `ticket_hex`.
    void RelayTheFirstGenerationDevice(p2ptest::PathSimulator& relay, const std::string& id,
                                       const std::string& ticket_hex)
    {
        ASSERT_TRUE(relay.ok()) << relay.errors();
        relay.set("device", "\"" + id + "\"");
        relay.set("ticket_hex", "\"" + ticket_hex + "\"");
        sim_->SetControl(p2ptest::RelayedControl(relay.port(), {id}, ticket_hex));
        global_config::instance().set_reported_version(id, kVersionFirst);
    }
    void Notice(const std::vector<std::string>& online, const std::vector<std::string>& offline)
    {
        Json::Value n;
        n["kind"] = "online";
        n["online"] = Json::Value(Json::arrayValue);
        n["offline"] = Json::Value(Json::arrayValue);
        for (const auto& id : online)
            n["online"].append(id);
        for (const auto& id : offline)
            n["offline"].append(id);
        sim_->Push(n);
    }

    bool started_ = false;
    std::unique_ptr<p2ptest::IotServerSim> sim_;
    std::shared_ptr<vq_p2p::client_manager_iot> iot_;
    std::vector<vq_p2p_session_handle> handles_;
};

TEST_F(AgentFirstGeneration, TheServersOnlineListDecidesUntilItListsTheIdOffline)
{
    const std::string id = "zxAdev";
    auto& config = global_config::instance();
    for (std::uint8_t want : {kVersionSecond, kVersionFirst, kVersionSecond}) {
        vq_p2p_session_handle h = Create(id);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Generation(h), want);
        EXPECT_EQ(config.get_attempt_version(id), want);
    }

    // A link to the server, over which it lists the id online.
    auto probe = std::make_shared<p2ptest::RecordingSession>();
    ASSERT_EQ(iot_->get_id_online(std::shared_ptr<p2ptest::RecordingSession>(probe), "zxAprobe", 3000), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !probe->notices().empty(); }, 10s));
    Notice({id}, {});
    ASSERT_TRUE(p2ptest::WaitFor([&] { return config.get_reported_version(id) == kVersionFirst; }, 10s));

    // Every creation is now first generation and the last attempt stays as it was.
    for (int i = 0; i < 3; ++i) {
        vq_p2p_session_handle h = Create(id);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Generation(h), kVersionFirst);
        EXPECT_LT(reinterpret_cast<std::uintptr_t>(h), vq_p2p_agent::kFirstSecondGenerationHandle);
        EXPECT_EQ(config.get_attempt_version(id), kVersionSecond);
    }

    // Listed offline: the server's entry becomes the last attempt (first generation), so
    // the next creation is second generation.
    Notice({}, {id});
    ASSERT_TRUE(p2ptest::WaitFor([&] { return config.get_reported_version(id) == kVersionUnknown; }, 10s));
    EXPECT_EQ(config.get_attempt_version(id), kVersionFirst);
    vq_p2p_session_handle h = Create(id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Generation(h), kVersionSecond);
    EXPECT_EQ(config.get_attempt_version(id), kVersionSecond);

    // The first-generation sessions live in the wrapper until destroyed.
    EXPECT_EQ(vq_p2p::p2p_session_wrapper::instance().session_count(), 4u);
    for (vq_p2p_session_handle made : handles_)
        EXPECT_EQ(vq_p2p_agent_destroy_session(made), 0);
    handles_.clear();
    EXPECT_EQ(vq_p2p::p2p_session_wrapper::instance().session_count(), 0u);
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
}

TEST_F(AgentFirstGeneration, TheOnlineCheckOfAZxIdAsksTheServerOnItsFirstGenerationTurn)
{
    auto& config = global_config::instance();
    // Second generation first: no rendezvous manager of that generation runs here (-23).
    // Then the first generation asks the simulated server.
    struct Row {
        const char* id;
        int expected;
        std::uint8_t generation;
    };
    const Row rows[] = {{"zxAdev", vq_p2p_app_stopped, kVersionSecond},
                        {"zxAdev", 0, kVersionFirst},
                        {"zxAoff", vq_p2p_app_stopped, kVersionSecond},
                        {"zxAoff", vq_p2p_id_offline, kVersionFirst},
                        {"zxAoff", vq_p2p_app_stopped, kVersionSecond}};
    for (const Row& row : rows) {
        EXPECT_EQ(vq_p2p_agent_check_device_online(V0IdText(row.id).c_str()), row.expected) << row.id;
        EXPECT_EQ(config.get_attempt_version(row.id), row.generation) << row.id;
    }
    // The server's online answer made "zxAdev" a first-generation device: from now on its
    // checks ask the server every time and record nothing.
    EXPECT_EQ(config.get_reported_version("zxAdev"), kVersionFirst);
    EXPECT_EQ(config.get_reported_version("zxAoff"), kVersionUnknown);
    config.set_attempt_version("zxAdev", kVersionSecond);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vq_p2p_agent_check_device_online(V0IdText("zxAdev").c_str()), 0);
        EXPECT_EQ(config.get_attempt_version("zxAdev"), kVersionSecond);
    }
    std::size_t asked_off = 0;
    for (const Json::Value& f : sim_->FramesOf("iot", 1))
        asked_off += f["decoded"]["iotid"][0].asString() == "zxAoff";
    EXPECT_EQ(asked_off, 1u) << "asked on the first generation's turn only";
    // The temporary sessions are not kept.
    EXPECT_EQ(vq_p2p::p2p_session_wrapper::instance().session_count(), 0u);
}

// A first-generation session through the exported calls only: connect, a mapping the
// simulated relay carries, the status record (of the caller's size, never written past it),
// and the stops.
TEST_F(AgentFirstGeneration, AFirstGenerationSessionMapsAPortAndReportsItsStatusThroughTheCInterface)
{
    const std::string id = "zxAdev";
    p2ptest::PathSimulator relay({"/usr/bin/python3", p2ptest::PeersScript("v0_relay.py")});
    ASSERT_NO_FATAL_FAILURE(RelayTheFirstGenerationDevice(relay, id, "7a782d7469636b6574"));

    vq_p2p_session_handle h = Create(id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Generation(h), kVersionFirst);
    _VQ_P2P_STATUS_ before;
    std::memset(&before, 0, sizeof before);
    before.size = sizeof before;
    before.proxy = 0xEE;
    ASSERT_EQ(vq_p2p_agent_status(h, &before), 0);
    EXPECT_EQ(before.proxy, 0xEE) << "no path yet: the path byte stays as it was";

    ASSERT_EQ(vq_p2p_agent_start_connect(h, "{\"id\":\"zxAdev\",\"timeout\":20000}"), 0);
    const int port = p2ptest::FreeTcpPort();
    const std::string map = "{\"protocol\":\"auto\",\"local_port\":" + std::to_string(port) + "}";
    ASSERT_EQ(vq_p2p_agent_start_port_mapping(h, map.c_str()), 0);
    {
        p2ptest::App app(port);
        ASSERT_TRUE(app.ok());
        const std::string bytes = p2ptest::Pattern(64 * 1024, 3);
        ASSERT_TRUE(app.Write(bytes));
        std::string back;
        ASSERT_TRUE(app.Read(bytes.size(), back));
        EXPECT_TRUE(back == bytes) << "the relay echoes what the mapping carries";
    }

    // The caller's size decides how much of the record comes back.
    struct Row {
        std::uint32_t size;
        std::uint8_t proxy;
        std::uint32_t support;
        std::uint32_t find;
        std::uint32_t app;
    };
    constexpr std::uint32_t kUntouched = 0xA5A5A5A5u;
    const Row rows[] = {{564, 1, 2u | 8u, 8u, 1u},
                        {12, 1, 2u | 8u, kUntouched, kUntouched},
                        {5, 1, kUntouched, kUntouched, kUntouched},
                        {0, 0xEE, kUntouched, kUntouched, kUntouched}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        _VQ_P2P_STATUS_ st;
        std::memset(&st, 0xA5, sizeof st);
        st.size = row.size;
        st.proxy = 0xEE;
        ASSERT_EQ(vq_p2p_agent_status(h, &st), 0);
        EXPECT_EQ(st.size, row.size);
        EXPECT_EQ(st.proxy, row.proxy);
        EXPECT_EQ(st.support, row.support);
        EXPECT_EQ(st.find, row.find);
        EXPECT_EQ(st.app, row.app);
        EXPECT_EQ(static_cast<unsigned char>(st.reserved2[255]), 0xA5u);
    }
    EXPECT_EQ(vq_p2p_agent_status(h, nullptr), vq_p2p_fail);

    // The stop returns once the port is closed: right after it a connection is refused and
    // another program's listener takes the port.
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(h, nullptr), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(port));
    EXPECT_TRUE(p2ptest::LoopbackPortFree(port));
    EXPECT_EQ(vq_p2p_agent_stop_connect(h, nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_destroy_session(h), 0);
    handles_.clear();
    EXPECT_EQ(vq_p2p_agent_status(h, &before), vq_p2p_session_not_found);
}

// A stop ends the call it stops, not the session: after stop_port_mapping of a mapping that
// worked the session maps again, after stop_connect it connects again, and a mapping that
// fails (its port taken) lets go of its paths, so that the next one on a free port serves.
TEST_F(AgentFirstGeneration, AStopEndsTheCallItStopsAndTheSessionGoesOn)
{
    const std::string id = "zxAdev";
    p2ptest::PathSimulator relay({"/usr/bin/python3", p2ptest::PeersScript("v0_relay.py")});
    ASSERT_NO_FATAL_FAILURE(RelayTheFirstGenerationDevice(relay, id, "7a782d7469636b6574"));
    const auto map_text = [](int port) { return "{\"protocol\":\"auto\",\"local_port\":" + std::to_string(port) + "}"; };
    const std::string connect = "{\"id\":\"zxAdev\",\"timeout\":20000}";

    vq_p2p_session_handle h = Create(id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Generation(h), kVersionFirst);
    ASSERT_EQ(vq_p2p_agent_start_connect(h, connect.c_str()), 0);
    const int first = p2ptest::FreeTcpPort();
    ASSERT_EQ(vq_p2p_agent_start_port_mapping(h, map_text(first).c_str()), 0);
    EXPECT_TRUE(Echoes(first, 16 * 1024, 1));

    // Stopped at once after the stop: the next mapping is a new call, not the stopped one.
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(h, nullptr), 0);
    const int second = p2ptest::FreeTcpPort();
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(h, map_text(second).c_str()), 0);
    EXPECT_TRUE(Echoes(second, 16 * 1024, 2));
    EXPECT_FALSE(p2ptest::App(first).ok()) << "the stopped mapping's port still listens";

    EXPECT_EQ(vq_p2p_agent_stop_connect(h, nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_start_connect(h, connect.c_str()), 0);
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(h, nullptr), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(second));

    // A mapping whose port another program holds fails after its path was found; the next
    // mapping, on a free port, is not refused.
    p2ptest::AcceptingSocket holder;
    const int taken = holder.port();
    const int failed = vq_p2p_agent_start_port_mapping(h, map_text(taken).c_str());
    EXPECT_NE(failed, 0);
    EXPECT_NE(failed, vq_p2p_session_err);
    EXPECT_NE(failed, vq_p2p_app_stopped);
    const int third = p2ptest::FreeTcpPort();
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(h, map_text(third).c_str()), 0);
    EXPECT_TRUE(Echoes(third, 16 * 1024, 3));
    EXPECT_EQ(vq_p2p_agent_destroy_session(h), 0);
    handles_.clear();
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(third)) << "destroy returns once the port is closed";
    EXPECT_TRUE(p2ptest::LoopbackPortFree(third));
}

} // namespace
