// The local listening server of a port mapping and the LAN local session: the server's one
// report (listening, a port in use), the local session it makes per accepted connection
// for each path, and the LAN local session carried by the LAN manager's test entry to a
// listening socket that stands in for the device: first-bytes classification, bytes held
// until the device link is ready, and the one stop of its manager.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "p2p_library_fixture.h"
#include "support/app_connection.h"
#include "support/p2p_test_util.h"
#include "support/recording_requesters.h"
#include "v0/common/net_log.h"
#include "v0/lan/client_manager_lan.h"
#include "v0/lan/local_tcp_session_lan.h"
#include "v0/punch/local_tcp_session_stun.h"
#include "v0/session/caller_code.h"
#include "v0/top/local_tcp_server.h"
#include "v0/turn/local_tcp_session_turn.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::App;
using p2ptest::WaitFor;
using vq_p2p::local_tcp_server;

// Keeps the local-server reports.
class ServerReports : public p2ptest::RecordingSession {
public:
    void local_server_notify(vq_p2p_error_code code, unsigned int origin) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({code, origin});
    }
    std::vector<Notice> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notice> reports_;
};

class LocalServer : public P2PLibraryFixture {
protected:
    void TearDown() override
    {
        for (auto& s : servers_)
            s->stop_sync();
        servers_.clear();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& m : managers_)
                m->stop(vq_p2p::CALL_BY_STOP);
            for (auto& c : made_)
                c->stop_sync();
            managers_.clear();
            brought_up_ = 0;
            made_.clear();
            made_by_mode_.clear();
        }
        P2PLibraryFixture::TearDown();
    }

    // A server of `mode` on a free port; LAN connections go to `device_port`, their
    // managers started by the test through Go().
    // `configure` runs before the start.
    std::shared_ptr<local_tcp_server> Server(unsigned int mode, int port, int device_port = 0, bool addresses = true,
                                             const std::function<void(local_tcp_server&)>& configure = {})
    {
        std::vector<vq_p2p::_ip_addr_info_> list;
        if (addresses)
            list.push_back({"127.0.0.1", device_port, 0});
        auto s = std::make_shared<local_tcp_server>("ABAdev", nullptr, session_, mode, nullptr, std::move(list));
        s->on_client_made = [this, mode](const std::shared_ptr<vq_p2p::tcp_client>& c) {
            // Shorter than the library's: a closed application's connection ends soon after
            // the device's last answer.
            std::static_pointer_cast<vq_p2p::local_tcp_session>(c)->app_end_quiet_limit = 1s;
            std::lock_guard<std::mutex> lock(mutex_);
            made_.push_back(c);
            made_by_mode_[mode].push_back(c);
            if (auto lan = std::dynamic_pointer_cast<vq_p2p::local_tcp_session_lan>(c))
                lan->start_manager = [this](vq_p2p::client_manager_lan& m) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    managers_.push_back(m.shared_from_this());
                };
        };
        s->set_ip_and_port("127.0.0.1", port);
        if (configure)
            configure(*s);
        s->start();
        servers_.push_back(s);
        return s;
    }
    std::vector<std::shared_ptr<vq_p2p::tcp_client>> Made(unsigned int mode)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_by_mode_[mode];
    }
    std::size_t Managers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return managers_.size();
    }
    // Opens `bound` connections to the listener at `port`, each with its path work started
    // before the next; complete openings, so that they stay however long the case runs.
    void FillTheBound(int port, std::size_t bound, std::vector<std::unique_ptr<App>>& live)
    {
        for (std::size_t i = 0; i < bound; ++i) {
            live.push_back(std::make_unique<App>(port));
            ASSERT_TRUE(live.back()->ok());
            ASSERT_TRUE(live.back()->Write("GET / HTTP/1.1\r\n"));
            ASSERT_TRUE(WaitFor([&] { return Managers() == i + 1; }, 5s));
        }
    }
    // Brings the device link of every LAN manager made since the last call up. Once only:
    // a manager run again (also one stopped with its finished case) resolves its device
    // address anew and connects there again, and a later case's device, given that port
    // again, would then accept a connection that carries none of its bytes.
    void Go()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (; brought_up_ < managers_.size(); ++brought_up_)
            managers_[brought_up_]->run_for_test();
    }
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }
    static std::size_t Count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    std::shared_ptr<ServerReports> session_ = std::make_shared<ServerReports>();
    std::mutex mutex_;
    std::vector<std::shared_ptr<local_tcp_server>> servers_;
    std::vector<std::shared_ptr<vq_p2p::tcp_client>> made_;
    std::map<unsigned int, std::vector<std::shared_ptr<vq_p2p::tcp_client>>> made_by_mode_;
    std::vector<std::shared_ptr<vq_p2p::client_manager_lan>> managers_;
    std::size_t brought_up_ = 0;
};

TEST_F(LocalServer, ReportsOnceListeningOrAPortInUse)
{
    const int port = p2ptest::FreeTcpPort();
    auto s = Server(vq_p2p::CALL_BY_LAN, port);
    ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == 1; }, 5s));
    EXPECT_EQ(session_->reports()[0].code, 0);
    EXPECT_EQ(session_->reports()[0].origin, vq_p2p::CALL_BY_SERVER);

    auto second = std::make_shared<ServerReports>();
    auto busy = std::make_shared<local_tcp_server>("ABAdev", nullptr, second, vq_p2p::CALL_BY_LAN, nullptr,
                                                   std::vector<vq_p2p::_ip_addr_info_>{});
    busy->set_ip_and_port("127.0.0.1", port);
    busy->start();
    servers_.push_back(busy);
    ASSERT_TRUE(WaitFor([&] { return second->reports().size() == 1; }, 5s));
    EXPECT_EQ(second->reports()[0].code, vq_p2p_local_server_start_failed);
    // Stops report nothing more.
    s->stop(vq_p2p::CALL_BY_STOP);
    busy->stop(vq_p2p::CALL_BY_STOP);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(session_->reports().size(), 1u);
    EXPECT_EQ(second->reports().size(), 1u);
    const std::string log = Log();
    EXPECT_NE(log.find("<local_tcp_server> stop CALL_BY_STOP"), std::string::npos);
    EXPECT_EQ(Count(log, "notify local_server_var to p2p_session"), 2u);
}

TEST_F(LocalServer, EachAcceptedConnectionGetsTheLocalSessionOfThePath)
{
    struct Case {
        unsigned int mode;
        const char* kind;
    } cases[] = {{vq_p2p::CALL_BY_TURN, "turn"}, {vq_p2p::CALL_BY_STUN, "stun"}, {vq_p2p::CALL_BY_LAN, "lan"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const int port = p2ptest::FreeTcpPort();
        Server(c.mode, port);
        ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == servers_.size(); }, 5s));
        App a(port), b(port);
        ASSERT_TRUE(a.ok());
        ASSERT_TRUE(b.ok());
        // Two applications, two local sessions (the listener makes one ahead of each accept).
        ASSERT_TRUE(WaitFor([&] { return Made(c.mode).size() >= 2; }, 5s));
        const auto made = Made(c.mode);
        for (const auto& m : made) {
            EXPECT_EQ(std::dynamic_pointer_cast<vq_p2p::local_tcp_session_turn>(m) != nullptr,
                      c.mode == vq_p2p::CALL_BY_TURN);
            EXPECT_EQ(std::dynamic_pointer_cast<vq_p2p::local_tcp_session_stun>(m) != nullptr,
                      c.mode == vq_p2p::CALL_BY_STUN);
            EXPECT_EQ(std::dynamic_pointer_cast<vq_p2p::local_tcp_session_lan>(m) != nullptr,
                      c.mode == vq_p2p::CALL_BY_LAN);
        }
        EXPECT_NE(made[0], made[1]);
    }
    // Each LAN application got its own LAN manager.
    EXPECT_TRUE(WaitFor([&] { return Managers() == 2; }, 5s));
}

// A 12-byte control head ("VQP2PMSG", length) followed by `text` and a closing byte.
std::string Head(const std::string& text)
{
    const std::uint32_t l = static_cast<std::uint32_t>(text.size() + 1);
    std::string out = "VQP2PMSG";
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((l >> (8 * i)) & 0xFF);
    return out + text + '\0';
}

TEST_F(LocalServer, LanSessionClassifiesHoldsAndForwardsTable)
{
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: cam\r\n\r\n";
    const std::string data100 = p2ptest::Pattern(100, 3);
    const std::string lower_head("vqp2pmsg\x06\0\0\0abcd", 16);
    struct Case {
        const char* name;
        std::vector<std::string> segments;  // written before the device link is ready
        std::string device_gets;
        const char* logged;                 // "dbg_msg:" text, or null
    } cases[] = {
        {"whole GET in one segment", {get}, get, "dbg_msg:GET /INDEX.HTML HTTP/1.1"},
        {"GET split after two letters", {"GE", get.substr(2)}, get, "dbg_msg:GET /INDEX.HTML HTTP/1.1"},
        {"three letters of no word", {"abc", "defghijklmnop"}, "abcdefghijklmnop", nullptr},
        {"control head then data", {Head("hello") + data100}, data100, "dbg_msg:hello"},
        {"head longer than what came", {Head("later").substr(0, 14), Head("later").substr(14) + "tail"}, "tail",
         "dbg_msg:later"},
        {"lower-case head letters are data", {lower_head}, lower_head, nullptr},
        {"short lower-case head letters wait", {"vqp2p", "msg and more"}, "vqp2pmsg and more", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p2ptest::AcceptingSocket device;
        const int port = p2ptest::FreeTcpPort();
        const std::size_t managers = Managers();
        Server(vq_p2p::CALL_BY_LAN, port, device.port());
        ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == servers_.size(); }, 5s));
        App app(port);
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(WaitFor([&] { return Managers() == managers + 1; }, 5s));
        for (const auto& s : c.segments) {
            ASSERT_TRUE(app.Write(s));
            std::this_thread::sleep_for(50ms);
        }
        // Nothing reaches the device before its link is ready; then all of it, in order.
        Go();
        auto dev = device.Accept();
        ASSERT_TRUE(dev->ok());
        const std::string after = "|after the link is ready";
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(app.Write(after));
        std::string got;
        ASSERT_TRUE(dev->Read(c.device_gets.size() + after.size(), got));
        EXPECT_EQ(got, c.device_gets + after);
        // The device's bytes reach the application.
        ASSERT_TRUE(dev->Write("pong"));
        std::string back;
        ASSERT_TRUE(app.Read(4, back));
        EXPECT_EQ(back, "pong");
        if (c.logged)
            EXPECT_NE(Log().find(c.logged), std::string::npos);
        servers_.back()->stop(vq_p2p::CALL_BY_STOP);
    }
}

TEST_F(LocalServer, ClosingTheApplicationStopsItsLanManagerOnce)
{
    p2ptest::AcceptingSocket device;
    const int port = p2ptest::FreeTcpPort();
    Server(vq_p2p::CALL_BY_LAN, port, device.port());
    ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == 1; }, 5s));
    {
        App app(port);
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(WaitFor([&] { return Managers() == 1; }, 5s));
        Go();
        auto dev = device.Accept();
        ASSERT_TRUE(dev->ok());
        ASSERT_TRUE(app.Write("x"));
        std::string got;
        ASSERT_TRUE(dev->Read(1, got));
        app.Close();
        EXPECT_TRUE(dev->WaitEof(5s));
    }
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "<client_manager_lan> stop CALL_BY_LOCAL_ERROR") >= 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Count(Log(), "<client_manager_lan> stop CALL_BY_LOCAL_ERROR"), 1u);
}

// Opening bytes that never complete: the connection is closed once the opening limit has
// passed, with one log line; a completed opening is kept past it and carries its bytes.
TEST_F(LocalServer, StalledOpeningBytesAreClosedAfterTheLimit)
{
    constexpr auto kLimit = 400ms;
    p2ptest::AcceptingSocket device;
    const int port = p2ptest::FreeTcpPort();
    Server(vq_p2p::CALL_BY_LAN, port, device.port(), true, [&](local_tcp_server& s) { s.opening_limit = kLimit; });
    ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == 1; }, 5s));
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"request line begun", "G"},
        {"head magic and length", Head("[conn]cam").substr(0, 12)},
        {"head text short", Head("[conn]cam").substr(0, 15)},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t lines = Count(Log(), "<opening_limit>");
        App app(port);
        ASSERT_TRUE(app.ok());
        const auto start = std::chrono::steady_clock::now();
        if (!c.bytes.empty())
            ASSERT_TRUE(app.Write(c.bytes));
        EXPECT_TRUE(app.WaitEof(10s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit - 50ms);
        ASSERT_TRUE(WaitFor([&] { return Count(Log(), "<opening_limit>") > lines; }, 5s));
        EXPECT_EQ(Count(Log(), "<opening_limit>"), lines + 1);
    }
    // Opening bytes that trickle in, each well within the limit of the one before: the
    // limit counts from the accept, not from the last read.
    {
        SCOPED_TRACE("trickle");
        const std::size_t lines = Count(Log(), "<opening_limit>");
        App trickle(port);
        ASSERT_TRUE(trickle.ok());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(trickle.Write("GET /"));
        bool ended = false;
        for (int i = 0; i < 40 && !ended; ++i) {
            trickle.Write("a");
            ended = trickle.WaitEof(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit / 4));
        }
        EXPECT_TRUE(ended) << "closed while its bytes kept coming";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kLimit + 2s);
        ASSERT_TRUE(WaitFor([&] { return Count(Log(), "<opening_limit>") > lines; }, 5s));
        EXPECT_EQ(Count(Log(), "<opening_limit>"), lines + 1);
    }
    App app(port);
    ASSERT_TRUE(app.ok());
    const std::string get = "GET /index.html HTTP/1.1\r\n";
    ASSERT_TRUE(app.Write(get));
    EXPECT_FALSE(app.WaitEof(3 * kLimit)) << "a completed opening stays";
    ASSERT_TRUE(WaitFor([&] { return Managers() == 6; }, 5s));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        managers_.back()->run_for_test();
    }
    auto dev = device.Accept();
    ASSERT_TRUE(dev->ok());
    std::string got;
    ASSERT_TRUE(dev->Read(get.size(), got));
    EXPECT_EQ(got, get);
}

// A program that opens connection after connection: past the bound each is closed at once
// with one log line and starts no path work (no LAN manager); a place freed by an ended
// connection serves the next application.
TEST_F(LocalServer, ConnectionsPastTheBoundAreClosedAtOnceAndStartNoPathWork)
{
    constexpr std::size_t kBound = 4;
    p2ptest::AcceptingSocket device;
    const int port = p2ptest::FreeTcpPort();
    auto s = Server(vq_p2p::CALL_BY_LAN, port, device.port(), true,
                    [&](local_tcp_server& server) { server.max_clients = kBound; });
    ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == 1; }, 5s));
    std::vector<std::unique_ptr<App>> live;
    ASSERT_NO_FATAL_FAILURE(FillTheBound(port, kBound, live));
    const std::size_t lines = Count(Log(), "the bound of this listener");
    for (int i = 0; i < 20; ++i) {
        App over(port);
        ASSERT_TRUE(over.ok());
        over.Write("GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(over.WaitEof(5s)) << "closed at once";
    }
    EXPECT_EQ(Count(Log(), "the bound of this listener") - lines, 20u);
    EXPECT_EQ(Managers(), kBound) << "no path work for a refused connection";
    EXPECT_EQ(s->live_clients(), kBound);
    // One ends (a reset): the next application gets its place and its path.
    live.front()->Reset();
    ASSERT_TRUE(WaitFor([&] { return s->live_clients() < kBound; }, 5s));
    App app(port);
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitFor([&] { return Managers() == kBound + 1; }, 5s));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        managers_.back()->run_for_test();
    }
    auto dev = device.Accept();
    ASSERT_TRUE(dev->ok());
    ASSERT_TRUE(app.Write("served"));
    std::string got;
    ASSERT_TRUE(dev->Read(6, got));
    EXPECT_EQ(got, "served");
}

// At the bound, a new connection takes the place of the connection idle longest once no
// byte moved through it for the idle time (closed with one log line); the others stay.
TEST_F(LocalServer, AtTheBoundTheConnectionIdleLongestMakesRoom)
{
    constexpr std::size_t kBound = 4;
    constexpr auto kIdle = 300ms;
    p2ptest::AcceptingSocket device;
    const int port = p2ptest::FreeTcpPort();
    auto s = Server(vq_p2p::CALL_BY_LAN, port, device.port(), true, [&](local_tcp_server& server) {
        server.max_clients = kBound;
        server.idle_displace_after = std::chrono::milliseconds(kIdle);
    });
    ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == 1; }, 5s));
    std::vector<std::unique_ptr<App>> live;
    ASSERT_NO_FATAL_FAILURE(FillTheBound(port, kBound, live));
    // The idleness itself is what the case waits for.
    std::this_thread::sleep_for(kIdle + 100ms);
    const std::size_t lines = Count(Log(), "idle for");
    App next(port);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.Write("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(live.front()->WaitEof(5s)) << "the idlest made room";
    ASSERT_TRUE(WaitFor([&] { return Managers() == kBound + 1; }, 5s)) << "the new one is served";
    EXPECT_EQ(Count(Log(), "idle for") - lines, 1u);
    ASSERT_TRUE(WaitFor([&] { return s->live_clients() == kBound; }, 5s));
    for (std::size_t i = 1; i < kBound; ++i)
        EXPECT_FALSE(live[i]->WaitEof(10ms)) << "connection " << i << " stays";
}

TEST_F(LocalServer, LanConnectionWithoutDeviceAddressesIsClosed)
{
    const int port = p2ptest::FreeTcpPort();
    Server(vq_p2p::CALL_BY_LAN, port, 0, false);
    ASSERT_TRUE(WaitFor([&] { return session_->reports().size() == 1; }, 5s));
    App app(port);
    ASSERT_TRUE(app.ok());
    EXPECT_TRUE(app.WaitEof(5s));
    EXPECT_EQ(Managers(), 0u);
    EXPECT_NE(Log().find("multicast_ip_info empty"), std::string::npos);
}

} // namespace
