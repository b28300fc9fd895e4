// Recorders reached through the peer-to-peer agent are pinned under their device id,
// whatever the login type that named the agent's service: the agent's local port of one
// mapping may be given to another recorder by the next, and the login, the stream-key
// fetch and the capture must then meet that recorder's own pin, not the first one's. The
// same holds for the device-id roads through a directory or DDNS.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "VQNetAlarm.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_login_fixture.h"
#include "net_peer_process.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "resolved_session_fixture.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"
#include "vq_common/dev_login_param.h"
#include "vq_common/global_config.h"
#include "vq_common/tls_trust.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_resolve/directory_hosts.h"
#include "vq_picture/dev_capture.h"

namespace {

using vqnettest::LoginCalls;
using vqnettest::LoginEvent;

const char kAgentPinsKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The logins of one case, each through a mapping of its own.
constexpr int kMappings = 3;

// Starts the library for HTTP in `dir`, trusting recorders' self-signed keys on first
// contact (the library's default).
bool StartNetTrustingFirstContact(const vqtest::TempDir& dir)
{
    if (!vqnettest::StartNetForHttp(dir))
        return false;
    vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
    trust.first_contact_trust = true;
    vqnet::set_tls_trust_settings(trust);
    return true;
}

// Waits (bounded) for the end of a login over HTTPS: true once logged in (152), false once
// it failed (2 or 3) or the wait ran out.
bool WaitHttpsLogin(LoginCalls& calls)
{
    calls.WaitFor(
        [](const std::vector<LoginEvent>& ev) {
            return LoginCalls::Count(ev, 152) + LoginCalls::Count(ev, 2) + LoginCalls::Count(ev, 3) > 0;
        },
        std::chrono::seconds(20));
    return LoginCalls::Count(calls.Events(), 152) == 1;
}

class NetAgentPins : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartNetTrustingFirstContact(m_dir));
        // Every mapping the agent makes gives the same local port, which each recorder binds
        // in turn.
        m_port = vqnettest::FreePortOutsideEphemeral();
        ASSERT_NE(m_port, 0u);
        Json::Value script(Json::arrayValue);
        for (int i = 0; i < kMappings; ++i) {
            Json::Value result;
            result["type"] = "p2p_result";
            result["p2p_seq"] = i + 1;
            result["port"] = m_port;
            result["p2p_mode"] = "p2p";
            result["protocol"] = m_agentProtocols[static_cast<std::size_t>(i)];
            script[i].append(result);
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        m_agent = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "agent.py",
                                                       std::vector<std::string>{Json::writeString(writer, script)});
        ASSERT_NE(m_agent->port(), 0u);
        vqnet::global_config::instance().p2p_agent_port = static_cast<int>(m_agent->port());
    }
    void TearDown() override
    {
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        if (m_agent)
            m_agent->stop();
        vqnettest::StopNetForHttp();
    }

    // The recorder behind the agent's local port: `device`, with the key of `cert`.
    bool Map(const std::string& device, const std::string& cert, bool plain_beside_tls = false)
    {
        m_rec.Stop();
        Json::Value c;
        c["port"] = m_port;
        c["plain_beside_tls"] = plain_beside_tls;
        c["cert"] = m_dir.file(cert + ".pem");
        c["key"] = m_dir.file(cert + ".key");
        c["raw_body"]["/API/Web/Get_Private_Key"] =
            std::string(R"({"id_keys":[{"id":"k1","key":")") + kAgentPinsKey + "\"}]}";
        c["raw_body"]["/API/screenshots/Get"] = "picture of " + device;
        c["device_info"]["result"] = "success";
        c["device_info"]["data"]["channel_num"] = 4;
        c["device_info"]["data"]["enable_encryption"] = true;
        return m_rec.StartHttp(c) && m_rec.port() == static_cast<int>(m_port);
    }

    // Logs in to `device` through the agent with the login type of the case, asking for
    // HTTPS (or "auto"); true once logged in, false once the login failed.
    bool Login(const std::string& device, bool https = true)
    {
        VQNetConnectionStop(&m_conn);
        m_calls.Clear();
        VQNetConnectionParamV1 r{};
        r.address = device.c_str();
        r.port = 80;
        r.user = "admin";
        r.password = "secret";
        r.user_data = &m_calls;
        r.message_callback_ex = &LoginCalls::OnMessageEx;
        r.login_text_callback = reinterpret_cast<void*>(&LoginCalls::OnLoginText);
        r.login_type = GetParam();
        r.protocol_choice = https ? 4 : 0;
        r.http_api = 1;
        r.has_real_protocol = 1;
        m_conn = VQNetConnectionStartV1(&r);
        if (!m_conn)
            return false;
        return WaitHttpsLogin(m_calls);
    }

    vqnet::DevConnection& Conn() { return *static_cast<vqnet::DevConnection*>(m_conn); }

    bool FetchKey()
    {
        auto fetcher = std::make_shared<vqnet::GetPrivateKey>(&Conn());
        std::string id, key;
        bool generation = false;
        int login_type = -1;
        return fetcher->get_private_key(id, key, generation, login_type) && key == kAgentPinsKey;
    }

    bool Capture(const std::string& device)
    {
        vq::client_info request;
        request.target = "/API/screenshots/Get";
        request.body = R"({"data":{"channel":"IP_CH1"},"version":"1.0"})";
        std::string reply;
        return vqnet::DevCapture(&Conn()).HttpAPIRequest(std::move(request), reply) && reply == "picture of " + device;
    }

    // The alarm poller of the login asks the recorder once (over TLS, past the pin check).
    bool AlarmPoll()
    {
        AlarmRequestInfo info{};
        info.alarm_callback = [](const char*, unsigned, const unsigned*, void*) {};
        void* poller = VQNetStartAlarmRequestInfo(m_conn, &info);
        if (!poller)
            return false;
        bool asked = false;
        for (int i = 0; i < 500 && !asked; ++i) {
            for (const Json::Value& e : m_rec.WireLog())
                asked = asked || (e["target"].asString() == "/API/AI/processAlarm/Get" && e["tls"].asBool());
            if (!asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        VQNetStopAlarmRequestInfo(&poller);
        return asked;
    }

    std::string NetLog() { return vqnettest::ReadFile(m_dir.file("net.log")); }

    std::vector<const char*> m_agentProtocols{"https", "https", "https"}; // one per mapping
    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    std::unique_ptr<vqnettest::SimPeer> m_agent;
    unsigned m_port = 0;
    LoginCalls m_calls;
    void* m_conn = nullptr;
};

TEST_P(NetAgentPins, LoginKeyFetchAndCapturePinTheDeviceNotTheLocalPort)
{
    const std::string first = "DEV-" + std::to_string(GetParam()) + "-A";
    const std::string second = "DEV-" + std::to_string(GetParam()) + "-B";
    // The first mapping gives the local port to one recorder, the next to another.
    for (const auto& [device, cert] : {std::pair{first, "self_a"}, std::pair{second, "self_b"}}) {
        SCOPED_TRACE(device);
        ASSERT_TRUE(Map(device, cert));
        ASSERT_TRUE(Login(device)) << ::testing::PrintToString(m_calls.MessageCodes()) << NetLog();
        EXPECT_TRUE(FetchKey()) << NetLog();
        EXPECT_TRUE(Capture(device)) << NetLog();
        EXPECT_TRUE(AlarmPoll()) << NetLog();
    }
    // Each device kept its own pin; the local port holds none.
    const std::optional<std::string> pin_a = vqnettest::PinFound(first);
    const std::optional<std::string> pin_b = vqnettest::PinFound(second);
    ASSERT_TRUE(pin_a.has_value()) << NetLog();
    ASSERT_TRUE(pin_b.has_value()) << NetLog();
    EXPECT_NE(*pin_a, *pin_b);
    EXPECT_FALSE(vqnettest::PinFound("127.0.0.1:" + std::to_string(m_port)).has_value());

    // The first recorder's id behind the port with another key is still refused.
    ASSERT_TRUE(Map(first, "self_b"));
    EXPECT_FALSE(Login(first)) << ::testing::PrintToString(m_calls.MessageCodes());
}

// A recorder pinned under its id is a TLS-only recorder for a later "auto" login through
// the agent too: the agent's answer that it speaks plain HTTP is refused (message 3, one
// log line) and nothing reaches the recorder's plain side.
class NetAgentPinsHttpAnswer : public NetAgentPins {
public:
    NetAgentPinsHttpAnswer() { m_agentProtocols = {"https", "http", "http"}; }
};

TEST_P(NetAgentPinsHttpAnswer, RefusedForAPinnedDevice)
{
    const std::string device = "DEV-" + std::to_string(GetParam()) + "-P";
    ASSERT_TRUE(Map(device, "self_a", true));
    ASSERT_TRUE(Login(device)) << ::testing::PrintToString(m_calls.MessageCodes()) << NetLog();
    ASSERT_TRUE(vqnettest::PinFound(device).has_value()) << NetLog();
    EXPECT_FALSE(Login(device, false)) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 3), 1) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"), "a road over plain http refused", 1), 1) << NetLog();
    VQNetConnectionStop(&m_conn);
    for (const Json::Value& e : m_rec.WireLog())
        EXPECT_NE(e["side"].asString(), "plain") << "nothing reached the plain side";
}

// The login type whose agent answer names the protocol.
INSTANTIATE_TEST_SUITE_P(AgentAnswerType, NetAgentPinsHttpAnswer, ::testing::Values(24),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "type_" + std::to_string(info.param);
                         });

// Every login type that reaches the device through the agent.
INSTANTIATE_TEST_SUITE_P(AgentLoginTypes, NetAgentPins,
                         ::testing::Values(2, 4, 5, 7, 9, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "type_" + std::to_string(info.param);
                         });

} // namespace

// The device-id roads through a directory or DDNS (login types 1, 10, 11, 23) pin under
// the id too, never under the address a plain-text answer gave: a directory that later
// names another recorder for a pinned id gets a refused handshake, and no credential.
namespace {

struct IdRoad {
    const char* name;
    int login_type;
    const char* device; // the id (for DDNS: the name the DDNS answers for)
};

class NetDirectoryPins : public ::testing::TestWithParam<IdRoad> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(StartNetTrustingFirstContact(m_dir));
        vqnet::set_maridel_hosts({"127.0.0.1"});
        m_conn.running = true;
        m_conn.log_tag = GetParam().device;
    }
    void TearDown() override
    {
        StopSession();
        vqnettest::StopNetForHttp();
    }

    // A directory (or DDNS name) whose answer for the device names `rec`.
    std::unique_ptr<vqnettest::SimPeer> Directory(const vqnettest::SimRec& rec)
    {
        const std::string port = std::to_string(rec.port());
        if (GetParam().login_type == 23)
            return std::make_unique<vqnettest::SimPeer>(
                m_dir.path(), "ddns.py", std::vector<std::string>{"302", "http://127.0.0.1:" + port + "/"});
        const std::string table =
            std::string(R"({")") + GetParam().device + R"(": {"LocalIP": "127.0.0.1", "HttpPort": )" + port + "}}";
        return std::make_unique<vqnettest::SimPeer>(
            m_dir.path(), "directory.py",
            std::vector<std::string>{GetParam().login_type == 10 ? "tcp" : "http", table});
    }

    // Logs in with the request a caller makes (HTTPS, protocol known), through the
    // directory given; true once logged in.
    bool Login(const vqnettest::SimPeer& directory)
    {
        StopSession();
        m_calls.Clear();
        const IdRoad& road = GetParam();
        VQNetConnectionParamV1 r{};
        r.address = road.device;
        r.port = 80;
        r.login_type = road.login_type;
        r.id_server_address = "127.0.0.1";
        r.protocol_choice = 4;
        r.http_api = 1;
        r.has_real_protocol = 1;
        const std::optional<std::string> text = vqnet::build_login_json(r);
        if (!text)
            return false;
        vqnet::dev_login_info info;
        info.ip_or_id = road.device;
        info.port = 80;
        info.user = "admin";
        info.password = "secret";
        info.protocol = "https";
        info.log_dev = std::string("[") + road.device + "]";
        info.reconnect = false;
        m_calls.Fill(info);
        vqnet::session_conn_test_access::ports ports;
        if (road.login_type == 23)
            ports.ddns = directory.port();
        else if (road.login_type == 10)
            ports.directory_tcp = directory.port();
        else
            ports.directory_http = directory.port();
        if (!vqnettest::OnIo([&] {
                auto session = std::make_shared<vqnettest::ResolvedSession>(&m_conn, vqnettest::NetIo(), *text,
                                                                            std::move(info));
                session->ports = ports;
                session->tick_period = std::chrono::milliseconds(50);
                m_session = session;
                m_session->start();
            }))
            return false;
        return WaitHttpsLogin(m_calls);
    }

    void StopSession()
    {
        if (m_session)
            vqnettest::OnIo([&] { m_session->stop(); });
        m_session.reset();
    }

    Json::Value TlsRecorder(const std::string& cert)
    {
        Json::Value c;
        c["cert"] = m_dir.file(cert + ".pem");
        c["key"] = m_dir.file(cert + ".key");
        c["auth"] = "basic";
        return c;
    }

    std::string NetLog() { return vqnettest::ReadFile(m_dir.file("net.log")); }

    vqtest::TempDir m_dir;
    vqnet::DevConnection m_conn;
    LoginCalls m_calls;
    std::shared_ptr<vqnet::session_conn> m_session;
};

TEST_P(NetDirectoryPins, PinnedUnderTheIdNotTheAnswersAddress)
{
    const IdRoad& road = GetParam();
    vqnettest::SimRec first, other;
    ASSERT_TRUE(first.StartHttp(TlsRecorder("self_a")));
    ASSERT_TRUE(other.StartHttp(TlsRecorder("self_b")));
    {
        const std::unique_ptr<vqnettest::SimPeer> directory = Directory(first);
        ASSERT_NE(directory->port(), 0u);
        ASSERT_TRUE(Login(*directory)) << ::testing::PrintToString(m_calls.MessageCodes()) << NetLog();
        StopSession();
    }
    vqnet::cert_pins::instance().flush(); // pins are written off the network thread
    const std::string pins = vqnettest::ReadFile(m_dir.file("VQNet.pins"));
    EXPECT_EQ(vqnettest::Occurrences(pins, std::string(road.device) + "\t"), 1) << pins;
    EXPECT_EQ(vqnettest::Occurrences(pins, "127.0.0.1:"), 0) << pins;

    // The answer now names another recorder for the same id: its key is not the pinned
    // one, so the handshake fails and the login sends nothing.
    const std::unique_ptr<vqnettest::SimPeer> directory = Directory(other);
    ASSERT_NE(directory->port(), 0u);
    EXPECT_FALSE(Login(*directory)) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 3), 1) << ::testing::PrintToString(m_calls.MessageCodes());
    StopSession();
    for (const Json::Value& e : other.WireLog())
        EXPECT_FALSE(e.isMember("target")) << "no request reached the other recorder: " << e.toStyledString();
    first.Stop();
    other.Stop();
}

INSTANTIATE_TEST_SUITE_P(IdRoads, NetDirectoryPins,
                         ::testing::Values(IdRoad{"directory_type_1", 1, "DEV7"},
                                           IdRoad{"directory_tcp_type_10", 10, "DEV7"},
                                           IdRoad{"directory_http_type_11", 11, "DEV7"},
                                           IdRoad{"ddns_type_23", 23, "localhost"}),
                         [](const ::testing::TestParamInfo<IdRoad>& info) { return std::string(info.param.name); });

} // namespace
