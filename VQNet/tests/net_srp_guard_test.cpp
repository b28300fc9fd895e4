// The plain-login downgrade guard holds whatever an unauthenticated answer says: once a
// binary recorder completed an SRP-6 login, its record is kept under the login's own names
// (the device id, or the address and port the login named), so a man in the middle who
// rewrites the one field of a plain answer that says where the recorder is (the probe's
// media port, the directory's address, the agent's local port) leads the next login to his
// own recorder, which asks for the plain login, and still meets the guard: no credential
// leaves, and the login fails like a wrong proof (104, then 3) with one log line.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VQNet.h"
#include "media_conn_fixture.h"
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
#include "vq_conn/DevConnection.h"

namespace {

using vqnettest::LoginCalls;
using vqnettest::LoginEvent;

// The binary road's refusal: "for an srp6 device", or, once the record made the whole login
// TLS-only, "login over tls only: srp6 in mode 4 only".
const char kGuardLine[] = "plain login refused";
// The resolution's refusal of a recorder with a record whose only road is plain HTTP.
const char kRecordLine[] = "check protocol failed, recorder holds an srp6 record under ";

// The login messages that carried the credential where the wire shows it: outside the
// mode-4 session of an SRP-6 login (the blank probe carries none).
int CredentialMessages(const vqnettest::SimRec& rec)
{
    int n = 0;
    for (const Json::Value& e : rec.WireLog())
        if (e["dir"].asString() == "in" && (e["main"].asUInt() == 617 || e["main"].asUInt() == 31) &&
            e["note"].asString() == "credentials present" && (e["mode"].isNull() || e["mode"].asInt() != 4))
            ++n;
    return n;
}

// A binary recorder that asks for the plain login and takes any credential: the man in
// the middle's, or the honest one made to ask for a downgrade.
void AskForThePlainLogin(vqnettest::SimRec& rec)
{
    Json::Value plain;
    plain["fault"] = "plain_only";
    ASSERT_TRUE(rec.Control(plain));
}

class NetSrpGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_conn.running = true;
        m_conn.log_tag = "srp guard";
    }
    void TearDown() override
    {
        EndLogin();
        vqnettest::StopNetForHttp();
    }

    // Starts the recorders of a case: the honest SRP-6 one (mode 4) and the man in the
    // middle's, each on `address` of its own.
    void StartRecorders(const std::string& honest_address, const std::string& attacker_address)
    {
        ASSERT_TRUE(m_honest.Start(vqnettest::MediaRecorderConfig(honest_address, 4)));
        ASSERT_TRUE(m_attacker.Start(vqnettest::MediaRecorderConfig(attacker_address, 0, false)));
        AskForThePlainLogin(m_attacker);
    }

    // A login through the C interface (auto reconnect off).
    void LoginThroughTheInterface(VQNetConnectionParamV1 r)
    {
        EndLogin();
        r.user = vqnettest::kMediaUser;
        r.password = vqnettest::kMediaPassword;
        r.user_data = &m_calls;
        r.message_callback_ex = &LoginCalls::OnMessageEx;
        m_handle = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_handle, nullptr);
    }

    // A login with the state machine made here, whose directory is the simulated one.
    void LoginThroughADirectory(VQNetConnectionParamV1 r, unsigned directory_port)
    {
        EndLogin();
        r.user = vqnettest::kMediaUser;
        r.password = vqnettest::kMediaPassword;
        m_session = vqnettest::StartDirectoryLogin(&m_conn, r, "media", directory_port, m_calls);
        ASSERT_NE(m_session, nullptr);
    }

    // Waits (bounded) for the end of a login: true once logged in (101), false once it
    // failed (3) or the wait ran out.
    bool LoggedIn()
    {
        m_calls.WaitFor(
            [](const std::vector<LoginEvent>& ev) {
                return LoginCalls::Count(ev, 101) + LoginCalls::Count(ev, 3) > 0;
            },
            std::chrono::seconds(20));
        return LoginCalls::Count(m_calls.Events(), 101) == 1;
    }

    void EndLogin()
    {
        VQNetConnectionStop(&m_handle);
        if (m_session)
            vqnettest::OnIo([&] { m_session->stop(); });
        m_session.reset();
        m_calls.Clear();
    }

    // The login just ended was refused by the guard: a wrong proof (104, then 3), one
    // log line more than `lines_before`, and no credential at the man in the middle's.
    void ExpectRefusedByTheGuard(int lines_before)
    {
        EXPECT_FALSE(LoggedIn()) << Codes();
        const std::vector<unsigned> codes = m_calls.MessageCodes();
        const auto wrong_proof = std::find(codes.begin(), codes.end(), 104u);
        EXPECT_NE(wrong_proof, codes.end()) << Codes();
        EXPECT_NE(std::find(wrong_proof, codes.end(), 3u), codes.end()) << Codes();
        EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"), kGuardLine, lines_before + 1), lines_before + 1);
        EXPECT_EQ(CredentialMessages(m_attacker), 0) << "the credential reached the man in the middle";
    }

    int GuardLines() { return vqnettest::CountIn(m_dir.file("net.log"), kGuardLine); }
    std::string Codes() { return ::testing::PrintToString(m_calls.MessageCodes()); }
    std::string Pins()
    {
        vqnet::cert_pins::instance().flush(); // records are written off the network thread
        return vqnettest::ReadFile(m_dir.file("VQNet.pins"));
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_honest;
    vqnettest::SimRec m_attacker;
    LoginCalls m_calls;
    void* m_handle = nullptr;
    vqnet::DevConnection m_conn;
    std::shared_ptr<vqnet::session_conn> m_session;
};

// A login by address and web port whose plain probe (the mediaport CGI) names the binary
// port: the man in the middle rewrites <port>N</port>. The record is kept under the login's
// own name alone (the port the probe named comes from an answer nobody vouches for); with
// it the recorder is a TLS-only one, so the next login asks the plain probe nothing and
// ends with message 3 and one line, whatever port the probe would name.
TEST_F(NetSrpGuard, AddressLoginWithTheProbesPortRewritten)
{
    StartRecorders("127.0.0.1", "127.0.0.1");
    vqnettest::SimRec web;
    Json::Value side;
    side["mediaport"] = m_honest.port();
    ASSERT_TRUE(web.StartHttp(side));
    VQNetConnectionParamV1 r{};
    r.address = "127.0.0.1";
    r.port = web.port();
    r.http_api = 1; // "auto": the probe asks the web side where the binary port is
    const std::string named = "srp6 127.0.0.1:" + std::to_string(web.port());
    const std::string reached = "srp6 127.0.0.1:" + std::to_string(m_honest.port());

    LoginThroughTheInterface(r);
    ASSERT_TRUE(LoggedIn()) << Codes() << vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_EQ(vqnettest::PinFound(named), std::optional<std::string>("srp6")) << Pins();
    EXPECT_EQ(vqnettest::PinFound(reached), std::nullopt) << Pins();

    Json::Value rewritten;
    rewritten["set"]["mediaport"] = m_attacker.port();
    ASSERT_TRUE(web.Control(rewritten));
    const std::size_t probes = web.WireLog().size();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "the probe's port rewritten" : "the recorder itself asks for the plain login");
        if (round == 2)
            AskForThePlainLogin(m_honest);
        LoginThroughTheInterface(r);
        EXPECT_FALSE(LoggedIn()) << Codes();
        EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"), kRecordLine + named.substr(5), round), round)
            << vqnettest::ReadFile(m_dir.file("net.log"));
        EXPECT_EQ(CredentialMessages(m_attacker), 0);
        EXPECT_EQ(CredentialMessages(m_honest), 0);
    }
    EXPECT_TRUE(m_attacker.WireLog().empty()) << "nothing reached the rewritten port";
    EXPECT_EQ(web.WireLog().size(), probes) << "the plain probe was not asked again";
    EndLogin();
    web.Stop();
}

// A login by device id through a directory over HTTP (login type 11): the man in the
// middle's answer names another host.
TEST_F(NetSrpGuard, DirectoryLoginWithTheAnswersHostRewritten)
{
    StartRecorders("127.0.0.1", "127.0.38.2");
    const auto directory = [&](const vqnettest::SimRec& rec) {
        const std::string table = R"({"DEV-S11": {"LocalIP": ")" + rec.address() + R"(", "HttpPort": )" +
                                  std::to_string(rec.port()) + R"(, "MediaPort": )" + std::to_string(rec.port()) +
                                  "}}";
        return std::make_unique<vqnettest::SimPeer>(m_dir.path(), "directory.py",
                                                    std::vector<std::string>{"http", table});
    };
    VQNetConnectionParamV1 r{};
    r.address = "DEV-S11";
    r.login_type = 11;
    r.id_server_address = "127.0.0.1";
    r.protocol_choice = 1; // the binary protocol
    r.has_real_protocol = 1;
    {
        const std::unique_ptr<vqnettest::SimPeer> honest = directory(m_honest);
        ASSERT_NE(honest->port(), 0u);
        LoginThroughADirectory(r, honest->port());
        ASSERT_TRUE(LoggedIn()) << Codes() << vqnettest::ReadFile(m_dir.file("net.log"));
        EndLogin();
    }
    EXPECT_EQ(vqnettest::PinFound("srp6 DEV-S11"), std::optional<std::string>("srp6")) << Pins();

    const std::unique_ptr<vqnettest::SimPeer> rewritten = directory(m_attacker);
    ASSERT_NE(rewritten->port(), 0u);
    LoginThroughADirectory(r, rewritten->port());
    ExpectRefusedByTheGuard(GuardLines());
    EXPECT_FALSE(m_attacker.WireLog().empty()) << "the login went to the host the answer named";
}

// A login by device id through the local agent (login type 2): the man in the middle's
// agent answer names another local port. Nothing is kept under the agent's local port,
// which is the device's for one mapping only.
TEST_F(NetSrpGuard, AgentLoginWithTheLocalPortRewritten)
{
    StartRecorders("127.0.0.1", "127.0.0.1");
    Json::Value script(Json::arrayValue);
    int seq = 0;
    for (const vqnettest::SimRec* rec : {&m_honest, &m_attacker, &m_honest}) {
        Json::Value result;
        result["type"] = "p2p_result";
        result["p2p_seq"] = ++seq;
        result["port"] = rec->port();
        result["p2p_mode"] = "p2p";
        result["protocol"] = "media";
        script[seq - 1].append(result);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    vqnettest::SimPeer agent(m_dir.path(), "agent.py", std::vector<std::string>{Json::writeString(writer, script)});
    ASSERT_NE(agent.port(), 0u);
    vqnet::global_config::instance().p2p_agent_port = static_cast<int>(agent.port());
    VQNetConnectionParamV1 r{};
    r.address = "DEV-S2";
    r.port = 80;
    r.login_type = 2;
    r.protocol_choice = 1; // the binary protocol
    r.has_real_protocol = 1;

    LoginThroughTheInterface(r);
    ASSERT_TRUE(LoggedIn()) << Codes() << vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_EQ(vqnettest::PinFound("srp6 DEV-S2"), std::optional<std::string>("srp6")) << Pins();
    EXPECT_EQ(vqnettest::PinFound("srp6 127.0.0.1:" + std::to_string(m_honest.port())), std::nullopt) << Pins();

    const int before = GuardLines();
    LoginThroughTheInterface(r);
    ExpectRefusedByTheGuard(before);
    EXPECT_FALSE(m_attacker.WireLog().empty()) << "the login went to the local port the agent named";

    // The mapping of the day back to the honest recorder, now asking for the plain login.
    AskForThePlainLogin(m_honest);
    LoginThroughTheInterface(r);
    ExpectRefusedByTheGuard(before + 1);
    EXPECT_EQ(CredentialMessages(m_honest), 0);
    EndLogin();
    agent.stop();
}

// Another program holds the pin file's lock (a second instance rewriting it on a slow
// disk). Nothing of the network thread waits for it: an SRP-6 login and an unrelated plain
// HTTP login made meanwhile end in their usual time; the SRP-6 record holds in memory at
// once, so the same recorder asking for the plain login next is refused; and the record
// reaches the file as soon as the lock frees.
TEST_F(NetSrpGuard, ALockHeldByAnotherProgramStallsNoLoginAndLosesNoRecord)
{
    StartRecorders("127.0.0.1", "127.0.0.1");
    vqnettest::SimRec plain;
    ASSERT_TRUE(plain.StartHttp(Json::Value(Json::objectValue)));
    const std::string path = m_dir.file("VQNet.pins");
    auto holder = std::make_unique<vqnettest::PeerProcess>(
        std::vector<std::string>{vqnettest::Python(), vqnettest::SimnetDir() + "/lock_holder.py", path},
        m_dir.file("holder.txt"));
    ASSERT_EQ(holder->wait_for("(locked)"), "locked");

    VQNetConnectionParamV1 r{};
    r.address = "127.0.0.1";
    r.port = m_honest.port();
    r.protocol_choice = 1; // the binary protocol
    r.has_real_protocol = 1;
    const auto begin = std::chrono::steady_clock::now();
    LoginThroughTheInterface(r);
    // The unrelated login, over plain HTTP, at the same time.
    LoginCalls other;
    VQNetConnectionParamV1 h{};
    h.address = "127.0.0.1";
    h.port = plain.port();
    h.protocol_choice = 2;
    h.has_real_protocol = 1;
    h.user = "admin";
    h.password = "secret";
    h.user_data = &other;
    h.message_callback_ex = &LoginCalls::OnMessageEx;
    void* unrelated = VQNetConnectionStartV1(&h);
    ASSERT_NE(unrelated, nullptr);
    ASSERT_TRUE(LoggedIn()) << Codes() << vqnettest::ReadFile(m_dir.file("net.log"));
    auto* unrelated_conn = static_cast<vqnet::DevConnection*>(unrelated);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!unrelated_conn->logged_in.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(unrelated_conn->logged_in.load()) << ::testing::PrintToString(other.MessageCodes());
    // The lock's bound is 5 s: a login that waited for it would end after that.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
    VQNetConnectionStop(&unrelated);
    const std::string record = "srp6 127.0.0.1:" + std::to_string(m_honest.port());
    EXPECT_EQ(vqnettest::PinFound(record), std::optional<std::string>("srp6"));
    EXPECT_EQ(vqnettest::ReadFile(path).find(record), std::string::npos) << "written while the lock was held";
    EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"),
                                     "pin file " + path + ": its lock (flock) is held by another process", 1),
              1);

    AskForThePlainLogin(m_honest);
    const int before = GuardLines();
    LoginThroughTheInterface(r);
    EXPECT_FALSE(LoggedIn()) << Codes();
    EXPECT_EQ(vqnettest::WaitCountIn(m_dir.file("net.log"), kGuardLine, before + 1), before + 1);
    EXPECT_EQ(CredentialMessages(m_honest), 0) << "the credential went out while the record waited for the file";
    EndLogin();

    holder->stop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (vqnettest::ReadFile(path).find(record + "\tsrp6\n") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(vqnettest::ReadFile(path).find(record + "\tsrp6\n"), std::string::npos) << vqnettest::ReadFile(path);
    plain.Stop();
}

// The honest user beside the guard: a recorder that announces mode 2 after SRP-6 (as many
// do) logs in again and again once recorded, by any spelling of its address; only the plain
// login and modes 0 and 1 are refused for it.
TEST_F(NetSrpGuard, ARecordedRecorderInMode2LogsInAgainUnderAnySpelling)
{
    ASSERT_TRUE(m_honest.Start(vqnettest::MediaRecorderConfig("127.0.0.1", 2)));
    VQNetConnectionParamV1 r{};
    r.port = m_honest.port();
    r.protocol_choice = 1; // the binary protocol
    r.has_real_protocol = 1;
    for (const char* spelling : {"127.0.0.1", "localhost", "127.1"}) {
        SCOPED_TRACE(spelling);
        r.address = spelling;
        LoginThroughTheInterface(r);
        EXPECT_TRUE(LoggedIn()) << Codes() << vqnettest::ReadFile(m_dir.file("net.log"));
    }
    EXPECT_EQ(vqnettest::PinFound("srp6 127.0.0.1:" + std::to_string(m_honest.port())),
              std::optional<std::string>("srp6"))
        << Pins();
    EndLogin();
}

} // namespace
