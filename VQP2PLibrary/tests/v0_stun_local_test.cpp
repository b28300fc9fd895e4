// Local connections of a port mapping over the punched path, through real sockets: the
// punching manager asks the simulated IoT server (peers/iot_server.py) for the punch, the
// simulated device (peers/v0_punch_sim.py) answers it and bridges the channels' segments
// to libnice's pseudo-TCP (tests/tools/nice_ptcp_peer.c), which carries each channel to
// the TCP backend of its protocol; a test listener stands in for the mapping's local
// server and makes one local session per accepted connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <json/json.h>

#include "core/common/mapping_budget.h"
#include "core/common/peer_reading.h"
#include "https_fixture.h"
#include "process_memory.h"
#include "support/app_connection.h"
#include "support/byte_pattern.h"
#include "support/child_process.h"
#include "support/half_close_exchange.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "support/recording_requesters.h"
#include "support/refused_peer_lookup.h"
#include "support/send_buffer_session.h"
#include "v0/common/io_service.h"
#include "v0/common/net_log.h"
#include "v0/net/tcp_server.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/punch/local_tcp_session_stun.h"
#include "v0/punch/session_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::AcceptingSocket;
using p2ptest::App;
using p2ptest::Pattern;
using p2ptest::Peak;
using p2ptest::WaitFor;
using vq_p2p::client_manager_stun;
using vq_p2p::local_tcp_session_stun;

constexpr const char* kDevice = "ABAdev";
constexpr const char* kUuid = "punch-uuid-58";
// How long a step may take on a loaded machine: channels open and bytes cross the simulated
// device and the libnice peer, each a process of its own that a busy machine holds back.
constexpr std::chrono::milliseconds kLoadedWait = std::chrono::seconds(30);

// The punching-manager cases built into the same program fetch their region's list over
// TLS before this suite starts, which loads the library's trust store for the whole
// process: the test CA has to be named before any case.
const bool kStunPathTestCaFirst = HttpsFixture::TrustTestCaBeforeAnyCase();

std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The device's service writes its whole answer and closes, on a thread of its own: its
// writes block while the path holds it back for a slow application.
std::thread AnswerAndClose(App& dev, const std::string& answer)
{
    return std::thread([&dev, &answer] {
        dev.Write(answer);
        dev.Close();
    });
}

// A local session whose supervision tick the test shortens (its read time-out is 15 ticks).
class TickedLocal : public p2ptest::WithSendBuffer<local_tcp_session_stun> {
public:
    TickedLocal(const std::string& id, std::shared_ptr<client_manager_stun> manager, std::chrono::milliseconds tick)
        : WithSendBuffer(id, std::move(manager))
    {
        tick_ = tick;
    }
};

// Stands in for the mapping's local server: one local session per accepted connection.
class StunListener : public vq_p2p::tcp_server {
public:
    explicit StunListener(std::shared_ptr<client_manager_stun> manager) : manager_(std::move(manager)) {}
    std::shared_ptr<vq_p2p::tcp_client> create_client() override
    {
        auto s = std::make_shared<TickedLocal>(kDevice, manager_, tick);
        s->delay_stop_limit = delay_stop;
        if (quiet)
            s->app_end_quiet_limit = *quiet;
        std::lock_guard<std::mutex> lock(mutex_);
        if (keep_sessions)
            sessions_.push_back(s);
        made_.push_back(s);
        return s;
    }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}
    std::vector<std::shared_ptr<TickedLocal>> sessions() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_;
    }
    // Every session made, without keeping it alive.
    std::vector<std::weak_ptr<TickedLocal>> made() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds delay_stop{3000};
    // Shorter than the library's (none: the library's own): a closed application's
    // connection ends soon after the device's last answer.
    std::optional<std::chrono::milliseconds> quiet{std::chrono::milliseconds(2000)};
    bool keep_sessions = true;
    // Before the start: the accepted connections share a mapping's budget.
    void share_budget(std::uint64_t cap, std::uint64_t min_share)
    {
        client_budget_ = std::make_shared<vq_p2p::mapping_budget>(cap, min_share);
    }

private:
    std::vector<std::weak_ptr<TickedLocal>> made_;
    std::shared_ptr<client_manager_stun> manager_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<TickedLocal>> sessions_;
};

class StunPath : public HttpsFixture {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped())
            return;
        started_ = true;
        nice_port_ = vq_p2p_test::free_udp_port();
        punch_ = std::make_unique<p2ptest::PathSimulator>(std::vector<std::string>{
            "/usr/bin/python3", p2ptest::PeersScript("v0_punch_sim.py"), "--bridge-to",
            "127.0.0.1:" + std::to_string(nice_port_), "--lifetime", "900"});  // a gibibyte at a device's pace takes 9 min
        ASSERT_TRUE(punch_->ok()) << punch_->errors();
        ASSERT_TRUE(punch_->set("uuid", "\"" + Hex(kUuid) + "\""));
        ASSERT_TRUE(punch_->set("protocols", R"(["http", "https"])"));
        // As a device does, it heartbeats: a long transfer leaves the path quiet one way.
        ASSERT_TRUE(punch_->set("heartbeat_ms", "1000"));
        ASSERT_TRUE(punch_->set("synack", "\"every\""));
        const Json::Value ports = punch_->stats()["ports"];
        device_port_ = ports["device"].asInt();
        bridge_port_ = ports["bridge"].asInt();

        sim_ = std::make_unique<p2ptest::IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(sim_->ok());
        Json::Value c(Json::objectValue);
        c["mode"] = "normal";
        c["punch_time"] = 100;
        c["punch"]["uuid"] = kUuid;
        Json::Value cand(Json::arrayValue);
        cand.append("127.0.0.1");
        cand.append(device_port_);
        c["punch"]["cand"].append(cand);
        c["punch"]["report_log"] = false;
        sim_->SetControl(c);
        iot_ = p2ptest::MakeIotManager(*sim_);
        iot_->start();
    }

    void TearDown() override
    {
        if (listener_)
            listener_->stop_sync();
        listener_.reset();
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            manager_->service().sync_post([] {});
        }
        manager_.reset();
        if (iot_) {
            iot_->stop(vq_p2p::CALL_BY_STOP);
            iot_->service().sync_post([] {});
        }
        iot_.reset();
        nice_.reset();
        sim_.reset();
        punch_.reset();
        if (started_)
            HttpsFixture::TearDown();
    }

    // libnice's pseudo-TCP behind the simulated device, each channel carried to
    // `host`:`backend` (the device's service of protocol "http").
    void StartNice(const std::string& host, int backend)
    {
        nice_ = std::make_unique<vq_p2p_test::child_process>(std::vector<std::string>{
            std::string(VQ_NICE_PTCP_PEER), "--accept", "--local", "127.0.0.1:" + std::to_string(nice_port_),
            "--remote", "127.0.0.1:" + std::to_string(bridge_port_), "--channels", "256", "--timeout-ms", "900000",
            "--backend", "http=" + host + ":" + std::to_string(backend)});
        ASSERT_TRUE(nice_->started());
    }

    // Starts the punching manager and waits for the punch; then the test listener.
    void Punch(bool wait = true)
    {
        manager_ = std::make_shared<client_manager_stun>(kDevice, iot_, "http",
                                                         std::shared_ptr<vq_p2p::p2p_session_base>(session_));
        manager_->start();
        if (wait)
            ASSERT_TRUE(WaitFor([&] { return PunchedOnce(); }, 10s));
        listener_ = std::make_shared<StunListener>(manager_);
        listener_->tick = tick;
        listener_->delay_stop = delay_stop_;
        listener_->quiet = quiet_;
        listener_->keep_sessions = keep_sessions_;
        listener_->set_ip_and_port(host_, 0);
        listener_->start();
        ASSERT_TRUE(WaitFor([&] { return listener_->listen_endpoint().port() != 0; }, 5s));
        port_ = listener_->listen_endpoint().port();
    }
    // The application, connected to the mapped port, gets a receive buffer of `receive_buffer`
    // and sends `request`; `local` is its connection's local session.
    // `connection` counts the listener's earlier connections.
    void SendRequest(App& app, int receive_buffer, const std::string& request, std::shared_ptr<TickedLocal>& local,
                     std::size_t connection = 0)
    {
        ASSERT_TRUE(app.ok());
        ASSERT_EQ(::setsockopt(app.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
        ASSERT_TRUE(app.Write(request));
        local = Session(connection, kLoadedWait);
        ASSERT_TRUE(local);
    }
    // `dev` is the device's end of the application's connection, once `request` arrived there.
    void AcceptRequest(AcceptingSocket& backend, const std::string& request, std::unique_ptr<App>& dev)
    {
        dev = backend.Accept(kLoadedWait);
        ASSERT_TRUE(dev->ok());
        std::string got_request;
        ASSERT_TRUE(dev->Read(request.size(), got_request, kLoadedWait));
    }
    // The device answers 3 MiB and closes while the application still reads the answer
    // slowly (see DeviceClosingDrainsAtTheApplicationsPaceAndLetsAStalledOneGo); it gets every
    // byte, then the end.
    void SlowReaderGetsTheWholeDrain(AcceptingSocket& backend, const std::string& request,
                                     std::chrono::milliseconds delay_stop)
    {
        constexpr std::size_t kBytes = 3u << 20;
        constexpr std::size_t kStep = 64u << 10;
        constexpr auto kPause = 100ms;
        App app(port_, host_);
        std::shared_ptr<TickedLocal> local;
        ASSERT_NO_FATAL_FAILURE(SendRequest(app, 128 << 10, request, local));
        std::unique_ptr<App> dev;
        ASSERT_NO_FATAL_FAILURE(AcceptRequest(backend, request, dev));
        const std::string data = Pattern(kBytes, 31);
        std::thread device = AnswerAndClose(*dev, data);
        // Its reads stop short of the last bytes until it has written again: the sockets hold
        // them whatever the pace of either side.
        constexpr std::size_t kLeftInSocket = 64u << 10;
        std::string got;
        bool reading = true;
        while (reading && (local->queued_bytes() > 0 || Count("status:cls") == 0) && got.size() < kBytes - kLeftInSocket)
            reading = app.ReadPaced(std::min(kBytes - kLeftInSocket, got.size() + kStep), got, kStep, kPause, kLoadedWait);
        const bool drained = WaitFor([&] { return local->queued_bytes() == 0 && Count("status:cls") > 0; }, kLoadedWait);
        const auto queue_empty = std::chrono::steady_clock::now();
        while (reading && std::chrono::steady_clock::now() - queue_empty < delay_stop + delay_stop / 2 &&
               got.size() < kBytes - kLeftInSocket)
            reading = app.ReadPaced(std::min(kBytes - kLeftInSocket, got.size() + kStep / 8), got, kStep / 8, kPause * 3,
                                    kLoadedWait);
        const std::size_t read_at_write = got.size();
        const bool wrote = app.Write("more");
        app.Read(kBytes, got, kLoadedWait);
        if (got.size() < kBytes)
            ::shutdown(dev->fd(), SHUT_RDWR);  // frees a writer still blocked
        device.join();
        ASSERT_TRUE(drained) << PathState();
        EXPECT_TRUE(wrote);
        EXPECT_LT(read_at_write, kBytes) << "the application wrote while it still read";
        ASSERT_EQ(got.size(), kBytes) << "every byte the device sent";
        EXPECT_TRUE(got == data);
        EXPECT_TRUE(app.WaitEof(kLoadedWait));
    }
    bool PunchedOnce() const
    {
        const auto r = session_->reports();
        return r.size() == 1 && r[0].code == 0 && r[0].origin == vq_p2p::CALL_BY_STUN;
    }
    std::shared_ptr<TickedLocal> Session(std::size_t i, std::chrono::milliseconds limit = 5s)
    {
        WaitFor([&] { return listener_->sessions().size() > i; }, limit);
        const auto all = listener_->sessions();
        return i < all.size() ? all[i] : nullptr;
    }
    std::string Log()
    {
        if (auto l = vq_p2p::net_log::instance().logger())
            l->flush();
        return p2ptest::ReadFile(v0_log_path());
    }
    std::size_t Count(const std::string& what)
    {
        const std::string log = Log();
        std::size_t n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }
    // What the engine said last, for a transfer that stopped short.
    std::string PathState()
    {
        std::string out = "window probes: " + std::to_string(Count("probe window")) +
                          ", idle evaluations with bytes queued: " + std::to_string(Count(" in buffer, m_snd_una=")) +
                          "\nlast engine lines:\n";
        std::vector<std::string> ptcp, local;
        for (const auto& line : p2ptest::ReadLines(v0_log_path())) {
            if (line.find("<PTCP>") != std::string::npos)
                ptcp.push_back(line);
            else if (line.find("type:loc_stun") != std::string::npos || line.find("ptcp_") != std::string::npos)
                local.push_back(line);
        }
        for (std::size_t i = ptcp.size() > 40 ? ptcp.size() - 40 : 0; i < ptcp.size(); ++i)
            out += ptcp[i] + "\n";
        out += "local sessions and channels:\n";
        for (const auto& line : local)
            out += line + "\n";
        out += "libnice peer:\n";
        for (const auto& line : NiceLines("conv=", 1u << 20, 500ms))
            out += line + "\n";
        return out;
    }
    // The nice peer's lines so far (and up to `limit` more while fewer than `n` match).
    std::vector<std::string> NiceLines(const std::string& has, std::size_t n, std::chrono::milliseconds limit = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (std::count_if(nice_lines_.begin(), nice_lines_.end(),
                             [&](const std::string& l) { return l.find(has) != std::string::npos; }) <
                   static_cast<long>(n) &&
               std::chrono::steady_clock::now() < end) {
            if (nice_->read_line(line, 200))
                nice_lines_.push_back(line);
        }
        std::vector<std::string> out;
        for (const auto& l : nice_lines_)
            if (l.find(has) != std::string::npos)
                out.push_back(l);
        return out;
    }

    // An application that writes 6 MiB and closes right after its last write, while the
    // device does not read for the first 1.5 s: every byte reaches the device's backend
    // before its stream ends (the device answering nothing). With `receive_buffer` set, the backend's socket has that
    // receive buffer and its reader takes the last `tail` bytes `piece` at a time with
    // `pause` between reads, so the device falls behind at the end; with
    // `hold_tail_until_closed` it takes none of them before the application has closed.
    void CloseRightAfterTheLastWrite(int receive_buffer, std::size_t tail, std::size_t piece,
                                     std::chrono::milliseconds pause, bool hold_tail_until_closed = false)
    {
        AcceptingSocket backend(host_);
        StartNice(host_, backend.port());
        Punch();
        const std::string data = Pattern(6u << 20, 9);
        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        App app(port_, host_);
        ASSERT_TRUE(app.Write(request));
        std::thread writer([&] { app.Write(data); });
        std::this_thread::sleep_for(1500ms);  // the device does not read meanwhile
        auto dev = backend.Accept(kLoadedWait);
        ASSERT_TRUE(dev->ok());
        if (receive_buffer != 0)
            ASSERT_EQ(::setsockopt(dev->fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
        std::string got;
        bool read = false;
        std::atomic<bool> closed{false};
        std::thread reader([&] {
            const std::size_t all = request.size() + data.size();
            read = dev->Read(all - tail, got, 120s);
            if (hold_tail_until_closed)
                WaitFor([&] { return closed.load(); }, 120s);
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (read && got.size() < all && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(pause);
                const std::size_t before = got.size();
                read = dev->Read(std::min(all, before + piece), got, 10s) && got.size() > before;
            }
        });
        writer.join();
        app.Close();
        closed = true;
        reader.join();
        const auto handed = NiceLines("conversation closed", 1, 5s);
        const std::string peer = handed.empty() ? "no close line from the peer" : handed.back();
        ASSERT_EQ(got.size(), request.size() + data.size())
            << peer << (read ? "" : " (the read timed out or the stream ended)")
            << "; segments ignored while closing: " << Count("closing, ignore seq")
            << ", window probes: " << Count("probe window") << "\n"
            << Log().substr(Log().size() - std::min<std::size_t>(Log().size(), 3000));
        EXPECT_TRUE(got.substr(request.size()) == data);
        // The application's close ended only its sending: the stream ends once the device,
        // which answers nothing, has been quiet for the limit.
        EXPECT_TRUE(dev->WaitEof(kLoadedWait));
        EXPECT_EQ(Count("<app_end_quiet> nothing from the device"), 1u);
    }

    bool started_ = false;
    // The test listener and the device's backends listen here, where no other test's
    // connection can reach them.
    const std::string host_ = p2ptest::OwnLoopbackAddress();
    int nice_port_ = 0, device_port_ = 0, bridge_port_ = 0, port_ = 0;
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds delay_stop_{3000};
    std::optional<std::chrono::milliseconds> quiet_{std::chrono::milliseconds(2000)};
    bool keep_sessions_ = true;
    std::unique_ptr<p2ptest::PathSimulator> punch_;
    std::unique_ptr<p2ptest::IotServerSim> sim_;
    std::unique_ptr<vq_p2p_test::child_process> nice_;
    std::vector<std::string> nice_lines_;
    std::shared_ptr<vq_p2p::client_manager_iot> iot_;
    std::shared_ptr<p2ptest::RecordingMapSession> session_ = std::make_shared<p2ptest::RecordingMapSession>();
    std::shared_ptr<client_manager_stun> manager_;
    std::shared_ptr<StunListener> listener_;
};

#ifndef VQ_V0_STUN_SLOW

// ---- the punch ----

TEST_F(StunPath, StartedManagerBindsAsksWithItsPortAndPunchesTheDevice)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    ASSERT_TRUE(sim_->WaitFrames("punch", 1, 1, 5s));
    const Json::Value request = sim_->FramesOf("punch", 1)[0]["decoded"];
    std::uint16_t bound = 0;
    manager_->service().sync_post([&] { bound = manager_->punch_session()->bound_port(); });
    ASSERT_NE(bound, 0);
    EXPECT_EQ(request["iotid"].asString(), kDevice);
    ASSERT_EQ(request["endpoints"].size(), 1u);
    EXPECT_EQ(request["endpoints"][0]["ip"].asString(), "127.0.0.1");
    EXPECT_EQ(request["endpoints"][0]["port"].asUInt(), bound);
    // The device saw the SYNs from that very port, and the punch chose "http".
    const Json::Value syn = punch_->stats()["syn"];
    ASSERT_GE(syn.size(), 1u);
    EXPECT_EQ(syn[0]["from"].asString(), "127.0.0.1:" + std::to_string(bound));
    const auto reports = session_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].info.matched_protocol, 2u);  // "http"
    EXPECT_EQ(reports[0].info.app_protocol, 2u);
    EXPECT_EQ(reports[0].info.device_protocols, 2u | 8u);
}

// ---- the opening bytes, through the whole path ----

TEST_F(StunPath, OpeningBytesTable)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    const std::string head = std::string("VQP2PMSG\x06\x00\x00\x00", 12) + std::string("hello\0", 6);
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // each written alone, 150 ms apart
        std::string forwarded;            // what the device's service receives
        const char* logged;               // the dbg_msg text ("" for none)
        bool wait_before_last;            // nothing may arrive before the last write
    };
    const std::vector<Case> cases = {
        {"whole GET", {"GET /a/b?token=secret HTTP/1.1\r\nHost: x\r\n\r\n"},
         "GET /a/b?token=secret HTTP/1.1\r\nHost: x\r\n\r\n", "GET /A/B HTTP/1.1", false},
        {"GE then the rest", {"GE", "T /split HTTP/1.0\r\n\r\n"}, "GET /split HTTP/1.0\r\n\r\n", "GET /SPLIT HTTP/1.0",
         true},
        {"lower case", {"post /lower?x=1 HTTP/1.1\r\n\r\nbody"}, "post /lower?x=1 HTTP/1.1\r\n\r\nbody",
         "POST /LOWER HTTP/1.1", false},
        {"control head", {head + "DATA"}, "DATA", "hello", false},
        {"control head in parts", {head.substr(0, 10), head.substr(10, 5), head.substr(15) + "REST"}, "REST", "hello",
         true},
        {"binary start", {std::string("\x16\x03\x01", 3)}, std::string("\x16\x03\x01", 3), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app(port_, host_);
        ASSERT_TRUE(app.ok());
        std::unique_ptr<App> dev;
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            if (i + 1 == c.writes.size() && c.wait_before_last) {
                // Nothing went on: the channel's first message (and the backend's
                // connection) waits for the application's first forwarded byte.
                EXPECT_FALSE(backend.Accept(300ms)->ok());
            }
            ASSERT_TRUE(app.Write(c.writes[i]));
            std::this_thread::sleep_for(150ms);
        }
        dev = backend.Accept();
        ASSERT_TRUE(dev->ok());
        std::string got;
        ASSERT_TRUE(dev->Read(c.forwarded.size(), got));
        EXPECT_EQ(got, c.forwarded);
        // And the device's answer comes back.
        ASSERT_TRUE(dev->Write("answer"));
        std::string back;
        ASSERT_TRUE(app.Read(6, back));
        EXPECT_EQ(back, "answer");
    }
    const std::string log = Log();
    for (const Case& c : cases)
        if (*c.logged)
            EXPECT_NE(log.find(std::string(", dbg_msg:") + c.logged + "\n"), std::string::npos) << c.logged;
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(Count("dbg_msg:"), 5u);
}

// A head longer than accepted ends its connection only; a silent application is kept
// open (there is no read time-out); two sessions made one after the other get
// consecutive connection numbers.
TEST_F(StunPath, OverlongHeadClosesOnlyItsConnectionAndSilenceIsKept)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    tick = 20ms;  // a read time-out would end a silent connection after 300 ms
    Punch();
    App silent(port_, host_);
    App good(port_, host_);
    ASSERT_TRUE(silent.ok() && good.ok());
    auto first = Session(0, kLoadedWait);
    auto second = Session(1, kLoadedWait);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->conn_id(), first->conn_id() + 1);
    ASSERT_TRUE(good.Write("ping"));
    auto dev = backend.Accept(kLoadedWait);
    ASSERT_TRUE(dev->ok());
    {
        App bad(port_, host_);
        ASSERT_TRUE(bad.Write(std::string("VQP2PMSG\x89\x13\x00\x00", 12) + std::string(100, 'x')));  // L = 5001
        EXPECT_TRUE(bad.WaitEof(kLoadedWait));
    }
    std::this_thread::sleep_for(600ms);
    std::string got;
    ASSERT_TRUE(dev->Read(4, got, kLoadedWait));
    EXPECT_EQ(got, "ping");
    ASSERT_TRUE(dev->Write("pong"));
    std::string back;
    ASSERT_TRUE(good.Read(4, back, kLoadedWait));
    EXPECT_EQ(back, "pong");
    // The silent one is still open and carries bytes when it speaks.
    ASSERT_TRUE(silent.Write("late"));
    auto dev2 = backend.Accept(kLoadedWait);
    ASSERT_TRUE(dev2->ok());
    got.clear();
    ASSERT_TRUE(dev2->Read(4, got, kLoadedWait));
    EXPECT_EQ(got, "late");
}

// ---- before the channel opens ----

// The pseudo-TCP peer starts late, so the channel opens only when its connect segment is
// sent again: everything written before (more than the high mark, read with pauses) comes
// first and in order.
TEST_F(StunPath, BytesWrittenBeforeTheChannelOpensArriveFirstInOrder)
{
    AcceptingSocket backend(host_);
    Punch();
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    const std::string early = Pattern(3u << 20, 5);
    std::thread writer([&] { app.Write(early); });
    auto local = Session(0);
    ASSERT_TRUE(local);
    const std::uint64_t peak = Peak([&] { return local->waiting_bytes(); }, 1000ms);
    EXPECT_NE(local->status(), vq_p2p::net_send_ready);
    EXPECT_GE(peak, vq_p2p::kFlowHighMark);
    EXPECT_LE(peak, vq_p2p::kFlowHighMark + (512u << 10));
    StartNice(host_, backend.port());
    auto dev = backend.Accept(15s);
    ASSERT_TRUE(dev->ok());
    std::string got;
    ASSERT_TRUE(dev->Read(early.size(), got, 30s));
    writer.join();
    const std::string late = "-- written after the channel opened";
    ASSERT_TRUE(app.Write(late));
    ASSERT_TRUE(dev->Read(early.size() + late.size(), got, 10s));
    EXPECT_EQ(got.size(), early.size() + late.size());
    EXPECT_TRUE(got == early + late);
}

// ---- closing ----

TEST_F(StunPath, EitherSideClosingClosesTheOtherAndAStoppedPathClosesAll)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    // The application closes: its channel is closed once, the device's side ends.
    {
        App app(port_, host_);
        ASSERT_TRUE(app.Write("bye"));
        auto dev = backend.Accept();
        ASSERT_TRUE(dev->ok());
        const std::uint32_t conv = Session(0)->conn_id();
        app.Close();
        EXPECT_TRUE(dev->WaitEof(10s));
        std::this_thread::sleep_for(300ms);
        const std::string tag = "ptcp_" + std::to_string(conv) + ", <";
        EXPECT_EQ(Count(tag + "ptcp_io::close_ptcp> success") + Count(tag + "channel_close_in_loop>"), 1u);
    }
    // The device's side closes: the channel closes and so does the application.
    {
        App app(port_, host_);
        ASSERT_TRUE(app.Write("hi"));
        auto dev = backend.Accept();
        ASSERT_TRUE(dev->ok());
        ASSERT_TRUE(dev->Write("last words"));
        dev->Close();
        std::string back;
        ASSERT_TRUE(app.Read(10, back));
        EXPECT_EQ(back, "last words");
        EXPECT_TRUE(app.WaitEof(10s));
    }
    // The punching session stops: every connection it carried ends.
    std::vector<std::unique_ptr<App>> apps;
    std::vector<std::unique_ptr<App>> devs;
    for (int i = 0; i < 3; ++i) {
        apps.push_back(std::make_unique<App>(port_, host_));
        ASSERT_TRUE(apps.back()->Write("x"));
        devs.push_back(backend.Accept());
        ASSERT_TRUE(devs.back()->ok());
    }
    manager_->stop(vq_p2p::CALL_BY_STOP);
    for (auto& a : apps)
        EXPECT_TRUE(a->WaitEof(5s));
}

// An application that ends its sending after its request, at once or a second later,
// still gets the device's whole answer, written after the half-close, and then the
// device's close.
TEST_F(StunPath, AHalfCloseEndsOnlyTheApplicationsSending)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    const std::string request = "GET /answer HTTP/1.0\r\n\r\n";
    const std::string answer = Pattern(1u << 20, 21);
    for (const auto shut_after : {0ms, 1000ms}) {
        SCOPED_TRACE(shut_after.count());
        App app(port_, host_);
        ASSERT_TRUE(app.Write(request));
        auto dev = backend.Accept();
        ASSERT_TRUE(dev->ok());
        std::string got;
        ASSERT_TRUE(dev->Read(request.size(), got, 10s));
        EXPECT_EQ(got, request);
        // The half-close is the case's stimulus.
        std::this_thread::sleep_for(shut_after);
        ASSERT_TRUE(app.ShutWrite());
        ASSERT_TRUE(dev->Write(answer));
        dev->Close();
        std::string back;
        ASSERT_TRUE(app.Read(SIZE_MAX, back, 20s)) << back.size();
        EXPECT_TRUE(app.ended()) << "the device's close did not reach the application";
        EXPECT_EQ(back.size(), answer.size());
        EXPECT_TRUE(back == answer);
    }
}

// An application that sends its request and ends its sending before its channel can open
// (the pseudo-TCP peer starts four times as late as the device's silence may last) gets its
// whole answer: the device's silence counts only once the connection has its path.
TEST_F(StunPath, AHalfCloseWaitsForItsChannel)
{
    constexpr auto kQuiet = 1000ms;
    quiet_ = kQuiet;
    AcceptingSocket backend(host_);
    Punch();
    App app(port_, host_);
    const std::string request = "GET /late HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(app.Write(request));
    ASSERT_TRUE(app.ShutWrite());
    auto local = Session(0);
    ASSERT_TRUE(local);
    // The late peer is the case's stimulus.
    std::this_thread::sleep_for(4 * kQuiet);
    EXPECT_NE(local->status(), vq_p2p::net_send_ready) << "the channel is still closed";
    StartNice(host_, backend.port());
    std::unique_ptr<App> dev;
    ASSERT_NO_FATAL_FAILURE(AcceptRequest(backend, request, dev));
    const std::string answer = Pattern(256u << 10, 55);
    ASSERT_TRUE(dev->Write(answer));
    dev->Close();
    std::string back;
    EXPECT_TRUE(app.Read(SIZE_MAX, back, kLoadedWait));
    EXPECT_TRUE(app.ended());
    EXPECT_TRUE(back == answer) << back.size() << " bytes";
}

// The device answers four seconds after the application's half-close: within the library's
// own limit of the device's silence, so the answer arrives whole and then the device's close.
TEST_F(StunPath, ASlowDeviceAnswersLongAfterTheHalfClose)
{
    quiet_.reset();
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    const std::string answer = Pattern(64u << 10, 56);
    const auto r =
        p2ptest::AnswerAfterHalfClose(port_, host_, backend, "GET /slow HTTP/1.0\r\n\r\n", answer, 4s, kLoadedWait);
    ASSERT_EQ(r.failure, "") << PathState();
    EXPECT_TRUE(r.got == answer) << r.got.size() << " bytes";
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(Count("<app_end_quiet>"), 0u);
}

// After its request and half-close the application takes a large answer with a pause three
// times as long as the device's silence may last (and a drain's wait for a reader that takes
// nothing): meanwhile the channel holds the device back at the connection's mark, which is
// the library's doing, not the device's silence. The answer arrives whole; once the device
// has been silent for the limit after its last byte, the connection ends with one log line.
TEST_F(StunPath, ADeviceHeldBackAfterTheHalfCloseIsNotSilent)
{
    constexpr auto kQuiet = 1000ms;
    quiet_ = kQuiet;
    delay_stop_ = kQuiet;
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    const std::string answer = Pattern(4u << 20, 57);
    // A small send buffer of the mapped connection: what the application leaves waits in the
    // session, which holds the channel back.
    const auto r = p2ptest::PauseInTheAnswerAfterHalfClose(
        port_, host_, backend, "GET /large HTTP/1.0\r\n\r\n", answer, 256u << 10, 3 * kQuiet, kLoadedWait,
        [&] { EXPECT_TRUE(Session(0)->set_send_buffer(64 << 10)); });
    ASSERT_EQ(r.failure, "") << PathState();
    EXPECT_TRUE(r.got == answer) << r.got.size() << " bytes";
    EXPECT_TRUE(r.ended) << "the device's silence after its last byte ends the connection";
    EXPECT_EQ(Count("<app_end_quiet>"), 1u);
}

// ---- the manager stopping under connections ----

// Connections come and go while their manager stops (from another thread, at varying
// moments: before the punch, during it, with channels opening or open): nothing is left
// behind and every local session and manager is released.
TEST_F(StunPath, ConnectCloseCyclesWhileTheManagerStops)
{
    AcceptingSocket backend(host_);
    std::atomic<bool> serving{true};
    std::vector<std::unique_ptr<App>> served;
    std::thread accepter([&] {
        while (serving) {
            auto dev = backend.Accept(50ms);
            if (dev->ok())
                served.push_back(std::move(dev));
        }
    });
    StartNice(host_, backend.port());
    std::vector<std::weak_ptr<client_manager_stun>> managers;
    std::vector<std::weak_ptr<TickedLocal>> locals;
    constexpr int kCycles = 100;
    for (int i = 0; i < kCycles; ++i) {
        SCOPED_TRACE(i);
        session_ = std::make_shared<p2ptest::RecordingMapSession>();
        keep_sessions_ = false;
        Punch(i % 2 == 0);
        managers.push_back(manager_);
        std::thread stopper([m = manager_, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
            m->stop(vq_p2p::CALL_BY_STOP);
        });
        {
            App a(port_, host_);
            App b(port_, host_);
            a.Write("GET /cycle HTTP/1.0\r\n\r\n");
            if (i % 3 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
            b.Write(std::string("\x01\x02", 2));
        }
        stopper.join();
        listener_->stop_sync();
        for (const auto& w : listener_->made())
            locals.push_back(w);
        listener_.reset();
        manager_->service().sync_post([] {});
        manager_.reset();
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& w : managers)
                if (!w.expired())
                    return false;
            for (const auto& w : locals)
                if (!w.expired())
                    return false;
            return true;
        },
        10s));
    EXPECT_GE(locals.size(), static_cast<std::size_t>(2 * kCycles));
    EXPECT_GT(Count("<ptcp_io::connect> success"), 0u);  // some cycles reached their channels
    serving = false;
    accepter.join();
}

// An application that closes right after its last write, while the device reads late:
// its last bytes (still queued for the engine when the close came) all arrive before the
// device's side ends. On a loaded machine the device's window can be shut when the close
// comes, with everything sent acknowledged: the close goes on only with its window update.
// The device keeps its last 256 KiB unread until the application has closed, behind a
// small receive buffer, so that bytes are surely still queued when the close comes however
// late a loaded machine lets the application close.
TEST_F(StunPath, ApplicationClosingRightAfterItsLastWriteLosesNothing)
{
    CloseRightAfterTheLastWrite(64 << 10, 256u << 10, 64u << 10, 0ms, true);
}

// ---- flow control ----

// One direction stalled by a reader that does not read: the queue before it stays near
// the high mark, and every byte arrives once the reader reads.
TEST_F(StunPath, SlowReaderOnEitherSideHoldsTheOtherBackWithoutLoss)
{
    constexpr std::size_t kBytes = 8u << 20;
    constexpr std::uint64_t kSlack = 512u << 10;
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    std::size_t connection = 0;
    for (const bool slow_application : {true, false}) {
        SCOPED_TRACE(slow_application ? "slow application" : "slow device");
        App app(port_, host_);
        ASSERT_TRUE(app.Write("GET / HTTP/1.0\r\n\r\n"));
        auto dev = backend.Accept(kLoadedWait);
        ASSERT_TRUE(dev->ok());
        std::string request;
        ASSERT_TRUE(dev->Read(18, request, kLoadedWait));
        App& writer = slow_application ? *dev : app;
        App& reader = slow_application ? app : *dev;
        const std::string data = Pattern(kBytes, slow_application ? 21 : 22);
        std::thread write([&] { writer.Write(data); });
        auto local = Session(connection++, kLoadedWait);
        ASSERT_TRUE(local);
        // A busy machine may take a while to bring the stream to the queue: the queue is
        // watched until it reaches the low mark (bounded), then for two seconds more, and
        // its largest size in all that time must stay under the high mark.
        std::uint64_t peak = 0;
        const std::function<std::uint64_t()> queue = [&] {
            peak = std::max<std::uint64_t>(peak, slow_application ? local->queued_bytes() : local->waiting_bytes());
            return peak;
        };
        p2ptest::WaitFor([&] { return queue() >= vq_p2p::kFlowLowMark; }, 30s);
        peak = std::max(peak, Peak(queue, 2000ms));
        EXPECT_LE(peak, vq_p2p::kFlowHighMark + kSlack);
        const bool filled = peak >= vq_p2p::kFlowLowMark;  // the queue did fill up
        std::string back;
        const bool read = reader.Read(kBytes, back, 60s);
        if (!read)
            ::shutdown(writer.fd(), SHUT_RDWR);  // frees a writer still blocked
        write.join();
        ASSERT_TRUE(read && back.size() == kBytes)
            << "read " << back.size() << " of " << kBytes << (read ? " before the end" : "") << "; " << PathState();
        EXPECT_TRUE(filled) << "the queue's peak: " << peak << "; " << PathState();
        EXPECT_TRUE(back == data);
    }
}

// A never-reading application on a mapping whose budget is smaller than a connection's
// own mark: the punched path holds the device back at the connection's share of the
// mapping, not only at the connection's own mark; every byte arrives once it reads.
TEST_F(StunPath, ANeverReadingApplicationIsHeldAtItsShareOfTheMapping)
{
    // More than the kernel's socket buffers take on loopback.
    constexpr std::size_t kBytes = 12u << 20;
    constexpr std::uint64_t kCap = 128u << 10;
    constexpr std::uint64_t kSlack = 256u << 10;
    static_assert(kCap + kSlack < vq_p2p::kFlowLowMark, "the share is under the connection's own marks");
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    listener_->stop_sync();
    listener_ = std::make_shared<StunListener>(manager_);
    listener_->share_budget(kCap, kCap);
    listener_->set_ip_and_port(host_, 0);
    listener_->start();
    ASSERT_TRUE(WaitFor([&] { return listener_->listen_endpoint().port() != 0; }, 5s));
    port_ = listener_->listen_endpoint().port();
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    const int receive_buffer = 64 << 10;
    ASSERT_EQ(::setsockopt(app.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    ASSERT_TRUE(app.Write("GET / HTTP/1.0\r\n\r\n"));
    auto dev = backend.Accept(kLoadedWait);
    ASSERT_TRUE(dev->ok());
    std::string request;
    ASSERT_TRUE(dev->Read(18, request, kLoadedWait));
    const std::string data = Pattern(kBytes, 23);
    std::thread write([&] { dev->Write(data); });
    auto local = Session(0, kLoadedWait);
    ASSERT_TRUE(local);
    std::uint64_t peak = 0;
    const std::function<std::uint64_t()> queue = [&] {
        peak = std::max<std::uint64_t>(peak, local->queued_bytes());
        return peak;
    };
    p2ptest::WaitFor([&] { return queue() >= kCap; }, 30s);
    peak = std::max(peak, Peak(queue, 2000ms));
    EXPECT_GE(peak, kCap) << "the queue filled its share";
    EXPECT_LE(peak, kCap + kSlack) << "held at its share of the mapping";
    std::string back;
    const bool read = app.Read(kBytes, back, 60s);
    if (!read)
        ::shutdown(dev->fd(), SHUT_RDWR);
    write.join();
    ASSERT_TRUE(read && back.size() == kBytes) << "read " << back.size() << "; " << PathState();
    EXPECT_TRUE(back == data);
}

// The device's service writes its answer and closes at once while the application reads
// slowly (at most 64 KiB every 100 ms behind a 128 KiB receive buffer, about ten seconds
// for the stream): the device's side of the channel ends while up to a megabyte it sent
// still waits in our local connection's queue, and the application gets every byte, in
// order, before its connection ends, as a TCP reader gets the whole stream first.
TEST_F(StunPath, DeviceClosingRightAfterItsLastWriteReachesASlowApplicationWhole)
{
    constexpr std::size_t kBytes = 6u << 20;
    constexpr std::size_t kStep = 64u << 10;
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    App app(port_, host_);
    ASSERT_TRUE(app.ok());
    const int receive_buffer = 128 << 10;
    ASSERT_EQ(::setsockopt(app.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
    ASSERT_TRUE(app.Write("GET / HTTP/1.0\r\n\r\n"));
    auto dev = backend.Accept();
    ASSERT_TRUE(dev->ok());
    std::string request;
    ASSERT_TRUE(dev->Read(18, request));
    const std::string data = Pattern(kBytes, 24);
    std::atomic<bool> dev_closed{false};
    std::thread device([&] {
        dev->Write(data);
        dev->Close();
        dev_closed = true;
    });
    std::string got;
    bool more = true;
    std::size_t left_at_close = 0;
    const auto give_up = std::chrono::steady_clock::now() + 90s;
    while (more && got.size() < kBytes && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(100ms);
        const std::size_t before = got.size();
        more = app.Read(std::min(kBytes, before + kStep), got, 10s) && got.size() > before;
        if (dev_closed && left_at_close == 0)
            left_at_close = kBytes - got.size();
    }
    if (got.size() < kBytes)
        ::shutdown(dev->fd(), SHUT_RDWR);  // frees a writer still blocked
    device.join();
    EXPECT_GT(left_at_close, 0u) << "the device closed while the application still read";
    ASSERT_EQ(got.size(), kBytes) << PathState();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(app.WaitEof(10s)) << "the device's close reaches the application after the bytes";
}

// The device answers and closes while the application still reads the answer slowly
// (64 KiB every 100 ms, well within the delay stop), until the session's own queue is
// empty; what is left waits in the connection's socket, unacknowledged, and the application
// reads on slowly for longer than the delay stop, then writes again and reads the rest. The
// drain follows the reader: the session closes only once the application acknowledged
// every byte, since the application's next bytes would reset a connection closed before
// that, and the bytes still in its socket would be lost. A second application, which takes
// nothing after the device's close, is let go after the delay stop with one log line.
TEST_F(StunPath, DeviceClosingDrainsAtTheApplicationsPaceAndLetsAStalledOneGo)
{
    constexpr auto kDelayStop = 2000ms;
    delay_stop_ = kDelayStop;
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    {
        SCOPED_TRACE("slow reader");
        ASSERT_NO_FATAL_FAILURE(SlowReaderGetsTheWholeDrain(backend, request, kDelayStop));
    }
    {
        SCOPED_TRACE("stalled reader");
        const std::size_t lines = Count("<drain> the application took no byte");
        const std::size_t closes = Count("status:cls");
        App app(port_, host_);
        std::shared_ptr<TickedLocal> local;
        ASSERT_NO_FATAL_FAILURE(SendRequest(app, 64 << 10, request, local, 1));
        // A small send buffer too: the answer stays queued in the session.
        ASSERT_TRUE(WaitFor([&] { return local->set_send_buffer(64 << 10); }, kLoadedWait));
        std::unique_ptr<App> dev;
        ASSERT_NO_FATAL_FAILURE(AcceptRequest(backend, request, dev));
        // Within what the session's queue and the two small socket buffers hold: the device's
        // close crosses the channel after every byte before it.
        ASSERT_TRUE(dev->Write(Pattern(768u << 10, 32)));
        dev->Close();
        ASSERT_TRUE(WaitFor([&] { return Count("status:cls") > closes; }, kLoadedWait)) << PathState();
        EXPECT_TRUE(WaitFor([&] { return Count("<drain> the application took no byte") > lines; }, 10 * kDelayStop))
            << "let go";
        EXPECT_TRUE(app.WaitEof(kLoadedWait)) << "closed";
        EXPECT_EQ(Count("<drain> the application took no byte") - lines, 1u);
    }
}

// The same slow reader when the kernel refuses to show it (a sandbox denying netlink
// sockets): one line says so, and with only its window to show that it reads, the drain
// keeps every byte while they wait for it.
TEST_F(StunPath, DeviceClosingDrainsASlowReaderTheKernelWillNotShowWhole)
{
    constexpr auto kDelayStop = 2000ms;
    const p2ptest::RefusedPeerLookup refused;
    delay_stop_ = kDelayStop;
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    ASSERT_NO_FATAL_FAILURE(SlowReaderGetsTheWholeDrain(backend, "GET / HTTP/1.0\r\n\r\n", kDelayStop));
    EXPECT_EQ(Count(vq_p2p::kPeerLookupRefusedLine), 1u);
    EXPECT_EQ(Count("<drain> the application took no byte"), 0u);
}

// The device answers and closes while its answer still waits in our local connection's
// queue, and the application writes on without reading: the connection keeps none of it
// (no channel would carry it), still writes the whole answer in order, and ends once the
// application has it; another connection is served meanwhile.
TEST_F(StunPath, AConnectionWhosePathEndedKeepsNoMoreOfWhatItReadsAndEndsOnceTheApplicationHasEveryByte)
{
    // Within what the connection's queue and the two small socket buffers hold: the device's
    // close crosses the channel only after every byte before it.
    constexpr std::size_t kBytes = 768u << 10;
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    App app(port_, host_);
    const int receive_buffer = 64 << 10;
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    std::shared_ptr<TickedLocal> local;
    ASSERT_NO_FATAL_FAILURE(SendRequest(app, receive_buffer, request, local));
    // A small send buffer too: the answer stays queued in the session.
    ASSERT_TRUE(WaitFor([&] { return local->set_send_buffer(receive_buffer); }, kLoadedWait));
    std::unique_ptr<App> dev;
    ASSERT_NO_FATAL_FAILURE(AcceptRequest(backend, request, dev));
    const std::string data = Pattern(kBytes, 37);
    std::thread device = AnswerAndClose(*dev, data);
    const bool closed = WaitFor([&] { return Count("status:cls") >= 1; }, kLoadedWait);
    const bool queued = local->queued_bytes() > 0;
    const std::uint64_t waiting = local->waiting_bytes();
    // The application writes on, as fast as the connection takes it.
    const std::string block(64u << 10, 'w');
    std::uint64_t written = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (closed && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(app.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            written += static_cast<std::uint64_t>(n);
        else
            std::this_thread::sleep_for(5ms);
    }
    RecordProperty("written_after_the_path_ended", std::to_string(written));
    const std::uint64_t waiting_after = local->waiting_bytes();
    const bool stopped_early = local->queued_bytes() == 0 && app.ended();
    // Another connection meanwhile is served.
    std::string other_request;
    {
        App other(port_, host_);
        EXPECT_TRUE(other.Write(request));
        auto other_dev = backend.Accept(kLoadedWait);
        EXPECT_TRUE(other_dev->ok() && other_dev->Read(request.size(), other_request, kLoadedWait));
    }
    std::string got;
    const bool read = app.Read(kBytes, got, kLoadedWait);
    if (got.size() < kBytes)
        ::shutdown(dev->fd(), SHUT_RDWR);  // frees a writer still blocked
    device.join();
    ASSERT_TRUE(closed) << PathState();
    ASSERT_TRUE(queued) << "the answer still waited for the application when the path ended";
    EXPECT_EQ(waiting_after, waiting) << "nothing kept after the path ended; written " << written;
    EXPECT_FALSE(stopped_early);
    EXPECT_EQ(other_request, request) << "another connection is served";
    EXPECT_TRUE(read);
    ASSERT_EQ(got.size(), kBytes) << "every byte the device sent";
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(app.WaitEof(kLoadedWait)) << "ended once the application had every byte";
}

#endif // !VQ_V0_STUN_SLOW

// ---- curl through the mapped port ----

class CurlPath : public StunPath {
protected:
    void SetUp() override
    {
        StunPath::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (!vqtest::HaveProgram("curl") || !vqtest::HaveProgram("sha256sum"))
            GTEST_SKIP() << "curl or sha256sum is not installed";
        dir_files_ = std::make_unique<vqtest::TempDir>();
        web_ = std::make_unique<vq_p2p_test::child_process>(std::vector<std::string>{
            "/usr/bin/python3", p2ptest::PeersScript("http_device.py"), dir_files_->path(), "--lifetime", "900"});
        std::string line;
        ASSERT_TRUE(web_->read_line(line, vq_p2p_test::kFirstLineMs)) << web_->error_output();
        StartNice("127.0.0.1", std::stoi(line));  // the web server listens there
        Punch();
        base_ = "http://" + host_ + ":" + std::to_string(port_);
    }
    void TearDown() override
    {
        StunPath::TearDown();
        web_.reset();
    }
    // A file of the byte pattern; its SHA-256.
    std::string Blob(const std::string& name, std::uint64_t bytes, std::uint32_t seed)
    {
        std::ofstream out(dir_files_->file(name), std::ios::binary);
        vq_p2p_test::byte_pattern pattern(seed);
        std::vector<std::uint8_t> chunk(1 << 20);
        for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
            pattern.fill(chunk.data(), n);
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        }
        return vq_p2p_test::pattern_sha256(seed, bytes);
    }

    std::unique_ptr<vqtest::TempDir> dir_files_;
    std::unique_ptr<vq_p2p_test::child_process> web_;
    std::string base_;
};

// 8 MiB each way in the default run, 64 MiB in the slow program.
#ifdef VQ_V0_STUN_SLOW
constexpr std::uint64_t kCurlBytes = 64ull << 20;
#else
constexpr std::uint64_t kCurlBytes = 8ull << 20;
#endif

TEST_F(CurlPath, CurlMovesAFileDownAndUp)
{
    constexpr std::uint64_t kBytes = kCurlBytes;
    const std::string expected = Blob("blob", kBytes, 31);
    int status = -1;
    vqtest::RunCapture({"curl", "-sS", "--max-time", "300", "-o", dir_files_->file("down"), base_ + "/blob"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(vqtest::RunCapture({"sha256sum", dir_files_->file("down")}).substr(0, 64), expected);
    const std::string up = vqtest::RunCapture(
        {"curl", "-sS", "--max-time", "300", "-T", dir_files_->file("blob"), base_ + "/up"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(up, expected);
    // Each request line was logged without anything after a '?'.
    EXPECT_EQ(Count("dbg_msg:GET /BLOB HTTP/1.1"), 1u);
    EXPECT_EQ(Count("dbg_msg:PUT"), 0u);  // a PUT is not looked for
}

#ifndef VQ_V0_STUN_SLOW

TEST_F(CurlPath, SixteenParallelCurlsGetChannelsNumberedByTheirConnections)
{
    constexpr int kCurls = 16;
    std::vector<std::string> sums;
    for (int i = 0; i < kCurls; ++i)
        sums.push_back(Blob("f" + std::to_string(i), 300u << 10, 100 + i));
    std::vector<std::thread> curls;
    std::vector<int> status(kCurls, -1);
    std::vector<std::string> down(kCurls);
    for (int i = 0; i < kCurls; ++i)
        curls.emplace_back([&, i] {
            vqtest::RunCapture({"curl", "-sS", "--max-time", "120", "-o", dir_files_->file("d" + std::to_string(i)),
                                base_ + "/f" + std::to_string(i) + "?n=" + std::to_string(i)},
                               &status[i]);
        });
    for (auto& t : curls)
        t.join();
    for (int i = 0; i < kCurls; ++i) {
        EXPECT_EQ(status[i], 0) << i;
        EXPECT_EQ(vqtest::RunCapture({"sha256sum", dir_files_->file("d" + std::to_string(i))}).substr(0, 64), sums[i])
            << i;
    }
    // One local session and one channel per curl; the channels' conversation numbers are
    // the sessions' connection numbers, consecutive.
    // (The listener makes each connection's session ahead of its accept: one is spare.)
    auto sessions = listener_->sessions();
    ASSERT_GE(sessions.size(), static_cast<std::size_t>(kCurls));
    sessions.resize(kCurls);
    std::set<std::uint32_t> ids;
    for (const auto& s : sessions)
        ids.insert(s->conn_id());
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCurls));
    EXPECT_EQ(*ids.rbegin() - *ids.begin(), static_cast<std::uint32_t>(kCurls - 1));
    std::set<std::uint32_t> convs;
    for (const auto& line : NiceLines(" protocol=http backend=", kCurls)) {
        unsigned conv = 0;
        if (std::sscanf(line.c_str(), "conv=%u", &conv) == 1)
            convs.insert(conv);
    }
    EXPECT_EQ(convs, ids);
    EXPECT_EQ(Log().find("?N="), std::string::npos);  // request lines are logged without their query
}

#else // VQ_V0_STUN_SLOW: large transfers at a device's pace

using vqtest::ResetPeakResident;
using vqtest::StatusBytes;

// Writes `n` bytes of the pattern of `seed` in pieces of 1 MiB (the stream is never held whole).
bool WritePattern(App& app, std::uint64_t n, std::uint32_t seed)
{
    vq_p2p_test::byte_pattern pattern(seed);
    std::string chunk(1u << 20, '\0');
    for (std::uint64_t done = 0; done < n; done += chunk.size()) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(1u << 20, n - done)));
        pattern.fill(reinterpret_cast<std::uint8_t*>(&chunk[0]), chunk.size());
        if (!app.Write(chunk))
            return false;
    }
    return true;
}

// Reads `n` bytes from `fd` at no more than `rate` bytes a second (a device's backend
// that takes its time), checking them from offset `skip` on against the pattern of `seed`
// as they come; gives the count read in order until the end, a mismatch or `limit`.
std::uint64_t PacedRead(int fd, std::uint64_t n, std::uint64_t rate, std::uint32_t seed, std::uint64_t skip,
                        std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    vq_p2p_test::byte_pattern expected(seed);
    std::vector<char> buf(64u << 10);
    std::uint64_t got = 0;
    while (got < n) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start > limit)
            break;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        const std::uint64_t allowed = rate * static_cast<std::uint64_t>(ms) / 1000;
        if (allowed <= got) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), allowed - got, n - got}));
        const ssize_t r = ::recv(fd, buf.data(), want, 0);
        if (r <= 0)
            break;
        for (ssize_t i = 0; i < r; ++i)
            if (got + static_cast<std::uint64_t>(i) >= skip && static_cast<char>(expected.next()) != buf[i])
                return got + static_cast<std::uint64_t>(i);
        got += static_cast<std::uint64_t>(r);
    }
    return got;
}

// The application pushes `bytes` (far more than every queue on the way holds) while the
// device's backend reads 2 MiB a second: the application's connection stays open, the
// queues only hold it back, and every byte arrives in order. Gives the growth of the
// process's peak resident size over the transfer.
std::uint64_t PushAtDevicePace(const std::string& host, int port, AcceptingSocket& backend, std::uint64_t bytes, std::uint32_t seed,
                               const std::function<std::string()>& explain)
{
    constexpr std::uint64_t kRate = 2u << 20;
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    App app(port, host);
    EXPECT_TRUE(app.Write(request));
    auto dev = backend.Accept();
    EXPECT_TRUE(dev->ok());
    if (!dev->ok())
        return 0;
    const std::uint64_t before = StatusBytes("VmRSS");
    EXPECT_TRUE(ResetPeakResident());
    std::atomic<bool> written{false};
    std::thread writer([&] { written = WritePattern(app, bytes, seed); });
    const std::uint64_t got = PacedRead(dev->fd(), request.size() + bytes, kRate, seed, request.size(),
                                        std::chrono::seconds(bytes / kRate + 60));
    if (got < request.size() + bytes)
        ::shutdown(app.fd(), SHUT_RDWR);  // frees a writer still blocked
    writer.join();
    const std::uint64_t peak = StatusBytes("VmHWM");
    EXPECT_EQ(got, request.size() + bytes) << explain();
    EXPECT_TRUE(written);
    // Still open both ways: an answer reaches the application.
    EXPECT_TRUE(dev->Write("done"));
    std::string back;
    EXPECT_TRUE(app.Read(4, back));
    EXPECT_EQ(back, "done");
    std::printf("resident before %llu KiB, peak during the transfer %llu KiB\n",
                static_cast<unsigned long long>(before >> 10), static_cast<unsigned long long>(peak >> 10));
    return peak > before ? peak - before : 0;
}

// The close is a reset sent once the device acknowledged every byte; a device whose reader
// is behind then still holds some of them unread, and hands them over after the reset.
// A small receive buffer behind the device and slow reads of the last 512 KiB make that
// the rule rather than a matter of scheduling (about 45 s: the small buffer slows the
// whole transfer).
TEST_F(StunPath, ApplicationClosingRightAfterItsLastWriteWhileTheDeviceFallsBehindLosesNothing)
{
    CloseRightAfterTheLastWrite(16 << 10, 512u << 10, 16u << 10, 50ms);
}

TEST_F(StunPath, SlowDeviceBackendGetsEverythingPushedIntoTheMappedPort)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    PushAtDevicePace(host_, port_, backend, 64u << 20, 41, [&] { return PathState(); });
}

// A whole gibibyte at the device's pace (about nine minutes): the queues hold the
// application back, so the process's resident memory grows by far less than the stream.
TEST_F(StunPath, GibibyteAtTheDevicesPaceKeepsResidentMemoryBounded)
{
    AcceptingSocket backend(host_);
    StartNice(host_, backend.port());
    Punch();
    const std::uint64_t growth = PushAtDevicePace(host_, port_, backend, 1ull << 30, 43, [&] { return PathState(); });
    EXPECT_LT(growth, 64u << 20) << "the peak resident size grew by " << (growth >> 10) << " KiB";
}

#endif // VQ_V0_STUN_SLOW

} // namespace
