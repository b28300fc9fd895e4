// The domain search in its own network and mount namespace, against the Python HTTPS
// server on port 443 of "lists.p2p.test": hand-out order and fetches, list replacement,
// cache files written and read back, and stop_all. Needs root (else skipped).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "https_fixture.h"
#include "netns_pair.h"
#include "support/https_list_server.h"
#include "support/p2p_test_util.h"
#include "v1/common/base64_url.h"
#include "v1/common/cache_file.h"
#include "v1/common/global_config.h"
#include "v1/net/domain_search.h"
#include "v1/net/server_list.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::HttpsListServer;
using vq_p2p_v1::domain_search;
using vq_p2p_v1::domain_search_impl;

// Each network case registers a domain with add, gives it a list through init_cache or a cache
// file, and draws addresses with get_one until a fetch starts. The fetch runs in the background,
// so fetching() has to turn false before the list, the index or the cache file is checked.
// ListBody builds both the initial lists and the server's replies, and Addresses strips order and
// port for comparison. These cases share the process-wide domain_search singleton, and those in
// namespaces must enter them before the library starts its threads. The shuffle case needs no
// server and works on an object of its own.
std::string ListBody(const std::vector<std::string>& addresses, long long port = 443)
{
    Json::Value root;
    // With no addresses the loop never touches the member, so the body has no ip_list at all
    // rather than an empty array.
    for (const std::string& a : addresses)
        root["ip_list"].append(a);
    // Written as a 64-bit number without a range check, so that replies with a port of 65536 or
    // 70000 can be built.
    root["port"] = Json::Int64(port);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, root);
}

// Installed lists are shuffled, so comparisons go through a set. Duplicates collapse and the port
// is lost, which is why the cases check the port separately.
std::set<std::string> Addresses(const std::vector<domain_search_impl::endpoint>& list)
{
    std::set<std::string> out;
    for (const auto& e : list)
        out.insert(e.address().to_string());
    return out;
}

// The hosts entry maps kListHost to kAddrB, the address the server is given, so the library finds
// the server by name on the default HTTPS port.
class DomainSearch : public HttpsFixture {
protected:
    void SetUp() override
    {
        // Static, because GoogleTest builds a new fixture object for every case while this count
        // has to last as long as the process.
        static int s_cases = 0;
        SkipUnlessFirstCaseIn(ns_, s_cases);
        // A skip raised inside a called function returns from that function only, so the caller
        // has to ask for itself.
        if (IsSkipped())
            return;
        // Before any thread of the library exists: the io threads are born inside.
        ASSERT_TRUE(ns_.EnterWithHosts({{p2ptest::NetnsPair::kAddrB, p2ptest::kListHost}})) << ns_.why();
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        // The directory is set before a case adds its domain, so its cache file lands in this
        // case's own directory.
        cache_ = std::make_unique<vqtest::TempDir>();
        vq_p2p_v1::global_config::instance().set_cache_directory(cache_->path());
        server_ = std::make_unique<HttpsListServer>(ca_->cert(p2ptest::kListCert), ca_->key(p2ptest::kListCert),
                                                    ns_.InB({}), p2ptest::NetnsPair::kAddrB, 443);
        ASSERT_TRUE(server_->ok());
    }
    // GoogleTest calls this after a skipped or failed SetUp too, so cache_ and server_ may still
    // be null. stop_all comes first so that no fetch is running when the server goes away, and the
    // cache directory outlives the library's own tear-down.
    void TearDown() override
    {
        if (ns_.ok() && cache_)
            domain_search::instance().stop_all();
        server_.reset();
        HttpsFixture::TearDown();
        cache_.reset();
    }

    // Waits until the fetch in progress has ended.
    bool WaitFetched(const std::shared_ptr<domain_search_impl>& impl)
    {
        // This would also be true at once if no fetch had started, so the cases check the fetch
        // count, the requests or the resulting list as well.
        return p2ptest::WaitFor([&] { return !impl->fetching(); }, 8s);
    }
    std::string CacheFile(const std::string& domain) const
    {
        return cache_->file(vq_p2p_v1::domain_cache_file_name(domain));
    }

    p2ptest::NetnsPair ns_;
    std::unique_ptr<vqtest::TempDir> cache_;
    std::unique_ptr<HttpsListServer> server_;
};

const std::vector<std::string> kThree = {"10.77.1.1", "10.77.1.2", "10.77.1.3"};

TEST_F(DomainSearch, HandsOutAPassThenFetchesOnceAtItsEnd)
{
    // The path and query are part of the domain's key and must reach the request line unchanged,
    // while Host and SNI carry the host name alone.
    const std::string domain = std::string(p2ptest::kListHost) + "/list?x=1";
    const auto impl = domain_search::instance().add(domain);
    EXPECT_EQ(domain_search::instance().add(domain), impl);
    const std::string first = ListBody(kThree);
    // The last argument, false, leaves the list not due for a refresh, so the first hand-out does
    // not fetch.
    ASSERT_TRUE(domain_search::instance().init_cache(domain, first.data(), first.size(), false));
    server_->Serve(200, ListBody({"10.77.1.3", "10.77.1.1", "10.77.1.2"}));

    std::set<std::string> handed;
    for (int i = 0; i < 3; ++i) {
        // Read before each hand-out: the count is 0 for i = 0, 1 and 2, and the third get_one,
        // which uses up the pass, raises it to 1.
        EXPECT_EQ(impl->fetch_count(), 0u) << i;
        const auto e = domain_search::instance().get_one(domain);
        EXPECT_EQ(e.port(), 443);
        handed.insert(e.address().to_string());
    }
    // Three draws that yield three different addresses show that a pass hands out each address
    // once, whatever the shuffled order.
    EXPECT_EQ(handed, std::set<std::string>(kThree.begin(), kThree.end()));
    EXPECT_EQ(impl->fetch_count(), 1u);
    ASSERT_TRUE(WaitFetched(impl));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"].asString(), "GET /list?x=1 HTTP/1.1");
    EXPECT_EQ(HttpsListServer::Header(requests[0], "Host"), p2ptest::kListHost);
    EXPECT_EQ(requests[0]["sni"].asString(), p2ptest::kListHost);

    // Within the second of the last start, another end of a pass starts nothing.
    for (int i = 0; i < 3; ++i)
        domain_search::instance().get_one(domain);
    EXPECT_EQ(impl->fetch_count(), 1u);
    // Just past the one-second gate, so the next end of a pass may fetch again and the count goes
    // from 1 to 2.
    std::this_thread::sleep_for(1100ms);
    for (int i = 0; i < 3; ++i)
        domain_search::instance().get_one(domain);
    EXPECT_EQ(impl->fetch_count(), 2u);
    ASSERT_TRUE(WaitFetched(impl));
}

TEST_F(DomainSearch, TheSameListInAnotherOrderChangesNothing)
{
    const std::string domain = std::string(p2ptest::kListHost) + "/same";
    const auto impl = domain_search::instance().add(domain);
    const std::string first = ListBody(kThree);
    // With the third argument true the body also goes to the cache file, byte for byte, as the
    // checks below read it back.
    ASSERT_TRUE(impl->init_cache(first.data(), first.size(), true, false));
    struct stat before {};
    ASSERT_EQ(::stat(CacheFile(domain).c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, mode_t(0600));
    EXPECT_EQ(p2ptest::ReadFile(CacheFile(domain)), first);
    // Kept as a sequence and not as a set: a new install would shuffle the addresses, so an equal
    // order later shows that none took place.
    const auto order = impl->list();

    server_->Serve(200, ListBody({"10.77.1.2", "10.77.1.3", "10.77.1.1"}));
    std::this_thread::sleep_for(20ms); // a later mtime would show
    domain_search::instance().get_one(domain);
    domain_search::instance().get_one(domain);
    domain_search::instance().get_one(domain); // the third starts the fetch
    ASSERT_TRUE(WaitFetched(impl));
    ASSERT_EQ(server_->Requests().size(), 1u);
    EXPECT_EQ(impl->list(), order);
    // The index stays at the end of the used-up pass; a changed list would have set it back to 0.
    EXPECT_EQ(impl->next_index(), 3u);
    struct stat after {};
    ASSERT_EQ(::stat(CacheFile(domain).c_str(), &after), 0);
    // The same inode rules out a new file put in place of the old one, and the same times rule out
    // a rewrite of the old one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(DomainSearch, AChangedListReplacesAFailedFetchKeeps)
{
    const std::string domain = std::string(p2ptest::kListHost) + "/changes";
    const auto impl = domain_search::instance().add(domain);
    const std::string first = ListBody({"10.77.1.1"});
    ASSERT_TRUE(impl->init_cache(first.data(), first.size(), true, false));

    // Each row: what the server answers, and whether the list must become `second`.
    const std::string second = ListBody({"10.77.2.1", "10.77.2.2"}, 8443);
    // With a mode the row uses SetMode and its status and body are ignored; with a null mode it
    // serves the status and body.
    struct Row {
        const char* name;
        int status;
        std::string body;
        const char* mode;
    } rows[] = {
        {"404", 404, second, nullptr},
        {"closed", 0, "", "close"},
        {"port 0", 200, ListBody({"10.77.2.1"}, 0), nullptr},
        {"port 65536", 200, ListBody({"10.77.2.1"}, 65536), nullptr},
        {"port 70000", 200, ListBody({"10.77.2.1"}, 70000), nullptr},
        {"no address", 200, ListBody({"router.p2p.test"}), nullptr},
        {"not json", 200, "ip_list", nullptr},
        {"empty 200", 200, "", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.mode)
            server_->SetMode(row.mode);
        else
            server_->Serve(row.status, row.body);
        impl->reset(); // lets the next hand-out fetch at once
        // The rows follow each other faster than the one-second gate allows, so the reset above is
        // what lets every row fetch. The count is taken afterwards and must grow by exactly one.
        const unsigned fetches = impl->fetch_count();
        domain_search::instance().get_one(domain);
        EXPECT_EQ(impl->fetch_count(), fetches + 1);
        ASSERT_TRUE(WaitFetched(impl));
        EXPECT_EQ(Addresses(impl->list()), std::set<std::string>{"10.77.1.1"});
        // The 404 row carries a valid body with port 8443, so the old address and port here show
        // that the status alone is enough to refuse it.
        EXPECT_EQ(impl->list()[0].port(), 443);
        // A refused reply must leave the cached copy alone too, or the next start would load a
        // list that was never in use.
        EXPECT_EQ(p2ptest::ReadFile(CacheFile(domain)), first);
    }

    // Non-IP entries are skipped, the rest replaces the list.
    const std::string mixed = ListBody({"router.p2p.test", "10.77.2.1", "10.77.2.2"}, 8443);
    server_->Serve(200, mixed);
    impl->reset();
    domain_search::instance().get_one(domain);
    ASSERT_TRUE(WaitFetched(impl));
    EXPECT_EQ(Addresses(impl->list()), (std::set<std::string>{"10.77.2.1", "10.77.2.2"}));
    EXPECT_EQ(impl->list()[0].port(), 8443);
    // A changed list begins a new pass at 0, unlike the merely reordered list of the case above,
    // which left the index at 3.
    EXPECT_EQ(impl->next_index(), 0u);
    EXPECT_FALSE(impl->need_refresh());
    // The cache file holds the body exactly as received, owner-only.
    EXPECT_EQ(p2ptest::ReadFile(CacheFile(domain)), mixed);
    struct stat st {};
    ASSERT_EQ(::stat(CacheFile(domain).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0600));
}

TEST_F(DomainSearch, ADomainWithoutPathIsFetchedAsRoot)
{
    const std::string domain = p2ptest::kListHost;
    const auto impl = domain_search::instance().add(domain);
    // With one address a pass is one hand-out long, so the single get_one below starts the fetch
    // without a reset.
    const std::string first = ListBody({"10.77.1.1"});
    ASSERT_TRUE(impl->init_cache(first.data(), first.size(), true, false));
    domain_search::instance().get_one(domain);
    ASSERT_TRUE(WaitFetched(impl));
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"].asString(), "GET / HTTP/1.1");
    EXPECT_EQ(HttpsListServer::Header(requests[0], "Host"), p2ptest::kListHost);
}

TEST_F(DomainSearch, CacheFilesAreReadBackAndTheOddOnesSkipped)
{
    const std::string good = std::string(p2ptest::kListHost) + "/cached";
    const std::string body = ListBody({"10.77.3.1", "10.77.3.2"});
    ASSERT_TRUE(vq_p2p_v1::write_cache_file(cache_->path(), vq_p2p_v1::domain_cache_file_name(good), body));

    // Each of these names a domain that must stay unknown.
    auto name = [this](const std::string& domain) { return cache_->file(vq_p2p_v1::domain_cache_file_name(domain)); };
    // Writes the bytes directly, so that contents and names write_cache_file is not asked to
    // produce can be set up. A failed ASSERT in here leaves the lambda only; the case itself goes
    // on.
    auto write = [](const std::string& path, const std::string& content) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
        ::close(fd);
    };
    std::string full = body;
    // Padding with spaces to 4096 bytes keeps the JSON valid, so the size is the only reason left
    // to skip this file.
    full.resize(4096, ' ');
    write(name("full.p2p.test/x"), full);
    write(name("empty.p2p.test/x"), "");
    write(name("nolist.p2p.test/x"), R"({"port":443})");
    write(name("badlist.p2p.test/x"), R"({"ip_list":["nowhere"],"port":443})");
    ASSERT_EQ(::mkdir(name("folder.p2p.test/x").c_str(), 0700), 0);
    // A plain open for reading waits on a FIFO until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo(name("fifo.p2p.test/x").c_str(), 0600), 0);
    // The link leads to the good file, so its content would load; being a link is what must
    // exclude it.
    ASSERT_EQ(::symlink(name(good).c_str(), name("link.p2p.test/x").c_str()), 0);
    // This file and the next hold a valid body, so only their names can keep them out.
    write(cache_->file("!!!.txt"), body);
    write(cache_->file("noextension"), body);

    // A FIFO or a link must not hold up the set-up: the load runs on its own thread with a
    // bound.
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    std::thread([loaded] {
        domain_search::instance().read_from_cache_file();
        *loaded = true;
    }).detach();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return loaded->load(); }, 3s)) << "the cache load blocked";

    for (const char* unknown : {"full.p2p.test/x", "empty.p2p.test/x", "nolist.p2p.test/x", "folder.p2p.test/x",
                                "fifo.p2p.test/x", "link.p2p.test/x", ""})
        EXPECT_FALSE(domain_search::instance().find(unknown)) << unknown;
    // A list without a usable entry leaves its domain registered, empty, to be fetched by
    // its caller.
    const auto bad = domain_search::instance().find("badlist.p2p.test/x");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->list().empty());
    // An endpoint with port 0 is what a caller gets when there is no address to hand out.
    EXPECT_EQ(domain_search::instance().get_one("badlist.p2p.test/x").port(), 0);

    const auto impl = domain_search::instance().find(good);
    ASSERT_TRUE(impl);
    EXPECT_EQ(Addresses(impl->list()), (std::set<std::string>{"10.77.3.1", "10.77.3.2"}));
    // A list read from disk is due for a refresh, so the fetch starts at the first of its two
    // addresses and not at the end of the pass.
    EXPECT_TRUE(impl->need_refresh());
    // The first hand-out of a cached list fetches.
    server_->Serve(200, body);
    EXPECT_NE(domain_search::instance().get_one(good).port(), 0);
    EXPECT_EQ(impl->fetch_count(), 1u);
    ASSERT_TRUE(WaitFetched(impl));
    // The reply equals the cached list, so nothing is replaced, yet it still counts as a refresh.
    EXPECT_FALSE(impl->need_refresh());
    EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(DomainSearch, StopAllEndsAFetchAndItsLateReplyChangesNothing)
{
    const std::string domain = std::string(p2ptest::kListHost) + "/stop";
    const auto impl = domain_search::instance().add(domain);
    const std::string first = ListBody({"10.77.1.1"});
    ASSERT_TRUE(impl->init_cache(first.data(), first.size(), true, false));
    // The reply is held back for 0.6 seconds. The request is recorded before that, so stop_all
    // below meets a fetch that is still waiting for its answer.
    server_->Serve(200, ListBody({"10.77.4.4"}), 0.6);
    domain_search::instance().get_one(domain);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return server_->Requests().size() == 1; }, 5s));
    domain_search::instance().stop_all();
    // Read without a wait, because the fetch must have ended by the time stop_all returns.
    EXPECT_FALSE(impl->fetching());
    std::this_thread::sleep_for(1200ms); // past the late reply and the fetch gate
    EXPECT_EQ(Addresses(impl->list()), std::set<std::string>{"10.77.1.1"});
    EXPECT_EQ(p2ptest::ReadFile(CacheFile(domain)), first);
    // Stopped: no fetch starts any more.
    domain_search::instance().get_one(domain);
    // The one-second gate has expired by now, so the count stays at 1 because of the stop and not
    // because of the gate.
    EXPECT_EQ(impl->fetch_count(), 1u);

    // A new set-up enables the domain again.
    server_->Serve(200, ListBody({"10.77.4.4"}));
    // The object obtained before the stop is still the registered one: its own count goes on from
    // 1 to 2.
    domain_search::instance().read_from_cache_file();
    domain_search::instance().get_one(domain);
    EXPECT_EQ(impl->fetch_count(), 2u);
    ASSERT_TRUE(WaitFetched(impl));
    EXPECT_EQ(Addresses(impl->list()), std::set<std::string>{"10.77.4.4"});
}

} // namespace

namespace {

// On loopback (the fetch port is a member): eight threads take addresses while fetches
// complete, lists change, and stop_all and a new set-up run. Meant for VQ_SANITIZE=thread
// as much as for its own checks.
class DomainSearchThreads : public HttpsFixture {};

// This thread swaps the served list and resets the domain every 120 ms for two seconds, at most 17
// rounds, while the takers draw without pause for the stops.
TEST_F(DomainSearchThreads, GetOneFromEightThreadsWhileFetchesAndStopsRun)
{
    vqtest::TempDir cache;
    vq_p2p_v1::global_config::instance().set_cache_directory(cache.path());
    HttpsListServer server(ca_->cert("dns"), ca_->key("dns"));
    ASSERT_TRUE(server.ok());
    const std::string domain = "localhost/threads";
    const auto impl = domain_search::instance().add(domain);
    // This moves only the HTTPS request to the test server. The endpoints handed out keep the
    // list's port 443, which the takers check.
    impl->fetch_port = unsigned(server.port());
    const std::vector<std::string> list_a = {"10.88.0.1", "10.88.0.2", "10.88.0.3"};
    const std::vector<std::string> list_b = {"10.88.1.1", "10.88.1.2"};
    const std::string body_a = ListBody(list_a), body_b = ListBody(list_b);
    ASSERT_TRUE(impl->init_cache(body_a.data(), body_a.size(), true, false));
    server.Serve(200, body_b);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, handed{0};
    std::set<std::string> allowed(list_a.begin(), list_a.end());
    allowed.insert(list_b.begin(), list_b.end());
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t)
        takers.emplace_back([&] {
            while (!done) {
                const auto e = domain_search::instance().get_one(domain);
                // An empty list would give port 0 and count as bad, so a usable list has to be
                // there even during a stop and the set-up after it.
                if (e.port() != 443 || !allowed.count(e.address().to_string()))
                    ++bad;
                ++handed;
                std::this_thread::sleep_for(1ms);
            }
        });
    const auto end = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
        server.Serve(200, round % 2 ? body_a : body_b);
        domain_search::instance().reset(domain);
        // True in rounds 2, 5, 8 and so on, so a stop meets fetches that the resets have let
        // through.
        if (round % 3 == 2) {
            domain_search::instance().stop_all();
            domain_search::instance().read_from_cache_file();
        }
        std::this_thread::sleep_for(120ms);
    }
    done = true;
    for (std::thread& t : takers)
        t.join();
    // Called after the joins, when no taker can start another fetch, so the cache file is no
    // longer being written when it is read below.
    domain_search::instance().stop_all();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(handed.load(), 100);
    EXPECT_GT(impl->fetch_count(), 3u);
    EXPECT_GT(server.Requests().size(), 2u);
    // Whatever list won last, the cache file holds one of the two bodies whole.
    const std::string cached = p2ptest::ReadFile(cache.file(vq_p2p_v1::domain_cache_file_name(domain)));
    EXPECT_TRUE(cached == body_a || cached == body_b);
}

} // namespace

namespace {

// Each installed list is shuffled anew: over 200 installs of eight addresses every address
// comes first at some point, and the list always holds the eight.
TEST(DomainSearchShuffle, EveryInstallShufflesUniformly)
{
    // Built directly and never asked for an address, so no fetch can disturb the installs.
    domain_search_impl impl("shuffle.p2p.test/x");
    std::vector<std::string> eight;
    for (int i = 1; i <= 8; ++i)
        eight.push_back("10.99.0." + std::to_string(i));
    const std::string body = ListBody(eight), other = ListBody({"10.99.1.1"});
    std::map<std::string, int> first;
    std::set<std::vector<domain_search_impl::endpoint>> orders;
    for (int round = 0; round < 200; ++round) {
        // A different list between two installs, so each install is a change.
        ASSERT_TRUE(impl.init_cache(other.data(), other.size(), true, true));
        ASSERT_TRUE(impl.init_cache(body.data(), body.size(), true, true));
        const auto list = impl.list();
        ASSERT_EQ(Addresses(list), std::set<std::string>(eight.begin(), eight.end()));
        ++first[list[0].address().to_string()];
        orders.insert(list);
        EXPECT_EQ(impl.next_index(), 0u);
        // The fourth argument, true, marks the list as due for a refresh; the cases above pass
        // false.
        EXPECT_TRUE(impl.need_refresh());
    }
    // With a uniform shuffle one address misses the first place 200 times with a chance of
    // (7/8)^200, about 2.5e-12, so a failure here points to a biased shuffle.
    EXPECT_EQ(first.size(), 8u);
    // Eight addresses have 40320 orders, so 200 installs should repeat an order about 0.5 times on
    // average; 150 leaves a wide margin.
    EXPECT_GT(orders.size(), 150u);
}

} // namespace
