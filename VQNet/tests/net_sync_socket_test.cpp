// The blocking socket against small Python peers on loopback: exact-length receives and
// their limits, a peer closing early, readiness waits, refused and timed-out connects,
// the free-port probe, closing, a kill from another thread, and its error lines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "net_test_util.h"
#include "py_peer.h"
#include "vq_common/SyncSocket.h"
#include "vq_common/vq_net_log.h"

using vqnettest::PyPeer;

namespace {

// Lets a test close the descriptor behind the object's back and then forget it, so the
// destructor does not close a number that may have been reused.
struct ForgetfulSocket : SyncSocket {
    // m_sock keeps its number, so the next call on the object works on a closed descriptor and
    // gets an error from the system.
    void CloseBehindItsBack() { ::close(m_sock); }
    void Forget() { m_sock = -1; }
};

// Gives each test a reset library, an own log file and the error lines switched on, so that the
// tests can check what was logged as well as what was returned.
class NetSyncSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        logPath = dir.file("net.log");
        ASSERT_TRUE(vqnet::log_file_open(logPath));
        // Error lines are written only with this switch on; one test below turns it off again.
        gEnableNetErr = true;
    }
    // Runs before the members are destroyed, so the library is reset while the log's folder still
    // exists.
    void TearDown() override { vqnettest::ResetNetLibrary(); }

    std::string Log() const { return vqnettest::ReadFile(logPath); }

    // A connected client of `peer` (blocking; 5 s receive time-out as a safety net).
    bool ConnectTo(SyncSocket& s, const PyPeer& peer, const char* tag = "[dev]")
    {
        // The order matters: Socket creates the descriptor, the receive time-out needs one to be
        // set on, and the connect comes last.
        if (!s.Socket("127.0.0.1", peer.port(), tag, true))
            return false;
        timeval tv{5, 0};
        setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s.ConnectTimeout(3000);
    }

    vqtest::TempDir dir;
    std::string logPath;
};

// The two length limits of Recv, zero and 16 MiB, checked through first_recv_pending, which stays
// set as long as no receive has touched the socket.
TEST_F(NetSyncSocket, RecvLimits)
{
    PyPeer peer;
    ASSERT_TRUE(peer.Start("sockpeer.py", {"hold"}));
    SyncSocket s("limits");
    ASSERT_TRUE(ConnectTo(s, peer));
    EXPECT_TRUE(s.first_recv_pending());
    // Zero bytes succeed at once, even with a null buffer. This peer sends nothing, so a real
    // receive would have blocked until the 5 s time-out.
    EXPECT_TRUE(s.Recv(nullptr, 0));
    EXPECT_TRUE(s.first_recv_pending());
    // One byte more than 16 MiB, the smallest length that must be refused.
    std::vector<std::uint8_t> big(16 * 1024 * 1024 + 1);
    EXPECT_FALSE(s.Recv(big.data(), static_cast<unsigned>(big.size())));
    // Refused before touching the socket: still the first receive, nothing logged.
    EXPECT_TRUE(s.first_recv_pending());
    EXPECT_EQ(Log().find("fun:Recv"), std::string::npos);
}

TEST_F(NetSyncSocket, PeerClosingHalfwayFailsWithWhatArrived)
{
    PyPeer peer;
    ASSERT_TRUE(peer.Start("sockpeer.py", {"sendclose", "500"}));
    SyncSocket s("half");
    ASSERT_TRUE(ConnectTo(s, peer));
    // The fill value makes bytes that were never received stand out from zeros.
    std::vector<std::uint8_t> buf(1000, 0xEE);
    EXPECT_FALSE(s.Recv(buf.data(), 1000));
    EXPECT_FALSE(s.first_recv_pending());
    // Recv reports failure, but the bytes that came stay in the buffer. The peer's pattern repeats
    // after 251 bytes, so data shifted by a block of 256 would show: byte 256 must be 5, not 0.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(buf[i], i % 251) << i;
    const std::string log = Log();
    EXPECT_NE(log.find("[dev] [half] sock:"), std::string::npos) << log;
    EXPECT_NE(log.find("fun:Recv"), std::string::npos) << log;
    // A result of 0 is the peer's orderly close. The line also gives the 1000 bytes requested and
    // the 500 that came.
    EXPECT_NE(log.find(", recv_ret:0, req:1000, res:500"), std::string::npos) << log;
}

// Every byte restarts the receive time-out: a peer that drips its bytes (one each 10 ms)
// is bounded by twice that time-out from the first byte, or by the socket's own limit.
TEST_F(NetSyncSocket, DrippedBytesMustAllArriveWithinTheLimit)
{
    // With no limit set, twice the 200 ms time-out gives 400 ms. With recv_limit_ms at 300 the
    // limit rules, although twice the 5000 ms time-out would allow 10 s.
    const struct {
        unsigned limit_ms;
        long timeout_ms;
        long at_least_ms;
    } cases[] = {{0, 200, 400}, {300, 5000, 300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit_ms);
        PyPeer peer;
        ASSERT_TRUE(peer.Start("sockpeer.py", {"drip", "100000", "10"}));
        SyncSocket s("drip");
        ASSERT_TRUE(ConnectTo(s, peer));
        s.recv_limit_ms = c.limit_ms;
        // Splits the milliseconds into seconds and microseconds: 200 becomes 0 s and 200000 us. It
        // replaces the 5 s that ConnectTo had set.
        const timeval tv{c.timeout_ms / 1000, (c.timeout_ms % 1000) * 1000};
        ASSERT_EQ(setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        std::vector<std::uint8_t> buf(1000);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(s.Recv(buf.data(), 1000));
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms));
        // The 1000 bytes would take about 10 s at this pace, so ending within 3 s of the limit
        // shows that the limit ended the receive and not the data.
        EXPECT_LT(took, std::chrono::milliseconds(c.at_least_ms + 3000));
        EXPECT_NE(Log().find("not whole in"), std::string::npos);
    }
}

TEST_F(NetSyncSocket, ExactReceiveOfEveryByte)
{
    PyPeer peer;
    ASSERT_TRUE(peer.Start("sockpeer.py", {"sendclose", "300000"}));
    SyncSocket s;
    ASSERT_TRUE(ConnectTo(s, peer));
    std::vector<std::uint8_t> buf(300000);
    // One call must gather all 300000 bytes, however many pieces the stream delivers them in.
    ASSERT_TRUE(s.Recv(buf.data(), 300000));
    // A step of 997 samples 301 positions across the whole buffer.
    for (int i = 0; i < 300000; i += 997)
        ASSERT_EQ(buf[i], i % 251) << i;
}

TEST_F(NetSyncSocket, SelectTimeOutAgainstError)
{
    PyPeer peer;
    ASSERT_TRUE(peer.Start("sockpeer.py", {"hold"}));
    SyncSocket s;
    ASSERT_TRUE(ConnectTo(s, peer));
    // Starts at -1 so that the checks can tell a value written by Select from one left alone.
    int timed_out = -1;
    const auto start = std::chrono::steady_clock::now();
    // False waits for data to read, which this peer never sends; true, used below, waits for room
    // to write, which an idle connection has at once.
    EXPECT_FALSE(s.Select(false, 200, &timed_out));
    // Slightly under 200 ms, to allow for rounding in the timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(timed_out, 1);
    EXPECT_TRUE(s.Select(true, 200, &timed_out));

    // A descriptor that is no longer open: an error, not a time-out.
    ForgetfulSocket bad;
    ASSERT_TRUE(bad.Socket("127.0.0.1", 9, nullptr, true));
    bad.CloseBehindItsBack();
    timed_out = -1;
    EXPECT_FALSE(bad.Select(false, 200, &timed_out));
    EXPECT_EQ(timed_out, 0);
    bad.Forget();
    // The placeholders stand for a null tag and an object created without a name; with both given,
    // the line reads as in the half-closed case, [dev] and then [half].
    EXPECT_NE(Log().find("[unknown] [empty] sock:"), std::string::npos);
    EXPECT_NE(Log().find("fun:Select"), std::string::npos);
}

TEST_F(NetSyncSocket, RefusedConnectFailsThroughSoError)
{
    // A port that was free a moment ago and has no listener.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the system choose a free one and getsockname then tells
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(probe);
    SyncSocket s;
    ASSERT_TRUE(s.Socket("127.0.0.1", ntohs(a.sin_port), "[refused]", true));
    EXPECT_FALSE(s.ConnectTimeout(2000));
    // Checked right after the connect, before another call can change errno. The reason must come
    // through as a refusal, not merely as a failure to connect.
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(NetSyncSocket, ConnectTimesOutOnAFullQueue)
{
    PyPeer peer;
    ASSERT_TRUE(peer.Start("sockpeer.py", {"backlog0"}));
    // Fill the listener's queue; it never accepts.
    std::vector<int> fillers;
    // Non-blocking, so that filling the queue cannot hold up the test; the connect results do not
    // matter. Once the queue is full Linux drops further attempts instead of refusing them, so the
    // next connect hears nothing.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the fillers' handshakes time to take their places in the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SyncSocket s;
    ASSERT_TRUE(s.Socket("127.0.0.1", peer.port(), "[slow]", true));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.ConnectTimeout(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    // The system's own connect time-out is far longer, so this bound shows that the 300 ms
    // argument ended the wait.
    EXPECT_LT(took, std::chrono::seconds(3));
    // The failed connect leaves the socket non-blocking; the caller closes it.
    EXPECT_NE(::fcntl(s.sock(), F_GETFL) & O_NONBLOCK, 0);
    // The fillers are held open until here, as they are what keeps the queue full.
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(NetSyncSocket, FreePortThenBind)
{
    const std::uint16_t port = SyncSocket::GetFreePort();
    ASSERT_NE(port, 0);
    SyncSocket s;
    // The 9333 given to Socket is the remote side; the local port comes from Bind, as getsockname
    // confirms below. The last argument false makes it a datagram socket.
    ASSERT_TRUE(s.Socket("127.0.0.1", 9333, "[boardcast]", false));
    EXPECT_FALSE(s.tcp());
    EXPECT_TRUE(s.Bind("127.0.0.1", port));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(s.sock(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), port);
    // The same port a second time is taken.
    SyncSocket t;
    ASSERT_TRUE(t.Socket("127.0.0.1", 9333, "[boardcast]", false));
    EXPECT_FALSE(t.Bind("127.0.0.1", port));
    EXPECT_NE(Log().find(", bind_ret:-1"), std::string::npos);
}

TEST_F(NetSyncSocket, PortsOutsideTheRangeAreRefused)
{
    SyncSocket s;
    // One past the largest port. Cut to 16 bits it would turn into 0, so the check has to come
    // before any narrowing.
    EXPECT_FALSE(s.Socket("127.0.0.1", 65536, nullptr, true));
    EXPECT_FALSE(s.Socket("127.0.0.1", -1, nullptr, true));
    EXPECT_EQ(s.sock(), -1);
    addrinfo* list = nullptr;
    // 65536 + 80 cut to 16 bits is 80, so a lookup that narrowed first would quietly succeed for
    // the wrong port.
    EXPECT_FALSE(SyncSocket::FindAddr(&list, "127.0.0.1", 65536 + 80, true));
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(SyncSocket::FindAddr(&list, "127.0.0.1", 80, true));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 80);
    // The list from a successful lookup belongs to the caller.
    freeaddrinfo(list);
}

// Counts the directory's entries, including the two dot entries and the descriptor opendir itself
// uses. These extras are the same in each call, so only differences between two counts mean
// anything.
int OpenDescriptors()
{
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++count;
        ::closedir(d);
    }
    return count;
}

TEST_F(NetSyncSocket, SecondSocketClosesTheFirst)
{
    SyncSocket s;
    ASSERT_TRUE(s.Socket("127.0.0.1", 9, nullptr, true));
    const int before = OpenDescriptors();
    // If the first descriptor were left open, the count below would be one higher.
    ASSERT_TRUE(s.Socket("127.0.0.1", 9, nullptr, false));
    EXPECT_EQ(OpenDescriptors(), before);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(s.sock(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    // Shows that the object now holds the new datagram socket and not the earlier stream socket.
    EXPECT_EQ(type, SOCK_DGRAM);
}

TEST_F(NetSyncSocket, CloseTwice)
{
    SyncSocket s;
    ASSERT_TRUE(s.Socket("127.0.0.1", 9, "[twice]", true));
    s.Close(__LINE__);
    EXPECT_EQ(s.sock(), -1);
    const std::string after_first = Log();
    EXPECT_NE(after_first.find(", kill_sock"), std::string::npos);
    // The first close set the descriptor to -1, so a second one has nothing to shut and must add
    // nothing to the log.
    s.Close(__LINE__);
    EXPECT_EQ(Log(), after_first);
}

TEST_F(NetSyncSocket, KillFromAnotherThreadEndsABlockedRecv)
{
    PyPeer peer;
    ASSERT_TRUE(peer.Start("sockpeer.py", {"hold"}));
    SyncSocket s;
    ASSERT_TRUE(ConnectTo(s, peer));
    std::atomic<bool> done{false};
    // Starts true, so false can only come from Recv. It needs no atomic, since it is read only
    // after the join.
    bool result = true;
    std::thread reader([&] {
        std::uint8_t buf[16];
        result = s.Recv(buf, sizeof buf);
        done = true;
    });
    // Lets the reader get into its blocking receive before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = std::chrono::steady_clock::now();
    s.KillSocket(__LINE__);
    // Gives up after 4 s, below the 5 s receive time-out, so a receive that ended by its time-out
    // is not mistaken for one the kill ended. That time-out also lets the join return if the kill
    // had no effect.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(4))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    reader.join();
    EXPECT_FALSE(result);
}

TEST_F(NetSyncSocket, NoErrorLinesWithTheSwitchOff)
{
    // SetUp switched the lines on, so this has to come first in the test.
    gEnableNetErr = false;
    ForgetfulSocket s;
    ASSERT_TRUE(s.Socket("127.0.0.1", 9, "[quiet]", true));
    s.CloseBehindItsBack();
    int timed_out = -1;
    EXPECT_FALSE(s.Select(false, 10, &timed_out));
    EXPECT_EQ(timed_out, 0);
    s.Forget();
    std::uint8_t byte = 0;
    // After Forget the descriptor is -1, so this receive fails too, again without a line.
    EXPECT_FALSE(s.Recv(&byte, 1));
    SyncSocket t;
    ASSERT_TRUE(t.Socket("127.0.0.1", 9, "[quiet]", true));
    t.Close(__LINE__);
    // Covers the lines of Select, Recv and also Close, which logs a kill_sock line when the switch
    // is on.
    EXPECT_EQ(Log(), "");
}

TEST_F(NetSyncSocket, DatagramPair)
{
    SyncSocket rx;
    ASSERT_TRUE(rx.Socket("127.0.0.1", 0, "[rx]", false));
    // Port 0 lets the system choose; getsockname then gives the port that the sender needs as its
    // target.
    ASSERT_TRUE(rx.Bind("127.0.0.1", 0));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(rx.sock(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    SyncSocket tx;
    ASSERT_TRUE(tx.Socket("127.0.0.1", ntohs(a.sin_port), "[tx]", false));
    const char msg[] = "datagram";
    // The size is 9, the eight letters and the closing zero, so the received buffer can be
    // compared as a string.
    ASSERT_TRUE(tx.SendTo(msg, sizeof msg));
    EXPECT_FALSE(tx.first_send_pending());
    char buf[64] = {};
    // In and out: the buffer's 64 bytes going in, the datagram's 9 coming back.
    unsigned size = sizeof buf;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ASSERT_TRUE(rx.RecvFrom(buf, &size, reinterpret_cast<sockaddr*>(&from), &from_len));
    EXPECT_EQ(size, sizeof msg);
    EXPECT_STREQ(buf, msg);
    // No second datagram is waiting and no time-out is set, so a real receive would block here. A
    // length of zero must return true at once, and null address arguments are accepted.
    unsigned zero = 0;
    EXPECT_TRUE(rx.RecvFrom(buf, &zero, nullptr, nullptr));
}

} // namespace
