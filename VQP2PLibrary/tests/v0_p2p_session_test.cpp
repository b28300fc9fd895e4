// The first generation's top-level session and its wrapper against the simulated IoT
// server (peers/iot_server.py) and relay (peers/v0_relay.py) on loopback: the connect and
// mapping waits with every way they end, the LAN protocol search (a LAN find is delivered
// through connect_notify, as the LAN search would), status, handles, the caller's JSON,
// and a mapping carried end to end through the relay.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <json/json.h>

#include "https_fixture.h"
#include "support/app_connection.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "v0/common/net_log.h"
#include "v0/lan/client_manager_multicast.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/top/p2p_session_v0.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v0/turn/client_manager_turn.h"
#include "vq_p2p_error_code.h"
#include "vq_p2p_status.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::App;
using p2ptest::WaitFor;
using vq_p2p::map_info;
using vq_p2p::p2p_session;

constexpr const char* kDevice = "ABAdev";      // online, reachable through the relay
constexpr const char* kOffline = "ABAoff";     // listed offline
constexpr const char* kSilent = "ABAsil";      // unknown to the server: no answer
constexpr const char* kTicketHex = "5449434b45542d736563726574";

using Clock = std::chrono::steady_clock;

map_info LanRecord(std::vector<std::string> protocols, std::vector<int> ports)
{
    map_info info;
    info.ip = "127.0.0.1";
    info.protocols = std::move(protocols);
    info.ports = std::move(ports);
    return info;
}

std::string ConnectJson(const std::string& id, int timeout = -1)
{
    std::string out = "{\"id\":\"" + id + "\"";
    if (timeout >= 0)
        out += ",\"timeout\":" + std::to_string(timeout);
    return out + "}";
}

std::string MapJson(const std::string& protocol, int port)
{
    return "{\"protocol\":\"" + protocol + "\",\"local_port\":" + std::to_string(port) + "}";
}

class TopSession : public HttpsFixture {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        started_ = true;
        relay_ = p2ptest::StartV0Relay(kDevice, kTicketHex);
        ASSERT_TRUE(relay_->ok()) << relay_->errors();
        sim_ = std::make_unique<p2ptest::IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(sim_->ok());
        Control(relay_->port());
        iot_ = p2ptest::MakeIotManager(*sim_);
        multicast_ = std::make_shared<vq_p2p::client_manager_multicast>();
        ASSERT_EQ(wrapper_.start(iot_, multicast_), 0);
    }

    void TearDown() override
    {
        for (std::uint32_t h : handles_)
            wrapper_.remove_session(h);
        if (started_) {
            wrapper_.stop();
            if (iot_)
                iot_->service().sync_post([] {});
        }
        sessions_.clear();
        iot_.reset();
        multicast_.reset();
        sim_.reset();
        relay_.reset();
        if (started_)
            HttpsFixture::TearDown();
    }

    // The server's answers: kDevice online, kOffline offline, relay servers at `relay_port`;
    // with `stun_port`, punch replies name that STUN server on 127.0.0.1 (else none).
    void Control(int relay_port, int stun_port = 0)
    {
        Json::Value c(Json::objectValue);
        c["mode"] = "normal";
        c["punch_time"] = 100;
        c["devices"][kDevice] = true;
        c["devices"][kOffline] = false;
        Json::Value server(Json::arrayValue);
        server.append("127.0.0.1");
        server.append(relay_port);
        server.append(0);
        c["turn"]["servers"].append(server);
        c["turn"]["uuid_hex"] = kTicketHex;
        c["turn"]["report_log"] = false;
        if (stun_port != 0) {
            Json::Value stun(Json::arrayValue);
            stun.append("127.0.0.1");
            stun.append(stun_port);
            c["punch"]["stun"].append(stun);
            c["punch"]["uuid"] = "punch-uuid";
        }
        sim_->SetControl(c);
    }

    // A session made by the wrapper, its waits shortened where a case asks.
    std::shared_ptr<p2p_session> Make()
    {
        const std::uint32_t h = wrapper_.create_session("{}");
        EXPECT_NE(h, 0u);
        handles_.push_back(h);
        auto s = std::dynamic_pointer_cast<p2p_session>(wrapper_.find_session(h));
        EXPECT_TRUE(s);
        s->configure_turn = [](vq_p2p::client_manager_turn& m) { m.second = 100ms; };
        sessions_.push_back(s);
        return s;
    }

    // Runs `during` on another thread after `delay` while `call` blocks; the call's result
    // and how long it took.
    static std::pair<int, Clock::duration> Timed(const std::function<int()>& call,
                                                 const std::function<void()>& during = nullptr,
                                                 std::chrono::milliseconds delay = 300ms)
    {
        std::thread side;
        if (during)
            side = std::thread([during, delay] {
                std::this_thread::sleep_for(delay);
                during();
            });
        const auto t0 = Clock::now();
        const int r = call();
        const auto took = Clock::now() - t0;
        if (side.joinable())
            side.join();
        return {r, took};
    }

    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }

    bool started_ = false;
    std::unique_ptr<p2ptest::PathSimulator> relay_;
    std::unique_ptr<p2ptest::IotServerSim> sim_;
    std::shared_ptr<vq_p2p::client_manager_iot> iot_;
    std::shared_ptr<vq_p2p::client_manager_multicast> multicast_;
    vq_p2p::p2p_session_wrapper wrapper_;
    std::vector<std::uint32_t> handles_;
    std::vector<std::shared_ptr<p2p_session>> sessions_;
};

// ---- connect ----

TEST_F(TopSession, ConnectWaitsTable)
{
    struct Case {
        const char* name;
        std::string json;
        // Runs on another thread while the connect waits.
        std::function<void(p2p_session&)> during;
        int result;
        std::chrono::milliseconds at_least, below;
        int mode;
    };
    const Case cases[] = {
        {"online answer", ConnectJson(kDevice, 20000), nullptr, 0, 0ms, 15000ms, 0},
        {"offline answer", ConnectJson(kOffline, 20000), nullptr, vq_p2p_id_offline, 0ms, 15000ms, 0},
        // 500 is raised to 2000: no answer ends only at that time-out.
        {"500 raised to 2000", ConnectJson(kSilent, 500), nullptr, vq_p2p_timeout, 1900ms, 15000ms, 0},
        {"other failure codes wait for the time-out", ConnectJson(kSilent, 2000),
         [](p2p_session& s) {
             s.connect_notify(vq_p2p_iot_error, vq_p2p::CALL_BY_IOT, map_info{});
             s.connect_notify(vq_p2p_lan_error, vq_p2p::CALL_BY_LAN, map_info{});
             s.connect_notify(vq_p2p_fail, vq_p2p::CALL_BY_IOT, map_info{});
         },
         vq_p2p_timeout, 1900ms, 15000ms, 0},
        {"stop_connect ends the wait", ConnectJson(kSilent, 20000), [](p2p_session& s) { s.stop_connect(nullptr); },
         vq_p2p_app_stopped, 200ms, 5000ms, 0},
        {"LAN find ends the wait", ConnectJson(kSilent, 20000),
         [](p2p_session& s) { s.connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN, LanRecord({"http"}, {80})); },
         0, 200ms, 5000ms, 5},
        // Without a positive time-out the wait is bounded by the member (shortened here).
        {"no timeout: the member bound", ConnectJson(kSilent), nullptr, vq_p2p_timeout, 1400ms, 15000ms, 0},
        {"timeout 0: the member bound", ConnectJson(kSilent, 0), nullptr, vq_p2p_timeout, 1400ms, 15000ms, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Make();
        s->default_connect_timeout = 1500ms;
        const auto [r, took] = Timed([&] { return s->start_connect(c.json.c_str()); },
                                     c.during ? std::function<void()>([&] { c.during(*s); }) : nullptr);
        EXPECT_EQ(r, c.result);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(s->mode(), c.mode);
    }
    // The managers were given the effective time-outs: 2000 for 500, the member for none.
    const auto pending = multicast_->pending_for_test();
    ASSERT_TRUE(pending.count(sessions_[2]->session_number()));
    EXPECT_EQ(pending.at(sessions_[2]->session_number()).timeout_ms, 2000);
    ASSERT_TRUE(pending.count(sessions_[6]->session_number()));
    EXPECT_EQ(pending.at(sessions_[6]->session_number()).timeout_ms, 1500);
    // A stopped session left the search table.
    EXPECT_FALSE(pending.count(sessions_[4]->session_number()));
}

// -7 only while another call of the kind waits; a stop ends the call it stops and the next
// call of the session starts afresh; only uninit ends the session (-23 at once).
TEST_F(TopSession, SecondWaitGivesSessionErrAndAStopEndsOnlyTheCallItStops)
{
    auto s = Make();
    std::atomic<int> first{1};
    std::thread waiter([&] { first = s->start_connect(ConnectJson(kSilent, 20000).c_str()); });
    ASSERT_TRUE(WaitFor([&] { return Log().find("conn_var begin wait") != std::string::npos; }, 5s));
    EXPECT_EQ(s->start_connect(ConnectJson(kSilent, 20000).c_str()), vq_p2p_session_err);
    s->stop_connect(nullptr);
    waiter.join();
    EXPECT_EQ(first.load(), vq_p2p_app_stopped);
    EXPECT_EQ(s->start_connect(ConnectJson(kDevice, 2000).c_str()), 0);
    // A stop made when no connect waits leaves the next one alone.
    s->stop_connect(nullptr);
    EXPECT_EQ(s->start_connect(ConnectJson(kDevice, 2000).c_str()), 0);

    // The same for mappings, on a session whose relay never pairs.
    relay_->set("mode", "\"never_pair\"");
    auto m = Make();
    ASSERT_EQ(m->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
    std::atomic<int> mapped{1};
    std::thread mapper([&] { mapped = m->start_port_mapping(MapJson("http", p2ptest::FreeTcpPort()).c_str()); });
    ASSERT_TRUE(WaitFor([&] { return Log().find("map_var begin wait") != std::string::npos; }, 5s));
    EXPECT_EQ(m->start_port_mapping(MapJson("http", p2ptest::FreeTcpPort()).c_str()), vq_p2p_session_err);
    m->stop_port_mapping(nullptr);
    mapper.join();
    EXPECT_EQ(mapped.load(), vq_p2p_app_stopped);
    const auto snap = m->snapshot_for_test();
    EXPECT_FALSE(snap.turn);
    EXPECT_FALSE(snap.stun);
    EXPECT_FALSE(snap.server);
    relay_->set("mode", "\"normal\"");
    const int port = p2ptest::FreeTcpPort();
    ASSERT_EQ(m->start_port_mapping(MapJson("http", port).c_str()), 0);
    EXPECT_TRUE(App(port).ok());

    // Ended by uninit: every later wait ends at once with -23.
    m->uninit(nullptr);
    EXPECT_TRUE(WaitFor([&] { return !App(port).ok(); }, 5s));
    const auto t0 = Clock::now();
    EXPECT_EQ(m->start_connect(ConnectJson(kDevice, 2000).c_str()), vq_p2p_app_stopped);
    EXPECT_EQ(m->start_port_mapping(MapJson("http", p2ptest::FreeTcpPort()).c_str()), vq_p2p_app_stopped);
    EXPECT_LT(Clock::now() - t0, 1s);
}

// ---- mapping ----

TEST_F(TopSession, MappingWaitsTable)
{
    struct Case {
        const char* name;
        const char* relay_mode;
        bool closed_relay;  // the relay servers handed out are a closed port
        std::function<void(p2p_session&)> during;
        int result;
        int mode;
        std::uint8_t path;  // the path byte status writes (0xEE: left as it was)
    };
    const Case cases[] = {
        {"relay wins", "normal", false, nullptr, 0, 3, 1},
        {"STUN -1 then the relay wins", "normal", false,
         [](p2p_session& s) { s.map_notify(vq_p2p_fail, vq_p2p::CALL_BY_STUN, map_info{}); }, 0, 3, 1},
        {"both managers fail", "normal", true,
         [](p2p_session& s) { s.map_notify(vq_p2p_fail, vq_p2p::CALL_BY_STUN, map_info{}); }, vq_p2p_fail, 0, 0xEE},
        {"stop_port_mapping ends the wait", "never_pair", false, [](p2p_session& s) { s.stop_port_mapping(nullptr); },
         vq_p2p_app_stopped, 0, 0xEE},
        {"the member bound ends the wait", "never_pair", false, nullptr, vq_p2p_timeout, 0, 0xEE},
        {"a punched report wins", "never_pair", false,
         [](p2p_session& s) {
             map_info info;
             info.device_protocols = 2 | 8;
             info.matched_protocol = 8;
             info.app_protocol = 1;
             s.map_notify(vq_p2p_success, vq_p2p::CALL_BY_STUN, std::move(info));
         },
         0, 4, 0},
    };
    const int closed = p2ptest::FreeTcpPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay_->set("mode", std::string("\"") + c.relay_mode + "\"");
        relay_->set("pair_delay_ms", c.during && c.result == 0 ? "800" : "0");
        Control(c.closed_relay ? closed : relay_->port());
        auto s = Make();
        // Only the case of the bound waits for it; the others end long before.
        s->map_wait_limit = c.result == vq_p2p_timeout ? 2000ms : 20000ms;
        ASSERT_EQ(s->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
        const int port = p2ptest::FreeTcpPort();
        const auto [r, took] = Timed([&] { return s->start_port_mapping(MapJson("auto", port).c_str()); },
                                     c.during ? std::function<void()>([&] { c.during(*s); }) : nullptr, 200ms);
        EXPECT_EQ(r, c.result);
        EXPECT_LT(took, 20s);
        EXPECT_EQ(s->mode(), c.mode);
        _VQ_P2P_STATUS_ st;
        std::memset(&st, 0, sizeof st);
        st.size = 564;
        st.proxy = 0xEE;
        ASSERT_EQ(s->status(&st), 0);
        EXPECT_EQ(st.proxy, c.path);
        EXPECT_EQ(st.size, 564u);
        if (c.result == 0) {
            EXPECT_EQ(st.support, 2u | 8u);
            EXPECT_EQ(st.find, 8u);
            EXPECT_EQ(st.app, 1u);
            App app(port);
            EXPECT_TRUE(app.ok());
        }
        if (c.result != 0) {
            // A failed mapping stopped its managers as stop_port_mapping stops them.
            const auto snap = s->snapshot_for_test();
            EXPECT_FALSE(snap.turn);
            EXPECT_FALSE(snap.stun);
            EXPECT_FALSE(snap.server);
        }
        s->stop_port_mapping(nullptr);
        s->stop_connect(nullptr);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("<client_manager_stun> stop CALL_BY_TURN"), std::string::npos);
    EXPECT_NE(log.find("<client_manager_turn> stop CALL_BY_STUN"), std::string::npos);
    EXPECT_NE(log.find("<client_manager_turn> stop CALL_BY_TIMEOUT"), std::string::npos);
}

TEST_F(TopSession, RelayedMappingCarriesBytesAndASecondMappingStartsAfresh)
{
    auto s = Make();
    ASSERT_EQ(s->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
    const int port = p2ptest::FreeTcpPort();
    ASSERT_EQ(s->start_port_mapping(MapJson("auto", port).c_str()), 0);
    {
        App app(port);
        ASSERT_TRUE(app.ok());
        const std::string bytes = p2ptest::Pattern(256 * 1024, 7);
        ASSERT_TRUE(app.Write(bytes));
        std::string back;
        ASSERT_TRUE(app.Read(bytes.size(), back));
        EXPECT_TRUE(back == bytes);
    }
    // The second mapping stops the first one's server and managers and waits anew.
    relay_->set("pair_delay_ms", "500");
    const int port2 = p2ptest::FreeTcpPort();
    const auto [r, took] = Timed([&] { return s->start_port_mapping(MapJson("http", port2).c_str()); });
    EXPECT_EQ(r, 0);
    EXPECT_GE(took, 400ms);
    EXPECT_EQ(s->mode(), 3);
    App old(port);
    EXPECT_FALSE(old.ok());
    App fresh(port2);
    EXPECT_TRUE(fresh.ok());
    _VQ_P2P_STATUS_ st{};
    ASSERT_EQ(s->status(&st), 0);
    EXPECT_EQ(st.app, 2u);  // the second mapping's protocol, not OR-ed with the first
}

// A second mapping replaces the first one's managers; the first punch manager's session,
// closing, still reports -1. That report is not the new punch's: with the new relay giving
// up, the mapping still waits and the new punch wins it.
TEST_F(TopSession, AReportOfAReplacedPunchManagerLeavesTheNextMappingWaiting)
{
    auto s = Make();
    std::mutex mutex;
    std::vector<std::uint32_t> punches;  // the numbers of the punch managers, in order
    s->configure_stun = [&](vq_p2p::client_manager_stun& m) {
        std::lock_guard<std::mutex> lock(mutex);
        punches.push_back(m.iot_index());
    };
    auto punch = [&](std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return i < punches.size() ? punches[i] : 0u;
    };
    ASSERT_EQ(s->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
    ASSERT_EQ(s->start_port_mapping(MapJson("auto", p2ptest::FreeTcpPort()).c_str()), 0);
    ASSERT_NE(punch(0), 0u);

    // The next relay servers are a closed port; the next punch probes a STUN server that
    // never answers, so it neither wins nor fails by itself while the case runs.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    std::shared_ptr<void> close_silent(nullptr, [silent](void*) { ::close(silent); });
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof at;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
    Control(p2ptest::FreeTcpPort(), ntohs(at.sin_port));
    s->map_wait_limit = 20000ms;
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    auto gave_up = [&] { return count(Log(), "<client_manager_turn> gives up"); };
    const std::size_t give_ups = gave_up();
    bool relay_gave_up = false;
    const auto [r, took] = Timed([&] { return s->start_port_mapping(MapJson("auto", p2ptest::FreeTcpPort()).c_str()); },
                                 [&] {
                                     map_info stale;
                                     stale.reporter = punch(0);
                                     s->map_notify(vq_p2p_fail, vq_p2p::CALL_BY_STUN, std::move(stale));
                                     relay_gave_up = WaitFor([&] { return gave_up() > give_ups; }, 10s);
                                     std::this_thread::sleep_for(300ms);
                                     map_info won;
                                     won.reporter = punch(1);
                                     won.device_protocols = 2;
                                     won.matched_protocol = 2;
                                     won.app_protocol = 1;
                                     s->map_notify(vq_p2p_success, vq_p2p::CALL_BY_STUN, std::move(won));
                                 },
                                 200ms);
    EXPECT_TRUE(relay_gave_up);
    EXPECT_EQ(r, 0);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(s->mode(), vq_p2p::CALL_BY_STUN);
    EXPECT_NE(punch(1), punch(0));
    EXPECT_NE(Log().find("map_notify from a replaced manager ignored"), std::string::npos);
    s->stop_port_mapping(nullptr);
    s->stop_connect(nullptr);
}

// ---- LAN ----

TEST_F(TopSession, LanProtocolSearchTable)
{
    struct Case {
        const char* name;
        std::vector<std::string> protocols;
        std::vector<int> ports;
        const char* asked;
        int result;
        std::uint32_t support, find, app;
    };
    const Case cases[] = {
        {"auto over http and media", {"http", "media"}, {80, 554}, "auto", 0, 66, 2, 1},
        {"auto prefers https", {"http", "https"}, {80, 443}, "auto", 0, 10, 8, 1},
        {"media asked", {"http", "media"}, {80, 554}, "media", 0, 66, 64, 64},
        {"ssh absent", {"http", "media"}, {80, 554}, "ssh", vq_p2p_protocol_not_find, 0, 0, 0},
        {"a name without its port", {"http", "media"}, {80}, "media", vq_p2p_protocol_not_find, 0, 0, 0},
        {"empty list", {}, {}, "auto", vq_p2p_protocol_empty, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = Make();
        const auto [r, took] = Timed([&] { return s->start_connect(ConnectJson(kSilent, 20000).c_str()); },
                                     [&] {
                                         s->connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN,
                                                           LanRecord(c.protocols, c.ports));
                                     });
        ASSERT_EQ(r, 0);
        EXPECT_EQ(s->mode(), 5);
        const int port = p2ptest::FreeTcpPort();
        EXPECT_EQ(s->start_port_mapping(MapJson(c.asked, port).c_str()), c.result);
        // No relay or punching manager was made for a LAN find.
        const auto snap = s->snapshot_for_test();
        EXPECT_FALSE(snap.turn);
        EXPECT_FALSE(snap.stun);
        EXPECT_FALSE(snap.iot);
        _VQ_P2P_STATUS_ st{};
        st.proxy = 0xEE;
        ASSERT_EQ(s->status(&st), 0);
        EXPECT_EQ(st.proxy, 2);
        EXPECT_EQ(st.support, c.support);
        EXPECT_EQ(st.find, c.find);
        EXPECT_EQ(st.app, c.app);
        if (c.result == 0) {
            App app(port);
            EXPECT_TRUE(app.ok());
        }
        s->stop_port_mapping(nullptr);
    }
    EXPECT_EQ(relay_->stats()["connections"].asInt(), 0);
}

TEST_F(TopSession, LanFindDuringTheMappingStopsTheOtherManagers)
{
    relay_->set("mode", "\"never_pair\"");
    auto s = Make();
    ASSERT_EQ(s->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
    const int port = p2ptest::FreeTcpPort();
    const auto [r, took] = Timed([&] { return s->start_port_mapping(MapJson("http", port).c_str()); }, [&] {
        s->connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN, LanRecord({"http"}, {80}));
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(s->mode(), 5);
    const std::string log = Log();
    EXPECT_NE(log.find("<client_manager_turn> stop CALL_BY_LAN"), std::string::npos);
    EXPECT_NE(log.find("<client_manager_stun> stop CALL_BY_LAN"), std::string::npos);
}

TEST_F(TopSession, MappingAfterStopConnectHasNoPath)
{
    // The connect's stop drops the managers until the next connect: neither a LAN find nor
    // the IoT side is left.
    auto lan = Make();
    ASSERT_EQ(Timed([&] { return lan->start_connect(ConnectJson(kSilent, 20000).c_str()); },
                    [&] { lan->connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN, LanRecord({"http"}, {80})); })
                  .first,
              0);
    lan->stop_connect(nullptr);
    EXPECT_EQ(lan->start_port_mapping(MapJson("http", p2ptest::FreeTcpPort()).c_str()), vq_p2p_fail);
    auto online = Make();
    ASSERT_EQ(online->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
    online->stop_connect(nullptr);
    EXPECT_EQ(online->start_port_mapping(MapJson("http", p2ptest::FreeTcpPort()).c_str()), vq_p2p_fail);
    EXPECT_FALSE(online->snapshot_for_test().turn);
    // The next connect takes the managers up again, and its mapping has its path.
    ASSERT_EQ(online->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);
    EXPECT_EQ(online->start_port_mapping(MapJson("http", p2ptest::FreeTcpPort()).c_str()), 0);
}

TEST_F(TopSession, PortInUseGivesLocalServerStartFailed)
{
    p2ptest::AcceptingSocket busy;
    auto s = Make();
    ASSERT_EQ(Timed([&] { return s->start_connect(ConnectJson(kSilent, 20000).c_str()); },
                    [&] { s->connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN, LanRecord({"http"}, {80})); })
                  .first,
              0);
    EXPECT_EQ(s->start_port_mapping(MapJson("http", busy.port()).c_str()), vq_p2p_local_server_start_failed);
}

// ---- the end of a mapping ----

// However a mapping ends for its caller (its stop, or the session's removal as destroy and
// uninit make it), the call that ends it returns only once the port is closed: right after
// the return a connection to the port is refused and another program's listener takes the
// port, in every cycle.
TEST_F(TopSession, TheCallThatEndsAMappingReturnsOnceItsPortIsClosed)
{
    struct Case {
        const char* name;
        bool remove;
        int cycles;
    };
    const Case cases[] = {{"stop_port_mapping", false, 200}, {"removal", true, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<p2p_session> s;
        std::uint32_t h = 0;
        int served_after = 0, taken_after = 0;
        for (int i = 0; i < c.cycles; ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i));
            // A LAN find is the path: nothing but the local server is made.
            if (!s || c.remove) {
                h = wrapper_.create_session("{}");
                s = std::dynamic_pointer_cast<p2p_session>(wrapper_.find_session(h));
                ASSERT_TRUE(s);
                s->connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN, LanRecord({"http"}, {80}));
                ASSERT_TRUE(WaitFor([&] { return s->mode() == vq_p2p::CALL_BY_LAN; }, 10s));
            }
            const int port = p2ptest::FreeTcpPort();
            ASSERT_EQ(s->start_port_mapping(MapJson("http", port).c_str()), 0);
            ASSERT_FALSE(p2ptest::LoopbackPortFree(port)) << "the mapping listens";
            if (c.remove)
                ASSERT_EQ(wrapper_.remove_session(h), 0);
            else
                ASSERT_EQ(s->stop_port_mapping(nullptr), 0);
            served_after += p2ptest::LoopbackConnectRefused(port) ? 0 : 1;
            taken_after += p2ptest::LoopbackPortFree(port) ? 0 : 1;
        }
        if (!c.remove)
            handles_.push_back(h);
        EXPECT_EQ(served_after, 0) << "cycles whose port still took a connection right after the return";
        EXPECT_EQ(taken_after, 0) << "cycles whose port another listener could not take right after the return";
    }
}

// Made on the io thread, a stop cannot wait for itself: it returns at once, the port still
// served meanwhile, and closes right after the work that called it.
TEST_F(TopSession, AStopOnTheIoThreadClosesThePortRightAfterTheWorkThatCalledIt)
{
    auto s = Make();
    s->connect_notify(vq_p2p_success, vq_p2p::CALL_BY_LAN, LanRecord({"http"}, {80}));
    ASSERT_TRUE(WaitFor([&] { return s->mode() == vq_p2p::CALL_BY_LAN; }, 10s));
    const int port = p2ptest::FreeTcpPort();
    ASSERT_EQ(s->start_port_mapping(MapJson("http", port).c_str()), 0);
    int ret = 1;
    bool listened_during_the_call = false;
    ASSERT_EQ(s->service().sync_post([&] {
        ret = s->stop_port_mapping(nullptr);
        listened_during_the_call = !p2ptest::LoopbackPortFree(port);
    }),
              0);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(listened_during_the_call) << "the stop ran inside the work that called it";
    ASSERT_EQ(s->service().sync_post([] {}), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(port));
    EXPECT_TRUE(p2ptest::LoopbackPortFree(port));
}

// ---- status, handles, the caller's JSON ----

TEST_F(TopSession, StatusBeforeAPathWritesTheThreeFieldsAndKeepsThePathByte)
{
    auto s = Make();
    _VQ_P2P_STATUS_ st;
    std::memset(&st, 0x5A, sizeof st);
    st.size = 564;
    st.proxy = 0x7F;
    ASSERT_EQ(s->status(&st), 0);
    EXPECT_EQ(st.size, 564u);
    EXPECT_EQ(st.proxy, 0x7F);
    EXPECT_EQ(st.support, 0u);
    EXPECT_EQ(st.find, 0u);
    EXPECT_EQ(st.app, 0u);
    EXPECT_EQ(st.regions[0], 0x5A);  // untouched
    EXPECT_EQ(st.reserved1[0], 0x5A);
    EXPECT_EQ(s->status(nullptr), vq_p2p_fail);
}

TEST_F(TopSession, HandlesCountFromOneAndRemovalOfAnUnknownHandleFails)
{
    vq_p2p::p2p_session_wrapper w;
    ASSERT_EQ(w.start(iot_, multicast_), 0);
    EXPECT_EQ(w.create_session(nullptr), 1u);
    EXPECT_EQ(w.create_session("{}"), 2u);
    EXPECT_EQ(w.create_session("not json"), 3u);  // init does not read the text
    EXPECT_EQ(w.session_count(), 3u);
    EXPECT_EQ(w.remove_session(2), 0);
    EXPECT_EQ(w.remove_session(2), vq_p2p_session_not_found);
    EXPECT_EQ(w.remove_session(0), vq_p2p_session_not_found);
    EXPECT_EQ(w.find_session(2), nullptr);
    EXPECT_NE(w.find_session(3), nullptr);
    w.remove_session(1);
    w.remove_session(3);
    EXPECT_EQ(w.start(nullptr, multicast_), vq_p2p_alloc_error);
}

TEST_F(TopSession, CallerJsonTable)
{
    struct Case {
        const char* name;
        const char* json;  // null: a null text
        int result;
    };
    const Case connect_cases[] = {
        {"null", nullptr, vq_p2p_param_err},
        {"not JSON", "{\"id\":", vq_p2p_parse_json_err},
        {"not an object", "[\"ABAdev\"]", vq_p2p_param_err},
        {"no id", "{\"timeout\":2000}", vq_p2p_param_err},
        {"empty id", "{\"id\":\"\"}", vq_p2p_param_err},
        {"id a number", "{\"id\":5}", vq_p2p_param_err},
        {"timeout a text", "{\"id\":\"ABAdev\",\"timeout\":\"2000\"}", vq_p2p_param_err},
    };
    auto c = Make();
    for (const Case& k : connect_cases)
        EXPECT_EQ(c->start_connect(k.json), k.result) << k.name;
    // The session is still usable after every refusal.
    EXPECT_EQ(c->start_connect(ConnectJson(kDevice, 20000).c_str()), 0);

    const Case map_cases[] = {
        {"null", nullptr, vq_p2p_param_err},
        {"not JSON", "protocol=http", vq_p2p_parse_json_err},
        {"not an object", "7", vq_p2p_param_err},
        {"no protocol", "{\"local_port\":8080}", vq_p2p_param_err},
        {"empty protocol", "{\"protocol\":\"\",\"local_port\":8080}", vq_p2p_param_err},
        {"protocol a number", "{\"protocol\":2,\"local_port\":8080}", vq_p2p_param_err},
        {"local_port a text", "{\"protocol\":\"http\",\"local_port\":\"8080\"}", vq_p2p_param_err},
        {"no local_port", "{\"protocol\":\"http\"}", vq_p2p_param_err},
        {"local_port 0", "{\"protocol\":\"http\",\"local_port\":0}", vq_p2p_param_err},
        {"local_port -1", "{\"protocol\":\"http\",\"local_port\":-1}", vq_p2p_param_err},
        {"local_port 65536", "{\"protocol\":\"http\",\"local_port\":65536}", vq_p2p_param_err},
    };
    for (const Case& k : map_cases)
        EXPECT_EQ(c->start_port_mapping(k.json), k.result) << k.name;
    const auto snap = c->snapshot_for_test();
    EXPECT_FALSE(snap.turn);
    EXPECT_FALSE(snap.server);
    const int port = p2ptest::FreeTcpPort();
    EXPECT_EQ(c->start_port_mapping(MapJson("auto", port).c_str()), 0);
}

} // namespace

namespace {

// Many sessions at once, as the sanitizer builds run them: each made, connected, mapped
// through the relay, asked for its status, stopped and removed, from eight threads.
TEST_F(TopSession, FiftySessionsFromEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kSessions = 50;
    std::atomic<int> next{0}, connected{0}, mapped{0}, removed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < kSessions; i = next++) {
                const std::uint32_t h = wrapper_.create_session("{}");
                auto s = std::dynamic_pointer_cast<p2p_session>(wrapper_.find_session(h));
                if (!s)
                    continue;
                s->configure_turn = [](vq_p2p::client_manager_turn& m) { m.second = 100ms; };
                if (s->start_connect(ConnectJson(kDevice, 20000).c_str()) == 0)
                    ++connected;
                const int port = p2ptest::FreeTcpPort();
                if (s->start_port_mapping(MapJson("auto", port).c_str()) == 0) {
                    _VQ_P2P_STATUS_ st{};
                    if (s->status(&st) == 0 && st.proxy == 1)
                        ++mapped;
                }
                s->stop_port_mapping(nullptr);
                s->stop_connect(nullptr);
                if (wrapper_.remove_session(h) == 0)
                    ++removed;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(connected.load(), kSessions);
    EXPECT_EQ(mapped.load(), kSessions);
    EXPECT_EQ(removed.load(), kSessions);
    EXPECT_EQ(wrapper_.session_count(), 0u);
}

TEST_F(TopSession, WrapperStopWithLiveSessionsReturnsPromptly)
{
    std::vector<std::shared_ptr<p2p_session>> live;
    std::vector<std::thread> waiters;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
        auto s = Make();
        s->default_connect_timeout = 2000ms;
        live.push_back(s);
        waiters.emplace_back([s, &ended] {
            s->start_connect(ConnectJson(kSilent).c_str());
            ++ended;
        });
    }
    ASSERT_TRUE(WaitFor([&] {
        std::size_t n = 0;
        for (std::size_t at = Log().find("conn_var begin wait"); at != std::string::npos;
             at = Log().find("conn_var begin wait", at + 1))
            ++n;
        return n == 4;
    }, 10s));
    const auto t0 = Clock::now();
    EXPECT_EQ(wrapper_.stop(), 0);
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(wrapper_.iot(), nullptr);
    // The waits still end by their own bound.
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(ended.load(), 4);
    EXPECT_LT(Clock::now() - t0, 10s);
}

} // namespace
