// The generation choice of the C interface against the first generation's simulated IoT
// server (peers/iot_server.py) on loopback, reached through the session wrapper's IoT
// manager: a "zx" id alternates until the server lists it online, is then always made as
// a first-generation session without a record of the attempt, and alternates again once
// the server lists it offline; the online check of a "zx" id alternates too and its
// first-generation turn asks the server. One case per process.
#include <gtest/gtest.h>

#include <json/json.h>

#include "agent/library_state.h"
#include "agent/session_registry.h"
#include "https_fixture.h"
#include "session_v0/p2p_session_wrapper.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/recording_requesters.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/server/client_manager_iot.h"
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

} // namespace
