// A region fetching its server list from the Python HTTPS server on port 443 of the
// region host, in a network and mount namespace of its own whose hosts file names that
// host (the test CA in SSL_CERT_FILE): the request on the wire, the server's certificate,
// the acceptance of replies, the refetch timing on a shortened tick, a hostile list
// server, the whole chain to a queued request, and requests posted from other threads.
// Needs root (else skipped); each case runs alone in its process, as CTest runs them.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <json/json.h>

#include "https_fixture.h"
#include "netns_pair.h"
#include "support/https_list_server.h"
#include "support/idle_session.h"
#include "support/p2p_test_util.h"
#include "support/recording_iot_link.h"
#include "support/region_rig.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/server/region_host.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::HttpsListServer;
using p2ptest::RecordingIotFactory;
using vq_p2p::session_iot_region;
using strings = std::vector<std::string>;
using steady = std::chrono::steady_clock;

using SessionDouble = p2ptest::IdleSession;

std::string List(unsigned id, const std::vector<std::pair<std::string, std::string>>& servers)
{
    return p2ptest::CompactJson(p2ptest::RegionServerList(id, servers));
}

std::string Initial(const std::string& reply)
{
    return p2ptest::InitialServerList("65", reply);  // region 'A'
}

const std::string kHost = vq_p2p::region_host('A');

class RegionList : public HttpsFixture, protected p2ptest::RegionRig {
protected:
    void SetUp() override
    {
        SetUpInNamespaces(ns_, {{p2ptest::NetnsPair::kAddrB, kHost}}, "region", kHost);
        if (IsSkipped() || HasFatalFailure())
            return;
        OpenRig();
    }
    void TearDown() override
    {
        StopRegions();
        server_.reset();
        if (io_)
            HttpsFixture::TearDown();
    }

    // The list server in B on port 443, with the region host's certificate or another.
    void StartServer(const std::string& cert = "region")
    {
        server_.reset();
        server_ = std::make_unique<HttpsListServer>(ca_->cert(cert), ca_->key(cert), ns_.InB({}),
                                                    p2ptest::NetnsPair::kAddrB, 443);
        ASSERT_TRUE(server_->ok());
    }

    std::shared_ptr<session_iot_region> MakeRegion()
    {
        auto r = std::make_shared<session_iot_region>(*io_, 'A', factory_);
        r->tick_period = 20ms;
        r->https_step_timeout = 3s;
        regions_.push_back(r);
        region_ = r;
        return r;
    }

    std::uint32_t Replies() { return Get<std::uint32_t>([&] { return region_->replies_handled(); }); }
    std::uint32_t Sid() { return Get<std::uint32_t>([&] { return region_->sid(); }); }
    bool WaitReplies(std::uint32_t n, std::chrono::milliseconds limit = 10s)
    {
        return p2ptest::WaitFor([&] { return Replies() >= n; }, limit);
    }
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }

    p2ptest::NetnsPair ns_;
    std::unique_ptr<HttpsListServer> server_;
};

TEST_F(RegionList, FetchesRouteJsonWithHostAgentAndServerName)
{
    StartServer();
    server_->Serve(200, List(7, {{"AB", "iot-ab.p2p.test"}, {"0A", "iot-0a.p2p.test"}}));
    MakeRegion();
    On([&] { region_->start(); });
    ASSERT_TRUE(WaitReplies(1));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"].asString(), "GET /route.json HTTP/1.1");
    EXPECT_EQ(HttpsListServer::Header(requests[0], "Host"), kHost);
    EXPECT_EQ(HttpsListServer::Header(requests[0], "User-Agent"), "Boost.Beast/266");
    EXPECT_EQ(requests[0]["sni"].asString(), kHost);
    EXPECT_EQ(requests[0]["body"].asInt(), 0);
    EXPECT_EQ(Sid(), 7u);
    EXPECT_EQ(Servers(), (strings{"0A", "AB"}));
    On([&] {
        for (const auto& [oem, entry] : region_->servers())
            EXPECT_EQ(entry.version, 7u) << oem;
        EXPECT_FALSE(region_->requesting());
    });
    const std::string log = Log();
    EXPECT_NE(log.find("handle_response, http_code:200 err:success"), std::string::npos);
    EXPECT_NE(log.find("http_code:200 err:success, parse:true, [0-0]-[7-2]"), std::string::npos);
    EXPECT_NE(log.find("type:sess_htt"), std::string::npos);
    EXPECT_NE(log.find("<session_https> create"), std::string::npos);
}

TEST_F(RegionList, ACertificateForAnotherNameFailsTheHandshake)
{
    StartServer(p2ptest::kListCert);  // lists.p2p.test
    server_->Serve(200, List(7, {{"AB", "x"}}));
    MakeRegion();
    On([&] { region_->start(); });
    ASSERT_TRUE(WaitReplies(1));
    EXPECT_EQ(Sid(), 0u);
    EXPECT_TRUE(Servers().empty());
    EXPECT_TRUE(server_->Requests().empty()) << "no request after a refused certificate";
    EXPECT_NE(Log().find("handle_response, http_code:0 err:handshake_err"), std::string::npos);
}

TEST_F(RegionList, AcceptanceTable)
{
    StartServer();
    struct Case {
        const char* name;
        std::string initial;  // an initial list, "" for none
        std::string mode;     // "" for a body
        int status;
        std::string body;
        std::uint32_t sid;
        strings servers;
        std::string logged;
    };
    const std::string sid7 = Initial(List(7, {{"AB", "x"}}));
    const Case cases[] = {
        {"id 5 while sid is 7", sid7, "", 200, List(5, {{"CD", "y"}}), 7, {"AB"},
         "new sid(5) is less than expect sid(7) or list empty:1"},
        {"id 7 while sid is 7", sid7, "", 200, List(7, {{"CD", "y"}}), 7, {"CD"}, "parse:true, [7-1]-[7-1]"},
        {"id only", "", "", 200, "{\"id\":9}", 0, {}, "new sid(9) is less than expect sid(0) or list empty:0"},
        {"id 0", "", "", 200, List(0, {{"AB", "x"}}), 0, {}, "parse:false"},
        {"no id", "", "", 200, "{\"AB\":\"x\"}", 0, {}, "parse:false"},
        {"id as a text", "", "", 200, "{\"id\":\"9\",\"AB\":\"x\"}", 0, {}, "parse:false"},
        {"members that are not texts are ignored", "", "", 200,
         "{\"id\":9,\"AB\":\"x\",\"CD\":5,\"EF\":null,\"GH\":[\"y\"],\"IJ\":{\"a\":\"b\"},\"KL\":true}", 9, {"AB"},
         "parse:true, [0-0]-[9-1]"},
        {"status 404", "", "", 404, List(9, {{"AB", "x"}}), 0, {}, "http_code:404"},
        {"status 500", "", "", 500, "oops", 0, {}, "http_code:500 err:oops"},
        {"empty body", "", "", 200, "", 0, {}, "parse:false"},
        {"not JSON", "", "", 200, "<html>route</html>", 0, {}, "parse:false"},
        {"JSON but not an object", "", "", 200, "[9,\"AB\"]", 0, {}, "parse:false"},
        {"JSON with trailing bytes", "", "", 200, List(9, {{"AB", "x"}}) + "}", 0, {}, "parse:false"},
        {"body over the cap", "", "big-body", 0, "", 0, {}, "http_code:0 err:read_err"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = Log().size();
        if (c.mode.empty())
            server_->Serve(c.status, c.body);
        else
            server_->SetMode(c.mode, 1024 * 1024 + 1);
        MakeRegion();
        On([&] {
            region_->set_init_server_list(c.initial);
            region_->start();
        });
        ASSERT_TRUE(WaitReplies(1));
        EXPECT_EQ(Sid(), c.sid);
        EXPECT_EQ(Servers(), c.servers);
        EXPECT_NE(Log().substr(mark).find(c.logged), std::string::npos) << c.logged;
        On([&] { region_->stop(vq_p2p::CALL_BY_STOP); });
    }
    // The refusal is a warning.
    const std::string log = Log();
    const auto warning = log.find("new sid(5) is less than expect sid(7)");
    ASSERT_NE(warning, std::string::npos);
    const auto line_start = log.rfind('\n', warning);
    EXPECT_NE(log.substr(line_start, warning - line_start).find("warn"), std::string::npos);
}

// The tick at 100 ms, 10 ticks and a 15-tick interval: a request that brings no list is
// abandoned after 10 ticks, and the next starts no sooner than the interval after the
// previous start, at the 20th tick. Timers never fire early, so the lower bounds are
// exact; a loaded machine only makes ticks late.
TEST_F(RegionList, AFailedRequestIsAbandonedAfter10TicksAndRetriedAfter20)
{
    StartServer();
    server_->SetMode("silent");
    MakeRegion();
    region_->tick_period = 100ms;
    region_->request_interval = 1500ms;
    const auto t0 = steady::now();
    On([&] { region_->start(); });
    std::optional<steady::duration> abandoned;
    std::optional<steady::duration> retried;
    p2ptest::WaitFor(
        [&] {
            bool requesting = true;
            std::uint32_t fetches = 0;
            On([&] {
                requesting = region_->requesting();
                fetches = region_->requests_started();
            });
            const auto now = steady::now() - t0;
            if (!requesting && !abandoned)
                abandoned = now;
            if (fetches >= 2 && !retried)
                retried = now;
            return retried.has_value();
        },
        10s);
    ASSERT_TRUE(retried.has_value()) << "no second request";
    EXPECT_GE(*retried, 1500ms);
    EXPECT_LT(*retried, 8s);
    if (abandoned) {
        EXPECT_GE(*abandoned, 1000ms);
        EXPECT_LT(*abandoned, *retried);
        EXPECT_GE(*retried, 2000ms) << "the 20th tick";
    }
    EXPECT_TRUE(p2ptest::WaitFor([&] { return server_->Connects() >= 2; }, 5s));
    EXPECT_EQ(Replies(), 0u) << "a silent server gives no reply";

    // A list taken, then a newer version announced by a server: a new request at once.
    server_->Serve(200, List(7, {{"AB", "x"}}));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Sid() == 7u; }, 10s));
    const std::uint32_t fetches = Fetches();
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(9, false, nullptr); }), -32);
    EXPECT_EQ(Fetches(), fetches + 1);
    EXPECT_EQ(Sid(), 9u);
    EXPECT_TRUE(Servers().empty());
    EXPECT_NE(Log().find("current_sid:7 < expect_sid:9, start new https:true"), std::string::npos);
}

// Whatever a list server does wrong ends as one failed request and a later retry.
TEST_F(RegionList, AHostileListServerGivesAFailedRequestAndARetry)
{
    StartServer();
    struct Case {
        const char* name;
        std::string mode;
        std::string body;
        const char* logged;
    };
    const Case cases[] = {
        {"endless head", "endless-header", "", "err:read_err"},
        {"endless chunked body", "endless-chunked", "", "err:read_err"},
        {"slow drip", "drip", "", "err:read_err"},
        {"closed at once", "close", "", "err:handshake_err"},
        {"wrong JSON types", "", "{\"id\":[7],\"AB\":{\"ip\":\"x\"},\"CD\":7}", "parse:false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = Log().size();
        if (c.mode.empty())
            server_->Serve(200, c.body);
        else
            server_->SetMode(c.mode);
        // The step time-out ends the read before the tick abandons the request.
        MakeRegion();
        region_->tick_period = 60ms;
        region_->request_interval = 660ms;
        region_->https_step_timeout = 300ms;
        On([&] { region_->start(); });
        ASSERT_TRUE(p2ptest::WaitFor([&] { return Fetches() >= 2; }, 8s));
        EXPECT_GE(Replies(), 1u);
        EXPECT_EQ(Sid(), 0u);
        EXPECT_TRUE(Servers().empty());
        EXPECT_NE(Log().substr(mark).find(c.logged), std::string::npos) << c.logged;
        On([&] { region_->stop(vq_p2p::CALL_BY_STOP); });
    }
}

// A request for an OEM the list lacks waits, and is handed to the new OEM's session once
// a later list names it and the session is ready.
TEST_F(RegionList, AQueuedRequestIsAnsweredOnceALaterListNamesItsOem)
{
    StartServer();
    server_->Serve(200, List(8, {{"AB", "iot-ab.p2p.test"}, {"CD", "iot-cd.p2p.test"}}));
    MakeRegion();
    On([&] { region_->set_init_server_list(Initial(List(7, {{"AB", "iot-ab.p2p.test"}}))); });
    const auto s = std::make_shared<SessionDouble>();
    On([&] { region_->get_id_online(s, "CDA0001", 2000); });
    ASSERT_TRUE(WaitReplies(1));
    EXPECT_EQ(Sid(), 8u);
    const auto cd = factory_->last("CD");
    ASSERT_NE(cd, nullptr) << "the queued request starts its OEM's session";
    EXPECT_EQ(cd->sid, 8u);
    EXPECT_EQ(cd->host, "iot-cd.p2p.test");
    EXPECT_EQ(factory_->started().size(), 1u);
    cd->set_ready(true);
    EXPECT_EQ(Get<int>([&] { return region_->connect_notify(0, true, cd); }), 0);
    EXPECT_EQ(cd->calls(), strings{"online CDA0001 " + std::to_string(s->session_number()) + " 2000"});
    EXPECT_EQ(Get<std::size_t>([&] { return region_->queued(); }), 0u);
}

// Requests posted from four threads while the server answers; then a stop with a request
// in flight and the region dropped (clean under the thread and address sanitizers).
TEST_F(RegionList, RequestsFromOtherThreadsAndAStopWithARequestInFlight)
{
    StartServer();
    server_->Serve(200, List(7, {{"AB", "x"}}), 0.05);
    MakeRegion();
    region_->request_interval = 100ms;
    On([&] { region_->start(); });
    const auto s = std::make_shared<SessionDouble>();
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string id = (i % 3 == 0 ? "EFA" : "ABA") + std::to_string(t * 1000 + i);
                const auto region = region_;
                io_->post([region, s, id, i] {
                    if (i % 5 == 0)
                        region->connect_notify(region->sid() + 1, false, nullptr);
                    region->get_id_online(s, id, 100);
                    region->get_stun_server_addr({{}, static_cast<std::uint32_t>(i), id, 4000});
                    region->remove_session_stun(static_cast<std::uint32_t>(i), id);
                });
                ++posted;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(posted.load(), 800);
    ASSERT_TRUE(WaitReplies(2));
    // Stopped while a request waits on a silent server, and dropped at once.
    server_->SetMode("silent");
    On([&] { region_->connect_notify(region_->sid() + 1, false, nullptr); });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !server_->Requests().empty() && server_->Connects() >= 3; }, 5s));
    std::weak_ptr<session_iot_region> weak = region_;
    On([&] { region_->stop(vq_p2p::CALL_BY_STOP); });
    regions_.clear();
    region_.reset();
    EXPECT_TRUE(p2ptest::WaitFor([&] { return weak.expired(); }, 5s)) << "the region ends with its last task";
}

}  // namespace
