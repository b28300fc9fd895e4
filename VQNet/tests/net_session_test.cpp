// The one-shot HTTP, HTTPS and TCP sessions as one table against lighttpd, Python's
// http.server and a raw TCP peer: request form, what is reported, each failure text,
// the control message, the one log line of each answer refused (past a bound, however
// its header arrives, or malformed), and nothing after stop().
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_owner_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_resolve/session_simple_http.h"
#include "vq_resolve/session_simple_https.h"
#include "vq_resolve/session_simple_tcp.h"

namespace {

using vqnet::owner_kind;
using vqnet::session_type;
using vqnettest::NetIo;
using vqnettest::RecordedResult;
using vqnettest::RecordingOwner;

enum class Kind { http, https, tcp };
enum class Server { answer, lighttpd_http, lighttpd_https, raw, raw_tls, closed, no_host };
enum class Match { exact, prefix, contains };

struct Case {
    const char* name;
    Kind kind;
    Server server;
    const char* raw_mode; // Server::raw, raw_tls: the raw peer's mode
    const char* target;   // HTTP target, or the TCP request
    const char* body;
    bool control; // session made with the control-message flag (HTTP: and asked to use it)
    session_type type;
    int status;
    Match match;
    std::string text;
    const char* peer_saw = nullptr; // pattern the peer's output must show
    int step_ms = 15000;
    // A refused answer: the session's name in its log line, and why it was refused.
    const char* refused_by = nullptr;
    const char* refusal = nullptr;
};

const std::chrono::milliseconds kWait(10000);

class NetSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new vqtest::TempDir();
        ASSERT_TRUE(vqnettest::MakeTestCertificates(s_dir->path()));
        s_answer = new vqnettest::SimPeer(s_dir->path(), "answer_http.py");
        s_lighttpd = new vqnettest::Lighttpd(s_dir->path(), s_dir->path(),
                                             {{"cgi-bin/mediaport.cgi", "<port>9000</port>"},
                                              {"big.bin", std::string(70000, 'x')}},
                                             "$HTTP[\"url\"] =~ \"^/r302\" {\n"
                                             "  url.redirect = (\"^/r302$\" => \"http://127.0.0.2:8080/x\")\n"
                                             "  url.redirect-code = 302\n}\n"
                                             "$HTTP[\"url\"] =~ \"^/r307\" {\n"
                                             "  url.redirect = (\"^/r307$\" => \"https://127.0.0.3/y\")\n"
                                             "  url.redirect-code = 307\n}\n");
    }
    static void TearDownTestSuite()
    {
        delete s_lighttpd;
        delete s_answer;
        delete s_dir;
    }
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_NE(s_answer->port(), 0u);
        ASSERT_TRUE(s_lighttpd->running());
        vqnet::cert_pins::instance().set_path(m_dir.file("VQNet.pins"));
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
        ASSERT_TRUE(vqnet::log_file_open(m_dir.file("net.log")));
    }
    void TearDown() override
    {
        vqnettest::ResetNetLibrary();
        vqnet::cert_pins::instance().set_path(std::string());
    }

    // Starts one session on the io thread; it is kept so that the test can stop it.
    std::shared_ptr<vqnet::session_simple> Start(Kind kind, const std::shared_ptr<RecordingOwner>& owner,
                                                 const std::string& host, unsigned port, const char* target,
                                                 const char* body, bool control, session_type type, int step_ms)
    {
        std::shared_ptr<vqnet::session_simple> made;
        const auto step = std::chrono::milliseconds(step_ms);
        EXPECT_TRUE(NetIo().sync_call([&] {
            if (kind == Kind::http) {
                auto s = std::make_shared<vqnet::session_simple_http>(owner, NetIo(), owner_kind::check_cgi, type, control);
                s->step_timeout = step;
                s->start(host, port, target, body, control);
                made = s;
            } else if (kind == Kind::https) {
                auto s = std::make_shared<vqnet::session_simple_https>(owner, NetIo(), owner_kind::check_cgi, type, control);
                s->step_timeout = step;
                s->start(host, port, target);
                made = s;
            } else {
                auto s = std::make_shared<vqnet::session_simple_tcp>(owner, NetIo(), owner_kind::check_cgi, type, control);
                s->step_timeout = step;
                s->start(host, port, target);
                made = s;
            }
        }));
        return made;
    }

    vqtest::TempDir m_dir;
    static vqtest::TempDir* s_dir;
    static vqnettest::SimPeer* s_answer;
    static vqnettest::Lighttpd* s_lighttpd;
};

vqtest::TempDir* NetSession::s_dir = nullptr;
vqnettest::SimPeer* NetSession::s_answer = nullptr;
vqnettest::Lighttpd* NetSession::s_lighttpd = nullptr;

} // namespace

TEST_F(NetSession, OneShotSessionsTable)
{
    const session_type cgi = session_type::target_cgi;
    const Case cases[] = {
        {"GET with Host and User-Agent, no length", Kind::http, Server::answer, "", "/echo", nullptr, false, cgi, 200,
         Match::exact, "method=GET\ntarget=/echo\nhost=127.0.0.1\nagent=Boost.Beast/266\nlength=None\nbody=\n"},
        {"a body makes a POST with its length", Kind::http, Server::answer, "", "/echo", "{\"a\":1}", false, cgi, 200,
         Match::exact, "method=POST\ntarget=/echo\nhost=127.0.0.1\nagent=Boost.Beast/266\nlength=7\nbody={\"a\":1}\n"},
        {"the login range goes as POST without body", Kind::http, Server::answer, "", "/API/Login/Range", nullptr, false,
         session_type::target_login_range, 200, Match::exact, "{\"data\": {\"http_api_version\": \"1.0\"}}",
         "req POST /API/Login/Range"},
        {"https is always GET", Kind::https, Server::lighttpd_https, "", "/cgi-bin/mediaport.cgi", nullptr, false, cgi,
         200, Match::exact, "<port>9000</port>"},
        {"http mediaport from lighttpd", Kind::http, Server::lighttpd_http, "", "/cgi-bin/mediaport.cgi", nullptr, false,
         cgi, 200, Match::exact, "<port>9000</port>"},
        {"http location with body", Kind::http, Server::answer, "", "/loc", nullptr, false, cgi, 302, Match::exact,
         "location: http://127.0.0.2:8080/x\r\n\r\nB-body"},
        {"http empty location gives the body", Kind::http, Server::answer, "", "/emptyloc", nullptr, false, cgi, 302,
         Match::exact, "E-body"},
        {"lighttpd 302 over http", Kind::http, Server::lighttpd_http, "", "/r302", nullptr, false, cgi, 302, Match::exact,
         "location: http://127.0.0.2:8080/x\r\n\r\n"},
        {"lighttpd 307 over http", Kind::http, Server::lighttpd_http, "", "/r307", nullptr, false, cgi, 307, Match::exact,
         "location: https://127.0.0.3/y\r\n\r\n"},
        {"lighttpd 302 over https carries its location as over http", Kind::https, Server::lighttpd_https, "", "/r302",
         nullptr, false, cgi, 302, Match::exact, "location: http://127.0.0.2:8080/x\r\n\r\n"},
        {"lighttpd 404 over https", Kind::https, Server::lighttpd_https, "", "/none", nullptr, false, cgi, 404,
         Match::contains, "404"},
        {"tcp reads to the blank line", Kind::tcp, Server::raw, "text", "DIRGETSVRINFO\r\n\r\n\r\n", nullptr, false,
         session_type::target_maridel, 200, Match::prefix, "A: 1\r\n\r\n", "next 44495247"},
        {"media probe: one read of at most 2048 bytes", Kind::tcp, Server::raw, "media", "probe", nullptr, false,
         session_type::target_media, 200, Match::prefix, "M"},
        {"answer over 64 KiB", Kind::http, Server::answer, "", "/big", nullptr, false, cgi, 0, Match::exact, "read err",
         nullptr, 15000, "target_cgi", "body over 65536 bytes"},
        {"https answer over 64 KiB", Kind::https, Server::lighttpd_https, "", "/big.bin", nullptr, false, cgi, 0,
         Match::exact, "read err", nullptr, 15000, "target_cgi", "body over 65536 bytes"},
        {"header fields dripped past the header bound", Kind::http, Server::raw, "endless:header_fields", "/", nullptr,
         false, cgi, 0, Match::exact, "read err", nullptr, 15000, "target_cgi", "header over 8192 bytes"},
        {"bad Content-Length", Kind::http, Server::raw, "endless:bad_length", "/", nullptr, false, cgi, 0,
         Match::exact, "read err", nullptr, 15000, "target_cgi", "bad Content-Length"},
        {"the agent's answer with a bad chunk line", Kind::http, Server::raw, "endless:bad_chunk", "/StartP2P",
         nullptr, false, session_type::p2p_start, 0, Match::exact, "read err", nullptr, 15000, "agent", "bad chunk"},
        {"directory text without its blank line past 64 KiB", Kind::tcp, Server::raw, "endless:header_line",
         "DIRGETSVRINFO\r\n\r\n\r\n", nullptr, false, session_type::target_maridel, 0, Match::exact, "read err",
         nullptr, 15000, "target_maridel", "no blank line within 65536 bytes"},
        // Chunks of one payload byte behind 60,000-byte extensions, as fast as they are
        // taken: no line and no payload passes its own bound, the whole answer does (the
        // header bound, the body bound, a buffer and an eighth of the body).
        {"one-byte chunks behind long extensions to the one-shot probe", Kind::http, Server::raw,
         "endless:extension_chunks", "/cgi-bin/mediaport.cgi", nullptr, false, cgi, 0, Match::exact, "read err",
         nullptr, 15000, "target_cgi", "whole answer over 147456 bytes"},
        {"one-byte chunks behind long extensions to the TLS mediaport probe", Kind::https, Server::raw_tls,
         "endless:extension_chunks", "/cgi-bin/mediaport.cgi", nullptr, false, cgi, 0, Match::exact, "read err",
         nullptr, 15000, "target_cgi", "whole answer over 147456 bytes"},
        {"one-byte chunks behind long extensions from the agent", Kind::http, Server::raw, "endless:extension_chunks",
         "/StartP2P", nullptr, false, session_type::p2p_start, 0, Match::exact, "read err", nullptr, 15000, "agent",
         "whole answer over 147456 bytes"},
        {"one-byte chunks behind long extensions from the directory", Kind::http, Server::raw,
         "endless:extension_chunks", "/queryinfo.php?DevID=A1", nullptr, false, session_type::target_id, 0,
         Match::exact, "read err", nullptr, 15000, "target_id", "whole answer over 147456 bytes"},
        {"http connect err", Kind::http, Server::closed, "", "/", nullptr, false, cgi, 0, Match::exact, "connect err"},
        {"https connect err", Kind::https, Server::closed, "", "/", nullptr, false, cgi, 0, Match::exact, "connect err"},
        {"tcp connect err", Kind::tcp, Server::closed, "", "x", nullptr, false, cgi, 0, Match::exact, "connect err"},
        {"http resolve err", Kind::http, Server::no_host, "", "/", nullptr, false, cgi, 0, Match::exact, "resolve err"},
        {"tcp resolve err", Kind::tcp, Server::no_host, "", "x", nullptr, false, cgi, 0, Match::exact, "resolve err"},
        {"https to a plain port", Kind::https, Server::lighttpd_http, "", "/", nullptr, false, cgi, 0, Match::exact,
         "handshake err"},
        {"http closed without answer", Kind::http, Server::raw, "close", "/", nullptr, false, cgi, 0, Match::exact,
         "read err"},
        {"tcp closed without answer", Kind::tcp, Server::raw, "close", "x", nullptr, false, cgi, 0, Match::exact,
         "read err"},
        {"http silent peer", Kind::http, Server::raw, "silent", "/", nullptr, false, cgi, 0, Match::exact, "read err",
         nullptr, 300},
        {"tcp silent peer", Kind::tcp, Server::raw, "silent", "x", nullptr, false, cgi, 0, Match::exact, "timeout",
         nullptr, 300},
        {"http control message before the request", Kind::http, Server::raw, "http", "/queryinfo.php?DevID=A1", nullptr,
         true, session_type::target_id, 200, Match::exact, "ok", "ctrl target_id\nnext 474554"},
        {"https control message before the ClientHello", Kind::https, Server::raw, "close", "/", nullptr, true, cgi, 0,
         Match::exact, "handshake err", "ctrl target_cgi\nnext 1603"},
        {"tcp control message before the request", Kind::tcp, Server::raw, "media", "REQ", nullptr, true,
         session_type::target_media, 200, Match::prefix, "M", "ctrl target_media\nnext 524551\n"},
        {"agent types are unnamed", Kind::tcp, Server::raw, "text", "REQ", nullptr, true, session_type::p2p_start, 200,
         Match::prefix, "A: 1\r\n\r\n", "ctrl unknown\nnext 524551\n"},
        {"no control message without the flag", Kind::http, Server::raw, "http", "/", nullptr, false, cgi, 200,
         Match::exact, "ok", "port \\d+\nnext 474554"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<vqnettest::SimPeer> raw;
        std::string host = "127.0.0.1";
        unsigned port = 0;
        switch (c.server) {
        case Server::answer: port = s_answer->port(); break;
        case Server::lighttpd_http: port = s_lighttpd->http_port(); break;
        case Server::lighttpd_https: port = s_lighttpd->https_port(); break;
        case Server::raw:
            raw = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "raw_peer.py", std::vector<std::string>{c.raw_mode});
            port = raw->port();
            ASSERT_NE(port, 0u);
            break;
        case Server::raw_tls:
            raw = std::make_unique<vqnettest::SimPeer>(
                m_dir.path(), "raw_peer.py",
                std::vector<std::string>{c.raw_mode, s_dir->file("localhost.pem"), s_dir->file("localhost.key")});
            port = raw->port();
            ASSERT_NE(port, 0u);
            break;
        case Server::closed: port = vqnettest::FreePort(); break;
        case Server::no_host: host = "no-such-host.invalid"; port = 80; break;
        }
        const std::string log = m_dir.file("net.log");
        const int refusals_before = vqnettest::CountIn(log, "answer refused");
        auto owner = std::make_shared<RecordingOwner>();
        const auto session = Start(c.kind, owner, host, port, c.target, c.body, c.control, c.type, c.step_ms);
        const std::vector<RecordedResult> results = owner->wait(1, kWait);
        ASSERT_EQ(results.size(), 1u);
        const RecordedResult& r = results[0];
        EXPECT_EQ(r.status, c.status) << r.text.substr(0, 200);
        EXPECT_EQ(r.type, static_cast<unsigned>(c.type));
        EXPECT_EQ(r.session, session.get());
        if (c.match == Match::exact)
            EXPECT_EQ(r.text, c.text);
        else if (c.match == Match::prefix)
            EXPECT_EQ(r.text.substr(0, c.text.size()), c.text) << r.text.substr(0, 200);
        else
            EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text.substr(0, 200);
        if (c.type == session_type::target_media && c.status == 200) {
            EXPECT_LE(r.text.size(), vqnet::session_simple_tcp::kMediaReadSize);
            EXPECT_GE(r.text.size(), 1u);
        }
        if (c.status == 0 && std::string(c.text) != "timeout") {
            EXPECT_TRUE(r.failed_operation);
        }
        if (c.peer_saw) {
            const vqnettest::SimPeer& peer = raw ? *raw : *s_answer;
            EXPECT_FALSE(peer.wait_for(std::string("(?:^|\n)") + c.peer_saw, std::chrono::seconds(5)).empty())
                << peer.output();
        }
        // A refusal is logged once, naming the session and the peer; nothing else is.
        if (c.refusal) {
            const std::string line = std::string(c.refused_by) + " " + host + ":" + std::to_string(port) +
                                     " answer refused: " + c.refusal;
            EXPECT_EQ(vqnettest::WaitCountIn(log, line, 1), 1) << vqnettest::ReadFile(log);
        }
        EXPECT_EQ(vqnettest::CountIn(log, "answer refused") - refusals_before, c.refusal ? 1 : 0)
            << vqnettest::ReadFile(log);
        // Reported once: nothing follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(owner->results().size(), 1u);
    }
}

TEST_F(NetSession, NothingIsReportedAfterStop)
{
    vqnettest::SimPeer silent(m_dir.path(), "raw_peer.py", {"silent"});
    ASSERT_NE(silent.port(), 0u);
    std::vector<std::shared_ptr<vqnet::session_simple>> sessions;
    auto owner = std::make_shared<RecordingOwner>();
    for (Kind kind : {Kind::http, Kind::https, Kind::tcp}) {
        // Stopped before the connection is made, and stopped while waiting for the answer.
        auto early = Start(kind, owner, "127.0.0.1", silent.port(), "/", nullptr, false, session_type::target_cgi, 300);
        ASSERT_TRUE(NetIo().sync_call([&] { early->stop(); }));
        sessions.push_back(Start(kind, owner, "127.0.0.1", silent.port(), "/", nullptr, false,
                                 session_type::target_cgi, 400));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(NetIo().sync_call([&] {
        for (const auto& s : sessions)
            s->stop();
    }));
    // Past every session's own time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(owner->results().empty());
}

// Connections of this machine to `port` that are established on the connecting side
// (/proc/net/tcp: remote port in hex, state 01).
int EstablishedConnectionsTo(unsigned port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const std::size_t colon = remote.find(':');
        if (colon != std::string::npos && std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port &&
            state == "01")
            ++count;
    }
    return count;
}

// The release stops a session that waits for a silent peer: its connection is closed by
// the time the release returns (a session left running would keep it open), and the
// owner hears nothing.
TEST_F(NetSession, ReleaseStopsSessionsWithoutReport)
{
    vqnettest::SimPeer silent(m_dir.path(), "raw_peer.py", {"silent"});
    auto owner = std::make_shared<RecordingOwner>();
    auto session = Start(Kind::http, owner, "127.0.0.1", silent.port(), "/", nullptr, false, session_type::target_cgi,
                         15000);
    for (int i = 0; i < 250 && EstablishedConnectionsTo(silent.port()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(EstablishedConnectionsTo(silent.port()), 1);
    vqnettest::ResetNetLibrary();
    EXPECT_EQ(EstablishedConnectionsTo(silent.port()), 0) << "the session's connection outlived the release";
    EXPECT_TRUE(owner->results().empty());
}

// The TCP session reads only after its request is written, so a request the peer does
// not take shows the write step's own outcomes: a reset while writing is "write err" with
// the error of the write, a peer that never reads runs into the step's deadline.
TEST_F(NetSession, TcpRequestThatCannotBeWritten)
{
    // Larger than what the kernel's buffers on both ends take without the peer reading.
    const std::string request(32u << 20, 'R');
    // The reset case's deadline is far beyond the peer's reset, which may come late on a
    // loaded machine; only the silent case is meant to reach its deadline.
    struct WriteCase {
        const char* mode;
        const char* text;
        bool failed_operation;
        int deadline_ms;
    };
    const WriteCase cases[] = {
        {"reset", "write err", true, 8000},
        {"silent", "timeout", false, 400},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.mode);
        vqnettest::SimPeer peer(m_dir.path(), "raw_peer.py", {c.mode});
        ASSERT_NE(peer.port(), 0u);
        auto owner = std::make_shared<RecordingOwner>();
        const auto session = Start(Kind::tcp, owner, "127.0.0.1", peer.port(), request.c_str(), nullptr, false,
                                   session_type::target_maridel, c.deadline_ms);
        ASSERT_TRUE(session);
        const std::vector<RecordedResult> results = owner->wait(1, kWait);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].status, 0);
        EXPECT_EQ(results[0].text, c.text);
        EXPECT_EQ(results[0].failed_operation, c.failed_operation);
        // The peer saw the start of the request, so the connection was made.
        EXPECT_FALSE(peer.wait_for("(?:^|\n)next 5252525252525252", std::chrono::seconds(5)).empty()) << peer.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(owner->results().size(), 1u);
    }
}

namespace {

const char kResolutionChildVariable[] = "VQNET_SLOW_RESOLUTION_CHILD";
const char kSlowName[] = "slow-resolution.example";

} // namespace

// Runs inside the mount namespace that NetSessionResolution.SlowNameServer makes, where
// the only name server takes every question and answers none (glibc gives up after 2 s).
// Skipped when run any other way.
TEST(NetSessionResolutionChild, OnlyTheTcpSessionLimitsResolution)
{
    if (!std::getenv(kResolutionChildVariable))
        GTEST_SKIP() << "runs only as the child of NetSessionResolution.SlowNameServer";
    vqnettest::ResetNetLibrary();
    vqtest::TempDir dir;
    ASSERT_EQ(vqnet::start_library(dir.path()), 1);
    auto tcp_owner = std::make_shared<RecordingOwner>();
    auto http_owner = std::make_shared<RecordingOwner>();
    std::shared_ptr<vqnet::session_simple_tcp> tcp;
    std::shared_ptr<vqnet::session_simple_http> http;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(NetIo().sync_call([&] {
        tcp = std::make_shared<vqnet::session_simple_tcp>(tcp_owner, NetIo(), owner_kind::check_cgi,
                                                          session_type::target_maridel, false);
        tcp->resolve_timeout = std::chrono::milliseconds(300);
        tcp->start(kSlowName, 80, "x");
        // The HTTP session's step limit does not apply to resolving.
        http = std::make_shared<vqnet::session_simple_http>(http_owner, NetIo(), owner_kind::check_cgi,
                                                            session_type::target_cgi, false);
        http->step_timeout = std::chrono::milliseconds(300);
        http->start(kSlowName, 80, "/", nullptr, false);
    }));
    const std::vector<RecordedResult> tcp_results = tcp_owner->wait(1, std::chrono::seconds(10));
    ASSERT_EQ(tcp_results.size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(tcp_results[0].status, 0);
    EXPECT_EQ(tcp_results[0].text, "timeout");
    EXPECT_FALSE(tcp_results[0].failed_operation);
    // The name server's silence ends the resolution as a failure: the HTTP session says
    // so, the TCP session, already reported, says nothing more.
    const std::vector<RecordedResult> http_results = http_owner->wait(1, std::chrono::seconds(15));
    ASSERT_EQ(http_results.size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(http_results[0].text, "resolve err");
    EXPECT_TRUE(http_results[0].failed_operation);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tcp_owner->results().size(), 1u);
    vqnettest::ResetNetLibrary();
}

// Name resolution that hangs: the child test runs with /etc/resolv.conf replaced, in a
// mount namespace of its own, by one naming a silent server on a loopback address.
TEST(NetSessionResolution, SlowNameServer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a mount namespace needs root";
    vqtest::TempDir dir;
    const std::string address = "127.53." + std::to_string(getpid() % 250 + 1) + ".9";
    vqnettest::SimPeer dns(dir.path(), "silent_dns.py", {address});
    ASSERT_EQ(dns.port(), 53u) << dns.output();
    vqnettest::WriteFile(dir.file("resolv.conf"), "nameserver " + address + "\noptions timeout:2 attempts:1\n");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    int status = -1;
    const std::string out = vqtest::RunCapture(
        {"timeout", "60", "unshare", "--mount", "--propagation", "private", "sh", "-c",
         "mount --bind \"$0\" /etc/resolv.conf && exec env " + std::string(kResolutionChildVariable) +
             "=1 \"$1\" --gtest_filter=NetSessionResolutionChild.*",
         dir.file("resolv.conf"), self},
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    // The question reached the silent server, so the wait was the resolution's.
    EXPECT_FALSE(dns.wait_for(std::string("(?:^|\n)query ") + kSlowName, std::chrono::seconds(5)).empty())
        << dns.output();
}
