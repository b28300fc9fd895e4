// Address resolution: the login parameters as a table, then each strategy end to end
// against the simulated directory, DDNS name and agent, lighttpd and Python's
// http.server, reported to a test owner in place of the device connection.
#include <gtest/gtest.h>

#include <thread>

#include "media_fixture.h"
#include "net_login_fixture.h"
#include "net_owner_fixture.h"
#include "net_probe_fixture.h"
#include "net_test_util.h"
#include "resolved_session_fixture.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/global_config.h"
#include "vq_resolve/directory_hosts.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/session_conn.h"
#include "vq_resolve/session_p2p.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::NetIo;
using vqnettest::ResolutionOwner;

// Each test gets its own folder, certificates, pin file and web server. The tests swap the device
// side for local peers, build sessions through Make and read the outcome from a ResolutionOwner.
class NetResolution : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_TRUE(vqnettest::MakeTestCertificates(m_dir.path()));
        vqnet::cert_pins::instance().set_path(m_dir.file("VQNet.pins"));
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
        // The server's mediaport CGI names port 9000. Where a test expects 9000, the probe has
        // asked this page; the server's own port in a result means that the port was taken from
        // the login or the agent.
        m_site = std::make_unique<vqnettest::Lighttpd>(m_dir.path(), m_dir.path(),
                                                       std::map<std::string, std::string>{
                                                           {"cgi-bin/mediaport.cgi", "<port>9000</port>"}});
        ASSERT_TRUE(m_site->running());
    }
    void TearDown() override
    {
        vqnettest::ResetNetLibrary();
        // The pin store is a single instance for the process, so its path must not stay on this
        // test's folder.
        vqnet::cert_pins::instance().set_path(std::string());
        // The host list outlives a test as well, and DirectoryAndDdnsStrategies replaces it.
        // Putting it back here also covers a test that an ASSERT ended early.
        vqnet::set_maridel_hosts({"ddns1.maridel.net", "ddns2.maridel.net", "ddns3.maridel.net", "ddns4.maridel.net",
                                  "ddns5.maridel.net", "ddns6.maridel.net", "ddns7.maridel.net", "ddns8.maridel.net"});
    }

    // Makes (and, when asked, starts) a session on the io thread with short pauses.
    std::shared_ptr<vqnet::session_p2p> Make(const std::shared_ptr<ResolutionOwner>& owner, const std::string& json,
                                             const std::function<void(vqnet::session_p2p&)>& setup = nullptr,
                                             bool start = true)
    {
        // Construction, settings and start happen in one call on the io thread, so the settings
        // are in place before the session takes its first step. The lambda fills this local by
        // reference, and it is read as soon as sync_call returns.
        std::shared_ptr<vqnet::session_p2p> session;
        EXPECT_TRUE(NetIo().sync_call([&] {
            // The session gets a weak pointer, so it does not keep the owner alive: the test's own
            // shared pointer must live as long as reports are expected.
            session = std::make_shared<vqnet::session_p2p>(std::weak_ptr<vqnet::resolution_owner>(owner), json, NetIo(),
                                                           nullptr, "test");
            // Set before setup runs, so that a test can still override them, as
            // AgentSilenceAndStopBeforeAnswer does with its 500 ms step.
            session->probe_delay = 300ms;
            session->step_timeout = 2s;
            if (setup)
                setup(*session);
            // With start false the login parameters have still been read, because the constructor
            // does that and reports what is wrong with them.
            if (start)
                session->start();
        }));
        // Keeps the session alive after a test has dropped the returned pointer, so that StopAll
        // can reach it.
        m_sessions.push_back(session);
        return session;
    }

    // Stops the sessions on the io thread, where Make also created and started them. A session
    // that has been stopped by its test may be in the list as well.
    void StopAll()
    {
        NetIo().sync_call([&] {
            for (const auto& s : m_sessions)
                s->stop();
        });
    }

    // Declared first and therefore destroyed last, after the server that was given this folder.
    vqtest::TempDir m_dir;
    std::unique_ptr<vqnettest::Lighttpd> m_site;
    std::vector<std::shared_ptr<vqnet::session_p2p>> m_sessions;
};

} // namespace

// Sessions are built but not started, so the table shows the constructor's reading of the login
// JSON alone: either one exact failure text or the values it settled on.
TEST_F(NetResolution, LoginParametersTable)
{
    struct Case {
        const char* json;
        const char* failure; // empty: valid
        // The type after translation, which may differ from the login's: "plovu" becomes "xj".
        const char* type;
        const char* protocol;
        // A port given as a string reads as 0, and so does the port of an "id" login, whereas
        // 65536 fails the whole login.
        unsigned port;
        // Decided only when has_real_protocol is true or the integer 1: "media" then gives 1 and
        // "65000" gives 0. With "yes", 0, 2 or no flag it stays indeterminate.
        int media; // -1 indeterminate
        bool control;
    };
    // The two "vq" rows differ in the protocol alone: with "https" the port 81 is dropped to 0,
    // with "65000" it is kept. An unknown protocol such as "gopher" is no failure and becomes
    // "auto". For "maridel" both a missing server address and one outside the host list fail.
    const Case cases[] = {
        {"not json", "{\"error_code\":\"parse json failed\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"maridel","ddns id server addr":"elsewhere.example"})",
         "{\"error_code\":\"maridel ddns error\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"maridel"})", "{\"error_code\":\"maridel ddns error\"}", "", "", 0, -1, false},
        {R"({"p2p type":"ip","port":80})", "{\"error_code\":\"parameter error\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"ip","port":65536})", "{\"error_code\":\"parameter error\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"carrier pigeon"})", "{\"error_code\":\"parameter error\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"id"})", "{\"error_code\":\"ddns_id_server_addr empty\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"dresk ur","ddns id server addr":""})",
         "{\"error_code\":\"ddns_id_server_addr empty\"}", "", "", 0, -1, false},
        {R"({"ip or id":5,"p2p type":"ip"})", "{\"error_code\":\"parameter error\"}", "", "", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"plovu","port":81})", "", "xj", "auto", 81, -1, false},
        {R"({"ip or id":"a","p2p type":"ip","port":"81","protocol":"gopher"})", "", "ip", "auto", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"id","port":81,"ddns id server addr":"d"})", "", "id", "auto", 0, -1, false},
        {R"({"ip or id":"a","p2p type":"ip","port":81,"protocol":"media","has_real_protocol":true})", "", "ip", "media",
         81, 1, false},
        {R"({"ip or id":"a","p2p type":"ip","port":81,"protocol":"65000","has_real_protocol":true})", "", "ip", "65000",
         81, 0, false},
        {R"({"ip or id":"a","p2p type":"ip","port":81,"protocol":"https","has_real_protocol":"yes"})", "", "ip", "https",
         81, -1, false},
        // The flag as the library's own login writes it: the integer 0 or 1.
        {R"({"ip or id":"a","p2p type":"ip","port":81,"protocol":"media","has_real_protocol":1})", "", "ip", "media",
         81, 1, false},
        {R"({"ip or id":"a","p2p type":"ip","port":81,"protocol":"media","has_real_protocol":0})", "", "ip", "media",
         81, -1, false},
        {R"({"ip or id":"a","p2p type":"ip","port":81,"protocol":"media","has_real_protocol":2})", "", "ip", "media",
         81, -1, false},
        {R"({"ip or id":"a","p2p type":"vq","port":81,"protocol":"https"})", "", "vq", "https", 0, -1, true},
        {R"({"ip or id":"a","p2p type":"vq","port":81,"protocol":"65000"})", "", "vq", "65000", 81, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto owner = std::make_shared<ResolutionOwner>();
        auto session = Make(owner, c.json, nullptr, false);
        // Read without waiting: a parameter failure is reported while the constructor runs, and
        // Make returns after that.
        const std::vector<std::string> failures = owner->failures.items();
        if (*c.failure) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0], c.failure);
            EXPECT_FALSE(session->params_valid());
            // start() then does nothing.
            NetIo().sync_call([&] { session->start(); });
            // Leaves time for a late report, since the checks below are that nothing more came.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(owner->failures.items().size(), 1u);
            EXPECT_TRUE(owner->successes.items().empty());
            continue;
        }
        EXPECT_TRUE(failures.empty());
        EXPECT_TRUE(session->params_valid());
        EXPECT_EQ(session->p2p_type(), c.type);
        EXPECT_EQ(session->protocol(), c.protocol);
        EXPECT_EQ(session->port(), c.port);
        const boost::logic::tribool media = session->media();
        // Mapped to a number, as comparing a tribool gives another tribool, not a plain bool.
        EXPECT_EQ(boost::logic::indeterminate(media) ? -1 : (media ? 1 : 0), c.media);
        EXPECT_EQ(session->control_message(), c.control);
    }
}

// The login JSON carries the check switches as the integers it is written with; the
// boolean form is read too, anything else reads as off.
TEST_F(NetResolution, CheckSwitchesReadInBothForms)
{
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"1", true}, {"true", true}, {"0", false}, {"false", false}, {"2", false}, {"\"1\"", false}};
    for (const Case& c : cases) {
        for (const char* name : {"enable_http_api_version_check", "enable_new_cgi_check"}) {
            // The value goes in as raw JSON, so the row with the escaped quotes is the string "1"
            // while the first row is the number 1. The value "2" gives
            // {...,"enable_new_cgi_check":2}, which reads as off.
            const std::string json = std::string(R"({"ip or id":"a","p2p type":"ip","port":81,")") + name + "\":" + c.value + "}";
            SCOPED_TRACE(json);
            auto owner = std::make_shared<ResolutionOwner>();
            auto session = Make(owner, json, nullptr, false);
            ASSERT_TRUE(session->params_valid());
            // Picks the getter that belongs to the switch just set; the login leaves the other
            // switch out.
            const bool api = std::string(name) == "enable_http_api_version_check";
            EXPECT_EQ(api ? session->api_version_check() : session->new_cgi_check(), c.on);
        }
    }
}

// The address is known from the login, so no directory or agent takes part: the rows differ in
// what the probe of that address finds, or in whether the login makes it unnecessary.
TEST_F(NetResolution, DirectAddressTable)
{
    const std::string web = std::to_string(m_site->http_port());
    struct Case {
        std::string json;
        const char* msg; // empty: failure expected
        const char* failure;
        const char* protocol;
        unsigned port;
    };
    // In the first row the probe asks the server and learns media port 9000. With
    // has_real_protocol the login's own port is the answer, with "unsupport cgi". Port 0 fails as
    // an address ("handle_ip_callback fail"), while a port that nobody listens on passes that step
    // and fails in the check ("handle_cgi_callback failed").
    const Case cases[] = {
        {R"({"ip or id":"127.0.0.1","p2p type":"ip","port":)" + web + "}", "support cgi", "", "media", 9000},
        {R"({"ip or id":"127.0.0.1","p2p type":"ip","port":0})", "", "handle_ip_callback fail", "", 0},
        {R"({"ip or id":"127.0.0.1","p2p type":"ip","port":)" + web +
             R"(,"protocol":"media","has_real_protocol":true})",
         "unsupport cgi", "", "media", m_site->http_port()},
        {R"({"ip or id":"127.0.0.1","p2p type":"ip","port":)" + web +
             R"(,"protocol":"65000","has_real_protocol":true})",
         "unsupport cgi", "", "65000", m_site->http_port()},
        {R"({"ip or id":"127.0.0.1","p2p type":"ip","port":)" + std::to_string(vqnettest::FreePort()) + "}", "",
         "handle_cgi_callback failed", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto owner = std::make_shared<ResolutionOwner>();
        Make(owner, c.json);
        if (!*c.msg) {
            // Waits for the failure first, so that the empty success list below is read after the
            // outcome is known.
            const auto failures = owner->failures.wait(1);
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0], c.failure);
            EXPECT_TRUE(owner->successes.items().empty());
            continue;
        }
        const auto successes = owner->successes.wait(1);
        ASSERT_EQ(successes.size(), 1u);
        EXPECT_EQ(successes[0].msg, c.msg);
        // Only the probe's finding of the media CGI confirms it.
        EXPECT_EQ(successes[0].confirmed, std::string(c.msg) == "support cgi");
        EXPECT_EQ(successes[0].info.host, "127.0.0.1");
        EXPECT_EQ(successes[0].info.port, c.port);
        EXPECT_EQ(successes[0].info.protocol, c.protocol);
        EXPECT_FALSE(successes[0].info.via_agent);
        EXPECT_TRUE(owner->failures.items().empty());
    }
    StopAll();
}

// Each strategy asks a different peer for the device's address, and the probe then checks the web
// server found there. The rows compare both the final answer and the request the peer saw.
TEST_F(NetResolution, DirectoryAndDdnsStrategies)
{
    const std::string web = std::to_string(m_site->http_port());
    // The directory's media port is 9100 and the CGI's is 9000, so the port in the result shows
    // which of the two decided it.
    const std::string table =
        R"({"DEV9": {"LocalIP": "127.0.0.1", "HttpPort": )" + web + R"(, "MediaPort": 9100}})";
    vqnettest::SimPeer httpDirectory(m_dir.path(), "directory.py", {"http", table});
    vqnettest::SimPeer tcpDirectory(m_dir.path(), "directory.py", {"tcp", table});
    vqnettest::SimPeer ddns(m_dir.path(), "ddns.py", {"302", "http://127.0.0.1:" + web + "/"});
    // A "maridel" login is accepted only for a server on this list; without the local address on
    // it, that row would end in "maridel ddns error".
    vqnet::set_maridel_hosts({"127.0.0.1"});
    struct Case {
        std::string json;
        const char* protocol;
        unsigned port;
        // What the peer must have printed. The first two rows use the same peer and differ only in
        // the page: "id" asks /queryinfo.php and "dresk ur" asks /get_info.
        const char* peer_saw;
        vqnettest::SimPeer* peer;
    };
    const Case cases[] = {
        {R"({"ip or id":"DEV9","p2p type":"id","ddns id server addr":"127.0.0.1"})", "media", 9000,
         "req /queryinfo.php DEV9", &httpDirectory},
        {R"({"ip or id":"DEV9","p2p type":"dresk ur","ddns id server addr":"127.0.0.1"})", "media", 9000,
         "req /get_info DEV9", &httpDirectory},
        {R"({"ip or id":"DEV9","p2p type":"maridel","ddns id server addr":"127.0.0.1"})", "media", 9000,
         "req tcp DEV9", &tcpDirectory},
        // The media protocol known in advance: the directory's media port is the answer.
        {R"({"ip or id":"DEV9","p2p type":"id","ddns id server addr":"127.0.0.1","protocol":"media","has_real_protocol":true})",
         "media", 9100, "req /queryinfo.php DEV9", &httpDirectory},
        {R"({"ip or id":"127.0.0.1","p2p type":"ddns","port":8000})", "media", 9000, "req / 127.0.0.1", &ddns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        auto owner = std::make_shared<ResolutionOwner>();
        // The peers listen on ports of their own, so the session's three service ports are
        // redirected before it starts.
        Make(owner, c.json, [&](vqnet::session_p2p& s) {
            s.directory_http_port = httpDirectory.port();
            s.directory_tcp_port = tcpDirectory.port();
            s.ddns_port = ddns.port();
        });
        const auto successes = owner->successes.wait(1);
        // On a time-out the message shows the first failure the owner got, if there was one.
        ASSERT_EQ(successes.size(), 1u) << (owner->failures.items().empty() ? "" : owner->failures.items()[0]);
        EXPECT_EQ(successes[0].info.host, "127.0.0.1");
        EXPECT_EQ(successes[0].info.protocol, c.protocol);
        EXPECT_EQ(successes[0].info.port, c.port);
        EXPECT_FALSE(c.peer->wait_for(c.peer_saw).empty()) << c.peer->output();
    }
    StopAll();
}

namespace {

using DirectoryResolvedSession = vqnettest::ResolvedSession;

} // namespace

// The refuse-media switch takes effect: the directory names the device, the probe finds
// its media CGI and confirms it, and the media login is refused with status 160.
TEST_F(NetResolution, RefuseMediaSwitchGives160AfterTheProbeConfirmedTheCgi)
{
    const std::string web = std::to_string(m_site->http_port());
    const std::string table = R"({"DEV9": {"LocalIP": "127.0.0.1", "HttpPort": )" + web + R"(, "MediaPort": 9100}})";
    vqnettest::SimPeer directory(m_dir.path(), "directory.py", {"http", table});
    ASSERT_NE(directory.port(), 0u);
    // Run with the switch on and off over the same directory and server, so that status 160 can be
    // put down to the switch.
    for (const bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "switch on" : "switch off");
        vqnettest::LoginCalls calls;
        // Declared before the session, which holds a plain pointer to it: the connection is then
        // destroyed after the test's session pointer.
        vqnet::DevConnection conn;
        conn.running = true;
        conn.log_tag = "DEV9";
        vqnet::dev_login_info info;
        info.ip_or_id = "DEV9";
        info.user = "admin";
        info.password = "secret";
        info.log_dev = "[DEV9]";
        info.reconnect = false;
        info.option_cgi = refuse;
        // Must come before the session is made, because info is moved into it there and is not to
        // be read afterwards.
        calls.Fill(info);
        std::shared_ptr<DirectoryResolvedSession> session;
        ASSERT_TRUE(NetIo().sync_call([&] {
            session = std::make_shared<DirectoryResolvedSession>(
                &conn, NetIo(), R"({"ip or id":"DEV9","p2p type":"id","ddns id server addr":"127.0.0.1"})",
                std::move(info));
            // Set between construction and start, so that the first directory request already goes
            // to the simulated peer.
            session->ports.directory_http = directory.port();
            session->tick_period = 50ms;
            session->start();
        }));
        // Without the switch the media login goes on (and fails at the silent media port).
        EXPECT_EQ(calls.WaitCode(160, std::chrono::seconds(refuse ? 10 : 3)), refuse);
        // Stops the session on the io thread before this round's connection goes out of scope.
        NetIo().sync_call([&] { session->stop(); });
        EXPECT_FALSE(directory.wait_for("req /queryinfo.php DEV9").empty()) << directory.output();
    }
}

// Follows one login through two agent runs: the first result is probed, the agent is asked again
// with the learned port, and the second result becomes the answer. Status reports and a malformed
// answer then follow on the same connection.
TEST_F(NetResolution, AgentPath)
{
    const std::string local = std::to_string(m_site->http_port());
    // The two results differ in sequence, mode and ids, so the values in the success show which of
    // them it came from.
    const std::string result5 = R"({"type":"p2p_result","p2p_seq":5,"port":)" + local +
                                R"(,"p2p_mode":"relay","vid":1,"pid":2,"gid":3,"protocol":"http"})";
    const std::string result6 = R"({"type":"p2p_result","p2p_seq":6,"port":)" + local +
                                R"(,"p2p_mode":"lan","vid":4,"pid":5,"gid":6})";
    const std::string status = R"({"type":"p2p_status","local_tcp_port":)" + local +
                               R"(,"p2p_mode":"lan","regions_list":"eu,us","current_region":"eu"})";
    // Has no port, so it must not reach the owner as a message.
    const std::string noPort = R"({"type":"p2p_status","p2p_mode":"lan"})";
    // First connection: a heartbeat, then the first result; the second connection (after
    // the restart): the second result, two status reports and an answer without "type".
    const std::string script = "[[{\"type\":\"heartbeat\"}," + result5 + "],[" + result6 + "," + noPort + "," + status +
                               ",{\"raw\":\"not json\"}]]";
    vqnettest::SimPeer agent(m_dir.path(), "agent.py", {script});
    ASSERT_NE(agent.port(), 0u);

    auto owner = std::make_shared<ResolutionOwner>();
    // The integer 1 for "p2p alone" is sent on to the agent as true, which is checked in the
    // agent's log below.
    auto session = Make(owner, R"({"ip or id":"DEVICE-1","p2p type":"xj","port":80,"log_msg":"m1","p2p alone":1})",
                        [&](vqnet::session_p2p& s) { s.agent_port = agent.port(); });

    // The heartbeat reports nothing and is followed by a poll; the first result is checked
    // (mediaport learned port 9000), so the agent is left and asked again with that port.
    const auto successes = owner->successes.wait(1);
    ASSERT_EQ(successes.size(), 1u);
    const vqnettest::Success& s = successes[0];
    EXPECT_EQ(s.msg, "unsupport cgi");
    EXPECT_TRUE(s.confirmed); // the probe before the restart found the media CGI
    EXPECT_EQ(s.info.host, "127.0.0.1");
    // Two ports come back: the agent's local port as the address to connect to, and 9000, learned
    // by the probe in the first run, as the web port.
    EXPECT_EQ(s.info.port, m_site->http_port());
    EXPECT_EQ(s.info.protocol, "media");
    EXPECT_EQ(s.info.web_port, 9000u);
    EXPECT_TRUE(s.info.via_agent);
    // "lan" reads as 2. The first result said "relay", which would give 1.
    EXPECT_EQ(s.info.path_mode, 2);
    EXPECT_EQ(s.info.vid, 4);
    EXPECT_EQ(s.info.pid, 5);
    EXPECT_EQ(s.info.gid, 6);

    const auto messages = owner->messages.wait(1);
    // Exactly one message for two status reports: the one without a port was dropped.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].port, m_site->http_port());
    EXPECT_EQ(messages[0].path_mode, 2);
    EXPECT_EQ(messages[0].region_list, "eu,us");
    EXPECT_EQ(messages[0].current_region, "eu");

    // An answer without "type" is reported and ends agent mode: no port in it.
    const auto failures = owner->failures.wait(1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "handle_ip_callback fail");

    // Taken once the malformed last answer has been reported, so both start requests are already
    // in it. The plain searches below use this copy, while the wait_for calls look at the agent's
    // output as it grows.
    const std::string log = agent.output();
    // Leaving the first run and starting the second are two connections of their own, sent
    // together: the agent may take either first.
    EXPECT_FALSE(agent.wait_for("start \\{.*\"ip or id\" : \"DEVICE-1\".*\\}\ncheck\ncheck\n").empty()) << log;
    EXPECT_FALSE(agent.wait_for("stop \\{.*\"p2p_seq\" : 5.*\\}").empty()) << log;
    // The first start carries the login's port 80 and the second the learned 9000. The closing
    // brace in the pattern keeps a longer number that begins with 80 from matching.
    EXPECT_NE(log.find("\"web port\" : 80 }"), std::string::npos) << log;
    EXPECT_NE(log.find("\"web port\" : 9000"), std::string::npos) << log;
    EXPECT_NE(log.find("\"p2p alone\" : true"), std::string::npos) << log;
    EXPECT_NE(log.find("\"log_msg\" : \"m1\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"p2p type\" : \"xj\""), std::string::npos) << log;

    // Leaving the agent after its answers sends the sequence of the last start.
    NetIo().sync_call([&] { session->stop(); });
    EXPECT_FALSE(agent.wait_for("stop \\{.*\"p2p_seq\" : 6.*\\}").empty()) << agent.output();
}

// Two ways for a run to end without an answer: the step time-out, which is a failure, and stop(),
// which must report nothing.
TEST_F(NetResolution, AgentSilenceAndStopBeforeAnswer)
{
    // An empty script, so the agent takes requests but has no answer for them.
    vqnettest::SimPeer agent(m_dir.path(), "agent.py", {"[]"});
    ASSERT_NE(agent.port(), 0u);
    // Silence ends the agent session: "read err" arrives as a start result without port.
    auto owner = std::make_shared<ResolutionOwner>();
    // Taken before Make so that the whole run is measured. The lower bound of 500 ms shows that
    // the failure came from the time-out and not from a connection that failed at once.
    const auto started = std::chrono::steady_clock::now();
    Make(owner, R"({"ip or id":"DEVICE-2","p2p type":"vq","protocol":"https"})", [&](vqnet::session_p2p& s) {
        s.agent_port = agent.port();
        s.step_timeout = 500ms;
    });
    const auto failures = owner->failures.wait(1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "handle_ip_callback fail");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_NE(agent.output().find("\"web port\" : 0"), std::string::npos) << agent.output(); // "vq": port 0

    // Stopped before any answer: no "/StopP2P".
    auto owner2 = std::make_shared<ResolutionOwner>();
    auto session = Make(owner2, R"({"ip or id":"DEVICE-3","p2p type":"falq"})",
                        [&](vqnet::session_p2p& s) { s.agent_port = agent.port(); });
    // The stop below proves something only once the start request has reached the agent, hence the
    // wait for the device's name.
    EXPECT_FALSE(agent.wait_for("DEVICE-3").empty());
    NetIo().sync_call([&] { session->stop(); });
    // Time for an unwanted report or request to show up. It stays well under the 2 s step time-out
    // set in Make, so silence alone cannot end the session meanwhile.
    std::this_thread::sleep_for(300ms);
    // The same agent served DEVICE-2, so this also shows that the timed-out run sent no stop.
    EXPECT_EQ(agent.output().find("stop "), std::string::npos) << agent.output();
    EXPECT_TRUE(owner2->failures.items().empty());
    EXPECT_TRUE(owner2->successes.items().empty());
}

// The login says "https" and the agent says "media": the agent's word wins, and its local port is
// the answer without port 9000 being learned from the CGI.
TEST_F(NetResolution, VqAgentAnswerSetsTheProtocol)
{
    const std::string local = std::to_string(m_site->http_port());
    const std::string script =
        R"([[{"type":"p2p_result","p2p_seq":9,"port":)" + local + R"(,"protocol":"media","p2p_mode":"p2p"}]])";
    vqnettest::SimPeer agent(m_dir.path(), "agent.py", {script});
    auto owner = std::make_shared<ResolutionOwner>();
    Make(owner, R"({"ip or id":"DEVICE-4","p2p type":"vq","protocol":"https"})",
         [&](vqnet::session_p2p& s) { s.agent_port = agent.port(); });
    const auto successes = owner->successes.wait(1);
    ASSERT_EQ(successes.size(), 1u);
    EXPECT_EQ(successes[0].msg, "unsupport cgi");
    EXPECT_EQ(successes[0].info.protocol, "media");
    EXPECT_EQ(successes[0].info.port, m_site->http_port());
    EXPECT_TRUE(successes[0].info.via_agent);
    StopAll();
}
