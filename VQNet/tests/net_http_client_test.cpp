// The asynchronous HTTP client and its connections against Python's http.server (plain
// and TLS): requests before the start, keep-alive reuse counted at the server, a change of
// TLS, a new resolve on request, a stop in each stage (callback kept or dropped), statuses
// passed through, the 401 answers, size and time limits, one request at a time, the
// peer-to-peer head, quiet log targets, and servers that misbehave.
#include <gtest/gtest.h>

#include <json/json.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "net_http_fixture.h"
#include "net_test_util.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "VQNet.h"
#include "vq_entries/vq_net_start.h"

namespace {

using vqnettest::HttpOutcome;
using vqnettest::HttpRecorder;
using vqnettest::Request;
using vqnettest::Server;

// Every test gets a fixture object of its own, so the network is started and stopped around each
// one and the plain peer's connection numbers begin again at 1. Tests lean on that when they
// expect "conn (1)" or a fixed count of log lines.
class NetHttpClient : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, so TearDown has
    // to cope with a fixture that is half set up.
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        m_peer = std::make_unique<vqnettest::SimPeer>(m_dir.path(), "http_client_peer.py");
        ASSERT_NE(m_peer->port(), 0u);
    }
    void TearDown() override
    {
        // m_peer is still null when StartNetForHttp failed in SetUp.
        if (m_peer)
            m_peer->stop();
        // Reset by hand, since the member would otherwise live on until the fixture is destroyed,
        // which is after the network has stopped.
        m_tlsPeer.reset();
        vqnettest::StopNetForHttp();
    }

    // Returns a new client on each call, with no connection kept from an earlier one; tests that
    // count connections or resolves depend on this. The login is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<vq::http_post_client> PostClient(unsigned port, const std::string& user = "admin",
                                                     const std::string& pwd = "secret")
    {
        auto client = std::make_shared<vq::http_post_client>("test");
        EXPECT_TRUE(client->set_login_param(Server("127.0.0.1", port, user, pwd)));
        return client;
    }

    // One request, waited for: its only outcome.
    HttpOutcome PostOnce(vq::http_post_client& client, vq::client_info info)
    {
        // The recorder lives on this stack frame, which works because post blocks until the
        // request has ended. For the same reason the outcomes are read without a wait, and a count
        // other than 1 means a lost or doubled callback.
        HttpRecorder rec;
        client.post(std::move(info), rec.callback<vq::http_post_client>(), false);
        const auto got = rec.outcomes();
        EXPECT_EQ(got.size(), 1u);
        // With no outcome a default one is returned, so the caller's checks fail instead of
        // reading past an empty vector.
        return got.empty() ? HttpOutcome{} : got[0];
    }

    // Made on the first call and shared by later ones in the same test, so its connection and
    // request numbers run on between calls.
    vqnettest::SimPeer& TlsPeer()
    {
        if (!m_tlsPeer)
            m_tlsPeer = std::make_unique<vqnettest::SimPeer>(
                m_dir.path(), "http_client_peer.py",
                std::vector<std::string>{"--tls", m_dir.file("localhost.pem"), m_dir.file("localhost.key")});
        return *m_tlsPeer;
    }

    // Counts taken from this log cover the whole test so far. A loop that expects one new line per
    // pass has to take the count first and compare with that.
    std::string Log() const { return m_dir.file("net.log"); }

    // Declared before the peers, so it is destroyed after them: the certificate files handed to
    // them stay in place while they run.
    vqtest::TempDir m_dir;
    std::unique_ptr<vqnettest::SimPeer> m_peer;
    std::unique_ptr<vqnettest::SimPeer> m_tlsPeer;
};

// The client has no login parameters and was never connected. The request must still end, exactly
// once and through its callback, and not be lost silently.
TEST_F(NetHttpClient, RequestBeforeTheStartIsAppStopped)
{
    auto client = std::make_shared<vq::http_post_client>("not started");
    HttpRecorder rec;
    client->async_post(Request("/ok/x"), rec.callback<vq::http_post_client>());
    const auto got = rec.wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, "app_stopped");
    EXPECT_EQ(got[0].status, 200u); // the empty answer
    EXPECT_TRUE(got[0].body.empty());
    EXPECT_TRUE(got[0].on_io_thread);
    EXPECT_EQ(vqnettest::CountIn(Log(), "result:closed because app stopped"), 1);
    // Leaves time for a wrong second callback to arrive before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.outcomes().size(), 1u);
}

// Reuse is checked from both ends: the peer tells how many connections it has seen, and the log
// tells how often the client resolved and how often it sent on a connection it had.
TEST_F(NetHttpClient, SeriesRunsOverOneConnectionAndOneResolve)
{
    auto client = PostClient(m_peer->port());
    for (int i = 0; i < 5; ++i) {
        const HttpOutcome o = PostOnce(*client, Request("/ok/" + std::to_string(i), false, 0, 0, "{}"));
        EXPECT_EQ(o.result, "operation_success");
        EXPECT_EQ(o.status, 200u);
        EXPECT_EQ(o.body, "ok /ok/" + std::to_string(i));
    }
    // The answer to /count is the peer's number of connections. This request goes over the kept
    // connection too, so it does not raise the number it asks for.
    EXPECT_EQ(PostOnce(*client, Request("/count")).body, "1");
    EXPECT_EQ(vqnettest::CountIn(Log(), "async_resolve"), 1);
    // Six posts have run by now, /count included. The first accounts for the one async_resolve
    // line and the other five for the send_request lines.
    EXPECT_EQ(vqnettest::CountIn(Log(), ", send_request"), 5);
    client->stop("done", false);

    // The GET client alike.
    auto get = std::make_shared<vq::http_get_client>("get");
    ASSERT_TRUE(get->set_login_param(Server("127.0.0.1", m_peer->port())));
    for (int i = 0; i < 3; ++i) {
        HttpRecorder rec;
        get->async_get(Request("/echo"), rec.callback<vq::http_get_client>());
        const auto got = rec.wait(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, 200u);
        EXPECT_NE(got[0].body.find("\"_method\": \"GET\""), std::string::npos) << got[0].body;
        // A GET has no body, so its head must not carry a length at all, unlike the empty POST,
        // which sends a length of 0.
        EXPECT_EQ(got[0].body.find("Content-Length"), std::string::npos) << got[0].body;
    }
    HttpRecorder rec;
    get->async_get(Request("/count"), rec.callback<vq::http_get_client>());
    // The posts used connection 1; the three GETs and this one share connection 2. Had each GET
    // opened its own, the answer would be "5".
    EXPECT_EQ(rec.wait(1).at(0).body, "2");
    get->stop("done", false);
}

// The peer's /echo answers with the request head as JSON, plus _method and _body, so the checks
// see what really went over the wire.
TEST_F(NetHttpClient, RequestHeadCarriesTheClientsValues)
{
    auto client = PostClient(m_peer->port());
    client->cookie = "sid=1";
    client->token = "tok";
    client->burn_token = "burn";
    client->order_device_id = 42;
    // The body {"a":1} is 7 bytes long, which is the Content-Length expected below.
    const HttpOutcome o = PostOnce(*client, Request("/echo", false, 0, 0, "{\"a\":1}"));
    Json::Value head;
    std::istringstream in(o.body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &head, nullptr)) << o.body;
    EXPECT_EQ(head["_method"].asString(), "POST");
    EXPECT_EQ(head["_body"].asString(), "{\"a\":1}");
    EXPECT_EQ(head["Host"].asString(), "127.0.0.1");
    EXPECT_EQ(head["User-Agent"].asString(), "Boost.Beast/266");
    EXPECT_EQ(head["Content-Type"].asString(), "application/json");
    EXPECT_EQ(head["Content-Length"].asString(), "7");
    EXPECT_EQ(head["Cookie"].asString(), "sid=1");
    EXPECT_EQ(head["X-csrftoken"].asString(), "tok");
    EXPECT_EQ(head["x-burn-token"].asString(), "burn");
    EXPECT_EQ(head["x_order_device_id"].asString(), "42");
    // A cookie without a token sends neither.
    client->token.clear();
    // The cookie is still set on the client here; clearing the token alone must take both headers
    // out of the next request.
    const HttpOutcome o2 = PostOnce(*client, Request("/echo"));
    EXPECT_EQ(o2.body.find("Cookie"), std::string::npos) << o2.body;
    EXPECT_EQ(o2.body.find("X-csrftoken"), std::string::npos) << o2.body;
    EXPECT_NE(o2.body.find("\"Content-Length\": \"0\""), std::string::npos) << o2.body;
    // Nothing secret reaches the log.
    const std::string log = vqnettest::ReadFile(Log());
    EXPECT_EQ(log.find("sid=1"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    client->stop("done", false);
}

TEST_F(NetHttpClient, ChangeOfTlsOpensANewConnectionAndClosesTheKeptOne)
{
    auto client = PostClient(m_peer->port());
    EXPECT_EQ(PostOnce(*client, Request("/ok/a")).status, 200u);
    // Makes sure the first connection is known to the peer before the change, so that the numbers
    // 1 and 2 below mean the old and the new one.
    EXPECT_FALSE(m_peer->wait_for(R"(conn (1))").empty());
    // The plain server cannot speak TLS: the new connection fails its handshake.
    const HttpOutcome o = PostOnce(*client, Request("/ok/b", true, 2, 2));
    EXPECT_EQ(o.result, "handshake_err");
    EXPECT_FALSE(m_peer->wait_for(R"(closed (1))").empty()) << m_peer->output();
    EXPECT_FALSE(m_peer->wait_for(R"(conn (2))").empty()) << m_peer->output();
    // The new connection goes to the address already resolved: one async_resolve from the first
    // request, one connect_socket from the second.
    EXPECT_EQ(vqnettest::CountIn(Log(), "async_resolve"), 1);
    EXPECT_EQ(vqnettest::CountIn(Log(), "connect_socket"), 1);
    client->stop("done", false);
}

// The last argument of post asks for a new resolve. The first request resolves because nothing is
// known yet, the second because it asks, and the third uses what is there, which makes 2.
TEST_F(NetHttpClient, ReresolveResolvesAgain)
{
    auto client = PostClient(m_peer->port());
    HttpRecorder rec;
    client->post(Request("/ok/a"), rec.callback<vq::http_post_client>(), false);
    client->post(Request("/ok/b"), rec.callback<vq::http_post_client>(), true);
    client->post(Request("/ok/c"), rec.callback<vq::http_post_client>(), false);
    // The three posts block one after the other, so all outcomes are in the recorder when the last
    // one returns.
    ASSERT_EQ(rec.outcomes().size(), 3u);
    for (const auto& o : rec.outcomes())
        EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(vqnettest::CountIn(Log(), "async_resolve"), 2);
    client->stop("done", false);
}

// The values index kNames in StopCaseName, so both lists must keep the same order.
enum class Stage { resolve, connect, handshake, write, read };

// One stop: the stage the request has reached, and whether stop is told to drop the callback.
struct StopCase {
    Stage stage;
    bool drop;
};

// Builds names such as "ReadCallbackKept". gtest accepts only letters, digits and underscores here
// and needs each name to be unique, hence both the stage and the drop flag go in.
std::string StopCaseName(const ::testing::TestParamInfo<StopCase>& info)
{
    static const char* const kNames[] = {"Resolve", "Connect", "Handshake", "Write", "Read"};
    return std::string(kNames[static_cast<int>(info.param.stage)]) +
           (info.param.drop ? "CallbackDropped" : "CallbackKept");
}

class NetHttpClientStop : public NetHttpClient, public ::testing::WithParamInterface<StopCase> {};

// The switch picks a host, port and request that get stuck in the wanted stage. The stop must then
// end the request with one app_stopped callback, or with none when the callback is dropped.
TEST_P(NetHttpClientStop, EachStageEndsOnceOrNotAtAll)
{
    const StopCase c = GetParam();
    // Nothing answers on either listener: a connect to the first does not complete, while the
    // second lets the client connect and then stays quiet.
    vqnettest::SilentListener full(true);
    vqnettest::SilentListener silent(false);
    std::string host = "127.0.0.1";
    unsigned port = m_peer->port();
    // The 10 s time-outs are far longer than the 700 ms of sleeps below, so it is the stop that
    // ends the request and not a time-out.
    vq::client_info info = Request("/silent", false, 10, 10);
    switch (c.stage) {
    // A name instead of an address gives the client something to resolve.
    case Stage::resolve: host = "localhost"; break;
    case Stage::connect: port = full.port(); break;
    // The connect succeeds, but no answer to the TLS hello arrives, so the handshake hangs.
    case Stage::handshake: port = silent.port(); info.use_ssl = true; break;
    case Stage::write:
        port = silent.port();
        info.body.assign(64 * 1024 * 1024, 'b'); // more than the socket buffers take
        break;
    // The peer's /silent target takes the request and sends no answer, so the defaults above
    // already lead to this stage.
    case Stage::read: break;
    }
    auto client = std::make_shared<vq::http_post_client>("stop");
    ASSERT_TRUE(client->set_login_param(Server(host, port, "admin", "secret")));
    HttpRecorder rec;
    client->async_post(std::move(info), rec.callback<vq::http_post_client>());
    // Gives the request time to get to its stage. Resolving localhost is quick, so that case stops
    // straight away, before the stage can pass.
    if (c.stage != Stage::resolve)
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(rec.outcomes().empty());
    EXPECT_TRUE(client->stop("test stop", c.drop));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto got = rec.outcomes();
    if (c.drop) {
        EXPECT_TRUE(got.empty());
    } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, "app_stopped");
        EXPECT_TRUE(got[0].body.empty());
    }
    // Checked in both cases: the failure is logged even when the callback is dropped.
    EXPECT_GE(vqnettest::CountIn(Log(), "callback fail:app_stopped"), 1);
    // A later request on the stopped client fails at once.
    HttpRecorder later;
    // A stop is final for this client object; going on needs a new client.
    client->async_post(Request("/ok/x"), later.callback<vq::http_post_client>());
    ASSERT_EQ(later.wait(1).size(), 1u);
    EXPECT_EQ(later.outcomes()[0].result, "app_stopped");
}

// All five stages, each with the callback kept and dropped. A new Stage value needs two rows here,
// a name in kNames and a case in the switch.
INSTANTIATE_TEST_SUITE_P(Stages, NetHttpClientStop,
                         ::testing::Values(StopCase{Stage::resolve, false}, StopCase{Stage::resolve, true},
                                           StopCase{Stage::connect, false}, StopCase{Stage::connect, true},
                                           StopCase{Stage::handshake, false}, StopCase{Stage::handshake, true},
                                           StopCase{Stage::write, false}, StopCase{Stage::write, true},
                                           StopCase{Stage::read, false}, StopCase{Stage::read, true}),
                         StopCaseName);

// The result tells whether an answer came in, and the status what it said. A 404 or 500 with its
// body is therefore operation_success.
TEST_F(NetHttpClient, OtherStatusesAreSuccessesOfTheClient)
{
    auto client = PostClient(m_peer->port());
    for (unsigned status : {404u, 500u}) {
        const HttpOutcome o = PostOnce(*client, Request("/status/" + std::to_string(status)));
        EXPECT_EQ(o.result, "operation_success");
        EXPECT_EQ(o.status, status);
        // The body is an 11-character text, such as "status 500 ", repeated 40 times: 440 bytes,
        // the length the log line below shows.
        EXPECT_EQ(o.body.size(), 40u * 11);
    }
    // The error line gives the body's length, never its bytes.
    EXPECT_EQ(vqnettest::WaitCountIn(Log(), "callback data:500===<440>", 1), 1);
    // The searched text spans two repeats of the body, so a log line that merely mentions status
    // 500 does not match.
    EXPECT_EQ(vqnettest::ReadFile(Log()).find("status 500 status"), std::string::npos);
    client->stop("done", false);
}

// Each row uses a client of its own, so no connection or nonce carries over. A failed row still
// shows status 200 with an empty body: that is the empty answer given with an error, not the
// peer's 401.
TEST_F(NetHttpClient, UnauthorizedAnswers)
{
    struct Row {
        const char* target;
        const char* user;
        const char* pwd;
        const char* result;
        unsigned status;
        int connections; // new connections the request made
    } rows[] = {
        {"/basic401", "admin", "secret", "operation_success", 200, 1},  // no challenge: Basic
        {"/digest", "admin", "secret", "operation_success", 200, 1},    // on the same connection
        {"/close401", "admin", "secret", "operation_success", 200, 2},  // answered on a second one
        {"/stale", "admin", "secret", "operation_success", 200, 1},     // stale nonce answered once more
        {"/always401", "admin", "secret", "generate_auth_err", 200, 1}, // a second 401
        {"/digest", "admin", "wrong", "generate_auth_err", 200, 1},
        {"/digest", "", "secret", "generate_auth_err", 200, 1},         // no user
        {"/basic401", "admin", "", "generate_auth_err", 200, 1},        // no password
    };
    // Running total of connections at the one peer that serves all rows. After the third row it is
    // 1 + 1 + 2 = 4, and after the last it is 9.
    int seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        auto client = PostClient(m_peer->port(), row.user, row.pwd);
        const HttpOutcome o = PostOnce(*client, Request(row.target));
        EXPECT_EQ(o.result, row.result);
        EXPECT_EQ(o.status, row.status);
        if (o.result != "operation_success")
            EXPECT_TRUE(o.body.empty());
        seen += row.connections;
        // The newline closes the number: without it, waiting for "conn (1" followed by a bracket
        // group could not be told from a longer line. The peer's output may lag behind the answer,
        // hence a wait and not a plain search.
        EXPECT_FALSE(m_peer->wait_for("conn (" + std::to_string(seen) + ")\n").empty()) << m_peer->output();
        client->stop("done", false);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // No tenth connection may exist. The sleep above has given the peer time to report one, so 1
    // ms is enough here.
    EXPECT_TRUE(m_peer->wait_for("conn (" + std::to_string(seen + 1) + ")\n", std::chrono::milliseconds(1)).empty());
    // The Authorization values never reach the log.
    EXPECT_EQ(vqnettest::ReadFile(Log()).find("Digest username"), std::string::npos);
}

// The peer closes the connection after its 401, so the answer to the challenge needs a second
// connection, with a handshake before the request can be repeated.
TEST_F(NetHttpClient, ClosingUnauthorizedOverTlsHandshakesTwice)
{
    ASSERT_NE(TlsPeer().port(), 0u);
    auto client = PostClient(TlsPeer().port());
    const HttpOutcome o = PostOnce(*client, Request("/close401", true));
    EXPECT_EQ(o.result, "operation_success");
    EXPECT_EQ(o.status, 200u);
    EXPECT_EQ(o.body, "in /close401");
    EXPECT_FALSE(TlsPeer().wait_for(R"(conn (2))").empty()) << TlsPeer().output();
    // Both connections completed a handshake: each served one request.
    EXPECT_FALSE(TlsPeer().wait_for(R"(req (2) POST /close401 auth=Digest)").empty()) << TlsPeer().output();
    client->stop("done", false);
}

TEST_F(NetHttpClient, KeptDigestConnectionAnswersEachTarget)
{
    auto client = PostClient(m_peer->port());
    for (const char* target : {"/digest", "/digest", "/digest"}) {
        const HttpOutcome o = PostOnce(*client, Request(target));
        EXPECT_EQ(o.status, 200u) << target;
    }
    // One 401 in all: the later requests carried a fresh answer from the start.
    EXPECT_EQ(vqnettest::Occurrences(m_peer->output(), "auth=-"), 1) << m_peer->output();
    EXPECT_FALSE(m_peer->wait_for(R"(conn (1))").empty());
    client->stop("done", false);
}

// Each row must end with its own error, an empty body and a single callback, within a bounded
// time.
TEST_F(NetHttpClient, LimitsAndMisbehavingServers)
{
    vqnettest::SilentListener full(true);
    // The rows that end at a limit get a request time-out of 3 s: the peer must be able to
    // send past the limit before the time-out, also when the machine is busy.
    struct Row {
        const char* target;
        unsigned port; // 0: the peer
        const char* result;
        int request_timeout_s;
    } rows[] = {
        {"/big9", 0, "read_err", 3},        // body over 8 MiB
        {"/silent", 0, "read_timeout", 1},  // no answer within the request time-out
        {"/x", full.port(), "connect_timeout", 1},
        {"/endless", 0, "read_err", 3},     // a head without end
        {"/bigchallenge", 0, "read_err", 3}, // a 64 KiB challenge
        {"/garbage", 0, "read_err", 3},     // no status line
        {"/midbody", 0, "read_err", 3},     // closed in the body
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        // Port 0 stands for the peer, whose port is not a constant; the /x row goes to the
        // listener that does not complete a connect.
        auto client = PostClient(row.port ? row.port : m_peer->port());
        HttpRecorder rec;
        const auto start = std::chrono::steady_clock::now();
        client->async_post(Request(row.target, false, 1, row.request_timeout_s),
                           rec.callback<vq::http_post_client>());
        const auto got = rec.wait(1);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, row.result);
        EXPECT_TRUE(got[0].body.empty());
        // The longest row may take 1 s to connect and 3 s for the request, 4 s together, so 5 s
        // leaves some room.
        EXPECT_LT(took, std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(rec.outcomes().size(), 1u);
        client->stop("done", false);
    }
}

// Chunks of one payload byte behind 60,000-byte extensions, as fast as they are taken,
// over plain HTTP and TLS: no chunk line and no payload passes its own bound, the whole
// answer passes its bound (8 MiB body, 8 KiB header, a buffer of 64 KiB and an eighth of
// the body: about 9.1 MiB). The request fails soon, after little more than that bound,
// with one refusal line.
TEST_F(NetHttpClient, OneByteChunksBehindLongExtensionsEndAtTheWholeAnswerBound)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        vqnettest::SimPeer& peer = tls ? TlsPeer() : *m_peer;
        ASSERT_NE(peer.port(), 0u);
        // Both passes write to the same log, so the second has to expect one line more than the
        // first left.
        const int refused_before = vqnettest::CountIn(Log(), "answer refused: whole answer over");
        auto client = PostClient(peer.port());
        HttpRecorder rec;
        const auto start = std::chrono::steady_clock::now();
        // With 30 s for the request, an end within 8 s shows that the bound stopped it and not the
        // time-out.
        client->async_post(Request("/xchunks", tls, 1, 30), rec.callback<vq::http_post_client>());
        const auto got = rec.wait(1);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].result, "read_err");
        EXPECT_LT(took, std::chrono::seconds(8));
        // The bracketed group is what wait_for returns: the number of bytes the peer had sent when
        // it saw the connection closed.
        const std::string sent = peer.wait_for(R"(xchunks sent (\d+) closed 1)", std::chrono::seconds(10));
        ASSERT_FALSE(sent.empty()) << peer.output();
        // At 60,000 bytes a chunk the bound of about 9.1 MiB is met after some 160 chunks, so
        // after some 160 payload bytes. The rest up to 13 MiB allows for data the peer had sent
        // but the client had not read.
        EXPECT_LT(std::stod(sent), 13.0 * 1024 * 1024);
        EXPECT_EQ(vqnettest::WaitCountIn(Log(), "answer refused: whole answer over", refused_before + 1),
                  refused_before + 1);
        client->stop("done", false);
    }
}

// 0 takes the default given as the second argument; other values are held between 1 and 3599 s. So
// -3 becomes 1 and not the default, and 3600 becomes 3599.
TEST_F(NetHttpClient, TimeoutsOutsideTheirRangeAreHeld)
{
    EXPECT_EQ(vq::effective_timeout(0, 5), 5);
    EXPECT_EQ(vq::effective_timeout(-3, 5), 1);
    EXPECT_EQ(vq::effective_timeout(3600, 15), 3599);
    EXPECT_EQ(vq::effective_timeout(100000, 15), 3599);
    EXPECT_EQ(vq::effective_timeout(7, 15), 7);
    auto client = PostClient(m_peer->port());
    // Odd values must not fail a request: by the rule above, -5 counts as 1 s and 4000 as 3599 s.
    EXPECT_EQ(PostOnce(*client, Request("/ok/t", false, -5, 100000)).status, 200u);
    EXPECT_EQ(PostOnce(*client, Request("/ok/t", false, 4000, -1)).status, 200u);
    client->stop("done", false);
}

// A new request pushes out the one that is running: the first ends with operation_fail and the
// second is carried out.
TEST_F(NetHttpClient, OneRequestAtATime)
{
    auto client = PostClient(m_peer->port());
    HttpRecorder first, second;
    client->async_post(Request("/silent", false, 5, 5), first.callback<vq::http_post_client>());
    // Lets the first request get as far as waiting for its answer, so the second one meets it in
    // flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client->async_post(Request("/ok/second"), second.callback<vq::http_post_client>());
    const auto a = first.wait(1);
    const auto b = second.wait(1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].result, "operation_fail");
    EXPECT_EQ(b[0].result, "operation_success");
    EXPECT_EQ(b[0].body, "ok /ok/second");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(first.outcomes().size(), 1u);
    EXPECT_EQ(second.outcomes().size(), 1u);

    // A blocking post from the io thread would wait for itself: refused at once.
    HttpRecorder inner;
    HttpRecorder outer;
    // Made here because the lambda moves it into the inner post; the lambda runs once, so moving
    // it out is fine.
    auto inner_cb = inner.callback<vq::http_post_client>();
    client->async_post(Request("/ok/outer"),
                       [&, client](const boost::system::error_code& r, const boost::system::error_code& c,
                                   const vq::http_post_client::response_type& res) {
                           // The inner post is made before the outer outcome is recorded. Once
                           // outer.wait returns, the inner outcome is therefore already there and
                           // can be read without a wait.
                           client->post(Request("/ok/inner"), std::move(inner_cb), false);
                           outer.callback<vq::http_post_client>()(r, c, res);
                       });
    ASSERT_EQ(outer.wait(1).size(), 1u);
    ASSERT_EQ(inner.outcomes().size(), 1u);
    EXPECT_EQ(inner.outcomes()[0].result, "operation_fail");
    EXPECT_EQ(outer.outcomes()[0].result, "operation_success");
    client->stop("done", false);
}

// "start post(n)" numbers a client's requests from 1, each client on its own: every
// step of a request carries its number, whatever the connection's TLS.
TEST_F(NetHttpClient, StartLinesNumberEachClientsRequestsFromOne)
{
    auto first = PostClient(m_peer->port());
    auto second = PostClient(m_peer->port());
    EXPECT_EQ(PostOnce(*first, Request("/ok/first-a")).result, "operation_success");
    EXPECT_EQ(PostOnce(*first, Request("/ok/first-b")).result, "operation_success");
    EXPECT_EQ(PostOnce(*second, Request("/ok/second-a")).result, "operation_success");
    first->stop("done", false);
    second->stop("done", false);

    const std::string log = vqnettest::ReadFile(Log());
    std::map<std::string, std::set<std::string>> numbers; // target -> numbers on its start lines
    // Group 1 is the number and group 2 the target. The targets are distinct, so the log lines can
    // be traced to the client that wrote them.
    const std::regex start_line(R"(start post\((\d+)\):(/ok/[a-z-]+), )");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), start_line); it != std::sregex_iterator(); ++it)
        numbers[(*it)[2].str()].insert((*it)[1].str());
    const std::map<std::string, std::set<std::string>> expected = {
        {"/ok/first-a", {"1"}}, {"/ok/first-b", {"2"}}, {"/ok/second-a", {"1"}}};
    // The second client's request has number 1; a counter shared between clients would give it 3.
    // The sets fold repeated lines with the same number, while two different numbers for one
    // target would show up.
    EXPECT_EQ(numbers, expected) << log;
}

TEST_F(NetHttpClient, PeerToPeerHeadComesFirst)
{
    vqnettest::SimPeer p2p(m_dir.path(), "http_client_peer.py", {"--p2p"});
    vqnettest::SimPeer p2p_tls(m_dir.path(), "http_client_peer.py",
                               {"--p2p", "--tls", m_dir.file("localhost.pem"), m_dir.file("localhost.key")});
    ASSERT_NE(p2p.port(), 0u);
    ASSERT_NE(p2p_tls.port(), 0u);
    const std::string text = "/ok/p, dgb_msg:note";
    // The head is 8 bytes of mark, a 4-byte length with the low byte first, and the text with its
    // closing zero. The text has 19 characters, so the length is 20, hex 14, written as 14000000.
    const std::string expected = vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>("VQP2PMSG"), 8) + "14000000" +
                                 vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1);
    for (vqnettest::SimPeer* peer : {&p2p, &p2p_tls}) {
        const bool tls = peer == &p2p_tls;
        auto client = std::make_shared<vq::http_post_client>("p2p");
        vq::login_param p = Server("127.0.0.1", peer->port());
        // This flag turns the head on; the other tests leave it alone and send none.
        p.ext[0] = 1;
        ASSERT_TRUE(client->set_login_param(std::move(p)));
        const HttpOutcome o = PostOnce(*client, Request("/ok/p", tls, 0, 0, "", "note"));
        EXPECT_EQ(o.status, 200u) << peer->output();
        EXPECT_EQ(peer->wait_for("head ([0-9a-f]+)"), expected);
        client->stop("done", false);
    }
    // An empty target sends no head; a long text is cut to 255 characters.
    auto client = std::make_shared<vq::http_post_client>("p2p");
    vq::login_param p = Server("127.0.0.1", p2p.port());
    p.ext[0] = 1;
    ASSERT_TRUE(client->set_login_param(std::move(p)));
    // The outcome does not matter here, just whether the peer sees a head.
    PostOnce(*client, Request("", false, 2, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The one head found is from the loop above; the empty target must not have added another.
    EXPECT_EQ(vqnettest::Occurrences(p2p.output(), "head "), 1) << p2p.output();
    client->stop("done", false);
    const std::string head = vq::build_p2p_head("/" + std::string(400, 'a'), "n");
    // 12 bytes of mark and length, then 255 characters and the closing zero.
    ASSERT_EQ(head.size(), 12u + 256u);
    // The length field holds 256, hex 100, so its bytes are 00 01 00 00. The size is given to
    // std::string because the literal contains zeros and would otherwise end at the first.
    EXPECT_EQ(head.substr(8, 4), std::string("\x00\x01\x00\x00", 4));
    EXPECT_EQ(head.back(), '\0');
    EXPECT_TRUE(vq::build_p2p_head("", "n").empty());
}

// Through the local port mapping the port is the mapping's and changes from one start to
// the next: a self-signed key is pinned under the device's id, so the same device is known
// on any local port and another key for that id is refused.
TEST_F(NetHttpClient, PortMappedDeviceIsPinnedUnderItsId)
{
    vqnet::tls_trust_settings trust = vqnet::get_tls_trust_settings();
    // Lets an unknown self-signed key be accepted and pinned when it is first met; the first login
    // below depends on it.
    trust.first_contact_trust = true;
    vqnet::set_tls_trust_settings(trust);
    // A new client for every login, so no kept connection can skip the handshake in which the key
    // is checked.
    auto login = [&](vqnettest::SimPeer& peer) {
        auto client = std::make_shared<vq::http_post_client>("pin");
        vq::login_param p = Server("127.0.0.1", peer.port());
        p.ext[0] = 1;
        p.pin_id = "DEVICE-0042";
        EXPECT_TRUE(client->set_login_param(std::move(p)));
        const HttpOutcome o = PostOnce(*client, Request("/ok/p", true, 3, 3));
        client->stop("done", false);
        return o;
    };
    {
        // The inner block ends this peer before the next one starts with the same key, as a device
        // would look after a restart of the mapping.
        vqnettest::SimPeer first(m_dir.path(), "http_client_peer.py",
                                 {"--p2p", "--tls", m_dir.file("self_a.pem"), m_dir.file("self_a.key")});
        ASSERT_NE(first.port(), 0u);
        EXPECT_EQ(login(first).status, 200u) << first.output();
    }
    vqnettest::SimPeer again(m_dir.path(), "http_client_peer.py",
                             {"--p2p", "--tls", m_dir.file("self_a.pem"), m_dir.file("self_a.key")});
    ASSERT_NE(again.port(), 0u);
    EXPECT_EQ(login(again).status, 200u) << again.output();
    vqnet::cert_pins::instance().flush(); // pins are written off the network thread
    const std::string pins = vqnettest::ReadFile(m_dir.file("VQNet.pins"));
    // Two logins with the same key leave one pin. The tab makes sure the whole id is matched, and
    // the next check shows that the local address was not used as the name.
    EXPECT_EQ(vqnettest::Occurrences(pins, "DEVICE-0042\t"), 1) << pins;
    EXPECT_EQ(vqnettest::Occurrences(pins, "127.0.0.1:"), 0) << pins;

    vqnettest::SimPeer other(m_dir.path(), "http_client_peer.py",
                             {"--p2p", "--tls", m_dir.file("self_b.pem"), m_dir.file("self_b.key")});
    ASSERT_NE(other.port(), 0u);
    // The same id with a different key: the pin made above must stop the handshake, even though
    // first contact is still allowed.
    EXPECT_EQ(login(other).result, "handshake_err");
}

TEST_F(NetHttpClient, QuietTargetsLogOnlyFailures)
{
    auto client = PostClient(m_peer->port());
    EXPECT_EQ(PostOnce(*client, Request("/API/Event/Check")).status, 200u);
    EXPECT_EQ(PostOnce(*client, Request("/API/AI/processAlarm/Get")).status, 200u);
    EXPECT_EQ(PostOnce(*client, Request("/API/Other")).status, 200u);
    EXPECT_EQ(vqnettest::CountIn(Log(), "/API/Event/Check"), 0);
    EXPECT_EQ(vqnettest::CountIn(Log(), "/API/AI/processAlarm/Get"), 0);
    EXPECT_EQ(vqnettest::WaitCountIn(Log(), "/API/Other", 2), 2); // start and 200
    client->stop("done", false);
    // With the peer gone nothing listens on its port any more, so the connect is refused. A new
    // client is used below so that the failure comes from connecting and not from a kept
    // connection.
    m_peer->stop();
    auto again = PostClient(m_peer->port());
    EXPECT_EQ(PostOnce(*again, Request("/API/Event/Check", false, 1, 1)).result, "connect_err");
    EXPECT_EQ(vqnettest::WaitCountIn(Log(), "stop post:/API/Event/Check, callback fail:connect_err", 1), 1);
    again->stop("done", false);
}

TEST_F(NetHttpClient, ReleaseStopsARunningRequestWithoutCallback)
{
    auto client = PostClient(m_peer->port());
    HttpRecorder rec;
    // The blocking post needs its own thread, since the main one has to call the release while the
    // request is still waiting.
    std::thread waiter([&] { client->post(Request("/silent", false, 10, 10), rec.callback<vq::http_post_client>(), false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    VQNetRelease();
    waiter.join(); // the blocking post woke
    EXPECT_TRUE(rec.outcomes().empty());
    // After the release every hand-over fails at once.
    HttpRecorder after;
    client->async_post(Request("/ok/x"), after.callback<vq::http_post_client>());
    // Read without a wait: after the release the callback has already run when async_post returns.
    ASSERT_EQ(after.outcomes().size(), 1u);
    EXPECT_EQ(after.outcomes()[0].result, "app_stopped");
    client->stop("done", false);
}

} // namespace
