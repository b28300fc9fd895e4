// The region lookup of zero-id devices in its own network and mount namespace, against the
// Python HTTPS server on port 443 of "info.routers.p2p.test" (the test CA trusted through
// SSL_CERT_FILE), with a recording stand-in of the rendezvous manager: the request the
// service sees, one fetch for the queries that wait together, the default areas after a
// failed fetch, a stale cached list fetched again, and a stopped lookup. Needs root (else
// skipped); each case runs in its own process.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "https_fixture.h"
#include "netns_pair.h"
#include "support/https_list_server.h"
#include "support/iot_stand_ins.h"
#include "support/p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/iot/rendezvous_cache.h"
#include "v1/iot/session_iot_prefix.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::HttpsListServer;

constexpr const char* kRouterDomain = "routers.p2p.test";
constexpr const char* kRegionHost = "info.routers.p2p.test";
constexpr const char* kRegionCert = "regions";

io_context& NetLoop()
{
    return io_context_pool<net_context_tag>::instance().first();
}

std::int64_t NowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The area-list lookup's fixture: a cache directory of the case's own, a cleared area list,
// a recording manager as the rendezvous port, the list server, and the lookup, which
// runs on the network loop.
class RegionLookupFixture : public HttpsFixture {
protected:
    void UseAFreshCacheAndARecordingManager()
    {
        cache_ = std::make_unique<vqtest::TempDir>();
        global_config::instance().set_cache_directory(cache_->path());
        zero_id_area_list::instance().clear();
        manager_ = std::make_shared<p2ptest::RecordingManager>();
        set_rendezvous_port(manager_);
    }
    void TearDown() override
    {
        if (lookup_)
            NetLoop().sync_post([&] { lookup_->stop(); }, __func__, __LINE__);
        lookup_.reset();
        set_rendezvous_port(nullptr);
        zero_id_area_list::instance().clear();
        server_.reset();
        HttpsFixture::TearDown();
        cache_.reset();
    }

    std::unique_ptr<vqtest::TempDir> cache_;
    std::unique_ptr<HttpsListServer> server_;
    std::shared_ptr<p2ptest::RecordingManager> manager_;
    std::shared_ptr<session_iot_prefix> lookup_;
};

class RegionLookup : public RegionLookupFixture {
protected:
    void SetUp() override
    {
        // The io loops' resolver thread is born once per process, in the first test's
        // namespaces.
        SetUpInNamespaces(ns_, {{p2ptest::NetnsPair::kAddrB, kRegionHost}}, kRegionCert, kRegionHost);
        if (IsSkipped() || HasFatalFailure())
            return;
        UseAFreshCacheAndARecordingManager();
        server_ = std::make_unique<HttpsListServer>(ca_->cert(kRegionCert), ca_->key(kRegionCert), ns_.InB({}),
                                                    p2ptest::NetnsPair::kAddrB, 443);
        ASSERT_TRUE(server_->ok());
        lookup_ = std::make_shared<session_iot_prefix>(Loop(), kRouterDomain);
        lookup_->start();
    }

    static io_context& Loop() { return NetLoop(); }
    static void OnLoop(const std::function<void()>& task) { Loop().sync_post(task, __func__, __LINE__); }

    void Ask(const std::string& did, std::uint32_t sid)
    {
        auto session = std::make_shared<p2ptest::RecordingSession>();
        sessions_.push_back(session);
        OnLoop([&] { lookup_->start_get_area_list(online_query{did, sid, session}); });
    }
    bool Fetching()
    {
        bool f = false;
        OnLoop([&] { f = lookup_->fetching(); });
        return f;
    }
    bool WaitChecks(std::size_t n)
    {
        return p2ptest::WaitFor([&] { return manager_->checks().size() >= n && !Fetching(); }, 10s);
    }

    p2ptest::NetnsPair ns_;
    std::vector<std::shared_ptr<p2ptest::RecordingSession>> sessions_;
};

using Codes = std::vector<std::string>;

TEST_F(RegionLookup, TwoWaitingQueriesShareOneFetchAndGetTheirCodes)
{
    EXPECT_EQ(lookup_->url_text(), "info.routers.p2p.test/platform/regions.json");
    server_->Serve(200, R"({"regions":["e","w"],"refresh_hours":24})", 0.5);
    Ask("CD9555", 7);
    Ask("AB9123", 3);
    Ask("AB9123", 3); // a second query of a session keeps the first
    ASSERT_TRUE(WaitChecks(2));
    const auto checks = manager_->checks();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].session_id, 3u); // ascending session ids
    EXPECT_EQ(checks[0].did, "AB9123");
    EXPECT_EQ(checks[0].codes, (Codes{"ABe", "ABw"}));
    EXPECT_EQ(checks[1].session_id, 7u);
    EXPECT_EQ(checks[1].codes, (Codes{"CDe", "CDw"}));

    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"].asString(), "GET /platform/regions.json HTTP/1.1");
    EXPECT_EQ(HttpsListServer::Header(requests[0], "Host"), kRegionHost);
    EXPECT_EQ(HttpsListServer::Header(requests[0], "User-Agent"), "Boost.Beast/266");

    // Kept, and written to its cache file.
    bool stale = true;
    EXPECT_EQ(zero_id_area_list::instance().get_regions(kRouterDomain, stale), (Codes{"e", "w"}));
    EXPECT_FALSE(stale);
    const std::string file = p2ptest::ReadFile(cache_->file(zero_id_area_list::file_name(kRouterDomain)));
    EXPECT_NE(file.find("zero_id_regions_time"), std::string::npos);
    EXPECT_EQ(manager_->checks().size(), 2u);
    OnLoop([&] { EXPECT_EQ(lookup_->waiting(), 0u); });
}

TEST_F(RegionLookup, ANotFoundAnswerGivesTheDefaultAreas)
{
    server_->Serve(404, "not here");
    Ask("AB9123", 1);
    ASSERT_TRUE(WaitChecks(1));
    EXPECT_EQ(manager_->checks()[0].codes, (Codes{"ABm", "ABa", "ABx"}));
    EXPECT_EQ(server_->Requests().size(), 1u);
    zero_id_area_entry e;
    EXPECT_FALSE(zero_id_area_list::instance().entry(kRouterDomain, e));
}

TEST_F(RegionLookup, NoAnswerWithinTheTimeOutGivesTheDefaultAreas)
{
    server_->SetMode("silent");
    lookup_->fetch_timeout = 700ms;
    const auto begin = std::chrono::steady_clock::now();
    Ask("AB9123", 1);
    ASSERT_TRUE(WaitChecks(1));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 600ms);
    EXPECT_EQ(manager_->checks()[0].codes, (Codes{"ABm", "ABa", "ABx"}));
}

TEST_F(RegionLookup, AnOldCachedListIsStaleAndFetchedAgain)
{
    const std::int64_t old = NowSeconds() - 25 * 3600;
    {
        std::ofstream out(cache_->file(zero_id_area_list::file_name(kRouterDomain)));
        out << R"({"regions":["o"],"refresh_hours":24,"zero_id_regions_time":)" << old << "}";
    }
    zero_id_area_list::instance().load_from_cache();
    bool stale = false;
    EXPECT_EQ(zero_id_area_list::instance().get_regions(kRouterDomain, stale), (Codes{"o"}));
    ASSERT_TRUE(stale);

    server_->Serve(200, R"({"regions":["n","s"],"refresh_hours":24})");
    Ask("AB9123", 1);
    ASSERT_TRUE(WaitChecks(1));
    EXPECT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(manager_->checks()[0].codes, (Codes{"ABn", "ABs"}));
    EXPECT_EQ(zero_id_area_list::instance().get_regions(kRouterDomain, stale), (Codes{"n", "s"}));
    EXPECT_FALSE(stale);
    zero_id_area_entry e;
    ASSERT_TRUE(zero_id_area_list::instance().entry(kRouterDomain, e));
    EXPECT_GE(e.time, NowSeconds() - 60);
}

TEST_F(RegionLookup, AStoppedLookupAnswersNobody)
{
    server_->Serve(200, R"({"regions":["e"],"refresh_hours":24})", 0.3);
    Ask("AB9123", 1);
    OnLoop([&] { lookup_->stop(); });
    Ask("AB9124", 2); // starts a fetch that ends unheard
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !Fetching(); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(manager_->checks().empty());
    // A removed query is not answered after a new start.
    lookup_->start();
    OnLoop([&] { lookup_->remove_query(2); });
    Ask("AB9125", 5);
    ASSERT_TRUE(WaitChecks(1));
    const auto checks = manager_->checks();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].session_id, 1u);
    EXPECT_EQ(checks[1].session_id, 5u);
}

// A router written as its own address ("IP:port", as a router table may name it) serves the
// area list itself: the fetch goes to that address on loopback, with no name formed from it
// (no "info." host, no server name sent), and the areas reach the manager as from a domain.
class RegionLookupAtAnAddress : public RegionLookupFixture {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        UseAFreshCacheAndARecordingManager();
        server_ = std::make_unique<HttpsListServer>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(server_->ok());
        router_ = "127.0.0.1:" + std::to_string(server_->port());
        lookup_ = std::make_shared<session_iot_prefix>(NetLoop(), router_);
        lookup_->start();
    }
    std::string router_;
};

TEST_F(RegionLookupAtAnAddress, TheAddressServesTheListWithNoNameFormedFromIt)
{
    EXPECT_EQ(lookup_->url_text(), router_ + "/platform/regions.json");
    server_->Serve(200, R"({"regions":["e","w"],"refresh_hours":24})");
    auto session = std::make_shared<p2ptest::RecordingSession>();
    NetLoop().sync_post([&] { lookup_->start_get_area_list(online_query{"AB9123", 3, session}); },
                                   __func__, __LINE__);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !manager_->checks().empty(); }, 10s));
    const auto checks = manager_->checks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].codes, (Codes{"ABe", "ABw"}));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"].asString(), "GET /platform/regions.json HTTP/1.1");
    EXPECT_TRUE(requests[0]["sni"].isNull() || requests[0]["sni"].asString().empty()) << requests[0]["sni"];
    bool stale = true;
    EXPECT_EQ(zero_id_area_list::instance().get_regions(router_, stale), (Codes{"e", "w"}));
}

} // namespace
