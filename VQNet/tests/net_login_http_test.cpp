// The HTTP API login end to end against the simulated recorder's HTTP side: the requests
// in order with one authentication retry, cookie and token afterwards, the device record
// and channel names, event checks, heart beats, logout, the agent's label, the faults
// that end a login, and the logins that may run over TLS only.
#include <gtest/gtest.h>

#include <json/json.h>

#include <unistd.h>

#include <cctype>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>

#include "net_http_fixture.h"
#include "media_conn_fixture.h"
#include "net_login_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "resolved_session_fixture.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/conn_http_or_https.h"
#include "vq_conn/session_conn_impl.h"

namespace {

using vqnettest::LoginCalls;
using vqnettest::LoginEvent;
using vqnettest::OnIo;

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

Json::Value Parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

class NetLoginHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_conn.running = true;
        m_conn.log_tag = "127.0.0.1";
    }
    void TearDown() override
    {
        StopSession();
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    Json::Value RecConfig(bool tls)
    {
        Json::Value c;
        if (tls) {
            c["cert"] = m_dir.file("localhost.pem");
            c["key"] = m_dir.file("localhost.key");
        }
        return c;
    }

    // Starts the state machine for the recorder with the protocol given; `tweak` may change
    // the record and `tweak_text` the login text before they go in.
    void StartSession(const std::string& protocol, const std::function<void(vqnet::dev_login_info&)>& tweak = {},
                      const std::function<void(Json::Value&)>& tweak_text = {})
    {
        const vqnettest::SimRec& rec = m_named ? *m_named : m_rec;
        Json::Value p;
        p["ip or id"] = rec.address();
        p["port"] = rec.port();
        p["p2p type"] = "ip";
        p["protocol"] = protocol;
        p["has_real_protocol"] = true;
        if (tweak_text)
            tweak_text(p);
        vqnet::dev_login_info info;
        info.ip_or_id = rec.address();
        info.port = rec.port();
        info.real_ip_or_id = rec.address();
        info.real_port = rec.port();
        info.user = "admin";
        info.password = "secret";
        info.protocol = protocol;
        info.log_dev = "[127.0.0.1:" + std::to_string(rec.port()) + "]";
        m_calls.Fill(info);
        if (tweak)
            tweak(info);
        const std::string json = Compact(p);
        // As the connection's start does on the caller's thread: the pin files as they are now.
        vqnet::cert_pins::instance().refresh();
        ASSERT_TRUE(OnIo([&] {
            if (m_resolverPorts) {
                auto resolved = std::make_shared<vqnettest::ResolvedSession>(&m_conn, vqnettest::NetIo(), json,
                                                                             std::move(info));
                resolved->ports = *m_resolverPorts;
                m_session = resolved;
            } else {
                m_session = std::make_shared<vqnet::session_conn>(&m_conn, vqnettest::NetIo(), json, std::move(info));
            }
            m_session->tick_period = std::chrono::milliseconds(50);
            m_session->http_timing.heart_beat = std::chrono::milliseconds(300);
            m_session->start();
        }));
    }

    void StopSession()
    {
        if (m_session)
            OnIo([&] { m_session->stop(); });
        m_session.reset();
    }

    // Requests the recorder logged (labels alone are left out).
    std::vector<Json::Value> Requests()
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog())
            if (e.isMember("target"))
                out.push_back(e);
        return out;
    }
    std::vector<Json::Value> RequestsTo(const std::string& target)
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : Requests())
            if (e["target"].asString() == target)
                out.push_back(e);
        return out;
    }
    // True as soon as `seen` holds over the recorder's log, checked every 20 ms.
    bool WaitLogged(const std::function<bool()>& seen, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (seen())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool WaitRequests(const std::string& target, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return WaitLogged([&] { return RequestsTo(target).size() >= n; }, limit);
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    const vqnettest::SimRec* m_named = nullptr; // the recorder the login names; null: m_rec
    std::optional<vqnet::session_conn_test_access::ports> m_resolverPorts; // set: simulated directories
    vqnet::DevConnection m_conn;
    LoginCalls m_calls;
    std::shared_ptr<vqnet::session_conn> m_session;
};

class NetLoginHttpProtocols : public NetLoginHttp, public ::testing::WithParamInterface<bool> {};

TEST_P(NetLoginHttpProtocols, LogsInKeepsAliveAndLogsOut)
{
    const bool tls = GetParam();
    Json::Value cfg = RecConfig(tls);
    cfg["channels"] = 300;
    cfg["device_info"] = Parse(R"({"result":"success","data":{"channel_num":300,"analog_channel_num":2,
        "sys_channel_num":70000,"dev_type":0,"dev_play_backcap":513,"support_backward_play":true,
        "support_new_schedule":true,"enable_encryption":true,
        "mac_addr":"0123456789012345678901234567890123456789"}})");
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    StartSession(tls ? "https" : "http");
    ASSERT_TRUE(m_calls.WaitCode(tls ? 152 : 151)) << ::testing::PrintToString(m_calls.MessageCodes());
    // The login range goes on a connection of its own, beside the login: its answer may be
    // read after the login has ended.
    ASSERT_TRUE(m_calls.WaitCode(65504)) << ::testing::PrintToString(m_calls.MessageCodes());

    // Device information and channel reply with the login message; direct path 156 and
    // unknown path mode 157 before.
    std::vector<LoginEvent> ev = m_calls.Events();
    const auto login = std::find_if(ev.begin(), ev.end(), [](const LoginEvent& e) { return e.kind == LoginEvent::login_text; });
    ASSERT_NE(login, ev.end());
    EXPECT_NE(login->text.find("mac_addr"), std::string::npos);
    EXPECT_NE(login->reply.find("channel_param"), std::string::npos);
    EXPECT_EQ(LoginCalls::Count(ev, 156), 1);
    EXPECT_EQ(LoginCalls::Count(ev, 157), 1);
    EXPECT_EQ(LoginCalls::Count(ev, 65504), 1); // the login range with its text

    // The owner: flag, event, record and 256 names.
    EXPECT_TRUE(m_conn.logged_in);
    EXPECT_EQ(m_conn.login_event.WaitEvent(0), 1);
    {
        std::lock_guard<std::mutex> lock(m_conn.mutex);
        EXPECT_FALSE(m_conn.login_info.cookie.empty());
        EXPECT_FALSE(m_conn.login_info.csrf_token.empty());
        EXPECT_EQ(m_conn.login_info.channel_num, 300);
        EXPECT_EQ(m_conn.login_info.analog_channel_num, 2);
        EXPECT_EQ(m_conn.login_info.enable_encryption, 1);
        EXPECT_EQ(m_conn.channel_names[0], "CH1");
        EXPECT_EQ(m_conn.channel_names[255], "CH256");
    }

    // The device record of 1232 bytes.
    std::vector<char> record(2048, 0x55);
    bool got = false;
    ASSERT_TRUE(OnIo([&] { got = m_session->GetDevInfoEx(record.data(), 2048); }));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(record.data() + 80, 36), std::string("012345678901234567890123456789012345"));
    EXPECT_EQ(static_cast<unsigned char>(record[116]), 0u);
    EXPECT_EQ(static_cast<unsigned char>(record[166]), 300u & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(record[245]), 2u);
    EXPECT_EQ(static_cast<unsigned char>(record[282]), 513u & 0xFF);
    EXPECT_EQ(record[500] & 0x02, 0x02);
    std::uint32_t sys = 0;
    std::memcpy(&sys, record.data() + 724, 4);
    EXPECT_EQ(sys, 70000u);
    EXPECT_EQ(record[893], 1);
    EXPECT_EQ(record[1232], 0x55); // beyond the record: untouched

    // Heart beats each interval, event checks in turn.
    ASSERT_TRUE(WaitRequests("/API/Login/Heartbeat", 3));
    ASSERT_TRUE(WaitRequests("/API/Event/Check", 3));
    ASSERT_TRUE(m_calls.WaitCode(65502));
    bool key = false;
    ASSERT_TRUE(OnIo([&] { key = m_session->get_private_key(0); }));
    EXPECT_TRUE(key);
    ASSERT_TRUE(WaitRequests("/API/Web/Get_Private_Key", 1));
    EXPECT_EQ(RequestsTo("/API/Web/Get_Private_Key")[0]["body"].asString(), "{\"number\":1}");

    // The logout goes only while the login connection is idle: no write of its own under
    // way and no reply lying unread (closing over one may reset the connection before the
    // logout is read). So the recorder now holds its event checks, and the stop comes
    // once a check it holds has gone out and its write has completed. Which check that is
    // the recorder's log says: a check it had already taken when the hold was set may
    // itself be held or answered at once.
    Json::Value hold;
    hold["set"]["event_delay"] = 30;
    ASSERT_TRUE(m_rec.Control(hold));
    const auto held_check_logged = [&] {
        for (const Json::Value& r : RequestsTo("/API/Event/Check"))
            if (r["event_delay"].asDouble() >= 30)
                return true;
        return false;
    };
    ASSERT_TRUE(WaitLogged(held_check_logged));
    ASSERT_TRUE(OnIo([] {})); // the write's completion, queued before this, has run
    StopSession();
    ASSERT_TRUE(WaitRequests("/API/Web/Logout", 1));
    EXPECT_FALSE(m_conn.logged_in);

    // Order on the login connection, one 401 retry, Authorization only on the retry.
    const std::vector<Json::Value> req = Requests();
    std::vector<std::string> main;
    for (const Json::Value& r : req)
        if (r["target"].asString() != "/API/Login/Range" && r["target"].asString() != "/API/Login/Heartbeat" &&
            r["target"].asString() != "/API/Web/Get_Private_Key")
            main.push_back(r["target"].asString());
    ASSERT_GE(main.size(), 6u);
    EXPECT_EQ(main[0], "/API/Web/Login");
    EXPECT_EQ(main[1], "/API/Web/Login");
    EXPECT_EQ(main[2], "/API/Login/DeviceInfo/Get");
    EXPECT_EQ(main[3], "/API/Login/ChannelInfo/Get");
    EXPECT_EQ(main[4], "/API/Event/Check");
    EXPECT_EQ(main.back(), "/API/Web/Logout");
    const std::vector<Json::Value> logins = RequestsTo("/API/Web/Login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_TRUE(logins[0]["authorization"].isNull());
    EXPECT_EQ(logins[1]["authorization"].asString().rfind("Digest ", 0), 0u);
    for (const Json::Value& r : req) {
        const std::string t = r["target"].asString();
        EXPECT_EQ(r["tls"].asBool(), tls) << t;
        EXPECT_EQ(r["user_agent"].asString(), "Boost.Beast/266");
        EXPECT_EQ(r["content_type"].asString(), "application/json");
        EXPECT_EQ(r["host"].asString(), "127.0.0.1");
        EXPECT_TRUE(r["label"].isNull()) << "no label without the agent";
        if (t == "/API/Web/Login" || t == "/API/Login/Range")
            continue;
        EXPECT_FALSE(r["cookie"].isNull()) << t;
        EXPECT_FALSE(r["token"].isNull()) << t;
        EXPECT_TRUE(r["authorization"].isNull()) << t;
    }
    // The device information asks for the new schedule only when the record says so.
    EXPECT_EQ(RequestsTo("/API/Login/DeviceInfo/Get")[0]["body"].asString(), "");
    // First event check: the text as a string; later: built from the previous reply.
    const std::vector<Json::Value> checks = RequestsTo("/API/Event/Check");
    const Json::Value first = Parse(checks[0]["body"].asString());
    EXPECT_TRUE(first["data"].isString());
    const Json::Value later = Parse(checks[2]["body"].asString());
    ASSERT_TRUE(later["data"].isObject()) << checks[2]["body"].asString();
    EXPECT_EQ(later["data"]["reader_id"].asInt(), 7);
    EXPECT_EQ(later["data"]["plus_eventchk"].asString(), "eventAiPushPic");
    EXPECT_EQ(later["data"]["ext_data"]["subscribe_type"][0]["event"][0].asString(), "all");
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, NetLoginHttpProtocols, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "https" : "http"; });

// Through the agent: each new connection starts with its label, before TLS; the key is
// pinned under the device id, whatever local port the agent gives.
TEST_F(NetLoginHttp, AgentLabelsEveryConnectionAndPinsTheDevice)
{
    vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
    trust.first_contact_trust = true;
    vqnet::set_tls_trust_settings(trust);
    Json::Value cfg = RecConfig(false);
    cfg["cert"] = m_dir.file("self_a.pem");
    cfg["key"] = m_dir.file("self_a.key");
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(m_rec.StartHttp(cfg));
        m_calls.Clear();
        StartSession("https", [](vqnet::dev_login_info& i) {
            i.own_p2p = true;
            i.ip_or_id = "DEVICE-77";
        });
        ASSERT_TRUE(m_calls.WaitCode(152)) << ::testing::PrintToString(m_calls.MessageCodes());
        ASSERT_TRUE(WaitRequests("/API/Login/Heartbeat", 1));
        StopSession();
        std::vector<std::string> labels;
        for (const Json::Value& e : m_rec.WireLog())
            if (e.isMember("label_only"))
                labels.push_back(e["label_only"].asString());
        EXPECT_GE(labels.size(), 3u);
        EXPECT_NE(std::find(labels.begin(), labels.end(), "[conn] heart_beat"), labels.end());
        EXPECT_NE(std::find(labels.begin(), labels.end(), "[conn] login_range"), labels.end());
        for (const Json::Value& r : Requests())
            EXPECT_TRUE(r["tls"].asBool());
        m_rec.Stop();
    }
    vqnet::cert_pins::instance().flush(); // pins are written off the network thread
    const std::string pins = vqnettest::ReadFile(m_dir.file("VQNet.pins"));
    EXPECT_EQ(vqnettest::Occurrences(pins, "DEVICE-77\t"), 1) << pins;
    EXPECT_EQ(vqnettest::Occurrences(pins, "127.0.0.1:"), 0) << pins;
}

// A range answer that is a flat JSON array of millions of numbers is never built into a
// tree: past the login connection's answer limit it is not even held, below it the text
// is refused before parsing. Each is logged; memory stays flat.
TEST_F(NetLoginHttp, OversizedRangeAnswerIsRefusedWithoutAmplification)
{
    struct Case {
        const char* name;
        std::size_t bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"8 MiB", 8u << 20, "answer refused: body over 1048576 bytes"},
        {"512 KiB", 512u << 10, "login range answer refused: json "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string flat = "[";
        while (flat.size() + 3 < c.bytes)
            flat += "0,";
        flat += "0]";
        Json::Value cfg = RecConfig(false);
        cfg["raw_body"]["/API/Login/Range"] = flat;
        flat.clear();
        flat.shrink_to_fit();
        ASSERT_TRUE(m_rec.StartHttp(cfg));
        cfg = Json::Value();
        ASSERT_TRUE(vqnettest::ResetPeakResident());
        const long start_kib = vqnettest::PeakResidentKib();
        ASSERT_GT(start_kib, 0);
        m_calls.Clear();
        StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
        ASSERT_TRUE(WaitRequests("/API/Login/Range", 1));
        bool logged = false;
        for (int i = 0; i < 250 && !logged; ++i) {
            logged = vqnettest::ReadFile(m_dir.file("net.log")).find(c.logged) != std::string::npos;
            if (!logged)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(logged);
        EXPECT_LT(vqnettest::PeakResidentKib() - start_kib, 64 * 1024);
        StopSession();
        m_rec.Stop();
    }
}

TEST_F(NetLoginHttp, HeartBeatFallsBackAfterA404)
{
    Json::Value cfg = RecConfig(false);
    cfg["heartbeat"] = false;
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    StartSession("http");
    ASSERT_TRUE(m_calls.WaitCode(151));
    ASSERT_TRUE(WaitRequests("/API/SystemConfig/General/Get", 2));
    EXPECT_EQ(RequestsTo("/API/Login/Heartbeat").size(), 1u);
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 161), 0) << "the fallback is not reported";
}

struct LoginFault {
    const char* name;
    const char* set; // JSON of the recorder's "set"
    std::vector<unsigned> expected; // messages after the start of the login, in order
};

class NetLoginHttpFaults : public NetLoginHttp, public ::testing::WithParamInterface<LoginFault> {};

// Each fault ends the login in its message and then 3, never a crash; nothing after it.
TEST_P(NetLoginHttpFaults, EndInAMessage)
{
    const LoginFault& f = GetParam();
    ASSERT_TRUE(m_rec.StartHttp(RecConfig(false)));
    ASSERT_TRUE(m_rec.Control(Parse(std::string("{\"set\":") + f.set + "}")));
    StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitFor([&](const std::vector<LoginEvent>& ev) {
        return LoginCalls::Count(ev, 3) > 0 || LoginCalls::Count(ev, 2) > 0;
    })) << f.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<unsigned> codes;
    for (unsigned c : m_calls.MessageCodes())
        if (c != 156 && c != 157)
            codes.push_back(c);
    EXPECT_EQ(codes, f.expected) << f.name;
    EXPECT_FALSE(m_conn.logged_in);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NetLoginHttpFaults,
    ::testing::Values(
        LoginFault{"wrong_password", R"({"password":"other"})", {104, 3}},
        LoginFault{"have_login", R"({"status":{"/API/Web/Login":[400,"have_login"]}})", {159, 3}},
        LoginFault{"no_cookie", R"({"no_cookie":true})", {3}},
        LoginFault{"no_token", R"({"no_token":true})", {3}},
        LoginFault{"device_info_not_json", R"({"raw_body":{"/API/Login/DeviceInfo/Get":"{not json"}})", {3}},
        LoginFault{"channel_not_json", R"({"raw_body":{"/API/Login/ChannelInfo/Get":"[1,"}})", {3}},
        LoginFault{"channel_cut", R"({"cut_body":["/API/Login/ChannelInfo/Get"]})", {3}},
        LoginFault{"device_info_404", R"({"status":{"/API/Login/DeviceInfo/Get":[404]}})", {161, 3}},
        LoginFault{"server_error", R"({"status":{"/API/Login/DeviceInfo/Get":[500]}})", {105, 3}},
        // An unasked answer after the login's is read as the device information's.
        LoginFault{"stray_reply_out_of_step", R"({"extra_reply":{"/API/Web/Login":[500]}})", {105, 3}}),
    [](const ::testing::TestParamInfo<LoginFault>& info) { return std::string(info.param.name); });

// A failure's body is logged as the device's reason, its control characters escaped: a
// device cannot end our line and write one of its own (here a forged pin notice).
TEST_F(NetLoginHttp, AFailureBodyCannotWriteALineOfItsOwnIntoTheLog)
{
    gEnableLoginStatus = true;
    ASSERT_TRUE(m_rec.StartHttp(RecConfig(false)));
    const std::string forged = "[2026-01-01 00:00:00.000] [info] [cert    ] pinned 10.9.8.7:443 sha256:00ff";
    Json::Value set;
    Json::Value& answer = set["set"]["status"]["/API/Web/Login"];
    answer.append(400);
    answer.append(Json::Value());
    answer.append("bad request\n" + forged + "\r\n\x01\x7f\tend");
    ASSERT_TRUE(m_rec.Control(set));
    StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitFor([&](const std::vector<LoginEvent>& ev) { return LoginCalls::Count(ev, 3) > 0; }));
    const std::vector<std::string> lines = vqnettest::ReadLines(m_dir.file("net.log"));
    int reasons = 0;
    for (const std::string& line : lines) {
        EXPECT_NE(line.rfind("[2026-01-01", 0), 0u) << "a forged line: " << line;
        if (line.find("http_code:400") != line.npos && line.find("pinned 10.9.8.7") != line.npos) {
            ++reasons;
            EXPECT_NE(line.find("body:bad request\\n" + forged + "\\r\\n\\x01\\x7F\\tend\n"), line.npos) << line;
        }
    }
    EXPECT_GE(reasons, 1);
}

// Pipelined answers in the wrong order are taken in the order they arrive: the channel
// reply stands for the device information and the other way round. The login completes on
// what it read (a record without the device's fields, no channel names), never a crash.
TEST_F(NetLoginHttp, PipelinedRepliesOutOfStepAreReadInArrivalOrder)
{
    ASSERT_TRUE(m_rec.StartHttp(RecConfig(false)));
    ASSERT_TRUE(m_rec.Control(
        Parse(R"({"set":{"swap_replies":["/API/Login/DeviceInfo/Get","/API/Login/ChannelInfo/Get"]}})")));
    StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitCode(151));
    const std::vector<LoginEvent> ev = m_calls.Events();
    const auto login = std::find_if(ev.begin(), ev.end(), [](const LoginEvent& e) { return e.code == 151; });
    ASSERT_NE(login, ev.end());
    EXPECT_NE(login->text.find("channel_param"), std::string::npos);
    EXPECT_NE(login->reply.find("mac_addr"), std::string::npos);
    std::lock_guard<std::mutex> lock(m_conn.mutex);
    EXPECT_TRUE(m_conn.logged_in);
    EXPECT_EQ(m_conn.channel_names[0], "");
}

// Members of the wrong JSON type read as missing: the login completes with zeros.
TEST_F(NetLoginHttp, WrongTypesReadAsMissing)
{
    Json::Value cfg = RecConfig(false);
    cfg["device_info"] = Parse(R"({"data":{"channel_num":"4","dev_type":-1,"mac_addr":5,"enable_encryption":"yes"}})");
    cfg["range"] = Parse(R"({"data":{"first_login_flag":"true","http_api_version":"1"}})");
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    ASSERT_TRUE(m_rec.Control(Parse(R"({"set":{"raw_body":{"/API/Login/ChannelInfo/Get":"{\"data\":{\"channel_param\":{\"items\":[{\"channel\":3},\"x\",{\"channel\":\"B\"}]}}}"}}})")));
    StartSession("http");
    ASSERT_TRUE(m_calls.WaitCode(151)) << ::testing::PrintToString(m_calls.MessageCodes());
    std::lock_guard<std::mutex> lock(m_conn.mutex);
    EXPECT_EQ(m_conn.login_info.channel_num, 0);
    EXPECT_EQ(m_conn.login_info.enable_encryption, 0);
    EXPECT_EQ(m_conn.channel_names[0], "");
    EXPECT_EQ(m_conn.channel_names[1], "");
    EXPECT_EQ(m_conn.channel_names[2], "B");
}

// A device that is not activated ends at the login range with 154, its record copied.
TEST_F(NetLoginHttp, FirstLoginEndsWith154)
{
    Json::Value cfg = RecConfig(false);
    cfg["range"] = Parse(R"({"data":{"first_login_flag":true,"default_username":"root","password_enc":true}})");
    cfg["delay"]["/API/Web/Login"] = 0.3; // the range is answered first
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitCode(3)) << ::testing::PrintToString(m_calls.MessageCodes());
    const std::vector<LoginEvent> ev = m_calls.Events();
    EXPECT_EQ(LoginCalls::Count(ev, 154), 1);
    EXPECT_EQ(LoginCalls::Count(ev, 151), 0);
    std::lock_guard<std::mutex> lock(m_conn.mutex);
    EXPECT_EQ(m_conn.login_info.default_username, "root");
    EXPECT_EQ(m_conn.login_info.password_enc, 1);
    EXPECT_FALSE(m_conn.logged_in);
}

} // namespace

namespace {

// A binary device through the state machine: the media connection logs in (101), its
// reply becomes the device record, alarm pushes reach the raw-data callback.
TEST_F(NetLoginHttp, BinaryDeviceLogsInThroughTheMediaConnection)
{
    ASSERT_TRUE(m_rec.Start(vqnettest::MediaRecorderConfig("127.0.41.1", 4)));
    StartSession("media", [](vqnet::dev_login_info& i) {
        i.user = vqnettest::kMediaUser;
        i.password = vqnettest::kMediaPassword;
        i.oem_type_int = 1;
    });
    ASSERT_TRUE(m_calls.WaitCode(101)) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_TRUE(m_conn.logged_in);
    std::vector<char> record(2048, 0);
    bool got = false;
    ASSERT_TRUE(OnIo([&] { got = m_session->GetDevInfoEx(record.data(), 2048); }));
    ASSERT_TRUE(got);
    std::uint32_t value = 0;
    std::memcpy(&value, record.data() + 160, 4);
    EXPECT_EQ(value, 0x37373737u);
    {
        std::lock_guard<std::mutex> lock(m_conn.mutex);
        EXPECT_EQ(static_cast<std::uint32_t>(m_conn.login_info.login_value), 0x37373737u);
        EXPECT_EQ(m_conn.login_info.crypto_mode, 4);
        EXPECT_EQ(m_conn.login_info.mode_flag, 0);
    }
    bool has_media = false;
    ASSERT_TRUE(OnIo([&] { has_media = m_session->holder() && m_session->holder()->media() != nullptr; }));
    EXPECT_TRUE(has_media);

    Json::Value push;
    push["push"]["main"] = 890;
    push["push"]["sub"] = 21;
    push["push"]["body_hex"] = "0102030405";
    ASSERT_TRUE(m_rec.Control(push));
    ASSERT_TRUE(m_calls.WaitCode(21));
    for (const LoginEvent& e : m_calls.Events())
        if (e.code == 21)
            EXPECT_EQ(e.text, std::string("\x01\x02\x03\x04\x05", 5));
}

// The simulated recorder's authentication, checked with curl so that it does not only
// agree with our own client.
TEST_F(NetLoginHttp, SimulatedRecorderAuthenticatesCurl)
{
    if (!vqtest::HaveProgram("curl"))
        GTEST_SKIP() << "curl missing";
    struct Case {
        const char* auth;
        const char* algorithms;
        const char* option;
        bool tls;
    };
    for (const Case& c : {Case{"digest", "MD5", "--digest", false}, Case{"digest", "SHA-256", "--digest", true},
                          Case{"basic", "MD5", "--basic", false}, Case{"basic", "MD5", "--basic", true}}) {
        Json::Value cfg = RecConfig(c.tls);
        cfg["auth"] = c.auth;
        cfg["algorithms"].append(c.algorithms);
        ASSERT_TRUE(m_rec.StartHttp(cfg));
        const std::string url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_rec.port()) +
                                "/API/Web/Login";
        for (const char* password : {"secret", "wrong"}) {
            int status = -1;
            const std::string out = vqtest::RunCapture({"curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}",
                                                        c.option, "-u", std::string("admin:") + password, "-X", "POST",
                                                        "-d", "{}", url},
                                                       &status);
            EXPECT_EQ(out, std::string(password) == "secret" ? "200" : "401") << c.auth << " " << c.algorithms;
        }
        m_rec.Stop();
    }
}

} // namespace

namespace {

// The edition code of the login record decides the "oem_type" number the login body
// carries; the brand-name code and unknown codes send none.
TEST(NetLoginHttpBody, OemTypeNumberByEditionCode)
{
    struct row {
        const char* code;
        int number; // -1: no member
    };
    const row rows[] = {{"cxa", 1}, {"cxc", 3}, {"cxk", 11}, {"cxl", -1}, {"", -1}, {"CXA", -1}, {"cxm", -1}};
    for (const row& r : rows) {
        vqnet::dev_login_info info;
        info.oem_type = r.code;
        const Json::Value body = Parse(vqnet::conn_http_or_https::login_body(info));
        const Json::Value& data = body["data"];
        if (r.number < 0)
            EXPECT_FALSE(data.isMember("oem_type")) << r.code;
        else
            EXPECT_EQ(data["oem_type"].asInt(), r.number) << r.code;
    }
}

} // namespace

// A login that asked for HTTPS, or one to a recorder that holds a pin, never goes over
// plain HTTP: against a recorder that serves TLS and plain HTTP on one port, refuses TLS
// on demand and redirects its protocol probe to plain HTTP on demand, the login either
// runs over TLS or fails with message 3 and one log line, and nothing reaches the plain
// side. A login on "auto" to an unpinned recorder still takes either road.
namespace {

enum class Choice { https, automatic, http };
enum class FlagForm { integer, boolean, absent };
enum class Road { tls, plain, either, refused };

struct TlsOnlyRow {
    Choice choice;
    FlagForm flag; // how "has_real_protocol" (set) is written in the login text
    bool pinned;   // the recorder's key is pinned for its address and port
    bool refuse_tls;
    bool redirect_to_http; // the mediaport probe answers 307 towards plain HTTP
};

TlsOnlyRow RowOf(const std::tuple<Choice, FlagForm, bool, bool, bool>& t)
{
    return {std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t), std::get<4>(t)};
}

// What the login must do. A set flag skips the protocol check only for a protocol other
// than "auto"; a TLS-only check probes TLS alone, which the recorder answers with 404
// (an HTTP-API recorder), with a 307 towards http that it reads and refuses, or not at
// all. A known "http" is refused for a pinned recorder without any probe.
bool CheckRuns(const TlsOnlyRow& r)
{
    return r.choice == Choice::automatic || r.flag == FlagForm::absent;
}

bool KnownHttp(const TlsOnlyRow& r)
{
    return r.choice == Choice::http && !CheckRuns(r);
}

bool TlsOnly(const TlsOnlyRow& r)
{
    return r.choice == Choice::https || r.pinned;
}

Road ExpectedRoad(const TlsOnlyRow& r)
{
    if (TlsOnly(r)) {
        if (r.refuse_tls || (r.redirect_to_http && CheckRuns(r)) || KnownHttp(r))
            return Road::refused;
        return Road::tls;
    }
    if (r.refuse_tls || r.redirect_to_http || KnownHttp(r))
        return Road::plain;
    return Road::either;
}

// The refusal line's reason, when the protocol check refuses: a plain road it was offered
// (and read), or no road over TLS at all.
const char* RefusalReason(const TlsOnlyRow& r)
{
    return KnownHttp(r) || (r.redirect_to_http && !r.refuse_tls) ? "a road over plain http refused"
                                                                 : "no road found over tls";
}

const char kRefusalLine[] = "check protocol failed, ";
const char kTlsOnlyPassword[] = "secret";

class NetLoginTlsOnly : public NetLoginHttp,
                        public ::testing::WithParamInterface<std::tuple<Choice, FlagForm, bool, bool, bool>> {
protected:
    void StartSession(const TlsOnlyRow& r)
    {
        NetLoginHttp::StartSession(
            r.choice == Choice::https ? "https" : r.choice == Choice::http ? "http" : "auto",
            [](vqnet::dev_login_info& i) { i.reconnect = false; },
            [&](Json::Value& p) {
                if (r.flag == FlagForm::integer)
                    p["has_real_protocol"] = 1;
                else if (r.flag == FlagForm::absent)
                    p.removeMember("has_real_protocol");
            });
    }
};

// Requests or connections that reached the plain side carrying a credential: an
// Authorization header, a cookie, a csrf token, or the password in a body.
std::vector<std::string> CredentialsInClear(const std::vector<Json::Value>& log)
{
    std::vector<std::string> found;
    for (const Json::Value& e : log) {
        if (!e.isMember("target") || e["tls"].asBool())
            continue;
        const std::string target = e["target"].asString();
        for (const char* field : {"authorization", "cookie", "token"})
            if (!e[field].isNull())
                found.push_back(target + " " + field);
        if (e["body"].asString().find(kTlsOnlyPassword) != std::string::npos)
            found.push_back(target + " password");
    }
    return found;
}

int PlainConnections(const std::vector<Json::Value>& log)
{
    int n = 0;
    for (const Json::Value& e : log)
        n += e["side"].asString() == "plain" ? 1 : 0;
    return n;
}

TEST_P(NetLoginTlsOnly, NeverFallsToPlainHttp)
{
    const TlsOnlyRow r = RowOf(GetParam());
    Json::Value cfg;
    cfg["cert"] = m_dir.file("localhost.pem");
    cfg["key"] = m_dir.file("localhost.key");
    cfg["plain_beside_tls"] = true;
    cfg["refuse_tls"] = r.refuse_tls;
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    if (r.redirect_to_http) {
        Json::Value set;
        set["set"]["probe_location"] = "http://127.0.0.1:" + std::to_string(m_rec.port()) + "/cgi-bin/mediaport.cgi";
        ASSERT_TRUE(m_rec.Control(set));
    }
    if (r.pinned) {
        // Seen over TLS on an earlier contact: its key is pinned for its address and port.
        const std::string pin = vqnettest::PinOfCertificate(m_dir.file("localhost.pem"));
        ASSERT_FALSE(pin.empty());
        ASSERT_TRUE(vqnet::cert_pins::instance().store("127.0.0.1:" + std::to_string(m_rec.port()), pin));
    }

    StartSession(r);
    ASSERT_TRUE(m_calls.WaitFor(
        [](const std::vector<LoginEvent>& ev) {
            return LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152) + LoginCalls::Count(ev, 2) +
                       LoginCalls::Count(ev, 3) >
                   0;
        },
        std::chrono::seconds(30)))
        << vqnettest::ReadFile(m_dir.file("net.log"));
    const std::vector<LoginEvent> ev = m_calls.Events();
    const std::string codes = ::testing::PrintToString(m_calls.MessageCodes());
    const Road expected = ExpectedRoad(r);

    if (expected == Road::refused) {
        EXPECT_EQ(LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152), 0) << codes;
        EXPECT_EQ(LoginCalls::Count(ev, 3), 1) << codes;
        // One line says why, when the protocol check refused (a login without the check
        // fails in its TLS handshake, as any HTTPS login does).
        const std::string log_path = m_dir.file("net.log");
        const bool checked = CheckRuns(r) || KnownHttp(r);
        const int lines = checked ? vqnettest::WaitCountIn(log_path, kRefusalLine, 1)
                                  : vqnettest::CountIn(log_path, kRefusalLine);
        EXPECT_EQ(lines, checked ? 1 : 0) << vqnettest::ReadFile(log_path);
        if (checked)
            EXPECT_EQ(vqnettest::CountIn(log_path, RefusalReason(r)), 1) << vqnettest::ReadFile(log_path);
    } else {
        const int http = LoginCalls::Count(ev, 151), https = LoginCalls::Count(ev, 152);
        EXPECT_EQ(http + https, 1) << codes << vqnettest::ReadFile(m_dir.file("net.log"));
        if (expected == Road::tls)
            EXPECT_EQ(https, 1) << codes;
        if (expected == Road::plain)
            EXPECT_EQ(http, 1) << codes;
        // The road reported is the road the login went.
        for (const Json::Value& e : m_rec.WireLog())
            if (e["target"].asString() == "/API/Web/Login")
                EXPECT_EQ(e["tls"].asBool(), https == 1);
    }

    StopSession();
    const std::vector<Json::Value> log = m_rec.WireLog();
    if (TlsOnly(r)) {
        EXPECT_EQ(PlainConnections(log), 0) << "a TLS-only login probes and logs in over TLS alone";
        EXPECT_EQ(CredentialsInClear(log), std::vector<std::string>());
    }
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Choice, FlagForm, bool, bool, bool>>& info)
{
    const TlsOnlyRow r = RowOf(info.param);
    std::string name = r.choice == Choice::https ? "https" : r.choice == Choice::http ? "http" : "auto";
    name += r.flag == FlagForm::integer ? "_flag_int" : r.flag == FlagForm::boolean ? "_flag_bool" : "_no_flag";
    name += r.pinned ? "_pinned" : "_unpinned";
    name += r.refuse_tls ? "_tls_refused" : "_tls_served";
    name += r.redirect_to_http ? "_probe_307_http" : "_probe_404";
    return name;
}

INSTANTIATE_TEST_SUITE_P(Roads, NetLoginTlsOnly,
                         ::testing::Combine(::testing::Values(Choice::https, Choice::automatic, Choice::http),
                                            ::testing::Values(FlagForm::integer, FlagForm::boolean, FlagForm::absent),
                                            ::testing::Bool(), ::testing::Bool(), ::testing::Bool()),
                         RowName);

} // namespace

// The pin file as found decides an "auto" login to a recorder that serves TLS and plain
// HTTP on one port but refuses TLS. Edited by hand (a comment, CRLF line ends, upper-case
// hex) it still pins the recorder: the login probes TLS alone and fails (message 3, one
// line). A pin file that cannot be read at all pins every recorder: the login fails before
// anything reaches the recorder, with message 3 and one line naming the file.
namespace {

enum class PinFileForm { hand_edited, symbolic_link, over_cap };

struct PinFileRow {
    const char* name;
    PinFileForm form;
    const char* line; // the refusal's line, after "check protocol failed, "
};

class NetLoginPinFile : public NetLoginHttp, public ::testing::WithParamInterface<PinFileRow> {};

TEST_P(NetLoginPinFile, DecidesTheRoadOrFailsClosed)
{
    const PinFileRow& r = GetParam();
    Json::Value cfg;
    cfg["cert"] = m_dir.file("localhost.pem");
    cfg["key"] = m_dir.file("localhost.key");
    cfg["plain_beside_tls"] = true;
    cfg["refuse_tls"] = true;
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    const std::string path = m_dir.file("VQNet.pins");
    const std::string other = "127.0.0.9:443\t" + std::string(64, 'f') + "\n";
    switch (r.form) {
    case PinFileForm::hand_edited: {
        std::string pin = vqnettest::PinOfCertificate(m_dir.file("localhost.pem"));
        for (char& ch : pin)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        vqnettest::WriteFile(path,
                             "# recorders\r\n127.0.0.1:" + std::to_string(m_rec.port()) + "\t" + pin + "\r\n\r\n");
        break;
    }
    case PinFileForm::symbolic_link:
        vqnettest::WriteFile(m_dir.file("pins_elsewhere"), other);
        ASSERT_EQ(symlink(m_dir.file("pins_elsewhere").c_str(), path.c_str()), 0);
        break;
    case PinFileForm::over_cap: {
        std::string text;
        while (text.size() <= 4u * 1024 * 1024)
            text += other;
        vqnettest::WriteFile(path, text);
        break;
    }
    }
    const std::string before = vqnettest::ReadFile(path);

    StartSession("auto", [](vqnet::dev_login_info& i) { i.reconnect = false; },
                 [](Json::Value& p) { p.removeMember("has_real_protocol"); });
    ASSERT_TRUE(m_calls.WaitFor(
        [](const std::vector<LoginEvent>& ev) {
            return LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152) + LoginCalls::Count(ev, 3) > 0;
        },
        std::chrono::seconds(30)));
    const std::vector<LoginEvent> ev = m_calls.Events();
    const std::string codes = ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152), 0) << codes;
    EXPECT_EQ(LoginCalls::Count(ev, 3), 1) << codes;
    const std::string log_path = m_dir.file("net.log");
    EXPECT_EQ(vqnettest::WaitCountIn(log_path, kRefusalLine, 1), 1) << vqnettest::ReadFile(log_path);
    StopSession();
    const std::vector<Json::Value> log = m_rec.WireLog();
    EXPECT_EQ(PlainConnections(log), 0);
    EXPECT_EQ(CredentialsInClear(log), std::vector<std::string>());
    if (r.form != PinFileForm::hand_edited) {
        EXPECT_EQ(vqnettest::CountIn(log_path, std::string(kRefusalLine) + "pin file " + path + " cannot be read: " +
                                                   r.line + ": nothing sent"),
                  1)
            << vqnettest::ReadFile(log_path);
        EXPECT_TRUE(log.empty()) << "nothing reached the recorder";
    } else {
        EXPECT_EQ(vqnettest::CountIn(log_path, std::string(kRefusalLine) + "recorder holds a pin under 127.0.0.1:" +
                                                   std::to_string(m_rec.port()) + ": " + r.line),
                  1)
            << vqnettest::ReadFile(log_path);
    }
    EXPECT_EQ(vqnettest::ReadFile(path), before);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NetLoginPinFile,
    ::testing::Values(PinFileRow{"hand_edited", PinFileForm::hand_edited, "no road found over tls"},
                      PinFileRow{"symbolic_link", PinFileForm::symbolic_link, "a symbolic link"},
                      PinFileRow{"over_cap", PinFileForm::over_cap, "larger than 4194304 bytes"}),
    [](const ::testing::TestParamInfo<PinFileRow>& info) { return std::string(info.param.name); });

} // namespace

// A login that may run over TLS only (HTTPS chosen, or a pinned recorder) may still take
// the binary road that a TLS answer names, but only through SRP-6 in mode 4: the
// plain-login fallback (ack 11), an announced unprotected mode and mode 2 (one keystream
// for the whole session) fail it with one log line and no credential sent, while an SRP-6
// recorder in mode 4 on that port logs in.
namespace {

enum class BinaryDevice { plain_fallback, announces_plain, announces_scramble, announces_ofb, srp6 };

struct MediaRoadRow {
    const char* name;
    bool pinned_auto; // "auto" to a pinned recorder, else HTTPS chosen
    bool directory;   // found through a device-id directory whose range answer has no version
    BinaryDevice device;
};

class NetLoginTlsOnlyMedia : public NetLoginHttp, public ::testing::WithParamInterface<MediaRoadRow> {};

const char kSrpOnlyLine[] = "login over tls only: srp6 in mode 4 only";

// The binary recorder's login messages that carried the credential outside mode 4: before
// any mode was agreed, in the plain or keyless-scramble mode, or under mode 2's one
// keystream, which the session's other sealed messages give away.
int CredentialMessages(const std::vector<Json::Value>& log)
{
    int n = 0;
    for (const Json::Value& e : log) {
        const bool readable = e["mode"].isNull() || e["mode"].asInt() != 4;
        if (e["dir"].asString() == "in" && (e["main"].asUInt() == 617 || e["main"].asUInt() == 31) &&
            e["note"].asString() != "credentials blank" && readable)
            ++n;
    }
    return n;
}

TEST_P(NetLoginTlsOnlyMedia, BinaryRoadOnlyThroughSrp6)
{
    const MediaRoadRow& r = GetParam();
    const int announced = r.device == BinaryDevice::announces_plain      ? 0
                          : r.device == BinaryDevice::announces_scramble ? 1
                          : r.device == BinaryDevice::announces_ofb      ? 2
                                                                         : 4;
    vqnettest::SimRec binary;
    ASSERT_TRUE(binary.Start(vqnettest::MediaRecorderConfig("127.0.0.1", announced)));
    if (r.device == BinaryDevice::plain_fallback) {
        Json::Value plain;
        plain["fault"] = "plain_only";
        ASSERT_TRUE(binary.Control(plain));
    }

    Json::Value cfg;
    cfg["cert"] = m_dir.file("localhost.pem");
    cfg["key"] = m_dir.file("localhost.key");
    cfg["plain_beside_tls"] = true;
    if (r.directory)
        cfg["range"]["result"] = "success", cfg["range"]["data"] = Json::Value(Json::objectValue);
    else
        cfg["mediaport"] = binary.port(); // the TLS probe's answer names the media port
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    std::unique_ptr<vqnettest::SimPeer> directory;
    if (r.directory) {
        const std::string table = R"({"DEV9": {"LocalIP": "127.0.0.1", "HttpPort": )" + std::to_string(m_rec.port()) +
                                  R"(, "MediaPort": )" + std::to_string(binary.port()) + "}}";
        directory = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "directory.py",
                                                         std::vector<std::string>{"http", table});
        ASSERT_NE(directory->port(), 0u);
        m_resolverPorts = vqnet::session_conn_test_access::ports{directory->port(), 0, 0};
    }
    if (r.pinned_auto) {
        const std::string pin = vqnettest::PinOfCertificate(m_dir.file("localhost.pem"));
        ASSERT_TRUE(vqnet::cert_pins::instance().store(
            r.directory ? std::string("DEV9") : "127.0.0.1:" + std::to_string(m_rec.port()), pin));
    }

    StartSession(
        r.pinned_auto ? "auto" : "https",
        [&](vqnet::dev_login_info& i) {
            i.reconnect = false;
            i.user = vqnettest::kMediaUser;
            i.password = vqnettest::kMediaPassword;
            i.oem_type_int = 1;
            if (r.directory)
                i.ip_or_id = "DEV9";
        },
        [&](Json::Value& p) {
            p.removeMember("has_real_protocol"); // the protocol check runs
            if (r.directory) {
                p["ip or id"] = "DEV9";
                p["p2p type"] = "id";
                p["ddns id server addr"] = "127.0.0.1";
                p["enable_http_api_version_check"] = 1;
                p.removeMember("port");
            }
        });
    ASSERT_TRUE(m_calls.WaitFor(
        [](const std::vector<LoginEvent>& ev) {
            return LoginCalls::Count(ev, 101) + LoginCalls::Count(ev, 2) + LoginCalls::Count(ev, 3) > 0;
        },
        std::chrono::seconds(30)))
        << ::testing::PrintToString(m_calls.MessageCodes()) << vqnettest::ReadFile(m_dir.file("net.log"));
    const std::vector<LoginEvent> ev = m_calls.Events();
    const std::string codes = ::testing::PrintToString(m_calls.MessageCodes());
    const std::string log_path = m_dir.file("net.log");
    EXPECT_GE(binary.WireLog().size(), 1u) << "the binary road was taken";
    if (r.device == BinaryDevice::srp6) {
        EXPECT_EQ(LoginCalls::Count(ev, 101), 1) << codes << vqnettest::ReadFile(log_path);
        EXPECT_EQ(vqnettest::CountIn(log_path, kSrpOnlyLine), 0);
    } else {
        EXPECT_EQ(LoginCalls::Count(ev, 101), 0) << codes;
        EXPECT_EQ(vqnettest::WaitCountIn(log_path, kSrpOnlyLine, 1), 1) << vqnettest::ReadFile(log_path);
    }
    StopSession();
    EXPECT_EQ(CredentialMessages(binary.WireLog()), 0) << "no credential in a login message outside mode 4";
    const std::vector<Json::Value> log = m_rec.WireLog();
    EXPECT_EQ(PlainConnections(log), 0);
    EXPECT_EQ(CredentialsInClear(log), std::vector<std::string>());
    binary.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NetLoginTlsOnlyMedia,
    ::testing::Values(MediaRoadRow{"https_probe_port_plain_fallback", false, false, BinaryDevice::plain_fallback},
                      MediaRoadRow{"https_probe_port_mode0", false, false, BinaryDevice::announces_plain},
                      MediaRoadRow{"https_probe_port_mode1", false, false, BinaryDevice::announces_scramble},
                      MediaRoadRow{"https_probe_port_mode2", false, false, BinaryDevice::announces_ofb},
                      MediaRoadRow{"pinned_probe_port_mode2", true, false, BinaryDevice::announces_ofb},
                      MediaRoadRow{"https_directory_range_mode2", false, true, BinaryDevice::announces_ofb},
                      MediaRoadRow{"https_probe_port_srp6", false, false, BinaryDevice::srp6},
                      MediaRoadRow{"pinned_probe_port_plain_fallback", true, false, BinaryDevice::plain_fallback},
                      MediaRoadRow{"pinned_probe_port_srp6", true, false, BinaryDevice::srp6},
                      MediaRoadRow{"https_directory_range_plain_fallback", false, true, BinaryDevice::plain_fallback},
                      MediaRoadRow{"https_directory_range_mode1", false, true, BinaryDevice::announces_scramble},
                      MediaRoadRow{"https_directory_range_srp6", false, true, BinaryDevice::srp6},
                      MediaRoadRow{"pinned_directory_range_plain_fallback", true, true, BinaryDevice::plain_fallback}),
    [](const ::testing::TestParamInfo<MediaRoadRow>& info) { return std::string(info.param.name); });

// Found through a directory with the range check on, a TLS-only login whose TLS probe is
// redirected towards plain HTTP asks nothing more over plain HTTP, not even the login
// range, and fails with one log line.
TEST_F(NetLoginHttp, DirectoryLoginRedirectedTowardsHttpProbesNothingPlain)
{
    Json::Value cfg;
    cfg["cert"] = m_dir.file("localhost.pem");
    cfg["key"] = m_dir.file("localhost.key");
    cfg["plain_beside_tls"] = true;
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    Json::Value set;
    set["set"]["probe_location"] = "http://127.0.0.1:" + std::to_string(m_rec.port()) + "/cgi-bin/mediaport.cgi";
    ASSERT_TRUE(m_rec.Control(set));
    const std::string table = R"({"DEV9": {"LocalIP": "127.0.0.1", "HttpPort": )" + std::to_string(m_rec.port()) +
                              R"(, "MediaPort": 9}})";
    vqnettest::SimPeer directory(m_dir.path(), "directory.py", {"http", table});
    ASSERT_NE(directory.port(), 0u);
    m_resolverPorts = vqnet::session_conn_test_access::ports{directory.port(), 0, 0};
    StartSession(
        "https",
        [](vqnet::dev_login_info& i) {
            i.reconnect = false;
            i.ip_or_id = "DEV9";
        },
        [](Json::Value& p) {
            p.removeMember("has_real_protocol");
            p["ip or id"] = "DEV9";
            p["p2p type"] = "id";
            p["ddns id server addr"] = "127.0.0.1";
            p["enable_http_api_version_check"] = 1;
            p.removeMember("port");
        });
    ASSERT_TRUE(m_calls.WaitCode(3)) << ::testing::PrintToString(m_calls.MessageCodes());
    const std::string log_path = m_dir.file("net.log");
    EXPECT_EQ(vqnettest::WaitCountIn(log_path, "a road over plain http refused", 1), 1)
        << vqnettest::ReadFile(log_path);
    StopSession();
    EXPECT_EQ(RequestsTo("/cgi-bin/mediaport.cgi").size(), 1u) << "the TLS probe read the redirect";
    EXPECT_TRUE(RequestsTo("/API/Login/Range").empty());
    EXPECT_EQ(PlainConnections(m_rec.WireLog()), 0);
}

// A recorder that an "auto" login reached by a redirect from its plain port to its TLS
// port is pinned under both: a later "auto" login naming the plain port runs over TLS
// only, so a plain answer there (a host in the middle) gets no credential.
TEST_F(NetLoginHttp, ARecorderRedirectedToTlsIsPinnedUnderThePortTheLoginNamed)
{
    vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
    trust.first_contact_trust = true;
    vqnet::set_tls_trust_settings(trust);
    Json::Value tls;
    tls["cert"] = m_dir.file("self_a.pem");
    tls["key"] = m_dir.file("self_a.key");
    ASSERT_TRUE(m_rec.StartHttp(tls));
    vqnettest::SimRec plain;
    Json::Value p;
    p["probe_location"] = "https://127.0.0.1:" + std::to_string(m_rec.port()) + "/";
    ASSERT_TRUE(plain.StartHttp(p));
    m_named = &plain;

    const auto auto_login = [&] {
        m_calls.Clear();
        StartSession("auto", [](vqnet::dev_login_info& i) { i.reconnect = false; },
                     [](Json::Value& t) { t.removeMember("has_real_protocol"); });
        return m_calls.WaitFor(
            [](const std::vector<LoginEvent>& ev) {
                return LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152) + LoginCalls::Count(ev, 2) +
                           LoginCalls::Count(ev, 3) >
                       0;
            },
            std::chrono::seconds(30));
    };
    ASSERT_TRUE(auto_login());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 152), 1) << ::testing::PrintToString(m_calls.MessageCodes());
    StopSession();
    const std::optional<std::string> at_tls = vqnettest::PinFound("127.0.0.1:" + std::to_string(m_rec.port()));
    const std::optional<std::string> named = vqnettest::PinFound("127.0.0.1:" + std::to_string(plain.port()));
    ASSERT_TRUE(at_tls.has_value()) << vqnettest::ReadFile(m_dir.file("net.log"));
    ASSERT_TRUE(named.has_value()) << vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_EQ(*at_tls, *named);

    // Now the plain port answers the probe itself, as an HTTP-API recorder would.
    Json::Value clear;
    clear["clear"] = true;
    ASSERT_TRUE(plain.Control(clear));
    Json::Value no_redirect;
    no_redirect["set"]["probe_location"] = Json::Value();
    ASSERT_TRUE(plain.Control(no_redirect));
    const std::size_t seen = plain.WireLog().size();
    ASSERT_TRUE(auto_login());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 151) + LoginCalls::Count(m_calls.Events(), 152), 0)
        << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 3), 1) << ::testing::PrintToString(m_calls.MessageCodes());
    StopSession();
    const std::vector<Json::Value> log = plain.WireLog();
    EXPECT_EQ(std::vector<Json::Value>(log.begin() + static_cast<long>(seen), log.end()), std::vector<Json::Value>())
        << "nothing asked of the plain port";
    plain.Stop();
}

} // namespace

// A redirect of the login (a 307 where the login runs to 127.0.0.1: the agent, a tunnel
// or a port forward) is followed by the same attempt, with the protocol and port it
// names, at most three times; a TLS-only login reads one towards plain HTTP and refuses
// it; a TLS probe's redirect is read like the plain probe's.
namespace {

const char kRedirectRefusedLine[] = "redirects in one login attempt";

TEST_F(NetLoginHttp, RedirectOnceLogsInWhereItPoints)
{
    vqnettest::SimRec target;
    ASSERT_TRUE(target.StartHttp(RecConfig(false)));
    Json::Value cfg = RecConfig(false);
    cfg["location"] = "http://127.0.0.1:" + std::to_string(target.port()) + "/API/Web/Login";
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitCode(151)) << ::testing::PrintToString(m_calls.MessageCodes());
    StopSession();
    EXPECT_EQ(RequestsTo("/API/Web/Login").size(), 1u);
    bool logged_in_there = false;
    for (const Json::Value& e : target.WireLog())
        logged_in_there = logged_in_there || (e["target"].asString() == "/API/Web/Login" && !e["authorization"].isNull());
    EXPECT_TRUE(logged_in_there);
    EXPECT_EQ(vqnettest::CountIn(m_dir.file("net.log"), kRedirectRefusedLine), 0);
    target.Stop();
}

TEST_F(NetLoginHttp, EndlessRedirectsEndAfterThree)
{
    ASSERT_TRUE(m_rec.StartHttp(RecConfig(false)));
    Json::Value set;
    set["set"]["location"] = "http://127.0.0.1:" + std::to_string(m_rec.port()) + "/API/Web/Login";
    ASSERT_TRUE(m_rec.Control(set));
    StartSession("http", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitCode(3)) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 105), 1) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 151), 0);
    const std::string log_path = m_dir.file("net.log");
    EXPECT_EQ(vqnettest::WaitCountIn(log_path, kRedirectRefusedLine, 1), 1) << vqnettest::ReadFile(log_path);
    StopSession();
    // The first login and three redirected ones; the login text was resolved once.
    EXPECT_EQ(RequestsTo("/API/Web/Login").size(), 4u);
    EXPECT_EQ(vqnettest::CountIn(log_path, "start check protocol"), 1);
}

TEST_F(NetLoginHttp, TlsOnlyLoginRefusesARedirectTowardsHttpAfterReadingIt)
{
    vqnettest::SimRec target;
    ASSERT_TRUE(target.StartHttp(RecConfig(false)));
    Json::Value cfg = RecConfig(true);
    cfg["plain_beside_tls"] = true;
    cfg["location"] = "http://127.0.0.1:" + std::to_string(target.port()) + "/API/Web/Login";
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    StartSession("https", [](vqnet::dev_login_info& i) { i.reconnect = false; });
    ASSERT_TRUE(m_calls.WaitCode(3)) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 152) + LoginCalls::Count(m_calls.Events(), 151), 0);
    const std::string log_path = m_dir.file("net.log");
    EXPECT_EQ(vqnettest::WaitCountIn(log_path, "a road over plain http refused", 1), 1)
        << vqnettest::ReadFile(log_path);
    StopSession();
    const std::vector<Json::Value> logins = RequestsTo("/API/Web/Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(logins[0]["tls"].asBool());
    EXPECT_EQ(PlainConnections(m_rec.WireLog()), 0);
    EXPECT_TRUE(target.WireLog().empty()) << "nothing went to the plain side";
    target.Stop();
}

TEST_F(NetLoginHttp, TlsProbeRedirectIsFollowed)
{
    vqnettest::SimRec target;
    ASSERT_TRUE(target.StartHttp(RecConfig(true)));
    Json::Value cfg = RecConfig(true);
    cfg["probe_location"] = "https://127.0.0.1:" + std::to_string(target.port()) + "/cgi-bin/mediaport.cgi";
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    StartSession("https", [](vqnet::dev_login_info& i) { i.reconnect = false; },
                 [](Json::Value& p) { p.removeMember("has_real_protocol"); });
    ASSERT_TRUE(m_calls.WaitCode(152)) << ::testing::PrintToString(m_calls.MessageCodes())
                                       << vqnettest::ReadFile(m_dir.file("net.log"));
    StopSession();
    EXPECT_EQ(RequestsTo("/API/Web/Login").size(), 0u);
    bool logged_in_there = false;
    for (const Json::Value& e : target.WireLog())
        logged_in_there = logged_in_there || (e["target"].asString() == "/API/Web/Login" && e["tls"].asBool());
    EXPECT_TRUE(logged_in_there);
    target.Stop();
}

} // namespace
