// The second generation's HTTPS session against the Python HTTPS server on loopback: one
// table of outcomes, the request on the wire (checked by the server and against curl), and
// the stops that must silence the callback.
#include <gtest/gtest.h>

#include <thread>

#include "https_fixture.h"
#include "support/https_list_server.h"
#include "support/p2p_test_util.h"
#include "v1/common/io_context_pool.h"
#include "v1/net/session_https.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::HttpsListServer;
using p2ptest::HttpsOutcome;
using vq_p2p_v1::session_https;

vq_p2p_v1::io_context& Loop()
{
    return vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
}

// Sets the time limit before handing the session over, so it is in place when the caller starts
// it. The session is not started here.
std::shared_ptr<session_https> NewSession(std::chrono::milliseconds limit = 3s)
{
    auto session = std::make_shared<session_https>(Loop());
    session->request_timeout = limit;
    return session;
}

// For a text shorter than the prefix, compare looks at what there is and reports a difference, so
// no length check is needed.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The length check must come first: without it the subtraction would wrap for a short text and
// compare would throw.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class SessionHttps : public HttpsFixture {};

// One server setup and the single callback it must lead to. A failure before a complete HTTP
// answer is expected as code 0, while an answer other than 200 passes its own status on as the
// code.
struct Row {
    const char* name;
    const char* cert;      // the server's certificate; null: no server
    const char* host;
    const char* mode;      // "body" or a fault mode
    // Used only in "body" mode. The certificate rows set 200 here and still expect code 0, because
    // the handshake fails before any answer is sent.
    int status;
    int want_code;
    // Null means that the served body itself is expected.
    const char* want_text; // exact text, or "…<suffix>" for "ec:<message>, msg:<suffix>"
};

// Each row gets a new server, outcome and session, so nothing carries over. The rows differ in the
// stage that fails: resolving, connecting, handshake, reading, status or time limit.
TEST_F(SessionHttps, OutcomeTable)
{
    const std::string body = R"({"ip_list":["10.1.2.3"],"port":443})";
    const Row rows[] = {
        {"200", "dns", "localhost", "body", 200, 200, nullptr},
        {"200 by address", "ip", "127.0.0.1", "body", 200, 200, nullptr},
        {"404", "dns", "localhost", "body", 404, 404, "http_res_not_200, code:404"},
        {"500", "dns", "localhost", "body", 500, 500, "http_res_not_200, code:500"},
        {"silent", "dns", "localhost", "silent", 0, 0, "tiemout"},
        {"unresolvable", nullptr, "no-such-host.invalid", "", 0, 0, "…resolve_err"},
        {"refused", nullptr, "127.0.0.1", "", 0, 0, "…connect_err"},
        {"wrong name", "other", "localhost", "body", 200, 0, "…handshake_err"},
        {"self-signed", "self", "localhost", "body", 200, 0, "…handshake_err"},
        {"expired", "expired", "localhost", "body", 200, 0, "…handshake_err"},
        {"address not in cert", "dns", "127.0.0.1", "body", 200, 0, "…handshake_err"},
        {"closed at once", "dns", "localhost", "close", 0, 0, "…handshake_err"},
        {"endless header", "dns", "localhost", "endless-header", 0, 0, "…read_err"},
        {"body past the cap", "dns", "localhost", "big-body", 0, 0, "…read_err"},
        {"endless chunked body", "dns", "localhost", "endless-chunked", 0, 0, "…read_err"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<HttpsListServer> server;
        // Rows without a certificate keep this port, on which the test starts no server; the
        // others replace it with their server's port.
        int port = p2ptest::FreeTcpPort();
        if (row.cert) {
            server = std::make_unique<HttpsListServer>(ca_->cert(row.cert), ca_->key(row.cert));
            ASSERT_TRUE(server->ok());
            port = server->port();
            if (std::string(row.mode) == "body")
                server->Serve(row.status, body);
            else
                server->SetMode(row.mode, 2 * 1024 * 1024);
        }
        HttpsOutcome outcome;
        // Only the silent row is meant to run into its limit, so it gets a short one. The others
        // get 5 s, so that the expected error comes well before the limit.
        auto session = NewSession(std::string(row.mode) == "silent" ? 700ms : 5s);
        const auto begin = std::chrono::steady_clock::now();
        session->start(row.host, unsigned(port), "/list?x=1", outcome.callback(), 0);
        // The wait is longer than the longest limit of 5 s, so a request that wrongly runs into
        // its limit shows up as a wrong text and not as a missing call.
        ASSERT_TRUE(outcome.WaitCalled(8s));
        // Taken before the sleep below, which would otherwise add 200 ms and make the lower bound
        // on the silent row meaningless.
        const auto took = std::chrono::steady_clock::now() - begin;
        // A failure path may not leave a second call behind.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(outcome.calls(), 1);
        EXPECT_EQ(outcome.code(), row.want_code);
        if (!row.want_text) {
            EXPECT_EQ(outcome.text(), body);
        } else if (StartsWith(row.want_text, "…")) {
            // The ellipsis takes more than one byte in UTF-8, so its length comes from the literal
            // itself: "…read_err" leaves "read_err".
            const std::string suffix = std::string(row.want_text).substr(std::string("…").size());
            // Only the two ends are compared; the error message between them comes from the system
            // or a library and is not fixed here.
            EXPECT_TRUE(StartsWith(outcome.text(), "ec:")) << outcome.text();
            EXPECT_TRUE(EndsWith(outcome.text(), ", msg:" + suffix)) << outcome.text();
        } else {
            EXPECT_EQ(outcome.text(), row.want_text);
        }
        // Shows that the silent row ended by its 700 ms limit and not by an earlier error, with 50
        // ms of slack for timer rounding.
        if (std::string(row.mode) == "silent")
            EXPECT_GE(took, 650ms);
        session->stop();
    }
}

// Checks the request as the server recorded it, then lets curl fetch the same target, so that the
// session's body is compared with that of an independent client.
TEST_F(SessionHttps, RequestOnTheWireMatchesCurl)
{
    HttpsListServer server(ca_->cert("dns"), ca_->key("dns"));
    ASSERT_TRUE(server.ok());
    const std::string body = R"({"ip_list":["10.9.8.7","10.9.8.6"],"port":8443})";
    server.Serve(200, body);
    HttpsOutcome outcome;
    auto session = NewSession();
    session->start("localhost", unsigned(server.port()), "/list?x=1", outcome.callback(), 0);
    ASSERT_TRUE(outcome.WaitCalled(5s));
    EXPECT_EQ(outcome.code(), 200);
    EXPECT_EQ(outcome.text(), body);
    session->stop();

    const auto requests = server.Requests();
    // Asserted before indexing; it also shows that one start sends one request, without a retry.
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value& r = requests[0];
    EXPECT_EQ(r["line"].asString(), "GET /list?x=1 HTTP/1.1");
    // The host is expected without the port, although the server listens on a port of its own.
    EXPECT_EQ(HttpsListServer::Header(r, "Host"), "localhost");
    // The number is matched exactly, so a session that sends another Beast version string fails
    // here.
    EXPECT_EQ(HttpsListServer::Header(r, "User-Agent"), "Boost.Beast/266");
    // A GET without a body must announce none, neither by a length nor by chunked coding.
    EXPECT_FALSE(HttpsListServer::HasHeader(r, "Content-Length"));
    EXPECT_FALSE(HttpsListServer::HasHeader(r, "Transfer-Encoding"));
    EXPECT_EQ(r["body"].asInt(), 0);
    EXPECT_EQ(r["sni"].asString(), "localhost");

    // Skipping comes only after the checks on the session's own request, so those run without curl
    // too.
    if (!vqtest::HaveProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    // Starts at a value that is not success, so an unwritten status fails the check.
    int status = -1;
    // curl gets the test's CA, so it verifies the server's certificate instead of being told to
    // ignore it.
    const std::string by_curl = vqtest::RunCapture(
        {"curl", "-s", "--cacert", ca_->ca_cert(), "https://localhost:" + std::to_string(server.port()) + "/list?x=1"},
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(by_curl, outcome.text());
}

// Covers two edge cases in one request: the empty target, which has to become a slash to form a
// valid request line, and a host given as an address, which needs the certificate issued for it.
TEST_F(SessionHttps, EmptyTargetIsSentAsRootAndAddressesGetNoSni)
{
    HttpsListServer server(ca_->cert("ip"), ca_->key("ip"));
    ASSERT_TRUE(server.ok());
    HttpsOutcome outcome;
    auto session = NewSession();
    session->start("127.0.0.1", unsigned(server.port()), "", outcome.callback(), 0);
    ASSERT_TRUE(outcome.WaitCalled(5s));
    // Serve is not called in this test, so this relies on the server answering 200 from the start.
    EXPECT_EQ(outcome.code(), 200);
    session->stop();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["line"].asString(), "GET / HTTP/1.1");
    EXPECT_EQ(HttpsListServer::Header(requests[0], "Host"), "127.0.0.1");
    // The TLS server name extension carries DNS names, not address literals, so the server must
    // have seen none.
    EXPECT_TRUE(requests[0]["sni"].isNull());
}

TEST_F(SessionHttps, StopBeforeTheAnswerSilencesTheCallback)
{
    HttpsListServer server(ca_->cert("dns"), ca_->key("dns"));
    ASSERT_TRUE(server.ok());
    // The answer is held back for 0.5 s, which leaves time to stop the session between request and
    // answer.
    server.Serve(200, "{}", 0.5);
    HttpsOutcome outcome;
    auto session = NewSession(600ms);
    session->start("localhost", unsigned(server.port()), "/", outcome.callback(), 0);
    // Waiting for the recorded request makes sure that the stop falls while the answer is pending,
    // not while the session is still connecting.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return server.Requests().size() == 1; }, 5s));
    session->stop();
    // Past the answer and past the request limit: nothing.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(outcome.calls(), 0);
}

// The last argument of start is the delay in milliseconds. The stop comes after about 50 ms of
// 400, and the sleep then runs past both the delay and the 500 ms limit that would follow it.
TEST_F(SessionHttps, DelayedStartStoppedWithinItsDelayNeverConnects)
{
    HttpsListServer server(ca_->cert("dns"), ca_->key("dns"));
    ASSERT_TRUE(server.ok());
    HttpsOutcome outcome;
    auto session = NewSession(500ms);
    session->start("localhost", unsigned(server.port()), "/", outcome.callback(), 400);
    std::this_thread::sleep_for(50ms);
    session->stop();
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(outcome.calls(), 0);
    // Stronger than a silent callback: the server must not have seen even a connection.
    EXPECT_EQ(server.Connects(), 0);

    // The same delay without a stop does connect, after the delay.
    HttpsOutcome second;
    auto other = NewSession();
    const auto begin = std::chrono::steady_clock::now();
    other->start("localhost", unsigned(server.port()), "/", second.callback(), 400);
    ASSERT_TRUE(second.WaitCalled(5s));
    // Allows 10 ms less than the delay, for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 390ms);
    EXPECT_EQ(second.code(), 200);
    other->stop();
}

// The limit of 400 ms is still ahead when the 200 arrives, and the sleep of 800 ms carries the
// test past it.
TEST_F(SessionHttps, ExpiryAfterA200CallsNothing)
{
    HttpsListServer server(ca_->cert("dns"), ca_->key("dns"));
    ASSERT_TRUE(server.ok());
    HttpsOutcome outcome;
    auto session = NewSession(400ms);
    session->start("localhost", unsigned(server.port()), "/", outcome.callback(), 0);
    ASSERT_TRUE(outcome.WaitCalled(5s));
    EXPECT_EQ(outcome.code(), 200);
    // Not stopped by its owner: the request timer expires later and only stops it.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(outcome.calls(), 1);
    // Nobody called stop here, so the session must have ended by itself.
    EXPECT_FALSE(session->running());
}

} // namespace
