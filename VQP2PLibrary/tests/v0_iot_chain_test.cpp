// The IoT manager as it runs in the library, with nothing shortened but the region's
// tick: the region host's list server on port 443 in namespace B, and the simulated IoT
// server on port 443 of 127.0.0.2 in namespace A, both found by name through the test's
// own hosts file, both with certificates of the test CA (in SSL_CERT_FILE). Needs root
// (else skipped); each case runs alone in its process, as CTest runs them.

#include <gtest/gtest.h>

#include <json/json.h>

#include "https_fixture.h"
#include "netns_pair.h"
#include "support/https_list_server.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/recording_requesters.h"
#include "v0/common/io_service.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/region_host.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"

namespace {

using namespace std::chrono_literals;

const std::string kListHost = vq_p2p::region_host('A');
constexpr const char* kIotHost = "iot-ab.p2p.test";
constexpr const char* kIotAddr = "127.0.0.2";

class IotChain : public HttpsFixture {
protected:
    void SetUp() override
    {
        static int s_cases = 0;
        SkipUnlessFirstCaseIn(ns_, s_cases);
        if (IsSkipped())
            return;
        // Before any thread of the library exists: the io threads are born inside.
        ASSERT_TRUE(ns_.EnterWithHosts({{p2ptest::NetnsPair::kAddrB, kListHost}, {kIotAddr, kIotHost}})) << ns_.why();
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        started_ = true;
        ASSERT_TRUE(ca_->MakeSigned("region", "DNS:" + kListHost));
        ASSERT_TRUE(ca_->MakeSigned("iot", std::string("DNS:") + kIotHost));
    }
    void TearDown() override
    {
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            manager_->service().sync_post([] {});
        }
        manager_.reset();
        lists_.reset();
        sim_.reset();
        if (started_)
            HttpsFixture::TearDown();
    }

    p2ptest::NetnsPair ns_;
    bool started_ = false;
    std::unique_ptr<p2ptest::HttpsListServer> lists_;
    std::unique_ptr<p2ptest::IotServerSim> sim_;
    std::shared_ptr<vq_p2p::client_manager_iot> manager_;
};

TEST_F(IotChain, OnlineQueryOverTheRealPorts)
{
    lists_ = std::make_unique<p2ptest::HttpsListServer>(ca_->cert("region"), ca_->key("region"), ns_.InB({}),
                                                        p2ptest::NetnsPair::kAddrB, 443);
    ASSERT_TRUE(lists_->ok());
    lists_->Serve(200, std::string("{\"id\":5,\"AB\":\"") + kIotHost + "\"}");
    sim_ = std::make_unique<p2ptest::IotServerSim>(ca_->cert("iot"), ca_->key("iot"), std::vector<std::string>{},
                                                   kIotAddr, 443);
    ASSERT_TRUE(sim_->ok());
    Json::Value control;
    control["mode"] = "normal";
    control["punch_time"] = 1800;
    control["devices"]["ABAdev"] = true;
    sim_->SetControl(control);

    manager_ = std::make_shared<vq_p2p::client_manager_iot>();
    manager_->configure_region = [](vq_p2p::session_iot_region& r) {
        r.tick_period = 50ms;
        r.https_step_timeout = 3s;
    };
    manager_->start();
    auto s = std::make_shared<p2ptest::RecordingSession>();
    ASSERT_EQ(manager_->get_id_online(std::shared_ptr<p2ptest::RecordingSession>(s), "ABAdev", 3000), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !s->notices().empty(); }, 10s));
    EXPECT_EQ(s->notices()[0].code, 0);
    EXPECT_EQ(s->notices()[0].origin, vq_p2p::CALL_BY_IOT);
    EXPECT_EQ(manager_->turn_after_punch_timer("ABAdev"), 1800u);
    const auto hellos = sim_->FramesOf("iot", 4);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["decoded"]["sid"].asUInt(), 5u);
}

} // namespace
