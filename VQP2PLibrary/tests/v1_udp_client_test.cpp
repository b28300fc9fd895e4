// The second generation's UDP client on loopback (a plain socket of the test and the
// Python echo peer as its peers) and, for broadcast and multicast, across a pair of
// network namespaces with the Python LAN peers in the other one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_process.h"
#include "netns_pair.h"
#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "v1/common/log.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordingUdpClientV1;
using vq_p2p_v1::client_status;
using udp = boost::asio::ip::udp;

// The largest UDP payload IPv4 can carry: 65535 bytes less 20 of IP header and 8 of UDP header.
constexpr std::size_t kLargestDatagram = 65507;

udp::endpoint Endpoint(const char* address, int port)
{
    return udp::endpoint(boost::asio::ip::make_address(address), static_cast<unsigned short>(port));
}

// The tick is shortened before the client starts. The heartbeat test passes 20 ms, so its third
// beat, at tick 30, comes after about 600 ms; at the default 1000 ms it would miss that test's 10
// s limit.
std::shared_ptr<RecordingUdpClientV1> MakeUdpClientV1(std::chrono::milliseconds tick = 1000ms)
{
    auto c = std::make_shared<RecordingUdpClientV1>();
    c->shorten(tick);
    return c;
}

// Looks at the count of a status and not at the latest one, so a status that was soon followed by
// another still satisfies the wait.
bool WaitStatus(const std::shared_ptr<RecordingUdpClientV1>& c, client_status s, std::chrono::milliseconds limit = 10s)
{
    return p2ptest::WaitFor([&] { return c->count(s) > 0; }, limit);
}

// A plain datagram socket of the test on 127.0.0.1.
class TestSocket {
public:
    // Binds with port 0, so the kernel picks a free port, and reads that port back. port_ stays 0
    // if the bind or the read back fails.
    TestSocket()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        // Bounds every recv to 2 s, so a datagram that never comes fails an expectation instead of
        // hanging the test.
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~TestSocket() { ::close(fd_); }
    int port() const { return port_; }
    std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
    // Sends from the bound socket, so the receiver sees name() as the sender. True only when the
    // whole datagram was taken; an empty one counts as sent, because 0 equals its size.
    bool send_to(int port, const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One datagram, "" after 2 s without one.
    std::string receive() const
    {
        // More room than the largest payload of 65507 bytes, since recv cuts off whatever does not
        // fit. An empty datagram also gives "", the same as a timeout.
        std::string room(70000, '\0');
        const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        return n > 0 ? room.substr(0, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Repeatable bytes that let a test compare a whole payload: byte i is the low 8 bits of (i * 131 +
// seed) >> 3. Seed 1 starts 0, 16, 32, 49, so lost or shifted bytes show up in the comparison.
std::string Pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

// Collects the stop lines that one client logged while it was still running, found by its log tag.
// Polls for up to 3 s and returns as soon as there is at least one; an empty result means none was
// written in that time.
std::vector<std::string> UdpWorkingStops(const std::string& log_path, const std::string& tag)
{
    std::vector<std::string> out;
    const std::string head = "[" + tag + "], <stop>, msg:";
    p2ptest::WaitFor(
        [&] {
            // Buffered lines have to reach the file before it is read; the holder may have no
            // logger, hence the check.
            if (auto l = vq_p2p_v1::log::instance().logger())
                l->flush();
            // Each poll reads the file from its beginning, so lines kept from the poll before
            // would be counted twice.
            out.clear();
            for (const std::string& line : p2ptest::ReadLines(log_path))
                if (line.find(head) != std::string::npos && line.find("running:true") != std::string::npos)
                    out.push_back(line);
            return !out.empty();
        },
        3s);
    return out;
}

} // namespace

class P2PV1UdpClient : public P2PLibraryFixture {
protected:
    // Checks that a client ended by itself, once and for the given reason. The close status is
    // awaited first, then the log is searched. A failed ASSERT in here leaves only this helper,
    // and the calling test goes on.
    void ExpectOneStop(const std::shared_ptr<RecordingUdpClientV1>& c, const std::string& reason)
    {
        ASSERT_TRUE(WaitStatus(c, client_status::close)) << reason;
        const auto stops = UdpWorkingStops(v1_log_path(), c->log_tag());
        ASSERT_EQ(stops.size(), 1u) << reason;
        // The text around the reason pins both of its ends: "bind error" must appear as "msg:bind
        // error, ", so a longer message that merely contains it does not pass.
        EXPECT_NE(stops[0].find("msg:" + reason + ", "), std::string::npos) << stops[0];
        EXPECT_EQ(c->count(client_status::close), 1);
    }
};

// Started with neither a remote nor a fixed port, the client can receive from anyone but has no
// default destination. The last frame makes it end itself, which is why the test has no stop call.
TEST_F(P2PV1UdpClient, APureListenerReceivesAndNeedsADestinationInEachFrame)
{
    TestSocket peer;
    auto c = MakeUdpClientV1();
    c->start("listener", 0);
    ASSERT_TRUE(WaitStatus(c, client_status::success));
    const std::uint16_t port = c->bound_port();
    ASSERT_NE(port, 0);
    const std::string largest = Pattern(kLargestDatagram, 1);
    ASSERT_TRUE(peer.send_to(port, "one"));
    ASSERT_TRUE(peer.send_to(port, largest));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 2; }, 5s));
    EXPECT_EQ(c->singles()[0].sender, peer.name());
    EXPECT_EQ(c->singles()[0].bytes, "one");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 64 KB of payload.
    EXPECT_TRUE(c->singles()[1].bytes == largest) << c->singles()[1].bytes.size();

    // Addressed frames go to their own destination.
    c->queue({"answer"}, "", Endpoint("127.0.0.1", peer.port()));
    EXPECT_EQ(peer.receive(), "answer");
    // An unaddressed one has nowhere to go.
    c->queue({"lost"});
    ExpectOneStop(c, "udp send addr empty");
}

// Only the call that opens the socket returns its port; a second bind gives 0 and changes nothing.
// The later start is given port 0 too, yet must keep the socket already bound instead of choosing
// a new port.
TEST_F(P2PV1UdpClient, BindFirstReturnsThePortOnceAndTheStartKeepsIt)
{
    auto c = MakeUdpClientV1();
    const std::uint16_t port = c->udp_bind_first(0);
    ASSERT_NE(port, 0);
    EXPECT_EQ(c->udp_bind_first(0), 0);
    c->start("bound first", 0);
    ASSERT_TRUE(WaitStatus(c, client_status::success));
    EXPECT_EQ(c->bound_port(), port);
    TestSocket peer;
    ASSERT_TRUE(peer.send_to(port, "to the first bind"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 1; }, 5s));

    // Closing reports the port that was in use, and 0 once no socket is left to close.
    EXPECT_EQ(c->force_close_socket(), port);
    EXPECT_EQ(c->force_close_socket(), 0);
    c->stop("test end", {}, 0, true);
}

// The socket is bound and filled before the client starts, so all three datagrams already wait in
// the kernel when the first receive runs. Sent after the start, they could be spread over several
// batches.
TEST_F(P2PV1UdpClient, ThreeWaitingDatagramsGiveOneBatchOfThreeRecords)
{
    auto c = MakeUdpClientV1();
    c->batch_recv = true;
    const std::uint16_t port = c->udp_bind_first(0);
    ASSERT_NE(port, 0);
    TestSocket peer;
    // Sizes 1, 1000 and 65507 in one batch show that record boundaries hold from the smallest
    // datagram to the largest.
    const std::vector<std::string> sent = {"a", Pattern(1000, 2), Pattern(kLargestDatagram, 3)};
    for (const std::string& d : sent)
        ASSERT_TRUE(peer.send_to(port, d));
    c->start("batch", 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !c->batches().empty(); }, 5s));
    const auto batches = c->batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batches[0][i].sender, peer.name());
        EXPECT_TRUE(batches[0][i].bytes == sent[i]) << i << " " << batches[0][i].bytes.size();
    }
    // Later datagrams come in later batches.
    ASSERT_TRUE(peer.send_to(port, "later"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->batches().size() == 2; }, 5s));
    EXPECT_EQ(c->batches()[1][0].bytes, "later");
    c->stop("test end", {}, 0, true);
}

// An empty datagram ends the drain and is no record: what waits behind it comes in the
// next batch.
TEST_F(P2PV1UdpClient, AnEmptyDatagramEndsTheBatchAndGivesNoRecord)
{
    auto c = MakeUdpClientV1();
    c->batch_recv = true;
    const std::uint16_t port = c->udp_bind_first(0);
    ASSERT_NE(port, 0);
    TestSocket peer;
    // All three are queued before the start, so the split into two batches comes from the empty
    // datagram and not from timing.
    for (const std::string& d : {std::string("before"), std::string(), std::string("after")})
        ASSERT_TRUE(peer.send_to(port, d));
    c->start("empty ends", 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->batches().size() >= 2; }, 5s));
    const auto batches = c->batches();
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].size(), 1u);
    EXPECT_EQ(batches[0][0].bytes, "before");
    ASSERT_EQ(batches[1].size(), 1u);
    EXPECT_EQ(batches[1][0].bytes, "after");
    c->stop("test end", {}, 0, true);
}

// The client sends its first message on start and a heartbeat on every tenth tick, and the peer
// sends each one back. The received datagrams therefore repeat the sending order: "hello", then
// "HB".
TEST_F(P2PV1UdpClient, EchoPeerAnswersTheFirstMessageAndHeartbeats)
{
    p2ptest::Peer echo("udp-echo");
    ASSERT_TRUE(echo.ok());
    auto c = MakeUdpClientV1(20ms);
    c->set_host("127.0.0.1", echo.port());
    c->first_message = "hello";
    c->start("echo", 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->heart_beat_ticks().size() >= 3; }, 10s));
    c->stop("test end", {}, 0, true);
    const std::vector<int> beats = c->heart_beat_ticks();
    // Further beats may be recorded before the stop takes hold, so only the first three are
    // compared.
    EXPECT_EQ(std::vector<int>(beats.begin(), beats.begin() + 3), (std::vector<int>{10, 20, 30}));
    // Three is what can be relied on: the echoes of "hello" and of the first two beats. The third
    // beat's echo may still be on its way when the client stops.
    ASSERT_GE(c->singles().size(), 3u);
    EXPECT_EQ(c->singles()[0].bytes, "hello");
    EXPECT_EQ(c->singles()[0].sender, "127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(c->singles()[1].bytes, "HB");
    // The count is read straight after stop, so the close status has to be reported before that
    // call returns.
    EXPECT_EQ(c->count(client_status::close), 1);
}

// Both rows cause the same receive error and differ only in who sent the last datagram before it.
// If that was the remote, the error ends the client; if it was another peer, the client logs the
// error and keeps receiving.
TEST_F(P2PV1UdpClient, AReceiveErrorEndsTheClientOnlyAfterADatagramFromTheRemote)
{
    struct Row {
        const char* what;
        bool last_from_remote;
    };
    for (const Row row : {Row{"last datagram from another peer", false}, Row{"last datagram from the remote", true}}) {
        p2ptest::Peer echo("udp-echo");
        ASSERT_TRUE(echo.ok());
        TestSocket other;
        auto c = MakeUdpClientV1();
        c->remote_endpoint = Endpoint("127.0.0.1", echo.port());
        // "ping" makes the echo peer answer, so the remote becomes the last sender. With an empty
        // first message the only datagram to arrive is the one from the other socket.
        c->first_message = row.last_from_remote ? "ping" : "";
        c->start(row.what, 0);
        ASSERT_TRUE(WaitStatus(c, client_status::success));
        const std::uint16_t port = c->bound_port();
        if (row.last_from_remote) {
            ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 1; }, 5s));
        } else {
            ASSERT_TRUE(other.send_to(port, "from another"));
            ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 1; }, 5s));
        }
        // The kernel reports ICMP errors on this socket; a datagram to a closed port
        // brings one back as the next receive's error.
        c->on_loop([&] {
            // The option is set on the client's own loop. The lambda uses locals by reference, so
            // on_loop must have run it before returning.
            int on = 1;
            ::setsockopt(c->native_handle_for_test(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
        });
        const int closed = p2ptest::FreeTcpPort();
        c->queue({"to nobody"}, "", Endpoint("127.0.0.1", closed));
        if (row.last_from_remote) {
            // This client has ended, so the checks below, which need a running one, are left out
            // for this row.
            ExpectOneStop(c, "<start_session> err");
            continue;
        }
        // The error came, and was passed over.
        const std::string tag = c->log_tag();
        // The client gives no status for an error it passes over, so the log line is the sign that
        // the error really arrived. Without this wait the checks below could run before it.
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] {
                if (auto l = vq_p2p_v1::log::instance().logger())
                    l->flush();
                return p2ptest::ReadFile(v1_log_path()).find("[" + tag + "] <start_session> receive err:") !=
                       std::string::npos;
            },
            5s));
        EXPECT_TRUE(c->running()) << row.what;
        // A client can be marked as running without receiving; one more datagram proves that the
        // receive was started again after the error.
        ASSERT_TRUE(other.send_to(port, "still here"));
        ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 2; }, 5s)) << row.what;
        EXPECT_EQ(c->singles()[1].bytes, "still here");
        c->stop("test end", {}, 0, true);
    }
}

// Covers the moments at which the size can be set or read: 0 leaves the system's size alone, a
// size set before the bind is kept and applied by it, and one set afterwards acts on the open
// socket.
TEST_F(P2PV1UdpClient, ReceiveBufferOptionReadsBack)
{
    auto plain = MakeUdpClientV1();
    plain->udp_bind_first(0);
    const int system_size = plain->recv_buf_size();
    ASSERT_GT(system_size, 0);
    plain->set_recv_buf_size(0);
    EXPECT_EQ(plain->recv_buf_size(), system_size);

    // Linux doubles the size asked for; the socket option reads it back halved.
    auto before = MakeUdpClientV1();
    before->set_recv_buf_size(32768);
    before->udp_bind_first(0);
    EXPECT_EQ(before->recv_buf_size(), 32768);
    auto after = MakeUdpClientV1();
    after->udp_bind_first(0);
    after->set_recv_buf_size(40960);
    EXPECT_EQ(after->recv_buf_size(), 40960);
    // With no socket open there is no size to read, which gives -1.
    EXPECT_EQ(MakeUdpClientV1()->recv_buf_size(), -1);
}

// Each row breaks a different step of the start: resolving, joining the group or binding. The
// client must then end with exactly one stop that names the step.
TEST_F(P2PV1UdpClient, BadTargetsStopAtStart)
{
    struct Row {
        const char* what;
        std::function<void(RecordingUdpClientV1&)> setup;
        const char* reason;
    };
    const Row rows[] = {
        {"port above 65535", [](auto& c) { c.set_host("127.0.0.1", 65536 + 53); }, "<async_resolve> err"},
        {"unresolvable name", [](auto& c) { c.set_host("no-such-host.invalid", 53); }, "<async_resolve> err"},
        {"IPv6 multicast",
         [](auto& c) {
             c.remote_endpoint = Endpoint("ff02::1", 5000);
             c.local_endpoint = Endpoint("::", 0);
         },
         "join_group error"},
        {"IPv4 multicast on an IPv6 local address",
         [](auto& c) {
             c.remote_endpoint = Endpoint("239.1.2.3", 5000);
             c.local_endpoint = Endpoint("::", 0);
         },
         "join_group error"},
        {"bind to an address not ours", [](auto& c) { c.local_endpoint = Endpoint("192.0.2.1", 0); }, "bind error"},
    };
    // Each row needs a client of its own, since the one before has already ended.
    for (const Row& row : rows) {
        auto c = MakeUdpClientV1();
        row.setup(*c);
        c->start(row.what, 0);
        ExpectOneStop(c, row.reason);
    }
}

// ---- broadcast and multicast across two namespaces ----

namespace {

const std::string kLanPeer = std::string(VQ_P2P_PEERS_DIR) + "/lan_peer.py";
constexpr const char* kGroup = "239.255.255.250";

// Reads the peer's output in slices of 200 ms until a line starts with the prefix or the time is
// up. Lines that do not match are dropped, so a later call cannot find them. The line pointer may
// be null when only the arrival matters.
bool ReadUntil(vq_p2p_test::child_process& peer, const std::string& prefix, std::string* line, int ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!peer.read_line(got, 200))
            continue;
        if (got.rfind(prefix, 0) == 0) {
            if (line)
                *line = got;
            return true;
        }
    }
    return false;
}

} // namespace

// Runs the client in namespace A while the peers are started in B, so broadcast and multicast
// cross a real link between two network stacks. Where no pair can be made, the tests are skipped.
class P2PV1UdpLan : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        pair_ = std::make_unique<p2ptest::NetnsPair>();
        if (!pair_->ok())
            GTEST_SKIP() << "no namespace pair: " << pair_->why();
        // The io threads are made by the fixture's start: entering first puts them in A.
        ASSERT_TRUE(pair_->Enter()) << pair_->why();
        P2PLibraryFixture::SetUp();
    }
    void TearDown() override
    {
        // googletest calls TearDown after a skip as well. Without a pair the base fixture was
        // never set up, so there is nothing of it to take down. Otherwise it goes first, while the
        // thread is still in A, and the pair goes last.
        if (pair_ && pair_->ok()) {
            P2PLibraryFixture::TearDown();
            pair_->Leave();
        }
        pair_.reset();
    }

    std::unique_ptr<p2ptest::NetnsPair> pair_;
};

TEST_F(P2PV1UdpLan, LimitedBroadcastReachesTheOtherSide)
{
    const int port = 47011;
    vq_p2p_test::child_process listener(pair_->InB({"/usr/bin/python3", kLanPeer, "listen", std::to_string(port)}));
    // The first message is sent once and UDP does not repeat it, so the listener must be bound
    // before the client starts.
    ASSERT_TRUE(ReadUntil(listener, "ready", nullptr)) << listener.error_output();

    auto c = MakeUdpClientV1();
    c->set_host("255.255.255.255", port);
    c->local_endpoint = Endpoint(p2ptest::NetnsPair::kAddrA, 0);
    c->first_message = "broadcast hello";
    c->start("broadcast", 0);
    ASSERT_TRUE(WaitStatus(c, client_status::success));
    // Stays -1 if getsockopt fails, which keeps a failed read apart from an option that is off.
    int broadcast = -1;
    c->on_loop([&] {
        socklen_t len = sizeof(broadcast);
        ::getsockopt(c->native_handle_for_test(), SOL_SOCKET, SO_BROADCAST, &broadcast, &len);
    });
    EXPECT_EQ(broadcast, 1);
    std::string line;
    ASSERT_TRUE(ReadUntil(listener, "got ", &line)) << listener.error_output();
    EXPECT_NE(line.find(std::string("got ") + p2ptest::NetnsPair::kAddrA + " "), std::string::npos) << line;
    EXPECT_NE(line.find("broadcast hello"), std::string::npos) << line;
    c->stop("test end", {}, 0, true);
}

// The client binds to the group's own port, so its datagram could come back to it if multicast
// loopback were on. The single record at the end therefore tells something about the loopback
// option.
TEST_F(P2PV1UdpLan, AMulticastClientOnItsInterfaceReachesTheGroupButNotItself)
{
    const int port = 47012;
    vq_p2p_test::child_process member(pair_->InB(
        {"/usr/bin/python3", kLanPeer, "group", kGroup, std::to_string(port), p2ptest::NetnsPair::kAddrB}));
    ASSERT_TRUE(ReadUntil(member, "ready", nullptr)) << member.error_output();

    auto c = MakeUdpClientV1();
    c->remote_endpoint = Endpoint(kGroup, port);
    c->local_endpoint = Endpoint(p2ptest::NetnsPair::kAddrA, port);
    c->first_message = "search";
    c->start("multicast", 0);
    ASSERT_TRUE(WaitStatus(c, client_status::success));
    std::string line;
    ASSERT_TRUE(ReadUntil(member, "got ", &line)) << member.error_output();
    // The 6 is the length of "search". The sender's port is checked as well, because the client
    // has to send from the port it is bound to.
    EXPECT_NE(line.find(std::string("got ") + p2ptest::NetnsPair::kAddrA + " " + std::to_string(port) + " 6 search"),
              std::string::npos)
        << line;
    // The member's answer comes back; our own datagram does not (loopback off).
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !c->singles().empty(); }, 5s));
    // A looped copy of our own datagram could arrive after the answer; the pause gives it time to
    // show up before the records are counted.
    std::this_thread::sleep_for(300ms);
    const auto got = c->singles();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sender, std::string(p2ptest::NetnsPair::kAddrB) + ":" + std::to_string(port));
    EXPECT_EQ(got[0].bytes, "echo:search");
    c->stop("test end", {}, 0, true);
}
