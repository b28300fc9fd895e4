// The library's life: a set-up that does not parse starts nothing, a second set-up and a
// tear-down while stopped change nothing, a tear-down with a text that is not JSON stops
// nothing, every thread set-up starts ends with the tear-down and set-up works again;
// the blocking-call gate in every state and on the library's own threads; the watchdog on
// the library's tick. Every case runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <utility>
#include <ostream>
#include <regex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include "agent/library_state.h"
#include "agent/session_registry.h"
#include "agent_setup_support.h"
#include "support/app_connection.h"
#include "core/ptcp/ptcp_loop.h"
#include "https_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/common/traced_post.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/top/p2p_session_wrapper.h"
#include "support/iot_server_sim.h"
#include "support/path_stand_ins.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/log.h"
#include "v1/iot/rendezvous_cache.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/net/session_https.h"
#include "vq_p2p_agent.h"

namespace {

using namespace std::chrono_literals;

// Threads set-up starts at least: one first-generation io thread, the watchdog, two
// second-generation io threads and the second generation's log worker.
constexpr int kSetupThreads = 5;

std::string FileConfig(const agenttest::SetupDir& dir, const std::string& stem)
{
    return agenttest::WithDir(R"({"log_name":"{dir}/)" + stem + R"(.log"})", dir.path());
}

struct Component {
    int value = 0;
};

// The watchdog's ages for one task text, in order.
std::vector<int> WatchdogAges(const std::string& path, const std::string& text)
{
    std::vector<int> ages;
    const std::regex re("\\[p2p \\] \\[info\\] this:0x[0-9a-f]+ (\\d+) " + text + "$");
    for (const std::string& line : p2ptest::ReadLines(path)) {
        std::smatch m;
        if (std::regex_search(line, m, re))
            ages.push_back(std::stoi(m[1]));
    }
    return ages;
}

} // namespace

TEST(AgentSetup, ConfigurationThatDoesNotParseStartsNothing)
{
    agenttest::SetupDir dir;
    const int before = agenttest::ThreadCountBeforeSetUp();
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), vq_p2p_app_stopped);
    const std::string broken = agenttest::WithDir(R"({"log_name":"{dir}/p2p.log")", dir.path());
    EXPECT_EQ(vq_p2p_agent_init(broken.c_str()), vq_p2p_parse_json_err);
    p2p_agent_init_param param{};
    param.json = "not json";
    EXPECT_EQ(vq_p2p_agent_init_v1(&param), vq_p2p_parse_json_err);
    EXPECT_FALSE(vq_p2p_agent::library_started());
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), vq_p2p_app_stopped);
    EXPECT_EQ(agenttest::ThreadCount(), before);
    EXPECT_EQ(dir.files(), "");
    EXPECT_FALSE(vq_p2p::net_log::instance().logger());
    EXPECT_FALSE(vq_p2p_v1::log::instance().logger());
    EXPECT_FALSE(vq_p2p::timeout_log::instance().running());
    EXPECT_FALSE(vq_p2p_v1::session_iot_mng::instance().running());
    // Nothing to stop.
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_EQ(agenttest::ThreadCount(), before);
}

TEST(AgentSetup, NullRecordStartsWithDefaults)
{
    const int before = agenttest::ThreadCountBeforeSetUp();
    ASSERT_EQ(vq_p2p_agent_init_v1(nullptr), 0);
    vq_p2p_enable_console_log(false);
    EXPECT_TRUE(vq_p2p_agent::library_started());
    EXPECT_TRUE(vq_p2p_v1::session_iot_mng::instance().running());
    EXPECT_GE(agenttest::ThreadCount(), before + kSetupThreads - 1);  // no watchdog without a file
    EXPECT_FALSE(vq_p2p::timeout_log::instance().running());
    EXPECT_EQ(vq_p2p_agent_uninit("{}"), 0);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return agenttest::ThreadCount() == before; }, 20s));
}

TEST(AgentSetup, EveryThreadEndsWithTheTearDownAndSetUpWorksAgain)
{
    const int before = agenttest::ThreadCountBeforeSetUp();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        agenttest::SetupDir dir;
        ASSERT_EQ(vq_p2p_agent_init(FileConfig(dir, "p2p").c_str()), 0);
        vq_p2p_enable_console_log(false);
        EXPECT_GE(agenttest::ThreadCount(), before + kSetupThreads);
        EXPECT_EQ(dir.files(), "p2p_timeout.log p2p_v0.log p2p_v1.log");

        // The io threads run posted work, and both logs write.
        std::atomic<int> ran{0};
        EXPECT_TRUE(agenttest::RunOnV0([&] { ++ran; }));
        EXPECT_TRUE(agenttest::RunOnV1(0, [&] { ++ran; }));
        EXPECT_TRUE(agenttest::RunOnV1(1, [&] { ++ran; }));
        EXPECT_EQ(ran.load(), 3);
        vq_p2p::net_log::instance().log(vq_p2p::kV0Module, spdlog::level::info, "round {} v0", round);
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info, "round {} v1", round);

        EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
        EXPECT_TRUE(p2ptest::WaitFor([&] { return agenttest::ThreadCount() == before; }, 20s))
            << agenttest::ThreadCount() << " threads, " << before << " before set-up";
        EXPECT_NE(p2ptest::ReadFile(dir.file("p2p_v0.log")).find("round " + std::to_string(round) + " v0"),
                  std::string::npos);
        const std::string v1 = p2ptest::ReadFile(dir.file("p2p_v1.log"));
        EXPECT_NE(v1.find("round " + std::to_string(round) + " v1"), std::string::npos);
        EXPECT_NE(v1.find("<vq_p2p_agent_uninit> success"), std::string::npos);
        // After the tear-down the io threads take no more work.
        EXPECT_FALSE(agenttest::RunOnV0([] {}));
        EXPECT_FALSE(agenttest::RunOnV1(0, [] {}));
    }
}

TEST(AgentSetup, SecondInitWhileStartedChangesNothing)
{
    agenttest::SetupDir first;
    agenttest::SetupDir second;
    const int before = agenttest::ThreadCountBeforeSetUp();
    ASSERT_EQ(vq_p2p_agent_init(FileConfig(first, "one").c_str()), 0);
    vq_p2p_enable_console_log(false);
    const int running = agenttest::ThreadCount();
    EXPECT_EQ(vq_p2p_agent_init(FileConfig(second, "two").c_str()), 0);
    EXPECT_EQ(vq_p2p_agent_init("not json either"), 0);
    EXPECT_EQ(agenttest::ThreadCount(), running);
    EXPECT_EQ(second.files(), "");
    EXPECT_EQ(first.files(), "one_timeout.log one_v0.log one_v1.log");
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return agenttest::ThreadCount() == before; }, 20s));
}

// A listening TCP socket on 127.0.0.1 that never accepts: where a request would go.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            return;
        port_ = ntohs(at.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    unsigned port() const { return port_; }

private:
    int fd_ = -1;
    unsigned port_ = 0;
};

// Work of a run the tear-down cut short: an HTTPS start posted to the io context, a
// request's delay timer, and a pseudo-TCP task and timer, all still pending on the second
// loop when its bounded stop gives up. After the next set-up none of it runs or logs,
// while a request of the new run does.
TEST(AgentSetup, NothingOfTheRunBeforeATearDownActsAfterTheNextSetUp)
{
    using vq_p2p_v1::session_https;
    auto& pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance();
    auto& loop = pool.loop(1);
    agenttest::SetupDir first;
    agenttest::SetupDir second;
    Listener listener;
    ASSERT_NE(listener.port(), 0u);
    ASSERT_EQ(vq_p2p_agent_init(FileConfig(first, "one").c_str()), 0);
    vq_p2p_enable_console_log(false);
    pool.set_drain_timeout(200ms);

    std::atomic<int> acted{0};
    auto count = [&acted](const std::shared_ptr<session_https>&, int, std::string_view) { ++acted; };
    auto started = std::make_shared<session_https>(loop);
    auto delayed = std::make_shared<session_https>(loop);
    auto ptcp = vq_ptcp::make_asio_loop(loop.context());
    std::unique_ptr<vq_ptcp::ptcp_timer> ptcp_timer = ptcp->make_timer();
    // The delay timer is armed first; the loop is then held until its stop gives up, with
    // the rest queued behind.
    delayed->start("127.0.0.1", listener.port(), "/old-delayed", count, 800);
    std::atomic<bool> holding{false};
    loop.post([&] {
        started->start("127.0.0.1", listener.port(), "/old-started", count, 0);
        ptcp->post([&acted] { ++acted; });
        ptcp_timer->arm(1, [&acted] { ++acted; });
        holding = true;
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!loop.context().stopped() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(5ms);
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return holding.load(); }, 10s));
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    const std::uint64_t dropped_before = loop.dropped_tasks();

    ASSERT_EQ(vq_p2p_agent_init(FileConfig(second, "two").c_str()), 0);
    vq_p2p_enable_console_log(false);
    auto fresh = std::make_shared<session_https>(loop);
    fresh->start("127.0.0.1", listener.port(), "/new-started", nullptr, 0);
    // Past the old delay's end, and behind everything the old run left queued.
    boost::asio::steady_timer after(loop.context());
    std::atomic<bool> passed{false};
    EXPECT_TRUE(agenttest::RunOnV1(1, [&] {
        after.expires_after(1200ms);
        after.async_wait([&passed](const boost::system::error_code&) { passed = true; });
    }));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return passed.load(); }, 10s));
    EXPECT_TRUE(agenttest::RunOnV1(1, [] {}));
    EXPECT_EQ(acted.load(), 0);
    EXPECT_GE(loop.dropped_tasks() - dropped_before, 4u) << "the old run's post, timers and pseudo-TCP work";

    for (const auto& s : {started, delayed, fresh})
        s->stop();
    EXPECT_TRUE(agenttest::RunOnV1(1, [&] { ptcp_timer.reset(); }));
    pool.set_drain_timeout(2000ms);
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    const std::string logs = p2ptest::ReadFile(first.file("one_v1.log")) + p2ptest::ReadFile(second.file("two_v1.log"));
    EXPECT_NE(logs.find("target:/new-started"), std::string::npos) << "a request of the new run logs its start";
    EXPECT_EQ(logs.find("target:/old-"), std::string::npos) << logs;
}

// A tear-down with a session still open ends it as its destroy would: the waiting mapping
// is answered, its port and its connections (one past its opening bytes, one still in them)
// close, and nothing of it acts in the next run. After the next set-up the same port is
// mapped again and serves a connection; the new run's log holds no line of the old session.
TEST(AgentSetup, TearDownEndsTheSessionsStillOpen)
{
    agenttest::SetupDir first;
    agenttest::SetupDir second;
    // A router that never answers: the mappings wait for their paths.
    const std::string routers = R"(,"vq iot router v1":{"AB":"127.0.0.1:1"}})";
    const auto config = [&](const agenttest::SetupDir& dir, const std::string& stem) {
        std::string text = FileConfig(dir, stem);
        return text.substr(0, text.size() - 1) + routers;
    };
    const int port = p2ptest::FreeTcpPort();
    const std::string mapping = R"({"protocol":"http","local_port":)" + std::to_string(port) + "}";
    // The connect keeps a link record of the router, through which the mapping's paths
    // call it; both wait.
    const auto connect_in_background = [&](vq_p2p_session_handle session, const agenttest::SetupDir& dir,
                                           const std::string& log) {
        auto connect = std::async(std::launch::async, [session] { return vq_p2p_agent_start_connect(session, nullptr); });
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] { return p2ptest::ReadFile(dir.file(log)).find("type:session_iot,") != std::string::npos; }, 10s));
        return connect;
    };
    const auto map_in_background = [&](vq_p2p_session_handle session) {
        return std::async(std::launch::async,
                          [session, mapping] { return vq_p2p_agent_start_port_mapping(session, mapping.c_str()); });
    };
    const auto listening = [&] {
        return p2ptest::WaitFor([&] { return p2ptest::App(port).ok(); }, 10s);
    };

    ASSERT_EQ(vq_p2p_agent_init(config(first, "one").c_str()), 0);
    vq_p2p_enable_console_log(false);
    vq_p2p_session_handle old_session = vq_p2p_agent_create_session(R"({"id":"AB0LD1"})");
    ASSERT_NE(old_session, nullptr);
    auto old_connect = connect_in_background(old_session, first, "one_v1.log");
    auto old_mapping = map_in_background(old_session);
    ASSERT_TRUE(listening()) << p2ptest::ReadFile(first.file("one_v1.log"));
    p2ptest::App opened(port);
    p2ptest::App opening(port);
    ASSERT_TRUE(opened.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(opening.Write("GE"));
    const auto old_opening_limit = std::chrono::steady_clock::now() + 11s;
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return p2ptest::ReadFile(first.file("one_v1.log")).find("user call connect") != std::string::npos; },
        10s));
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(port)) << "the old run's port still listens";
    ASSERT_EQ(old_mapping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(old_mapping.get(), vq_p2p_app_stopped);
    ASSERT_EQ(old_connect.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(old_connect.get(), vq_p2p_app_stopped);
    EXPECT_TRUE(opened.WaitEof(5s));
    EXPECT_TRUE(opening.WaitEof(5s));
    // The handle stayed for the caller's destroy.
    EXPECT_EQ(vq_p2p_agent_destroy_session(old_session), 0);

    ASSERT_EQ(vq_p2p_agent_init(config(second, "two").c_str()), 0);
    vq_p2p_enable_console_log(false);
    vq_p2p_session_handle new_session = vq_p2p_agent_create_session(R"({"id":"AB0NEW"})");
    ASSERT_NE(new_session, nullptr);
    auto new_connect = connect_in_background(new_session, second, "two_v1.log");
    auto new_mapping = map_in_background(new_session);
    ASSERT_TRUE(listening()) << p2ptest::ReadFile(second.file("two_v1.log"));
    EXPECT_EQ(new_mapping.wait_for(100ms), std::future_status::timeout) << "the mapping failed at once";
    p2ptest::App served(port);
    ASSERT_TRUE(served.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return p2ptest::ReadFile(second.file("two_v1.log")).find("user call connect") != std::string::npos; },
        10s));
    // Past the old connections' opening limit: none of their timers speaks in this run.
    std::string early;
    const auto until_old_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        old_opening_limit - std::chrono::steady_clock::now());
    EXPECT_FALSE(served.Read(1, early, std::max(until_old_limit, 1ms))) << "the new run's connection was closed";
    EXPECT_EQ(vq_p2p_agent_destroy_session(new_session), 0);
    EXPECT_EQ(new_mapping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(new_connect.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    const std::string log = p2ptest::ReadFile(second.file("two_v1.log"));
    EXPECT_NE(log.find("did:AB0NEW"), std::string::npos);
    EXPECT_EQ(log.find("AB0LD1"), std::string::npos) << log;
}

// The first generation's sessions against the simulated IoT server and relay: only the test
// CA of the fixture (trusted through SSL_CERT_FILE), the library set up and torn down by
// the case itself.
class AgentSetupFirstGeneration : public HttpsFixture {
protected:
    void SetUp() override
    {
        if (!ca_)
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(ca_->ok());
    }
    void TearDown() override {}
};

// A tear-down with a first-generation session still open ends it as its destroy would: its
// mapped port and its connections (one past its opening bytes, one still in them) close,
// and nothing of it acts in the next run. After the next set-up the same port is mapped
// again and serves a connection past the old connections' opening limit; the new run's logs
// hold no line of the old session.
TEST_F(AgentSetupFirstGeneration, TearDownEndsTheFirstGenerationSessionsStillOpen)
{
    agenttest::SetupDir first;
    agenttest::SetupDir second;
    const std::string ticket_hex = "7a782d7469636b6574";
    p2ptest::PathSimulator relay({"/usr/bin/python3", p2ptest::PeersScript("v0_relay.py")});
    ASSERT_TRUE(relay.ok()) << relay.errors();
    relay.set("ticket_hex", "\"" + ticket_hex + "\"");
    p2ptest::IotServerSim sim(ca_->cert("ip"), ca_->key("ip"));
    ASSERT_TRUE(sim.ok());
    sim.SetControl(p2ptest::RelayedControl(relay.port(), {"zxAold", "zxAnew"}, ticket_hex));
    const int port = p2ptest::FreeTcpPort();
    const std::string mapping = R"({"protocol":"auto","local_port":)" + std::to_string(port) + "}";
    // A set-up whose first-generation sessions reach the simulated server, and a session of
    // `id` connected and mapped there.
    const auto set_up = [&](const agenttest::SetupDir& dir, const std::string& stem) {
        EXPECT_EQ(vq_p2p_agent_init(FileConfig(dir, stem).c_str()), 0);
        vq_p2p_enable_console_log(false);
        auto& wrapper = vq_p2p::p2p_session_wrapper::instance();
        wrapper.stop();
        EXPECT_EQ(wrapper.start(p2ptest::MakeIotManager(sim, {"zx"}),
                                std::make_shared<vq_p2p::client_manager_multicast>()),
                  0);
    };
    const auto mapped_session = [&](const std::string& id) {
        vq_p2p_v1::global_config::instance().set_reported_version(id, vq_p2p_v1::kVersionFirst);
        vq_p2p_session_handle h = vq_p2p_agent_create_session(("{\"id\":\"" + id + "\"}").c_str());
        EXPECT_NE(h, nullptr);
        EXPECT_LT(reinterpret_cast<std::uintptr_t>(h), vq_p2p_agent::kFirstSecondGenerationHandle);
        EXPECT_EQ(vq_p2p_agent_start_connect(h, ("{\"id\":\"" + id + "\",\"timeout\":20000}").c_str()), 0);
        EXPECT_EQ(vq_p2p_agent_start_port_mapping(h, mapping.c_str()), 0);
        return h;
    };
    const auto echoes = [](p2ptest::App& app, unsigned seed) {
        const std::string bytes = p2ptest::Pattern(4096, seed);
        std::string back;
        return app.Write(bytes) && app.Read(bytes.size(), back) && back == bytes;
    };

    set_up(first, "one");
    vq_p2p_session_handle old_session = mapped_session("zxAold");
    p2ptest::App opened(port);
    p2ptest::App opening(port);
    ASSERT_TRUE(opened.Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string echoed;
    ASSERT_TRUE(opened.Read(27, echoed)) << "the relay echoes the request";
    ASSERT_TRUE(opening.Write("GE"));
    const auto old_opening_limit = std::chrono::steady_clock::now() + 11s;
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(port)) << "the old run's port still listens";
    EXPECT_TRUE(opened.WaitEof(5s));
    EXPECT_TRUE(opening.WaitEof(5s));
    // The handle stayed for the caller's destroy.
    EXPECT_EQ(vq_p2p_agent_destroy_session(old_session), 0);

    set_up(second, "two");
    vq_p2p_session_handle new_session = mapped_session("zxAnew");
    p2ptest::App served(port);
    ASSERT_TRUE(echoes(served, 1));
    // Past the old connections' opening limit: none of their timers speaks in this run.
    std::string early;
    const auto until_old_limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        old_opening_limit - std::chrono::steady_clock::now());
    EXPECT_FALSE(served.Read(1, early, std::max(until_old_limit, 1ms))) << "the new run's connection was closed";
    EXPECT_TRUE(echoes(served, 2));
    EXPECT_EQ(vq_p2p_agent_destroy_session(new_session), 0);
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    const std::string logs = p2ptest::ReadFile(second.file("two_v0.log")) +
                             p2ptest::ReadFile(second.file("two_timeout.log"));
    EXPECT_NE(logs.find("zxAnew"), std::string::npos);
    EXPECT_EQ(logs.find("zxAold"), std::string::npos) << logs;
}

// Tear-down texts: null, an empty object and other JSON tear down; text that is not JSON
// is refused and leaves everything running.
struct UninitCase {
    const char* name;
    const char* text;
    int result;
};

void PrintTo(const UninitCase& c, std::ostream* os)
{
    *os << c.name;
}

class UninitText : public ::testing::TestWithParam<UninitCase> {};

TEST_P(UninitText, TearsDownOnlyForJsonOrNull)
{
    const UninitCase& c = GetParam();
    agenttest::SetupDir dir;
    const int before = agenttest::ThreadCountBeforeSetUp();
    ASSERT_EQ(vq_p2p_agent_init(FileConfig(dir, "u").c_str()), 0);
    vq_p2p_enable_console_log(false);
    const int running = agenttest::ThreadCount();
    EXPECT_EQ(vq_p2p_agent_uninit(c.text), c.result);
    if (c.result == 0) {
        EXPECT_FALSE(vq_p2p_agent::library_started());
        EXPECT_TRUE(p2ptest::WaitFor([&] { return agenttest::ThreadCount() == before; }, 20s));
        return;
    }
    // Nothing stopped: the state, the threads, the io loops, the watchdog and the logs.
    EXPECT_TRUE(vq_p2p_agent::library_started());
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), 0);
    EXPECT_EQ(agenttest::ThreadCount(), running);
    EXPECT_TRUE(agenttest::RunOnV0([] {}));
    EXPECT_TRUE(agenttest::RunOnV1(1, [] {}));
    EXPECT_TRUE(vq_p2p::timeout_log::instance().running());
    EXPECT_TRUE(vq_p2p::net_log::instance().logger());
    EXPECT_TRUE(vq_p2p_v1::log::instance().logger());
    EXPECT_TRUE(vq_p2p_v1::session_iot_mng::instance().running());
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return agenttest::ThreadCount() == before; }, 20s));
}

const UninitCase kUninitCases[] = {
    {"Null", nullptr, 0},
    {"EmptyObject", "{}", 0},
    {"OtherJson", R"({"reason":"test","n":[1,2]})", 0},
    {"NotJson", "not json", vq_p2p_parse_json_err},
    {"UnclosedObject", "{\"a\":1", vq_p2p_parse_json_err},
    {"EmptyText", "", vq_p2p_parse_json_err},
};

INSTANTIATE_TEST_SUITE_P(Texts, UninitText, ::testing::ValuesIn(kUninitCases),
                         [](const ::testing::TestParamInfo<UninitCase>& info) { return info.param.name; });

TEST(AgentSetup, BlockingCallGateOnTheLibraryThreads)
{
    agenttest::SetupDir dir;
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), vq_p2p_app_stopped);
    ASSERT_EQ(vq_p2p_agent_init(FileConfig(dir, "g").c_str()), 0);
    vq_p2p_enable_console_log(false);
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), 0);
    EXPECT_FALSE(vq_p2p_agent::on_library_thread());

    int on_v0 = 1;
    int on_v1_first = 1;
    int on_v1_second = 1;
    EXPECT_TRUE(agenttest::RunOnV0([&] { on_v0 = vq_p2p_agent::blocking_call_gate(); }));
    EXPECT_TRUE(agenttest::RunOnV1(0, [&] { on_v1_first = vq_p2p_agent::blocking_call_gate(); }));
    EXPECT_TRUE(agenttest::RunOnV1(1, [&] { on_v1_second = vq_p2p_agent::blocking_call_gate(); }));
    EXPECT_EQ(on_v0, vq_p2p_ctx_err);
    EXPECT_EQ(on_v1_first, vq_p2p_ctx_err);
    EXPECT_EQ(on_v1_second, vq_p2p_ctx_err);

    // A tear-down asked for on an io thread would join that thread from itself: refused.
    int uninit_on_v1 = 1;
    EXPECT_TRUE(agenttest::RunOnV1(0, [&] { uninit_on_v1 = vq_p2p_agent_uninit(nullptr); }));
    EXPECT_EQ(uninit_on_v1, vq_p2p_ctx_err);
    EXPECT_TRUE(vq_p2p_agent::library_started());

    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), vq_p2p_app_stopped);
}

TEST(AgentSetup, WatchdogLogsAFirstGenerationTaskStuckPastTwoTicks)
{
    agenttest::SetupDir dir;
    ASSERT_EQ(vq_p2p::timeout_log::instance().tick_interval(), 500ms);
    ASSERT_EQ(vq_p2p_agent_init(FileConfig(dir, "w").c_str()), 0);
    vq_p2p_enable_console_log(false);
    auto& watchdog = vq_p2p::timeout_log::instance();
    ASSERT_TRUE(watchdog.running());
    auto object = std::make_shared<Component>();
    auto& loop = vq_p2p::io_service_pool::instance().get_io_service();

    // A task shorter than a tick is never reported; a stuck one is, from age 2 on.
    std::atomic<bool> short_done{false};
    vq_p2p::post_traced(loop, "quick_task", 11, object, [&] { short_done = true; });
    std::atomic<bool> release{false};
    vq_p2p::post_traced(loop, "stuck_task", 22, object,
                        [&] { p2ptest::WaitFor([&] { return release.load(); }, 20s); });
    const std::string path = dir.file("w_timeout.log");
    const bool reported = p2ptest::WaitFor(
        [&] {
            watchdog.flush();
            return WatchdogAges(path, "fun:stuck_task, line:22").size() >= 2;
        },
        20s);
    release = true;
    EXPECT_TRUE(short_done.load());
    ASSERT_TRUE(reported) << p2ptest::ReadFile(path);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return watchdog.task_count() == 0; }, 20s));
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);

    const std::vector<int> ages = WatchdogAges(path, "fun:stuck_task, line:22");
    ASSERT_GE(ages.size(), 2u);
    EXPECT_EQ(ages[0], 2);
    for (std::size_t i = 1; i < ages.size(); ++i)
        EXPECT_EQ(ages[i], ages[i - 1] + 1);
    EXPECT_TRUE(WatchdogAges(path, "fun:quick_task, line:11").empty());
}

// The cache folder is the log folder unless the configuration names one; without either
// no cache is read. The two folders hold different times, so the one read shows.
struct CacheCase {
    const char* name;
    const char* config;
    long long seconds;  // the time read, 0 when none
};

void PrintTo(const CacheCase& c, std::ostream* os)
{
    *os << c.name;
}

class CacheFolder : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheFolder, SetUpReadsTheCachesOfTheFolder)
{
    const CacheCase& c = GetParam();
    agenttest::SetupDir dir;
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("cache")));
    const std::pair<const char*, const char*> stamps[] = {
        {"", R"({"complex_stun_time":1600000000})"},
        {"cache/", R"({"complex_stun_time":1700000000})"},
    };
    for (const auto& [folder, stamp] : stamps) {
        FILE* file = std::fopen((dir.path() + "/" + folder + "complex_stun_cache_config.txt").c_str(), "w");
        ASSERT_TRUE(file);
        std::fputs(stamp, file);
        std::fclose(file);
    }
    ASSERT_EQ(vq_p2p_agent_init(agenttest::WithDir(c.config, dir.path()).c_str()), 0);
    vq_p2p_enable_console_log(false);
    const auto last = vq_p2p_v1::complex_stun::instance().last_time();
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(last.time_since_epoch()).count(), c.seconds);
}

const CacheCase kCacheCases[] = {
    {"LogFolder", R"({"log_name":"{dir}/p.log"})", 1600000000},
    {"NamedFolder", R"({"log_name":"{dir}/plog","cache_directory":"{dir}/cache"})", 1700000000},
    {"NamedFolderOverLogFolder", R"({"log_name":"{dir}/p.log","cache_directory":"{dir}/cache"})", 1700000000},
    {"NoFolder", R"({"log_name":"{dir}/plog"})", 0},
};

INSTANTIATE_TEST_SUITE_P(Folders, CacheFolder, ::testing::ValuesIn(kCacheCases),
                         [](const ::testing::TestParamInfo<CacheCase>& info) { return info.param.name; });
