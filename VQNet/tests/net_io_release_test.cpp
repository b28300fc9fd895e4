// The io services' contract with everything the connection layer runs on the io thread:
// with a logged-in device (heart beats running), a device whose login waits on a silent
// server, the agent session kept open (its poll held by the agent), a reachability check
// waiting on its timer, an HTTP client mid-read, a search and a provisioning client all
// live, the release returns promptly, nothing of theirs is heard after it and no pending
// handler keeps one of them alive; every blocking hand-over fails at once afterwards,
// runs inline on the io thread before, and a new start logs in again.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lan_fixture.h"
#include "net_http_fixture.h"
#include "net_login_fixture.h"
#include "net_owner_fixture.h"
#include "net_probe_fixture.h"
#include "net_web_fixture.h"
#include "vq_resolve/check_cgi.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/session_conn.h"
#include "vq_resolve/session_simple_http.h"
#include "vq_http/http_client.h"

#include "VQNet.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::LanCalls;
using vqnettest::LoginCalls;
using vqnettest::NetOrder;
using vqnettest::HostOrder;

// A TCP server that takes connections (the kernel's backlog) and never reads or answers.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~SilentServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    unsigned port() const { return m_port; }

private:
    int m_fd = -1;
    unsigned m_port = 0;
};

struct Device {
    vqnet::DevConnection conn;
    LoginCalls calls;
    std::shared_ptr<vqnet::session_conn> session;
};

std::string LoginJson(const std::string& address, unsigned port)
{
    Json::Value p;
    p["ip or id"] = address;
    p["port"] = port;
    p["p2p type"] = "ip";
    p["protocol"] = "http";
    p["has_real_protocol"] = true;
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, p);
}

void StartReleaseDevice(Device& d, const std::string& address, unsigned port)
{
    d.conn.running = true;
    d.conn.log_tag = address;
    vqnet::dev_login_info info;
    info.ip_or_id = address;
    info.port = static_cast<unsigned short>(port);
    info.real_ip_or_id = address;
    info.real_port = static_cast<unsigned short>(port);
    info.user = "admin";
    info.password = "secret";
    info.protocol = "http";
    info.log_dev = "[" + address + "]";
    d.calls.Fill(info);
    const std::string json = LoginJson(address, port);
    vqnettest::OnIo([&] {
        d.session = std::make_shared<vqnet::session_conn>(&d.conn, vqnettest::NetIo(), json, std::move(info));
        d.session->tick_period = 50ms;
        d.session->http_timing.heart_beat = 200ms;
        d.session->start();
    });
}

std::size_t HeartBeats(const vqnettest::SimRec& rec)
{
    std::size_t n = 0;
    for (const Json::Value& e : rec.WireLog())
        n += e["target"].asString() == "/API/Login/Heartbeat" ? 1 : 0;
    return n;
}

template <class F>
std::chrono::milliseconds Timed(F&& fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

TEST(NetIoRelease, EndsEveryLiveObjectAndStartsAgain)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    gEnableBroadcastStatus = true;
    gEnableLoginStatus = true;
    vqnettest::SimRec recorder;
    ASSERT_TRUE(recorder.StartHttp(Json::Value()));
    vqnettest::SimRec lan_device;
    Json::Value lan_cfg;
    lan_cfg["address"] = "127.0.0.2";
    lan_cfg["silent"] = true;
    ASSERT_TRUE(lan_device.StartLan(lan_cfg));
    SilentServer silent;
    ASSERT_NE(silent.port(), 0u);

    // A device logged in, its heart beats running.
    Device logged;
    StartReleaseDevice(logged, recorder.address(), static_cast<unsigned>(recorder.port()));
    ASSERT_TRUE(logged.calls.WaitCode(151));
    const std::size_t beats = HeartBeats(recorder);
    const auto beat_limit = std::chrono::steady_clock::now() + 5s;
    while (HeartBeats(recorder) == beats && std::chrono::steady_clock::now() < beat_limit)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(HeartBeats(recorder), beats);
    // A device whose login waits on a server that never answers.
    Device waiting;
    StartReleaseDevice(waiting, "127.0.0.1", silent.port());
    // An HTTP client waiting for its answer.
    auto http = std::make_shared<vq::http_post_client>("release");
    ASSERT_TRUE(http->set_login_param(vqnettest::Server("127.0.0.1", silent.port(), "admin", "secret")));
    vqnettest::HttpRecorder http_calls;
    http->async_post(vqnettest::Request("/silent", false, 30, 30), http_calls.callback<vq::http_post_client>());
    // The agent session: its start answered with a heart beat, then its poll held open.
    vqnettest::SimPeer agent(dir.path(), "agent.py", {R"([[{"type":"heartbeat"}]])"});
    ASSERT_NE(agent.port(), 0u);
    auto agent_owner = std::make_shared<vqnettest::RecordingOwner>();
    std::shared_ptr<vqnet::session_simple_http> agent_session;
    ASSERT_TRUE(vqnettest::OnIo([&] {
        agent_session = std::make_shared<vqnet::session_simple_http>(
            agent_owner, vqnettest::NetIo(), vqnet::owner_kind::session_p2p, vqnet::session_type::p2p_start, false);
        agent_session->step_timeout = 30s;
        agent_session->start("127.0.0.1", agent.port(), "/StartP2P", "{}", false);
    }));
    ASSERT_FALSE(agent.wait_for("start \\{\\}\ncheck\n").empty()) << agent.output();
    // A mediaport check whose probes wait on the silent server and whose timer waits for
    // the next round.
    vqnettest::ProbeOwner check_owner;
    std::shared_ptr<vqnet::check_cgi> check;
    ASSERT_TRUE(vqnettest::OnIo([&] {
        check = std::make_shared<vqnet::check_cgi>(&check_owner, vqnettest::NetIo());
        check->probe_delay = 30s;
        check->step_timeout = 30s;
        check->start(false, true, false, "127.0.0.1", silent.port(), silent.port(), 1, true);
    }));
    // A search waiting for answers and a provisioning tool sending.
    LanCalls lan_calls;
    vqnet::lan_search_request req;
    req.range = true;
    req.receive_ms = 60000;
    auto search = std::make_shared<vqnet::vq_boardcast_client>(vqnettest::NetIo(), NetOrder("127.0.0.1"),
                                                               HostOrder("127.0.0.2"), 1, req, lan_calls.Search());
    search->port = static_cast<std::uint16_t>(lan_device.port());
    auto tool = std::make_shared<vqnet::vq_boardcast_client>(
        vqnettest::NetIo(), NetOrder("127.0.0.1"), HostOrder("127.0.0.2"),
        R"({"ssid":"n","ssid_password":"p","send_interval_millisecond":200})", lan_calls.Tool());
    tool->port = static_cast<std::uint16_t>(lan_device.port());
    ASSERT_TRUE(search->start());
    ASSERT_TRUE(tool->start());
    std::this_thread::sleep_for(500ms);
    ASSERT_GE(vqnettest::LanLog(lan_device, "provision").size(), 2u);

    // On the io thread every hand-over runs inline.
    bool inner_ran = false, param_set = false, stop_inline = false;
    auto inline_client = std::make_shared<vq::http_post_client>("inline");
    ASSERT_TRUE(vqnettest::OnIo([&] {
        inner_ran = vqnettest::NetIo().sync_call([] {});
        param_set = inline_client->set_login_param(vqnettest::Server("127.0.0.1", silent.port()));
        stop_inline = inline_client->stop("inline", true);
        auto spare = std::make_shared<vqnet::vq_boardcast_client>(vqnettest::NetIo(), NetOrder("127.0.0.1"),
                                                                  HostOrder("127.0.0.2"), 1, req, lan_calls.Search());
        stop_inline = spare->stop() && stop_inline;
    }));
    EXPECT_TRUE(inner_ran);
    EXPECT_TRUE(param_set);
    EXPECT_TRUE(stop_inline);

    const std::size_t login_events = logged.calls.Events().size() + waiting.calls.Events().size();
    const std::size_t lan_events = lan_calls.Calls().size();
    EXPECT_LT(Timed([] { VQNetRelease(); }), 2000ms);
    const std::size_t log_size = vqnettest::ReadFile(dir.file("net.log")).size();
    const std::size_t sent = vqnettest::LanLog(lan_device, "provision").size();
    const std::size_t beats_at_release = HeartBeats(recorder);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(logged.calls.Events().size() + waiting.calls.Events().size(), login_events);
    EXPECT_EQ(lan_calls.Calls().size(), lan_events);
    EXPECT_TRUE(http_calls.outcomes().empty());
    EXPECT_TRUE(agent_owner->results().empty());
    EXPECT_TRUE(check_owner.cgi.items().empty());
    EXPECT_TRUE(check_owner.ip.items().empty());
    // Once the test lets go of them, nothing left of the ended loop holds them.
    const std::weak_ptr<vqnet::session_simple_http> agent_left = agent_session;
    const std::weak_ptr<vqnet::check_cgi> check_left = check;
    agent_session.reset();
    check.reset();
    EXPECT_TRUE(agent_left.expired());
    EXPECT_TRUE(check_left.expired());
    EXPECT_EQ(vqnettest::ReadFile(dir.file("net.log")).size(), log_size);
    EXPECT_LE(vqnettest::LanLog(lan_device, "provision").size(), sent + 1);
    EXPECT_LE(HeartBeats(recorder), beats_at_release + 1);
    EXPECT_FALSE(logged.conn.logged_in);

    // After the release every blocking hand-over fails at once.
    EXPECT_LT(Timed([] { EXPECT_FALSE(vqnettest::NetIo().sync_call([] {})); }), 100ms);
    int job = 0;
    EXPECT_LT(Timed([&] { logged.session->register_p2p_mode_listen({}, &job, 1, vqnet::class_info::preview); }),
              100ms);
    auto late = std::make_shared<vq::http_post_client>("late");
    EXPECT_LT(Timed([&] { EXPECT_FALSE(late->set_login_param(vqnettest::Server("127.0.0.1", silent.port()))); }),
              100ms);
    EXPECT_LT(Timed([&] { EXPECT_FALSE(http->stop("late", true)); }), 100ms);
    EXPECT_LT(Timed([&] { EXPECT_FALSE(search->stop()); }), 100ms);
    EXPECT_FALSE(tool->start());
    EXPECT_EQ(lan_calls.Calls().size(), lan_events);

    logged.session.reset();
    waiting.session.reset();
    search.reset();
    tool.reset();

    // A new start logs in again.
    ASSERT_EQ(VQNetInit(), 1);
    Device again;
    StartReleaseDevice(again, recorder.address(), static_cast<unsigned>(recorder.port()));
    EXPECT_TRUE(again.calls.WaitCode(151));
    vqnettest::OnIo([&] { again.session->stop(); });
    again.session.reset();
    recorder.Stop();
    lan_device.Stop();
    agent.stop();
    vqnettest::StopNetForHttp();
}

} // namespace
