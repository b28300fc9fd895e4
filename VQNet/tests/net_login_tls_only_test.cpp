// A login that asked for HTTPS, or one to a recorder that holds a pin, never goes over
// plain HTTP: against a recorder that serves TLS and plain HTTP on one port, refuses TLS
// on demand and redirects its protocol probe to plain HTTP on demand, the login either
// runs over TLS or fails with message 3 and one log line, and nothing reaches the plain
// side. A login on "auto" to an unpinned recorder still takes either road.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <tuple>

#include "net_http_fixture.h"
#include "net_login_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"

namespace {

using vqnettest::LoginCalls;
using vqnettest::LoginEvent;

enum class Choice { https, automatic };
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
// (an HTTP-API recorder), with a 307 it does not follow over TLS, or not at all.
Road ExpectedRoad(const TlsOnlyRow& r)
{
    const bool check_runs = r.choice == Choice::automatic || r.flag == FlagForm::absent;
    if (r.choice == Choice::https || r.pinned) {
        if (r.refuse_tls || (r.redirect_to_http && check_runs))
            return Road::refused;
        return Road::tls;
    }
    if (r.refuse_tls || r.redirect_to_http)
        return Road::plain;
    return Road::either;
}

bool CheckRuns(const TlsOnlyRow& r)
{
    return r.choice == Choice::automatic || r.flag == FlagForm::absent;
}

std::string WriteCompact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

const char kRefusalLine[] = "check protocol failed, ";
const char kTlsOnlyPassword[] = "secret";

class NetLoginTlsOnly : public ::testing::TestWithParam<std::tuple<Choice, FlagForm, bool, bool, bool>> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_conn.running = true;
        m_conn.log_tag = "127.0.0.1";
    }
    void TearDown() override
    {
        if (m_session)
            vqnettest::OnIo([&] { m_session->stop(); });
        m_session.reset();
        m_rec.Stop();
        vqnettest::StopNetForHttp();
    }

    void StartSession(const TlsOnlyRow& r)
    {
        const std::string protocol = r.choice == Choice::https ? "https" : "auto";
        Json::Value p;
        p["ip or id"] = m_rec.address();
        p["port"] = m_rec.port();
        p["p2p type"] = "ip";
        p["protocol"] = protocol;
        if (r.flag == FlagForm::integer)
            p["has_real_protocol"] = 1;
        else if (r.flag == FlagForm::boolean)
            p["has_real_protocol"] = true;
        vqnet::dev_login_info info;
        info.ip_or_id = m_rec.address();
        info.port = m_rec.port();
        info.real_ip_or_id = m_rec.address();
        info.real_port = m_rec.port();
        info.user = "admin";
        info.password = kTlsOnlyPassword;
        info.protocol = protocol;
        info.requested_protocol = protocol;
        info.reconnect = false;
        info.log_dev = "[127.0.0.1:" + std::to_string(m_rec.port()) + "]";
        m_calls.Fill(info);
        const std::string json = WriteCompact(p);
        ASSERT_TRUE(vqnettest::OnIo([&] {
            m_session = std::make_shared<vqnet::session_conn>(&m_conn, vqnettest::NetIo(), json, std::move(info));
            m_session->tick_period = std::chrono::milliseconds(50);
            m_session->start();
        }));
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    vqnet::DevConnection m_conn;
    LoginCalls m_calls;
    std::shared_ptr<vqnet::session_conn> m_session;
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
        const int lines = CheckRuns(r) ? vqnettest::WaitCountIn(log_path, kRefusalLine, 1)
                                       : vqnettest::CountIn(log_path, kRefusalLine);
        EXPECT_EQ(lines, CheckRuns(r) ? 1 : 0) << vqnettest::ReadFile(log_path);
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

    vqnettest::OnIo([&] { m_session->stop(); });
    m_session.reset();
    const std::vector<Json::Value> log = m_rec.WireLog();
    if (r.choice == Choice::https || r.pinned) {
        EXPECT_EQ(PlainConnections(log), 0) << "a TLS-only login probes and logs in over TLS alone";
        EXPECT_EQ(CredentialsInClear(log), std::vector<std::string>());
    }
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Choice, FlagForm, bool, bool, bool>>& info)
{
    const TlsOnlyRow r = RowOf(info.param);
    std::string name = r.choice == Choice::https ? "https" : "auto";
    name += r.flag == FlagForm::integer ? "_flag_int" : r.flag == FlagForm::boolean ? "_flag_bool" : "_no_flag";
    name += r.pinned ? "_pinned" : "_unpinned";
    name += r.refuse_tls ? "_tls_refused" : "_tls_served";
    name += r.redirect_to_http ? "_probe_307_http" : "_probe_404";
    return name;
}

INSTANTIATE_TEST_SUITE_P(Roads, NetLoginTlsOnly,
                         ::testing::Combine(::testing::Values(Choice::https, Choice::automatic),
                                            ::testing::Values(FlagForm::integer, FlagForm::boolean, FlagForm::absent),
                                            ::testing::Bool(), ::testing::Bool(), ::testing::Bool()),
                         RowName);

} // namespace
