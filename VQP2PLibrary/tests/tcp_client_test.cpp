// The first generation's TCP client against the Python test peers and openssl s_server
// with a test CA: statuses as its derived session sees them, the session's tick rules on
// a shortened tick, the send queue, the stops from many threads, bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_tcp_client.h"
#include "test_ca.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordingTcpClient;
using Statuses = std::vector<int>;

// Owned by the TLS suite's set-up and tear-down. It stays null when openssl is not installed, so
// the TLS tests ask HaveCa() before they use it.
p2ptest::TestCa* g_ca = nullptr;

vq_p2p::io_service& Loop()
{
    return vq_p2p::io_service_pool::instance().get_io_service();
}

// The client counts its timeouts in ticks, so the tick scales its deadlines: a timeout of 5 ticks
// lasts 5 s on the default tick and 100 ms on a tick of 20 ms.
std::shared_ptr<RecordingTcpClient> MakeClient(std::chrono::milliseconds tick = 1000ms)
{
    auto c = std::make_shared<RecordingTcpClient>(Loop());
    c->set_tick(tick);
    return c;
}

// Looks at the running count, so a client that closed before the call is found at once.
bool WaitClosed(const std::shared_ptr<RecordingTcpClient>& c, std::chrono::milliseconds limit = 10s)
{
    return p2ptest::WaitFor([&] { return c->closed_count() > 0; }, limit);
}

// Searches the whole history, so a status the client has already passed through still counts. To
// see that a client is still in a state, compare the full list instead.
bool WaitStatus(const std::shared_ptr<RecordingTcpClient>& c, int status, std::chrono::milliseconds limit = 10s)
{
    return p2ptest::WaitFor(
        [&] {
            // One copy is taken for both iterators; two calls would give iterators of two
            // different vectors.
            const Statuses s = c->statuses();
            return std::find(s.begin(), s.end(), status) != s.end();
        },
        limit);
}

// A listener that never accepts and whose connections are never read: writes to it stall
// once the socket buffers are full.
class StalledListener {
public:
    // The kernel completes connections into the listen queue without an accept, so clients do
    // reach the connected state here. Binding to port 0 lets the system choose a port, which
    // getsockname then reads back. If a step fails, port() stays 0.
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

// Probes with a real connection that is closed at once, so the server under test sees one
// additional client for each successful probe.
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

// The result is the 32 raw digest bytes, not hex, ready to compare with another raw digest.
std::string Sha256(const std::string& bytes)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof(d));
}

std::string V0Log(const std::string& path)
{
    // Lines may still sit in the logger's buffer; without the flush a search of the file could
    // miss the newest ones.
    if (auto l = vq_p2p::net_log::instance().logger())
        l->flush();
    return p2ptest::ReadFile(path);
}

} // namespace

class P2PTcpClient : public P2PLibraryFixture {};

// The TLS cases: a test CA made once per process, trusted through SSL_CERT_FILE.
class P2PTlsClient : public P2PTcpClient {
protected:
    // Runs once before the first test of the suite. Without openssl it leaves g_ca null and the
    // tests skip themselves.
    static void SetUpTestSuite()
    {
        if (!vqtest::HaveProgram("openssl"))
            return;
        g_ca = new p2ptest::TestCa();
        // Before the first TLS context: the trust store is loaded once per process.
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

TEST_F(P2PTcpClient, SetUpFailuresGiveTheirStatusesInOrder)
{
    p2ptest::Peer backlog("full-backlog");
    ASSERT_TRUE(backlog.ok());
    struct Row {
        const char* what;
        std::string host;
        int port;
        bool endpoint;
        Statuses expected;
    };
    // Each row lists the full history. Rows with a host begin with 2, the resolve, while rows with
    // an endpoint go past it. Status 3 is the connect, 18 its deadline, 9 an address that cannot
    // be used, and the closing 8 comes last in each row.
    const Row rows[] = {
        {"name under .invalid", "no-such-host.invalid", 80, false, {2, 9, 8}},
        {"full accept queue", "", backlog.port(), true, {3, 18, 8}},
        {"port 0", "127.0.0.1", 0, false, {2, 9, 8}},
        {"port -1", "127.0.0.1", -1, false, {2, 9, 8}},
        {"port 70000 (would wrap to 4464)", "127.0.0.1", 70000, false, {2, 9, 8}},
        {"endpoint without a port", "", 0, true, {9, 8}},
    };
    for (const Row& row : rows) {
        // A short tick only where the deadline is the point: a resolve may take a while
        // on a loaded machine.
        auto c = MakeClient(row.expected[1] == 18 ? 20ms : 1000ms);
        // An expected second status of 18 marks the deadline row. The default connect timeout is 5
        // ticks (see TimeoutSetters), so that row waits about 100 ms for it instead of 5 s.
        if (row.endpoint)
            c->set_ip_and_port(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                              static_cast<unsigned short>(row.port)));
        else
            c->set_ip_and_port(row.host, row.port);
        c->start();
        ASSERT_TRUE(WaitClosed(c)) << row.what;
        EXPECT_EQ(c->statuses(), row.expected) << row.what;
        // The closed status is reported through the history, while the client's own state goes
        // back to uninitialized.
        EXPECT_EQ(c->status(), vq_p2p::net_uninitialized) << row.what;
    }
}

TEST_F(P2PTlsClient, CertificatesThatDoNotVerifyGiveAHandshakeError)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    struct Row {
        const char* cert;
        const char* host;
    };
    // The first three certificates are wrong in themselves for localhost. The last two fail on the
    // kind of name: "dns" verifies for localhost in the echo test below, but not when the same
    // machine is dialled by its address.
    const Row rows[] = {{"other", "localhost"}, {"self", "localhost"}, {"expired", "localhost"},
                        {"ip_in_dns", "127.0.0.1"}, {"dns", "127.0.0.1"}};
    for (const Row& row : rows) {
        p2ptest::Peer peer("tls-echo", {g_ca->cert(row.cert), g_ca->key(row.cert)});
        ASSERT_TRUE(peer.ok());
        // The flag must make no difference here: a certificate that does not verify ends the
        // handshake with either value.
        for (bool check : {true, false}) {
            auto c = MakeClient();
            c->set_ip_and_port(row.host, peer.port());
            c->upgrade_to_ssl(check);
            c->start();
            ASSERT_TRUE(WaitClosed(c)) << row.cert;
            // The handshake starts (4) and fails (14), and 6 is absent, so the session never
            // counts as connected.
            EXPECT_EQ(c->statuses(), (Statuses{2, 3, 4, 14, 8})) << row.cert << " " << row.host << " " << check;
        }
    }
}

TEST_F(P2PTlsClient, TlsEchoCarriesSixteenMebibytesIntact)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    // Each certificate is paired with the form of host it is valid for: a name for "dns", an
    // address for "ip".
    for (const char* which : {"dns", "ip"}) {
        p2ptest::Peer peer("tls-echo", {g_ca->cert(which), g_ca->key(which)});
        ASSERT_TRUE(peer.ok());
        auto c = MakeClient();
        c->set_ip_and_port(std::string(which) == "dns" ? "localhost" : "127.0.0.1", peer.port());
        c->upgrade_to_ssl(true);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> echoed(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        ASSERT_EQ(EVP_DigestInit_ex(echoed.get(), EVP_sha256(), nullptr), 1);
        // The echo is hashed as it arrives, piece by piece, so the pieces may be cut anywhere
        // without changing the digest.
        c->on_bytes = [&echoed](const unsigned char* p, std::size_t n) { EVP_DigestUpdate(echoed.get(), p, n); };
        c->start();
        ASSERT_TRUE(WaitStatus(c, 6)) << which;
        EXPECT_EQ(c->statuses(), (Statuses{2, 3, 4, 6}));
        std::string sent;
        const std::size_t total = 16u << 20;
        sent.reserve(total);
        // A fixed seed gives the same bytes in each run. The top byte of x is used because the low
        // bits of such a generator repeat after short periods.
        std::uint32_t x = 12345;
        while (sent.size() < total) {
            x = x * 1103515245u + 12345u;
            sent.push_back(static_cast<char>(x >> 24));
        }
        // Sixteen sends of 1 MiB are queued without waiting for the echo, so sending and receiving
        // overlap. Each must be accepted with 0.
        for (std::size_t at = 0; at < total; at += 1u << 20)
            ASSERT_EQ(c->send_from_outside(sent.data() + at, 1u << 20), 0) << at << " " << c->statuses().size();
        ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received_size() >= total; }, 60s)) << c->received_size();
        // The digest may be finished only after this returns: until then the io thread can still
        // call on_bytes and update it.
        c->stop_sync();
        unsigned char digest[SHA256_DIGEST_LENGTH];
        unsigned int digest_size = 0;
        EVP_DigestFinal_ex(echoed.get(), digest, &digest_size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), sizeof(digest)), Sha256(sent));
        // The wait above accepts any size from the total upwards; this exact check catches bytes
        // that were delivered twice.
        EXPECT_EQ(c->received_size(), total);
        EXPECT_EQ(c->closed_count(), 1);
    }
}

TEST_F(P2PTlsClient, ServerNameIsSentForNamesOnly)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    struct Row {
        const char* cert;
        const char* host;
        bool sni;
    };
    for (const Row& row : {Row{"dns", "localhost", true}, Row{"ip", "127.0.0.1", false}}) {
        // The server has to be told its port on the command line, so a free one is picked first,
        // and the test waits below until something listens on it.
        const int port = p2ptest::FreeTcpPort();
        const std::string log = dir_->file(std::string("s_server_") + row.cert + ".log");
        // The -trace option writes the handshake messages in readable form, and the log of that
        // output is what the test searches.
        p2ptest::Process server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", g_ca->cert(row.cert), "-key", g_ca->key(row.cert), "-trace", "-www"},
                                log);
        auto c = MakeClient();
        c->set_ip_and_port(row.host, port);
        c->upgrade_to_ssl(true);
        // The probe closes without sending a byte, so it adds no ClientHello to the trace.
        ASSERT_TRUE(p2ptest::WaitFor([port] { return CanConnect(port); }, 10s));
        c->start();
        ASSERT_TRUE(WaitStatus(c, 6)) << row.cert;
        c->stop_sync();
        // Leaves the server time to write its trace before it is stopped and the log is read.
        std::this_thread::sleep_for(100ms);
        server.stop();
        const std::string trace = p2ptest::ReadFile(log);
        // Guards the check below: in an empty trace the extension would be missing too, and the
        // address row would pass without proof.
        ASSERT_NE(trace.find("ClientHello"), std::string::npos) << trace.substr(0, 1000);
        EXPECT_EQ(trace.find("extension_type=server_name") != std::string::npos, row.sni) << row.host;
    }
}

TEST_F(P2PTcpClient, SupervisionTickRules)
{
    p2ptest::Peer silent("silent");
    StalledListener stalled;
    ASSERT_TRUE(silent.ok());
    ASSERT_GT(stalled.port(), 0);
    struct Row {
        const char* what;
        bool heart_beats;
        bool no_read_timeout;
        bool stall_queue;
        std::uint64_t run_ticks;  // for the rows that must not end
        std::uint64_t fail_tick;  // tick of status 20, 0 for none
        std::vector<std::uint64_t> beats;
    };
    // The table shows periods of 16 ticks. Without heartbeats the first silent period ends the
    // session at tick 16. With them, beats go out at 16, 32 and 48, and the fourth period ends it
    // at 4 * 16 = 64. The last two rows run past tick 64 to show that no timeout comes.
    const Row rows[] = {
        {"silence without heartbeats", false, false, false, 0, 16, {}},
        {"silence with marked heartbeats", true, false, false, 0, 64, {16, 32, 48}},
        {"no_read_timeout_ never times out", false, true, false, 80, 0, {}},
        {"no heartbeat while the queue holds data", true, false, true, 70, 0, {}},
    };
    for (const Row& row : rows) {
        auto c = MakeClient(10ms);
        // Set-up deadlines of 5 s on this tick: only the supervision is under test.
        c->set_start_timeout(500);
        // This setter takes milliseconds and turns each 1000 into one tick, so 500000 means 500
        // ticks, or 5 s on the 10 ms tick. The zeros leave the heartbeat and read timeouts at
        // their defaults, which the expected ticks rely on.
        c->set_timeout(500000, 0, 0);
        c->set_heart_beat_on(row.heart_beats);
        c->set_no_read_timeout(row.no_read_timeout);
        c->set_ip_and_port("127.0.0.1", row.stall_queue ? stalled.port() : silent.port());
        // Made before the start: filling fresh pages can take longer than a few ticks.
        vq_p2p::buffer big;
        if (row.stall_queue) {
            ASSERT_EQ(big.append_zeros(32u << 20), 0);
        }
        c->start();
        ASSERT_TRUE(WaitStatus(c, 6)) << row.what;
        if (row.stall_queue) {
            // More than the socket buffers hold: the write stays outstanding.
            ASSERT_EQ(c->send_from_outside(std::move(big)), 0);
        }
        if (row.fail_tick) {
            ASSERT_TRUE(WaitClosed(c, 20s)) << row.what;
            const Statuses s = c->statuses();
            ASSERT_EQ(s, (Statuses{2, 3, 6, 20, 8})) << row.what;
            // status_ticks() runs parallel to statuses(), so index 3 is the tick at which status
            // 20 was reported.
            EXPECT_EQ(c->status_ticks()[3], row.fail_tick) << row.what;
        } else {
            // For 80 ticks this sleeps 80 * 10 ms + 200 ms = 1 s; the additional time covers ticks
            // that come late.
            std::this_thread::sleep_for(row.run_ticks * 10ms + 200ms);
            EXPECT_EQ(c->statuses(), (Statuses{2, 3, 6})) << row.what << " queued " << c->queued_bytes();
            c->stop_sync();
        }
        // For the stalled row the expected list is empty although heartbeats are on, since the
        // queue never drains.
        EXPECT_EQ(c->heart_beat_ticks(), row.beats) << row.what;
    }
    // The log covers all rows together. The text has to match the logged line letter for letter,
    // its spelling included.
    const std::string log = V0Log(v0_log_path());
    EXPECT_NE(log.find("<handle_read_deadline_timer>, recevie timeout:2"), std::string::npos);
    EXPECT_NE(log.find("read timer time out"), std::string::npos);
}

TEST_F(P2PTcpClient, UnconsumedBytesComeFirstAtTheNextCall)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient();
    std::atomic<bool> consumed_ten{false};
    // Returns how many bytes were used. It takes nothing until all 15 letters have arrived,
    // however the echo was cut, then takes 10 once, and from then on everything. The flag is
    // atomic because the test thread polls it while the io thread sets it.
    c->consume = [&consumed_ten](const std::string& unread) -> std::size_t {
        if (!consumed_ten && unread.size() >= 15) {
            consumed_ten = true;
            return 10;
        }
        return consumed_ten ? unread.size() : 0;
    };
    c->first_message = "ABCDEFGHIJKLMNO";
    c->set_ip_and_port("127.0.0.1", echo.port());
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return consumed_ten.load(); }, 10s));
    // Sent only after the ten bytes were taken, so "xyz" arrives in a later read than the letters.
    ASSERT_EQ(c->send_from_outside("xyz", 3), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received() == "ABCDEFGHIJKLMNOxyz"; }, 10s)) << c->received();
    const auto views = c->unpacker_views();
    ASSERT_GE(views.size(), 2u);
    // Takes the view that follows the first one holding all 15 letters. With 10 of them used, that
    // next view must start with the 5 left over, "KLMNO", ahead of whatever arrived since.
    const std::string after = views[std::find(views.begin(), views.end(), std::string("ABCDEFGHIJKLMNO")) -
                                     views.begin() + 1];
    EXPECT_EQ(after.substr(0, 5), "KLMNO");
    c->stop_sync();
}

TEST_F(P2PTcpClient, AnyNonZeroUnpackerAnswerEndsTheConnection)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    // The sign does not matter: a positive answer ends the connection with status 23 just as a
    // negative one does.
    for (int answer : {-1, 1}) {
        auto c = MakeClient();
        // The echo of this message is what brings the unpacker its first bytes; without it no
        // answer would be asked for.
        c->first_message = "hello";
        c->unpacker_answer = answer;
        c->set_ip_and_port("127.0.0.1", echo.port());
        c->start();
        ASSERT_TRUE(WaitClosed(c)) << answer;
        EXPECT_EQ(c->statuses(), (Statuses{2, 3, 6, 23, 8})) << answer;
    }
}

// Large buffers take several partial writes each: two writes outstanding at once would
// interleave their bytes.
TEST_F(P2PTcpClient, QueuedBuffersAreWrittenInOrderOneAtATime)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient();
    c->set_ip_and_port("127.0.0.1", echo.port());
    std::string echoed;
    std::mutex m;
    // Keeps a byte only when it differs from the one before, so 6 MiB shrink to one character per
    // run. In-order writes leave "123", while mixed ones would leave something like "1213". The
    // lock is needed because this runs on the io thread.
    c->on_bytes = [&](const unsigned char* p, std::size_t n) {
        std::lock_guard<std::mutex> lock(m);
        for (std::size_t i = 0; i < n; ++i)
            if (echoed.empty() || echoed.back() != static_cast<char>(p[i]))
                echoed.push_back(static_cast<char>(p[i]));
    };
    c->start();
    ASSERT_TRUE(WaitStatus(c, 6));
    const std::size_t part = 2u << 20;
    // All three buffers are handed over in one call, so the later ones are already queued while
    // the first is being written.
    ASSERT_EQ(c->queue_in_loop({std::string(part, '1'), std::string(part, '2'), std::string(part, '3')}), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received_size() >= 3 * part; }, 30s));
    c->stop_sync();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(echoed, "123");
}

TEST_F(P2PTcpClient, ANonZeroAnswerToConnectedStartsNoRead)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient();
    c->first_message = "hello";
    c->refuse_status = vq_p2p::net_connected;
    c->set_ip_and_port("127.0.0.1", echo.port());
    c->start();
    ASSERT_TRUE(WaitClosed(c));
    // Gives a read or write that was started by mistake the time to show up in the records checked
    // below.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c->statuses(), (Statuses{2, 3, 6, 8}));
    // Neither side of the session ran: "hello" was never packed and the unpacker was never called.
    EXPECT_EQ(c->packer_calls(), 0);
    EXPECT_TRUE(c->unpacker_views().empty());
}

TEST_F(P2PTcpClient, APeerThatKeepsSendingMeetsTheReceiveLimit)
{
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient();
    c->set_recv_buffer_limit(512u << 10);
    // Nothing is ever used, so each echoed byte stays in the receive buffer and counts towards the
    // limit.
    c->consume = [](const std::string&) -> std::size_t { return 0; };
    c->set_ip_and_port("127.0.0.1", echo.port());
    c->start();
    ASSERT_TRUE(WaitStatus(c, 6));
    const std::string chunk(256u << 10, 'x');
    // Eight chunks of 256 KiB make 2 MiB of echo, four times the limit of 512 KiB. The answers are
    // not checked, because the connection may end while the loop is still sending.
    for (int i = 0; i < 8; ++i)
        c->send_from_outside(chunk.data(), chunk.size());
    ASSERT_TRUE(WaitClosed(c));
    EXPECT_EQ(c->statuses(), (Statuses{2, 3, 6, 26, 8}));
}

TEST_F(P2PTcpClient, SendFromOutsideRefusesBadInputAndAFullQueue)
{
    StalledListener stalled;
    auto c = MakeClient();
    // Before the connection exists nothing is taken.
    EXPECT_EQ(c->send_from_outside("x", 1), -1);
    // The cap is 8 MiB. The 6 MiB below fit, and 3 more would make 9, so they are refused with the
    // allocation error and the queue stays within the cap.
    c->set_send_queue_cap(8u << 20);
    c->set_ip_and_port("127.0.0.1", stalled.port());
    c->start();
    ASSERT_TRUE(WaitStatus(c, 6));
    EXPECT_EQ(c->send_from_outside(nullptr, 10), -1);
    EXPECT_EQ(c->send_from_outside("x", 0), -1);
    vq_p2p::buffer empty;
    EXPECT_EQ(c->send_from_outside(std::move(empty)), -1);
    const std::string six(6u << 20, 's');
    ASSERT_EQ(c->send_from_outside(six.data(), six.size()), 0);
    const std::string three(3u << 20, 't');
    EXPECT_EQ(c->send_from_outside(three.data(), three.size()), vq_p2p_alloc_error);
    EXPECT_GT(c->queued_bytes(), 0u);
    EXPECT_LE(c->queued_bytes(), 8u << 20);
    // The connection goes on.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c->statuses(), (Statuses{2, 3, 6}));
    // A refused buffer does no lasting harm: a single byte still fits and is accepted.
    EXPECT_EQ(c->send_from_outside("y", 1), 0);
    c->stop();
    // Refusal starts with the call of stop() itself, without waiting for the stop to finish on the
    // io thread.
    EXPECT_EQ(c->send_from_outside("z", 1), -1);
    // Returns once the stop has finished, the queue emptied with it.
    c->stop_sync();
    EXPECT_EQ(c->closed_count(), 1);
    EXPECT_EQ(c->queued_bytes(), 0u);
}

TEST_F(P2PTcpClient, TimeoutSetters)
{
    auto c = MakeClient();
    // The value is in milliseconds and is cut down to whole seconds. 999 gives 0, which leaves the
    // defaults in place, and 2500 below gives 2 for all four timeouts.
    c->set_all_timeout(999);
    EXPECT_EQ(c->connect_timeout(), 5u);
    EXPECT_EQ(c->read_timeout(), 15u);
    c->set_all_timeout(2500);
    EXPECT_EQ(c->start_timeout(), 2u);
    EXPECT_EQ(c->connect_timeout(), 2u);
    EXPECT_EQ(c->read_timeout(), 2u);
    EXPECT_EQ(c->heart_beat_timeout(), 2u);
    auto d = MakeClient();
    // The arguments are connect, heartbeat and read timeout in milliseconds. A zero leaves its
    // value alone, so only the read timeout changes here.
    d->set_timeout(0, 0, 30000);
    EXPECT_EQ(d->connect_timeout(), 5u);
    EXPECT_EQ(d->heart_beat_timeout(), 15u);
    EXPECT_EQ(d->read_timeout(), 30u);
    // A value below one second that is not zero becomes 1 here, where set_all_timeout(999) changes
    // nothing.
    d->set_timeout(500, 0, 0);
    EXPECT_EQ(d->connect_timeout(), 1u);
    d->set_timeout(1000, 15000, 30000);  // equal to the present values: unchanged
    EXPECT_EQ(d->connect_timeout(), 1u);
    EXPECT_EQ(d->heart_beat_timeout(), 15u);
}

TEST_F(P2PTcpClient, StopSyncOnANeverStartedClientReportsClosedOnce)
{
    auto c = MakeClient();
    c->stop_sync();
    // Nothing was set up, so closed is the only status, but it is still reported and the clean-up
    // still runs once.
    EXPECT_EQ(c->statuses(), (Statuses{8}));
    EXPECT_EQ(c->clear_count(), 1);
}

TEST_F(P2PTcpClient, StopSyncOnTheIoThreadActsAsStopAndAfterTheLoopEndedReturnsAtOnce)
{
    StalledListener stalled;
    auto c = MakeClient();
    c->set_ip_and_port("127.0.0.1", stalled.port());
    c->start();
    ASSERT_TRUE(WaitStatus(c, 6));
    // The lambda runs on the io thread, the one that has to carry out the stop. Waiting there
    // would block the thread on its own work, so the call has to return first, and the close is
    // awaited from the test thread.
    ASSERT_EQ(Loop().sync_post([c] { c->stop_sync(); }), 0);
    ASSERT_TRUE(WaitClosed(c));
    EXPECT_NE(V0Log(v0_log_path()).find("<stop_sync> called on its own io thread"), std::string::npos);

    auto d = MakeClient();
    d->set_ip_and_port("127.0.0.1", stalled.port());
    d->start();
    ASSERT_TRUE(WaitStatus(d, 6));
    // With the loops ended nothing can carry out a posted stop any more, so a stop_sync() that
    // waited for it would hang.
    ASSERT_EQ(vq_p2p::io_service_pool::instance().stop(), 0);
    const auto begin = std::chrono::steady_clock::now();
    d->stop_sync();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // Restart the pool for the fixture's tear-down.
    ASSERT_EQ(vq_p2p::io_service_pool::instance().start(), 0);
}

// Stops from eight threads at once, in each phase of the connection.
TEST_F(P2PTlsClient, StopsFromEightThreadsInEveryPhase)
{
    if (!HaveCa())
        GTEST_SKIP() << "openssl is not installed";
    p2ptest::Peer backlog("full-backlog");
    p2ptest::Peer silent("silent");
    StalledListener stalled;
    ASSERT_TRUE(backlog.ok() && silent.ok());
    enum class Phase { resolve, connect, handshake, read_write };
    for (Phase phase : {Phase::resolve, Phase::connect, Phase::handshake, Phase::read_write}) {
        for (int round = 0; round < 3; ++round) {
            auto c = MakeClient();
            c->set_start_timeout(0);
            // Each case picks a peer that holds the connection in its phase. Only the resolve
            // phase has no wait after the start, so there the stops race with the resolve itself.
            switch (phase) {
            case Phase::resolve:
                c->set_ip_and_port("localhost", silent.port());
                break;
            // The endpoint skips the resolve, and the full accept queue keeps the connect pending.
            case Phase::connect:
                c->set_ip_and_port(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                                  static_cast<unsigned short>(backlog.port())));
                break;
            // The silent peer takes the connection but does not answer the TLS handshake, so the
            // client stays in it.
            case Phase::handshake:
                c->set_ip_and_port("127.0.0.1", silent.port());
                c->upgrade_to_ssl(true);
                break;
            case Phase::read_write:
                c->set_ip_and_port("127.0.0.1", stalled.port());
                break;
            }
            c->start();
            if (phase == Phase::handshake) {
                ASSERT_TRUE(WaitStatus(c, 4));
            }
            if (phase == Phase::connect) {
                ASSERT_TRUE(WaitStatus(c, 3));
            }
            if (phase == Phase::read_write) {
                ASSERT_TRUE(WaitStatus(c, 6));
                // 16 MiB are more than the listener's socket buffers take, so the write is still
                // outstanding when the stops arrive.
                const std::string big(16u << 20, 'w');
                ASSERT_EQ(c->send_from_outside(big.data(), big.size()), 0);
                std::this_thread::sleep_for(50ms);
            }
            std::atomic<int> sync_returns_before_clear{0};
            std::atomic<int> sends_accepted{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                // The index is captured by value because the loop changes it while the threads
                // run. Threads 0, 3 and 6 call stop(), 1, 4 and 7 call stop_sync(), and 2 and 5
                // call safe_call_stop().
                threads.emplace_back([&, t] {
                    switch (t % 3) {
                    case 0:
                        c->stop();
                        // This thread's own stop() has returned, so the send must be refused
                        // whichever thread's stop takes effect first.
                        if (c->send_from_outside("x", 1) != -1)
                            ++sends_accepted;
                        break;
                    case 1:
                        c->stop_sync();
                        // Each stop_sync() must return only after the clean-up and the closed
                        // report, even when another thread's stop got there first.
                        if (c->clear_count() == 0)
                            ++sync_returns_before_clear;
                        if (c->closed_count() != 1)
                            ++sync_returns_before_clear;
                        break;
                    default:
                        c->safe_call_stop("test stop");
                        break;
                    }
                });
            }
            for (auto& t : threads)
                t.join();
            ASSERT_TRUE(WaitClosed(c));
            // Leaves time for a second closed report, which the exact count below would then
            // catch.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(c->closed_count(), 1) << static_cast<int>(phase);
            EXPECT_EQ(c->statuses().back(), 8) << static_cast<int>(phase);
            EXPECT_EQ(sync_returns_before_clear.load(), 0) << static_cast<int>(phase);
            EXPECT_EQ(sends_accepted.load(), 0) << static_cast<int>(phase);
        }
    }
}

TEST_F(P2PTcpClient, ARestartedClientWorksAndSendsNothingOfItsPreviousConnection)
{
    StalledListener stalled;
    p2ptest::Peer echo("tcp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeClient();
    c->first_message = "hello";
    c->set_ip_and_port("127.0.0.1", stalled.port());
    c->start();
    ASSERT_TRUE(WaitStatus(c, 6));
    // A write that stalls, with more queued behind it.
    ASSERT_EQ(c->queue_in_loop({std::string(16u << 20, 'o'), "stale-1", "stale-2"}), 0);
    std::this_thread::sleep_for(50ms);
    c->stop_sync();
    EXPECT_EQ(c->queued_bytes(), 0u);
    // From here on the record describes the second connection alone, which is why the closed count
    // at the end is 1 and not 2.
    c->clear_record();
    c->set_ip_and_port("127.0.0.1", echo.port());
    c->start();
    ASSERT_TRUE(WaitStatus(c, 6));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->received_size() >= 5; }, 10s));
    // Bytes left over from the first connection would come back from the echo peer in this time
    // and spoil the exact comparison with "hello".
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c->received(), "hello");
    EXPECT_EQ(c->statuses(), (Statuses{2, 3, 6}));
    c->stop_sync();
    EXPECT_EQ(c->closed_count(), 1);
}
