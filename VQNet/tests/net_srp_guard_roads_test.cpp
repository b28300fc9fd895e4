// A recorder that holds an SRP-6 record (it proved itself with the password's verifier) or
// a TLS pin never gets a credential over plain HTTP, on any road and under any spelling of
// its address. The man in the middle sits where the recorder was: a plain HTTP-API recorder
// that answers the plain mediaport probe with 404 (as such a recorder does) and asks for
// Basic. Each login of the table must fail with message 3 and one refusal line, and no
// Authorization header, password, cookie or token may reach him.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_login_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "resolved_session_fixture.h"
#include "simrec_process.h"
#include "vq_common/cert_pins.h"
#include "vq_common/dev_login_param.h"
#include "vq_common/global_config.h"
#include "vq_common/pin_names.h"
#include "vq_conn/DevConnection.h"

namespace {

using vqnettest::LoginCalls;
using vqnettest::LoginEvent;

const char kPassword[] = "mitm-must-not-read";
const char kRefusal[] = "check protocol failed, recorder holds ";

enum class Road { automatic, http_chosen, http_unflagged, binary_api_flag_1, binary_api_flag_0, directory, agent };
enum class Held { srp6_record, tls_pin };

struct RoadRow {
    const char* name;
    Road road;
    const char* spelling; // the address the login gives (address roads)
    Held held;
};

// What reached the man in the middle that a login should never send to plain HTTP.
std::vector<std::string> CredentialsSeen(const std::vector<Json::Value>& log)
{
    std::vector<std::string> found;
    for (const Json::Value& e : log) {
        const std::string target = e["target"].asString();
        for (const char* field : {"authorization", "cookie", "token"})
            if (!e[field].isNull())
                found.push_back(target + " " + field);
        if (e["body"].asString().find(kPassword) != std::string::npos)
            found.push_back(target + " password");
    }
    return found;
}

class NetSrpGuardRoads : public ::testing::TestWithParam<RoadRow> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_conn.running = true;
        m_conn.log_tag = "guard roads";
        Json::Value cfg;
        cfg["auth"] = "basic";
        cfg["user"] = "admin";
        cfg["password"] = kPassword;
        ASSERT_TRUE(m_mitm.StartHttp(cfg));
    }
    void TearDown() override
    {
        VQNetConnectionStop(&m_handle);
        if (m_session)
            vqnettest::OnIo([&] { m_session->stop(); });
        m_session.reset();
        m_mitm.Stop();
        vqnettest::StopNetForHttp();
    }

    // What the recorder held before the man in the middle took its place, under `name`.
    void Hold(Held held, const std::string& name)
    {
        if (held == Held::srp6_record)
            ASSERT_TRUE(vqnet::cert_pins::instance().store(std::string("srp6 ") + name, "srp6"));
        else
            ASSERT_TRUE(vqnet::cert_pins::instance().store(name, std::string(64, 'a')));
    }

    VQNetConnectionParamV1 Param(const RoadRow& r)
    {
        VQNetConnectionParamV1 p{};
        p.address = r.spelling;
        p.port = m_mitm.port();
        p.user = "admin";
        p.password = kPassword;
        p.user_data = &m_calls;
        p.message_callback_ex = &LoginCalls::OnMessageEx;
        switch (r.road) {
        case Road::automatic:
            p.http_api = 1;
            break;
        case Road::http_chosen:
            p.protocol_choice = 2;
            p.has_real_protocol = 1;
            break;
        case Road::http_unflagged:
            p.protocol_choice = 2;
            break;
        case Road::binary_api_flag_1:
            p.protocol_choice = 1;
            p.http_api = 1;
            break;
        case Road::binary_api_flag_0:
            p.protocol_choice = 1;
            break;
        case Road::directory:
            p.address = "DEV-R11";
            p.login_type = 11;
            p.id_server_address = "127.0.0.1";
            break;
        case Road::agent:
            p.address = "DEV-R2";
            p.port = 80;
            p.login_type = 2;
            break;
        }
        return p;
    }

    void LoginThroughADirectory(const VQNetConnectionParamV1& r, unsigned directory_port)
    {
        m_session = vqnettest::StartDirectoryLogin(&m_conn, r, "auto", directory_port, m_calls);
        ASSERT_NE(m_session, nullptr);
    }

    bool Ended()
    {
        return m_calls.WaitFor(
            [](const std::vector<LoginEvent>& ev) {
                return LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152) + LoginCalls::Count(ev, 101) +
                           LoginCalls::Count(ev, 3) >
                       0;
            },
            std::chrono::seconds(30));
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_mitm;
    LoginCalls m_calls;
    void* m_handle = nullptr;
    vqnet::DevConnection m_conn;
    std::shared_ptr<vqnet::session_conn> m_session;
};

TEST_P(NetSrpGuardRoads, NoCredentialReachesPlainHttp)
{
    const RoadRow& r = GetParam();
    const std::string port = std::to_string(m_mitm.port());
    std::unique_ptr<vqnettest::SimPeer> peer;
    VQNetConnectionParamV1 p = Param(r);
    if (r.road == Road::directory) {
        Hold(r.held, "DEV-R11");
        const std::string table = R"({"DEV-R11": {"LocalIP": "127.0.0.1", "HttpPort": )" + port +
                                  R"(, "MediaPort": )" + port + "}}";
        peer = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "directory.py", std::vector<std::string>{"http", table});
        ASSERT_NE(peer->port(), 0u);
        LoginThroughADirectory(p, peer->port());
    } else if (r.road == Road::agent) {
        Hold(r.held, "DEV-R2");
        Json::Value result;
        result["type"] = "p2p_result";
        result["p2p_seq"] = 1;
        result["port"] = m_mitm.port();
        result["p2p_mode"] = "p2p";
        result["protocol"] = "http";
        Json::Value script(Json::arrayValue);
        script[0].append(result);
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        peer = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "agent.py",
                                                    std::vector<std::string>{Json::writeString(writer, script)});
        ASSERT_NE(peer->port(), 0u);
        vqnet::global_config::instance().p2p_agent_port = static_cast<int>(peer->port());
        m_handle = VQNetConnectionStartV1(&p);
        ASSERT_NE(m_handle, nullptr);
    } else {
        // Held under the address as the earlier login wrote it.
        Hold(r.held, "127.0.0.1:" + port);
        m_handle = VQNetConnectionStartV1(&p);
        ASSERT_NE(m_handle, nullptr);
    }
    const std::string log_path = m_dir.file("net.log");
    ASSERT_TRUE(Ended()) << vqnettest::ReadFile(log_path);
    const std::vector<LoginEvent> ev = m_calls.Events();
    const std::string codes = ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_EQ(LoginCalls::Count(ev, 151) + LoginCalls::Count(ev, 152) + LoginCalls::Count(ev, 101), 0) << codes;
    EXPECT_EQ(LoginCalls::Count(ev, 3), 1) << codes;
    EXPECT_EQ(vqnettest::WaitCountIn(log_path, kRefusal, 1), 1) << vqnettest::ReadFile(log_path);
    VQNetConnectionStop(&m_handle);
    if (m_session)
        vqnettest::OnIo([&] { m_session->stop(); });
    EXPECT_EQ(CredentialsSeen(m_mitm.WireLog()), std::vector<std::string>());
}

// Over TLS too, another spelling is no first contact: a recorder pinned as 127.0.0.1:P and
// named localhost:P must show the pinned key, here not the man in the middle's (whose
// certificate a trusted CA even signed), and nothing is pinned under the new spelling.
TEST_F(NetSrpGuardRoads, AnotherSpellingOverTlsMeetsThePin)
{
    vqnettest::SimRec tls;
    Json::Value cfg;
    cfg["cert"] = m_dir.file("localhost.pem");
    cfg["key"] = m_dir.file("localhost.key");
    cfg["auth"] = "basic";
    cfg["password"] = kPassword;
    ASSERT_TRUE(tls.StartHttp(cfg));
    const std::string port = std::to_string(tls.port());
    Hold(Held::tls_pin, "127.0.0.1:" + port);
    VQNetConnectionParamV1 p{};
    p.address = "localhost";
    p.port = tls.port();
    p.user = "admin";
    p.password = kPassword;
    p.user_data = &m_calls;
    p.message_callback_ex = &LoginCalls::OnMessageEx;
    p.protocol_choice = 4; // HTTPS
    p.has_real_protocol = 1;
    m_handle = VQNetConnectionStartV1(&p);
    ASSERT_NE(m_handle, nullptr);
    const std::string log_path = m_dir.file("net.log");
    ASSERT_TRUE(Ended()) << vqnettest::ReadFile(log_path);
    EXPECT_EQ(LoginCalls::Count(m_calls.Events(), 152), 0) << ::testing::PrintToString(m_calls.MessageCodes());
    EXPECT_GE(vqnettest::WaitCountIn(log_path, "[cert    ] refused localhost:" + port + ": key", 1), 1)
        << vqnettest::ReadFile(log_path);
    VQNetConnectionStop(&m_handle);
    EXPECT_EQ(CredentialsSeen(tls.WireLog()), std::vector<std::string>());
    vqnet::cert_pins::instance().flush();
    EXPECT_EQ(vqnettest::PinFound("localhost:" + port), std::nullopt);
    tls.Stop();
}

std::vector<RoadRow> Rows()
{
    std::vector<RoadRow> rows;
    const std::pair<const char*, Road> roads[] = {
        {"auto", Road::automatic},
        {"http_chosen", Road::http_chosen},
        {"http_unflagged", Road::http_unflagged},
        {"binary_api_flag_1", Road::binary_api_flag_1},
        {"binary_api_flag_0", Road::binary_api_flag_0},
    };
    static std::vector<std::string> names; // kept for the rows' lifetime
    names.reserve(64);
    for (Held held : {Held::srp6_record, Held::tls_pin}) {
        const std::string kind = held == Held::srp6_record ? "record" : "pin";
        for (const auto& road : roads) {
            names.push_back(kind + "_" + road.first);
            rows.push_back({names.back().c_str(), road.second, "127.0.0.1", held});
        }
        rows.push_back({held == Held::srp6_record ? "record_directory" : "pin_directory", Road::directory, "", held});
        rows.push_back({held == Held::srp6_record ? "record_agent" : "pin_agent", Road::agent, "", held});
        // Every spelling of the address the record or pin was written under, on the auto road
        // ("localhost." is in the names' own table: whether it resolves is the machine's).
        const std::pair<const char*, const char*> spellings[] = {
            {"localhost", "localhost"},           {"upper_case", "LOCALHOST"},
            {"short_form", "127.1"},
            {"hex_octet", "0x7f.0.0.1"},          {"zero_padded", "127.000.000.001"},
            {"ipv4_mapped", "::ffff:127.0.0.1"},
        };
        for (const auto& spelling : spellings) {
            names.push_back(kind + "_auto_as_" + spelling.first);
            rows.push_back({names.back().c_str(), Road::automatic, spelling.second, held});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, NetSrpGuardRoads, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<RoadRow>& info) { return std::string(info.param.name); });

} // namespace
