// The second generation's TCP client against the Python test peers and openssl s_server
// with a test CA: every failure stops once with its reason, the tick rules on a shortened
// tick, the send queue and its cap, the receive limit, TLS with the server name and the
// private ClientHello extension.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "test_ca.h"
#include "v1/common/global_config.h"
#include "v1/common/log.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordingTcpClientV1;
using vq_p2p_v1::client_status;

// Most cases count ticks, not time, so this only sets how long they run: the 16 ticks of the
// connect time-out take about 320 ms. Cases that move data or compare exact bytes pass 1000 ms to
// MakeClient instead, which keeps heartbeats and time-outs out of their way.
constexpr auto kTick = 20ms;

// Owned by the P2PV1TlsClient suite, from its SetUpTestSuite to its TearDownTestSuite. It stays
// null when openssl is absent, so tests go through HaveCa() before they use it.
p2ptest::TestCa* g_ca = nullptr;

// The client comes back configured but not started, so a test can set host, answers and limits
// before start().
std::shared_ptr<RecordingTcpClientV1> MakeClient(std::chrono::milliseconds tick = kTick)
{
    auto c = std::make_shared<RecordingTcpClientV1>();
    c->shorten(tick);
    return c;
}

// Polls the recorded statuses and returns false once the limit passes, so callers wrap it in
// ASSERT_TRUE.
bool WaitClosed(const std::shared_ptr<RecordingTcpClientV1>& c, std::chrono::milliseconds limit = 15s)
{
    return p2ptest::WaitFor([&] { return c->count(client_status::close) > 0; }, limit);
}

// Looks for success only: a client that closes first keeps this waiting until the limit. Where
// both ends are possible, wait for either status, as the late-handshake test does.
bool WaitSuccess(const std::shared_ptr<RecordingTcpClientV1>& c, std::chrono::milliseconds limit = 15s)
{
    return p2ptest::WaitFor([&] { return c->count(client_status::success) > 0; }, limit);
}

// The flush asks the logger to write out what it holds, but a worker thread does the writing, so
// one call can still miss the newest lines. Callers that look for a certain line poll this.
std::string V1Log(const std::string& path)
{
    if (auto l = vq_p2p_v1::log::instance().logger())
        l->flush();
    return p2ptest::ReadFile(path);
}

// The stop lines of one client that found it running: the stops that did the work.
std::vector<std::string> WorkingStops(const std::string& log_path, const std::string& tag)
{
    std::vector<std::string> out;
    const std::string head = "[" + tag + "], <stop>, msg:";
    // The log is written by a worker thread: wait for the line to appear.
    p2ptest::WaitFor(
        [&] {
            // Each poll reads the whole log again; without the clear, a line seen twice would
            // count as two stops.
            out.clear();
            for (const std::string& line : p2ptest::ReadLines(log_path))
                if (line.find(head) != std::string::npos && line.find("running:true") != std::string::npos)
                    out.push_back(line);
            // Flushes after the read, so the next poll finds what this one missed.
            if (auto l = vq_p2p_v1::log::instance().logger())
                l->flush();
            return !out.empty();
        },
        3s);
    // Empty if no such line came within 3 s. The wait ends at the first match, so a caller that
    // wants to rule out a second stop has to leave time for it before calling.
    return out;
}

// A listener that never accepts and never reads: writes stall once the buffers are full.
class StalledListener {
public:
    // Port 0 in the bind lets the kernel pick a free port, and getsockname reads it back. If any
    // step fails, port() stays 0, which the test checks before connecting. The listen backlog is
    // enough for the kernel to complete a client's connect although accept is never called.
    StalledListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~StalledListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Tells whether something listens on the loopback port. The probe closes without sending a byte,
// so a TLS server behind the port sees no ClientHello from it.
bool CanConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// A xorshift generator with a fixed seed: the same n always gives the same bytes, so a test can
// compare an echo with its own copy, and lost, repeated or reordered blocks show up. The seed must
// not be zero, since shifts and xors would keep a zero state at zero for ever.
std::string Pattern(std::size_t n)
{
    std::string s;
    s.reserve(n);
    std::uint32_t x = 2463534242u;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s.push_back(static_cast<char>(x));
    }
    return s;
}

// One way for a client to end. setup runs on a fresh client before start(); reason is the whole
// message of the stop line up to its comma, not a prefix; ret is the result printed in the same
// line.
struct FailureRow {
    const char* what;
    std::function<void(RecordingTcpClientV1&)> setup;
    const char* reason;
    int ret;
};

} // namespace

// Ties a client to its log lines through log_tag(), so several clients can run one after another
// in a test and write to the same log without mixing up their stops.
class P2PV1TcpClient : public P2PLibraryFixture {
protected:
    // Starts the client, waits for its end, and checks that exactly one stop did the work,
    // with the row's reason and result, and that close was reported once.
    void ExpectStop(const FailureRow& row, std::chrono::milliseconds tick = kTick)
    {
        auto c = MakeClient(tick);
        row.setup(*c);
        c->start(row.what, 0);
        // A failed ASSERT leaves only this method, so the caller's loop still goes on to its next
        // row.
        ASSERT_TRUE(WaitClosed(c)) << row.what;
        // WorkingStops returns at the first matching line; this pause gives a wrong second stop
        // time to happen and be logged, so that the size check can catch it.
        std::this_thread::sleep_for(50ms);
        const std::vector<std::string> stops = WorkingStops(v1_log_path(), c->log_tag());
        ASSERT_EQ(stops.size(), 1u) << row.what;
        // The text on both sides makes the match exact: a ret of -5 is searched as ", ret:-5, ",
        // which -50 would not satisfy.
        EXPECT_NE(stops[0].find(std::string("msg:") + row.reason + ", "), std::string::npos)
            << row.what << ": " << stops[0];
        EXPECT_NE(stops[0].find(", ret:" + std::to_string(row.ret) + ", "), std::string::npos)
            << row.what << ": " << stops[0];
        EXPECT_EQ(c->count(client_status::close), 1) << row.what;
        EXPECT_FALSE(c->running()) << row.what;
        // Comes after the checks, so this stop cannot add to the counts they read.
        c->stop("test end", {}, 0, true);
    }
};

// The TLS cases: a test CA made once per process, trusted through SSL_CERT_FILE (before the
// first TLS context: the trust store is loaded once per process).
class P2PV1TlsClient : public P2PV1TcpClient {
protected:
    // gtest runs this once before the suite's first test. Without the openssl program it leaves
    // g_ca null, and the tests skip themselves instead of failing.
    static void SetUpTestSuite()
    {
        if (!vqtest::HaveProgram("openssl"))
            return;
        // OpenSSL's default trust lookup reads both variables set below. The directory one names a
        // path that is not there, so certificates installed on the machine cannot make a case pass
        // or fail.
        g_ca = new p2ptest::TestCa();
        ::setenv("SSL_CERT_FILE", g_ca->ca_cert().c_str(), 1);
        ::setenv("SSL_CERT_DIR", g_ca->file("no_such_dir").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete g_ca;
        g_ca = nullptr;
    }
    bool HaveCa() const { return g_ca && g_ca->ok(); }
};

TEST_F(P2PV1TcpClient, EachFailureStopsOnceWithItsReason)
{
    p2ptest::Peer silent("silent");
    p2ptest::Peer closing("close-at-once");
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(silent.ok() && closing.ok() && echo.ok());
    const int refused = p2ptest::FreeTcpPort();
    // The lambdas refer to the peers above, which therefore have to outlive the loop. The port
    // 65536 + 80 is 65616, which cut to 16 bits would be 80: the row makes sure such a port is
    // refused at the resolve step and not wrapped to a valid one.
    const FailureRow rows[] = {
        {"unresolvable name", [](auto& c) { c.set_host("no-such-host.invalid", 80); }, "<async_resolve> err", 0},
        {"port above 65535", [](auto& c) { c.set_host("127.0.0.1", 65536 + 80); }, "<async_resolve> err", 0},
        {"port 0 with a host", [](auto& c) { c.set_host("127.0.0.1", 0); }, "<async_resolve> err", 0},
        {"refused connect", [&](auto& c) { c.set_host("127.0.0.1", refused); }, "<async_connect> err", 0},
        {"refused connect to an endpoint",
         [&](auto& c) {
             // With an endpoint and no host there is no name to resolve, yet the failure must
             // carry the same connect reason as the row above.
             c.remote_endpoint = {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(refused)};
         },
         "<async_connect> err", 0},
        {"neither endpoint nor host", [](auto&) {}, "conn_time_out", 0},
        {"peer never sends a frame", [&](auto& c) { c.set_host("127.0.0.1", silent.port()); }, "recv_time_out", 0},
        {"peer closes", [&](auto& c) { c.set_host("127.0.0.1", closing.port()); }, "<start_session> err", 0},
        {"failing packer",
         [&](auto& c) {
             // The packer's own answer has to come through as the stop's result, so -14 appears in
             // both places.
             c.set_host("127.0.0.1", echo.port());
             c.packer_answer = -14;
         },
         "buffer <packer> err", -14},
        {"failing unpacker",
         [&](auto& c) {
             // The unpacker only runs on received bytes; the echo of "ping" supplies them.
             c.set_host("127.0.0.1", echo.port());
             c.first_message = "ping";
             c.unpacker_answer = -15;
         },
         "<unpacker> err", -15},
        {"failing heartbeat packer",
         [&](auto& c) {
             // The silent peer keeps the connection open until the first heartbeat is due at tick
             // 10, ahead of the receive time-out. Unlike the packer rows, the answer -3 is not
             // passed on: the stop reports 0.
             c.set_host("127.0.0.1", silent.port());
             c.heart_beat_answer = -3;
         },
         "packer_heart_beat error", 0},
    };
    for (const FailureRow& row : rows)
        ExpectStop(row);
}

TEST_F(P2PV1TcpClient, TheConnectTimeOutEndsAfterSixteenTicks)
{
    auto c = MakeClient();
    // With neither host nor endpoint set the client just stays connecting, so nothing but the
    // time-out can end it.
    c->start("nowhere", 0);
    ASSERT_TRUE(WaitClosed(c));
    // Connecting at tick 0, close at the 16th tick: 16 x 1000 > 15000.
    ASSERT_EQ(c->status_ticks().size(), 2u);
    // Two statuses in all: connecting, then close, with no success between. The limit must be
    // exceeded, not reached: 15 x 1000 equals 15000 and does not end it yet, so the close falls on
    // tick 16.
    EXPECT_EQ(c->status_ticks()[0], 0);
    EXPECT_EQ(c->status_ticks()[1], 16);
}

TEST_F(P2PV1TcpClient, HeartbeatsGoOnTicksTenTwentyThirty)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient();
    c->set_host("127.0.0.1", echo.port());
    c->first_message = "hello";
    c->start("beats", 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->heart_beat_ticks().size() >= 3; }, 10s));
    c->stop("test end", {}, 0, true);
    const std::vector<int> beats = c->heart_beat_ticks();
    // Only the first three are compared, because a fourth beat may have gone out before the stop
    // took effect.
    EXPECT_EQ(std::vector<int>(beats.begin(), beats.begin() + 3), (std::vector<int>{10, 20, 30}));
    // The echoed heartbeats were frames: past 25 ticks the client still ran.
    EXPECT_EQ(c->count(client_status::close), 1);
    // "hello" and two echoed beats make 5 + 2 + 2 = 9 bytes. The third beat's echo may not be back
    // yet, so it is left out.
    EXPECT_EQ(c->received().substr(0, 9), "helloHBHB");
}

TEST_F(P2PV1TcpClient, AParserThatGetsNoFrameDoesNotResetTheReceiveTimeOut)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    const FailureRow row{"bytes but no frame",
                         [&](auto& c) {
                             c.set_host("127.0.0.1", echo.port());
                             c.first_message = "hello";
                             // The echo does arrive, but the parser reports that it got no frame.
                             // The time-out must then run on just as it does with a silent peer.
                             c.report_got = false;
                         },
                         "recv_time_out", 0};
    ExpectStop(row);
}

TEST_F(P2PV1TcpClient, FramesBeforeSuccessOrEmptyAreDroppedAndDescriptionsLogged)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient(1000ms);
    c->set_host("127.0.0.1", echo.port());
    c->first_message = "first;";
    // No heartbeat bytes: on a machine slow enough to reach the tenth tick, the echoed
    // heartbeat would land among the frames compared below.
    c->heart_beat.clear();
    // Not running yet: dropped.
    c->queue({"before-start;"});
    c->start("frames", 0);
    ASSERT_TRUE(WaitSuccess(c));
    // The empty string must vanish without disturbing the frame after it, which still carries the
    // description.
    c->queue({"", "second;"}, "frame-two");
    c->queue({"third;"});
    // "first;", "second;" and "third;" are 6 + 7 + 6 = 19 bytes. Had "before-start;" been kept,
    // the comparison below would show it.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received().size() >= 19; }, 10s)) << c->received();
    EXPECT_EQ(c->received(), "first;second;third;");
    EXPECT_EQ(c->queued_bytes(), 0u);
    const std::string tag = c->log_tag();
    c->stop("test end", {}, 0, true);
    std::string log;
    p2ptest::WaitFor(
        [&] {
            log = V1Log(v1_log_path());
            return log.find("async_write:frame-two") != std::string::npos;
        },
        10s);
    EXPECT_NE(log.find("[" + tag + "] async_write:frame-two"), std::string::npos) << log;
    // Only the described frame is logged.
    std::size_t lines = 0;
    for (std::size_t at = log.find("async_write:"); at != std::string::npos; at = log.find("async_write:", at + 1))
        ++lines;
    // "first;" and "third;" went out without a description, so they must leave no such line.
    EXPECT_EQ(lines, 1u);
}

TEST_F(P2PV1TcpClient, EchoCarriesFourMebibytesIntact)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient(1000ms);
    c->set_host("127.0.0.1", echo.port());
    c->start("bulk", 0);
    ASSERT_TRUE(WaitSuccess(c));
    const std::string sent = Pattern(4u << 20);
    // 4 MiB in pieces of 256 KiB gives 16 frames, queued in one call, so their order in the send
    // queue is tested as well as their content.
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < sent.size(); at += 256u << 10)
        chunks.push_back(sent.substr(at, 256u << 10));
    c->queue(chunks);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received_size() >= sent.size(); }, 30s)) << c->received_size();
    // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 4 MiB each.
    EXPECT_TRUE(c->received() == sent);
    EXPECT_EQ(c->count(client_status::close), 0);
    c->stop("test end", {}, 0, true);
}

TEST_F(P2PV1TcpClient, APeerThatNeverReadsStopsTheClientAtTheSendCap)
{
    StalledListener stalled;
    ASSERT_GT(stalled.port(), 0);
    auto c = MakeClient(1000ms);
    c->set_host("127.0.0.1", stalled.port());
    c->set_send_queue_cap(8u << 20);
    c->start("stalled", 0);
    ASSERT_TRUE(WaitSuccess(c));
    const std::string chunk(1u << 20, 'q');
    // The kernel's socket buffers take the first chunks, so the cap is not hit after exactly 8 of
    // them. The loop offers up to 64 MiB against a cap of 8 MiB, which leaves 56 MiB of room for
    // those buffers, and ends as soon as the client has stopped.
    for (int i = 0; i < 64 && c->running(); ++i) {
        c->queue({chunk});
        // Checked after each chunk: the one that would go past the cap must stop the client, not
        // be queued first.
        EXPECT_LE(c->queued_bytes(), 8u << 20);
    }
    ASSERT_TRUE(WaitClosed(c));
    const std::vector<std::string> stops = WorkingStops(v1_log_path(), c->log_tag());
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("msg:send queue full, "), std::string::npos) << stops[0];
    EXPECT_NE(stops[0].find(", ret:-5, "), std::string::npos) << stops[0];
}

TEST_F(P2PV1TcpClient, APeerThatKeepsSendingToAParserThatNeverConsumesStopsAtTheReceiveLimit)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    const FailureRow row{"parser never consumes",
                         [&](auto& c) {
                             c.set_host("127.0.0.1", echo.port());
                             // The echo sends 3 MiB back into a buffer limited to 1 MiB from which
                             // nothing is consumed, so the limit is certain to be met.
                             c.first_message = Pattern(3u << 20);
                             c.consume = false;
                             c.recv_buffer_limit = 1u << 20;
                             // Set this high so that the receive time-out cannot end the client
                             // before the buffer limit does.
                             c.recv_timeout = 1000000;
                         },
                         "buffer <resize> err", -5};
    ExpectStop(row);
}

// ---- TLS ----

TEST_F(P2PV1TlsClient, HandshakeFailuresAndSilentServersStopOnce)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    p2ptest::Peer silent("silent");
    p2ptest::Peer garbage("garbage");
    ASSERT_TRUE(silent.ok() && garbage.ok());
    std::vector<std::unique_ptr<p2ptest::Peer>> peers;
    // The rows below pick these peers by position: 0 is "other", 1 "self", 2 "expired", 3 "dns".
    // Keep the order when adding one.
    for (const char* cert : {"other", "self", "expired", "dns"})
        peers.push_back(std::make_unique<p2ptest::Peer>("tls-echo",
                                                        std::vector<std::string>{g_ca->cert(cert), g_ca->key(cert)}));
    for (const auto& p : peers)
        ASSERT_TRUE(p->ok());
    auto tls_to = [](const std::string& host, int port, bool verify) {
        // Captures by value, because the parameters of tls_to are gone by the time ExpectStop runs
        // the setup.
        return [host, port, verify](RecordingTcpClientV1& c) {
            c.set_host(host, port);
            c.enable_ssl(verify, verify, true, "C");
        };
    };
    // The silent server accepts TCP but never answers the handshake. The client still counts as
    // connecting, so it ends with conn_time_out, where the plain client on a silent peer ends with
    // recv_time_out.
    const FailureRow rows[] = {
        {"silent TLS server", tls_to("127.0.0.1", silent.port(), true), "conn_time_out", 0},
        {"garbage answer", tls_to("127.0.0.1", garbage.port(), true), "<handle_handshake> err", 0},
        {"wrong name", tls_to("localhost", peers[0]->port(), true), "<handle_handshake> err", 0},
        {"self-signed", tls_to("localhost", peers[1]->port(), true), "<handle_handshake> err", 0},
        {"self-signed, verify off (still verified)", tls_to("localhost", peers[1]->port(), false),
         "<handle_handshake> err", 0},
        {"expired", tls_to("localhost", peers[2]->port(), true), "<handle_handshake> err", 0},
        {"name certificate for an IP host", tls_to("127.0.0.1", peers[3]->port(), false), "<handle_handshake> err",
         0},
        {"name certificate, endpoint only (its address is checked)",
         [&](RecordingTcpClientV1& c) {
             // The certificate holds a name and the client knows only an address, so there is
             // nothing to match and the handshake has to fail.
             c.remote_endpoint = {boost::asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(peers[3]->port())};
             c.enable_ssl(true, false, true, "");
         },
         "<handle_handshake> err", 0},
    };
    for (const FailureRow& row : rows)
        ExpectStop(row);
}

TEST_F(P2PV1TlsClient, TheRightCertificatePassesAndSavesTheLocalAddress)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    for (const char* which : {"dns", "ip"}) {
        p2ptest::Peer peer("tls-echo", {g_ca->cert(which), g_ca->key(which)});
        ASSERT_TRUE(peer.ok());
        // The local address lives in a process-wide object. Resetting it for each certificate
        // makes sure that the value read below was saved by this connection and not by the pass
        // before.
        std::string cleared = "0.0.0.0";
        vq_p2p_v1::global_config::instance().set_local_ip(std::move(cleared));
        auto c = MakeClient(1000ms);
        c->set_host(std::string(which) == "dns" ? "localhost" : "127.0.0.1", peer.port());
        c->save_local_ip = true;
        c->enable_ssl(true, true, true, "C");
        c->first_message = "over tls;";
        c->start("tls", 0);
        ASSERT_TRUE(WaitSuccess(c)) << which;
        EXPECT_EQ(vq_p2p_v1::global_config::instance().get_local_ip(), "127.0.0.1");
        // A TLS record carries at most 16 KiB of plain text, so 1 MiB has to be put together from
        // at least 64 records.
        const std::string bulk = Pattern(1u << 20);
        c->queue({bulk});
        // The 9 is the length of "over tls;", which comes back ahead of the bulk.
        ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received_size() >= 9 + bulk.size(); }, 20s));
        EXPECT_TRUE(c->received() == "over tls;" + bulk);
        EXPECT_EQ(c->log_ip(), (std::string(which) == "dns" ? "localhost:" : "127.0.0.1:") +
                                   std::to_string(peer.port()));
        c->stop("test end", {}, 0, true);
        // Connecting, success and close, each reported once and in this order; the close comes
        // from the stop just above.
        EXPECT_EQ(c->statuses(), (std::vector<int>{1, 2, 4}));
    }
}

TEST_F(P2PV1TlsClient, ClientHelloCarriesTheExtensionAndTheServerNameForNamesOnly)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    struct Row {
        const char* cert;
        const char* host;
        bool sni;
    };
    for (const Row& row : {Row{"dns", "localhost", true}, Row{"ip", "127.0.0.1", false}}) {
        const int port = p2ptest::FreeTcpPort();
        const std::string log = dir_->file(std::string("s_server_v1_") + row.cert + ".log");
        p2ptest::Process server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", g_ca->cert(row.cert), "-key", g_ca->key(row.cert), "-trace", "-www"},
                                log);
        // s_server needs a moment before it listens; a client started sooner would be refused and
        // stop.
        ASSERT_TRUE(p2ptest::WaitFor([port] { return CanConnect(port); }, 10s));
        auto c = MakeClient(1000ms);
        c->set_host(row.host, port);
        c->enable_ssl(true, true, true, "C");
        c->start("trace", 0);
        ASSERT_TRUE(WaitSuccess(c)) << row.cert;
        c->stop("test end", {}, 0, true);
        std::this_thread::sleep_for(100ms);
        // Ending the server before its log is read means that the trace is no longer growing.
        server.stop();
        const std::string trace = p2ptest::ReadFile(log);
        const std::size_t hello = trace.find("ClientHello");
        ASSERT_NE(hello, std::string::npos) << trace.substr(0, 1000);
        // Each search starts where the one before matched, so the extension is looked for after
        // the ClientHello and its content after the extension's header. The content is the single
        // byte 0x43, the letter "C" given to enable_ssl, as the trace's hex dump shows it.
        const std::size_t ext = trace.find("extension_type=UNKNOWN(65330), length=1", hello);
        ASSERT_NE(ext, std::string::npos) << trace.substr(hello, 3000);
        EXPECT_NE(trace.find("0000 - 43", ext), std::string::npos) << trace.substr(ext, 200);
        EXPECT_EQ(trace.find("extension_type=server_name") != std::string::npos, row.sni) << row.host;
        if (row.sni) {
            EXPECT_NE(trace.find("localhost"), std::string::npos);
        }
    }
}

TEST_F(P2PV1TlsClient, AClientConnectedAfterTickTenSendsItsFirstHeartbeatAtTwenty)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    // The server answers the handshake 0.6 s late: 12 ticks of 50 ms, between the 10th tick
    // and the connect time-out at the 16th. A loaded machine may stretch the ticks or hold
    // the answer past the time-out; a few tries find a connect between ticks 10 and 16.
    bool checked = false;
    for (int attempt = 0; attempt < 3 && !checked; ++attempt) {
        p2ptest::Peer late("tls-echo", {g_ca->cert("dns"), g_ca->key("dns"), "--delay", "0.6"});
        ASSERT_TRUE(late.ok());
        auto c = MakeClient(50ms);
        c->set_host("localhost", late.port());
        c->enable_ssl(true, true, true, "");
        c->start("late", 0);
        // Still connecting: a frame is dropped.
        c->queue({"early;"});
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] { return c->count(client_status::success) > 0 || c->count(client_status::close) > 0; }, 15s));
        if (c->count(client_status::success) == 0)
            continue;  // the answer came after the connect time-out
        ASSERT_TRUE(p2ptest::WaitFor([&] { return c->heart_beat_ticks().size() >= 2; }, 10s));
        c->stop("test end", {}, 0, true);
        const int connected = c->status_ticks()[1];
        // A connect at or before tick 10 could have sent its first beat at 10 in the normal way,
        // which proves nothing here, so another try is made.
        if (connected <= 10)
            continue;
        checked = true;
        // The beat missed at tick 10 is not made up on connecting: beats keep to the multiples of
        // ten counted from the start, not from the connect.
        EXPECT_EQ(c->heart_beat_ticks()[0], 20) << "connected at tick " << connected;
        EXPECT_EQ(c->heart_beat_ticks()[1], 30);
        // Had the frame queued while connecting been kept, the echo would begin with "early;".
        EXPECT_EQ(c->received().substr(0, 2), "HB");
    }
    // If no try fell into the window, the test fails instead of passing without having checked
    // anything.
    EXPECT_TRUE(checked) << "no connect fell between ticks 10 and 16";
}
