// The Python test peers behave as the socket tests expect them to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "media_fixture.h"
#include "netns_pair.h"
#include "p2p_test_util.h"
#include "test_ca.h"

namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The caller owns the returned descriptor and must close it; on failure the socket is closed here
// and -1 comes back.
int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = Loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to `want` bytes within `ms`; returns what came (empty on close or time-out).
std::string Read(int fd, std::size_t want, int ms, bool* closed = nullptr)
{
    std::string got;
    if (closed)
        *closed = false;
    // `want` only ends the loop. One recv may take up to 4096 bytes, so the text can be longer
    // than `want`, and `ms` is waited afresh before each recv.
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        // Zero is the peer's orderly close and a negative value an error such as a reset; both
        // count as closed. A poll that times out leaves the flag false, which tells a silent peer
        // from one that hangs up.
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace

TEST(P2PTestPeers, TcpEchoSilentAndCloseAtOnce)
{
    p2ptest::Peer echo("tcp-echo");
    p2ptest::Peer silent("silent");
    p2ptest::Peer closer("close-at-once");
    ASSERT_TRUE(echo.ok() && silent.ok() && closer.ok());

    int fd = Connect(echo.port());
    ASSERT_GE(fd, 0);
    // With MSG_NOSIGNAL a peer that has gone gives an error return here; a SIGPIPE would end the
    // whole test program.
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(Read(fd, 4, 3000), "ping");
    ::close(fd);

    fd = Connect(silent.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    // Starts as true, so the check below passes only if Read has reset it.
    bool closed = true;
    // A passing run waits the full 300 ms here, while the 3000 ms used elsewhere are upper limits
    // that a prompt answer cuts short.
    EXPECT_EQ(Read(fd, 1, 300, &closed), "");
    EXPECT_FALSE(closed);
    ::close(fd);

    fd = Connect(closer.port());
    ASSERT_GE(fd, 0);
    // Empty text alone could also mean a time-out; the flag shows that the peer ended the
    // connection.
    EXPECT_EQ(Read(fd, 1, 3000, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
}

TEST(P2PTestPeers, UdpEcho)
{
    p2ptest::Peer echo("udp-echo");
    ASSERT_TRUE(echo.ok());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in addr = Loopback(echo.port());
    ASSERT_EQ(::sendto(fd, "datagram", 8, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 8);
    EXPECT_EQ(Read(fd, 8, 3000), "datagram");
    ::close(fd);
}

TEST(P2PTestPeers, FullBacklogMakesConnectsHang)
{
    p2ptest::Peer listener("full-backlog");
    ASSERT_TRUE(listener.ok());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const sockaddr_in addr = Loopback(listener.port());
    const int ret = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // A non-blocking connect that cannot finish at once returns -1 with EINPROGRESS, so the test
    // itself does not hang.
    ASSERT_EQ(ret, -1);
    EXPECT_EQ(errno, EINPROGRESS);
    // POLLOUT is reported when a pending connect ends, in success or in failure, so 0 after 500 ms
    // means it is still undecided.
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 500), 0) << "the connect completed";
    ::close(fd);
}

TEST(P2PTestPeers, TlsEchoWithAChosenCertificate)
{
    if (!vqtest::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed";
    p2ptest::TestCa ca;
    ASSERT_TRUE(ca.ok());
    p2ptest::Peer peer("tls-echo", {ca.cert("other"), ca.key("other")});
    ASSERT_TRUE(peer.ok());
    // Starts as a failure, so a run that never sets it cannot pass as exit status 0.
    int status = -1;
    const std::string out = vqtest::RunCapture(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(peer.port()), "-CAfile", ca.ca_cert(),
         "-verify_hostname", "other.example", "-verify_return_error", "-brief"},
        &status);
    EXPECT_EQ(status, 0) << out;
}

// A namespace pair that a killed run left behind goes when the next pair is made: its
// name carries the process id of a process that is gone.
TEST(NetnsPairLeftovers, APairOfAGoneProcessIsRemovedByName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
    // buffers it shares a copy of with the test program.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    int status = 0;
    // Until it is reaped the child is a zombie whose process id still exists, so it would not yet
    // count as gone.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    // For process 4321 the name is "vqp2p4321a".
    const std::string left = "vqp2p" + std::to_string(gone) + "a";
    int ran = -1;
    vqtest::RunCapture({"/usr/sbin/ip", "netns", "add", left}, &ran);
    ASSERT_EQ(ran, 0);
    ASSERT_TRUE(std::filesystem::exists("/var/run/netns/" + left));
    {
        p2ptest::NetnsPair pair;
        EXPECT_TRUE(pair.ok()) << pair.why();
    }
    // The answer is kept before the clean-up, so a failing run removes the namespace and still
    // reports the failure.
    const bool still = std::filesystem::exists("/var/run/netns/" + left);
    if (still)
        vqtest::RunCapture({"/usr/sbin/ip", "netns", "del", left}, &ran);
    EXPECT_FALSE(still);
}
