// The first generation's UDP client on loopback: the pure listener, the early bind, single
// and batch receive (records checked field by field), the stop with a receive outstanding,
// the run-once rule, bad ports; the shared datagram receive against a Unix datagram pair
// (the only way to meet a datagram larger than the room).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_udp_client.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordingUdpClient;
using Statuses = std::vector<int>;
using udp = boost::asio::ip::udp;

std::shared_ptr<RecordingUdpClient> MakeUdpClient()
{
    auto c = std::make_shared<RecordingUdpClient>(vq_p2p::io_service_pool::instance().get_io_service());
    c->set_tick(1000ms);
    return c;
}

// A port of 0 leaves the choice to the kernel. The cast keeps only the low 16 bits, so callers
// must pass a value from 0 to 65535.
udp::endpoint Loopback(int port)
{
    return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

// A plain datagram socket of the test on 127.0.0.1.
class TestSocket {
public:
    // Binds to port 0 and reads the chosen port back, so each instance gets a free port. As the
    // socket is bound from here on, datagrams that arrive before Receive() is called wait in its
    // queue.
    TestSocket()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~TestSocket() { ::close(fd_); }
    int port() const { return port_; }
    // Has the same "address:port" form as the sender field of a recorded datagram, so the tests
    // compare the two as plain strings.
    std::string name() const { return "127.0.0.1:" + std::to_string(port_); }
    bool SendTo(int port, const std::string& bytes)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // True means that the kernel took the whole datagram, not that a receiver got it.
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
               static_cast<ssize_t>(bytes.size());
    }
    std::string Receive(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return "<none>";
        // Larger than 65507 bytes, the most a UDP datagram over IPv4 can carry, so recv cannot cut
        // one short.
        char buf[70000];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Byte i is seed + 7 * i modulo 256: 'a' (97) starts 97, 104, 111. As 7 is odd, the sequence
// repeats only after 256 bytes, so lost, swapped or shifted bytes show up in a comparison.
std::string Pattern(std::size_t n, char seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7);
    return s;
}

} // namespace

class P2PUdpClient : public P2PLibraryFixture {};

TEST_F(P2PUdpClient, APureListenerReceivesFromAnyoneAndEndsOnAnUnaddressedSend)
{
    auto c = MakeUdpClient();
    // No remote is set, which makes this a pure listener. The local port is 0, so the early bind
    // is how the test learns where to send.
    c->set_local_ip_and_port(Loopback(0));
    const std::uint16_t port = c->sync_bind_first();
    ASSERT_NE(port, 0);
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    TestSocket a, b;
    ASSERT_TRUE(a.SendTo(port, "from a"));
    ASSERT_TRUE(b.SendTo(port, "from b"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 2; }, 5s));
    EXPECT_EQ(c->singles()[0].sender, a.name());
    EXPECT_EQ(c->singles()[0].bytes, "from a");
    EXPECT_EQ(c->singles()[1].sender, b.name());
    // A buffer that carries its destination goes there.
    vq_p2p::buffer reply;
    reply.append("to a", 4);
    reply.set_endpoint(Loopback(a.port()));
    // A result of 0 says only that the buffer was accepted; that it left is shown by a.Receive().
    // The send of "lost" below returns 0 as well, although it ends the client.
    ASSERT_EQ(c->send_from_outside(std::move(reply)), 0);
    EXPECT_EQ(a.Receive(3000), "to a");
    // Without one, and without a remote, the client ends.
    ASSERT_EQ(c->send_from_outside("lost", 4), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(8) == 1; }, 5s));
    // The unaddressed send puts 16 before the closing 8, where a stop by the user puts 17.
    EXPECT_EQ(c->statuses(), (Statuses{6, 16, 8}));
    // The check below reads the log from disk, so lines the logger may still hold are written out
    // first.
    if (auto l = vq_p2p::net_log::instance().logger())
        l->flush();
    EXPECT_NE(p2ptest::ReadFile(v0_log_path()).find("send addr empty"), std::string::npos);
}

TEST_F(P2PUdpClient, SyncBindFirstGivesThePortOnceAndTheStartKeepsThatSocket)
{
    auto c = MakeUdpClient();
    c->set_local_ip_and_port(Loopback(0));
    const std::uint16_t port = c->sync_bind_first();
    EXPECT_NE(port, 0);
    // The second call returns 0, which cannot be mistaken for a port because a bound UDP socket
    // never has port 0.
    EXPECT_EQ(c->sync_bind_first(), 0);
    TestSocket peer;
    c->set_ip_and_port("127.0.0.1", peer.port());
    c->first_message = "first";
    c->start();
    // The first message leaves from the port bound early.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    EXPECT_EQ(peer.Receive(3000), "first");
    // This shows that start() kept the early socket: had it opened another one, a datagram to
    // `port` would not reach the client and the wait below would time out.
    ASSERT_TRUE(peer.SendTo(port, "back"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 1; }, 5s));
    EXPECT_EQ(c->singles()[0].bytes, "back");
    c->stop_sync();
    // With a remote set, 2 comes ahead of 6; the runs without a remote have no 2.
    EXPECT_EQ(c->statuses(), (Statuses{2, 6, 17, 8}));
}

TEST_F(P2PUdpClient, BatchModeDrainsEveryWaitingDatagramIntoOneCall)
{
    auto c = MakeUdpClient();
    c->set_batch(true);
    c->set_local_ip_and_port(Loopback(0));
    const std::uint16_t port = c->sync_bind_first();
    ASSERT_NE(port, 0);
    TestSocket a, b;
    // The sizes cover both ends of the range: 65507 is 65535 less 20 bytes of IPv4 header and 8 of
    // UDP header. Different seeds keep the contents apart.
    const std::string one = Pattern(1, 'a'), mid = Pattern(1400, 'b'), largest = Pattern(65507, 'c');
    // All three wait in the socket before the client's first wake.
    ASSERT_TRUE(a.SendTo(port, one));
    ASSERT_TRUE(b.SendTo(port, mid));
    ASSERT_TRUE(a.SendTo(port, largest));
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !c->batches().empty(); }, 5s));
    // Leaves time for a wrongly split second batch to arrive; without the pause the count of one
    // could pass too early.
    std::this_thread::sleep_for(100ms);
    auto batches = c->batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u);
    EXPECT_EQ(batches[0][0].sender, a.name());
    EXPECT_EQ(batches[0][0].bytes, one);
    EXPECT_EQ(batches[0][1].sender, b.name());
    EXPECT_EQ(batches[0][1].bytes, mid);
    EXPECT_EQ(batches[0][2].sender, a.name());
    EXPECT_EQ(batches[0][2].bytes.size(), 65507u);
    EXPECT_EQ(batches[0][2].bytes, largest);

    // An empty datagram ends a drain and makes no record: what follows it comes with the
    // next wake.
    ASSERT_EQ(vq_p2p::io_service_pool::instance().get_io_service().sync_post([&] {
        // The three sends run inside one handler on the io service, so that they are all queued
        // before the client's next wake and the split seen below comes from the empty datagram,
        // not from timing.
        a.SendTo(port, "x1");
        a.SendTo(port, "");
        a.SendTo(port, "x2");
    }),
              0);
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            // Counts records over all batches: 3 from the first drain plus "x1" and "x2" make 5.
            // The empty datagram adds none.
            std::size_t records = 0;
            for (const auto& batch : c->batches())
                records += batch.size();
            return records == 5;
        },
        5s));
    batches = c->batches();
    // One batch for the first drain, one that ends at the empty datagram, and one for "x2".
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[1].size(), 1u);
    EXPECT_EQ(batches[1][0].bytes, "x1");
    EXPECT_EQ(batches[2].size(), 1u);
    EXPECT_EQ(batches[2][0].bytes, "x2");
    EXPECT_TRUE(c->singles().empty());
    c->stop_sync();
}

// A peer that sends faster than the drain takes datagrams: each wake-up still ends in a
// batch of its own, so the session gets them while the peer goes on.
TEST_F(P2PUdpClient, BatchModeHandsOverBatchesWhileAFasterPeerKeepsSending)
{
    auto c = MakeUdpClient();
    c->set_batch(true);
    c->set_local_ip_and_port(Loopback(0));
    const std::uint16_t port = c->sync_bind_first();
    ASSERT_NE(port, 0);
    c->start();
    // Written by the test thread and read by the peer thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        TestSocket s;
        const std::string d = Pattern(1200, 'f');
        while (!stop)
            s.SendTo(port, d);
    });
    // The result is kept and checked after the join. An ASSERT here would return while the thread
    // is still joinable, and destroying a joinable std::thread terminates the process.
    const bool batches = p2ptest::WaitFor([&] { return c->batches().size() >= 3; }, 10s);
    stop = true;
    peer.join();
    EXPECT_TRUE(batches);
    // A drain that went on until the socket was empty might not end while the peer keeps sending,
    // so a batch is held to at most 64 records.
    for (const auto& batch : c->batches())
        EXPECT_LE(batch.size(), 64u);
    c->stop_sync();
}

TEST_F(P2PUdpClient, AUserStopWithAReceiveOutstandingGivesRecvErrThenClosedOnce)
{
    auto c = MakeUdpClient();
    c->set_local_ip_and_port(Loopback(0));
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    c->stop();
    // Sending is refused as soon as stop() has returned, without waiting for status 8.
    EXPECT_EQ(c->send_from_outside("x", 1), -1);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(8) == 1; }, 5s));
    // Gives a second 8 or a second clear time to appear before the exact checks.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c->statuses(), (Statuses{6, 17, 8}));
    EXPECT_EQ(c->clear_count(), 1);
}

TEST_F(P2PUdpClient, AClientRunsOnce)
{
    auto c = MakeUdpClient();
    c->set_local_ip_and_port(Loopback(0));
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    c->stop_sync();
    c->start();
    // A refused start adds no status to wait for, so the test pauses and then checks that the list
    // still holds just the first run.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c->statuses(), (Statuses{6, 17, 8}));
    if (auto l = vq_p2p::net_log::instance().logger())
        l->flush();
    EXPECT_NE(p2ptest::ReadFile(v0_log_path()).find("<start> refused: a udp client runs once"), std::string::npos);
}

TEST_F(P2PUdpClient, SetUpFailures)
{
    struct Row {
        const char* what;
        std::string host;
        int port;
        udp::endpoint local;
        Statuses expected;
    };
    const udp::endpoint v4_any(boost::asio::ip::address_v4::any(), 0);
    const udp::endpoint v6_any(boost::asio::ip::address_v6::any(), 0);
    // Ports outside 1 to 65535 and a name that cannot resolve end with 9; targets that parse but
    // cannot be set up end with 11. Ports 70000 and -1 also guard against a silent 16-bit cast,
    // which would turn them into the valid ports 4464 and 65535.
    const Row rows[] = {
        {"port 0", "127.0.0.1", 0, v4_any, {2, 9, 8}},
        {"port -1", "127.0.0.1", -1, v4_any, {2, 9, 8}},
        {"port 70000", "127.0.0.1", 70000, v4_any, {2, 9, 8}},
        {"name under .invalid", "no-such-host.invalid", 5000, v4_any, {2, 9, 8}},
        {"IPv6 multicast target", "ff02::1", 5000, v6_any, {2, 11, 8}},
        {"IPv4 group with an IPv6 local endpoint", "239.255.255.250", 5000, v6_any, {2, 11, 8}},
    };
    for (const Row& row : rows) {
        // Each row needs a new client, since a client runs once.
        auto c = MakeUdpClient();
        c->set_ip_and_port(row.host, row.port);
        c->set_local_ip_and_port(row.local);
        c->start();
        // A row that never reaches 8 ends the whole test, while a wrong status list is reported
        // and the next row still runs.
        ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(8) == 1; }, 10s)) << row.what;
        EXPECT_EQ(c->statuses(), row.expected) << row.what;
    }
    // Null or empty bytes are refused.
    auto c = MakeUdpClient();
    c->set_local_ip_and_port(Loopback(0));
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    // The client is running at this point, so the -1 comes from the arguments and not from its
    // state.
    EXPECT_EQ(c->send_from_outside(nullptr, 4), -1);
    EXPECT_EQ(c->send_from_outside("x", 0), -1);
    c->stop_sync();
}

TEST(P2PDatagramBatch, AReceiveDropsATruncatedDatagramAndKeepsTheNext)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    // The oversized datagram has to fit into the socket buffers as one message, so both are asked
    // to hold 1 MiB.
    int size = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    const std::string big(vq_p2p::kDatagramRoom + 100, 'b');
    ASSERT_EQ(::send(fds[0], big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    ASSERT_EQ(::send(fds[0], "ok", 2, 0), 2);
    std::vector<unsigned char> room(vq_p2p::kDatagramRoom);
    sockaddr_storage from{};
    socklen_t from_len = 0;
    std::size_t n = 0;
    EXPECT_EQ(vq_p2p::receive_datagram(fds[1], room.data(), room.size(), from, from_len, n),
              vq_p2p::datagram_result::truncated);
    // The truncated datagram has left the queue: the next call returns "ok" and not the rest of
    // the big one.
    EXPECT_EQ(vq_p2p::receive_datagram(fds[1], room.data(), room.size(), from, from_len, n),
              vq_p2p::datagram_result::received);
    EXPECT_EQ(n, 2u);
    // The pair was created in blocking mode, so this also shows that receive_datagram does not
    // wait on an empty socket.
    EXPECT_EQ(vq_p2p::receive_datagram(fds[1], room.data(), room.size(), from, from_len, n),
              vq_p2p::datagram_result::none);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(P2PDatagramBatch, RecordsRoundTripAndAShortOrForeignHeadIsRefused)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4321);
    v4.sin_addr.s_addr = htonl(0x0a000001);
    sockaddr_storage from{};
    std::memcpy(&from, &v4, sizeof(v4));
    // Room for one record: the head followed directly by its 3 payload bytes.
    std::vector<unsigned char> bytes(vq_p2p::kBatchRecordHeadSize + 3);
    vq_p2p::write_batch_record_head(bytes.data(), from, sizeof(v4), 3);
    std::memcpy(bytes.data() + vq_p2p::kBatchRecordHeadSize, "abc", 3);
    std::uint32_t field = 0;
    std::memcpy(&field, bytes.data() + 8, 4);
    // The head's fields are read at fixed offsets in host byte order, so moving or resizing one
    // breaks these checks.
    EXPECT_EQ(field, 28u);
    std::memcpy(&field, bytes.data() + 40, 4);
    EXPECT_EQ(field, 3u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], 0);
    vq_p2p::batch_record record;
    std::size_t used = 0;
    ASSERT_TRUE(vq_p2p::read_batch_record(bytes.data(), bytes.size(), record, used));
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(record.sender.address().to_string(), "10.0.0.1");
    EXPECT_EQ(record.sender.port(), 4321);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data), record.size), "abc");
    // With one byte less, the head still announces 3 payload bytes but only 2 are left.
    EXPECT_FALSE(vq_p2p::read_batch_record(bytes.data(), bytes.size() - 1, record, used));
    // The payload size takes bytes 40 to 43, so 43 bytes cut through that field.
    EXPECT_FALSE(vq_p2p::read_batch_record(bytes.data(), 43, record, used));
    // On a little-endian machine this turns the field at offset 8 from 28 into 27 and leaves the
    // rest valid, so the refusal is due to that field alone.
    bytes[8] = 27;
    EXPECT_FALSE(vq_p2p::read_batch_record(bytes.data(), bytes.size(), record, used));
}
