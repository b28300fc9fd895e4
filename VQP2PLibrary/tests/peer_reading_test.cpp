// What the writer of a loopback TCP connection sees of its reader's progress
// (core/common/peer_reading.h), against the reader's own count of the bytes waiting for it
// (FIONREAD on the reader's socket): byte by byte, well below what the receive window shows;
// whatever address the reader bound, when the listener's address is a loopback one; and
// nothing counted as taken when the kernel refuses the look.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/common/peer_reading.h"
#include "support/app_connection.h"
#include "support/p2p_test_util.h"
#include "support/refused_peer_lookup.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

int WaitingForReader(const p2ptest::App& reader)
{
    int waiting = -1;
    return ::ioctl(reader.fd(), FIONREAD, &waiting) == 0 ? waiting : -1;
}

// A writer accepted on the test's own loopback address and its reader.
struct LoopbackPair {
    boost::asio::io_context io;
    const boost::asio::ip::address address = boost::asio::ip::make_address(p2ptest::OwnLoopbackAddress());
    tcp::acceptor acceptor{io, tcp::endpoint(address, 0)};
    p2ptest::App reader{acceptor.local_endpoint().port(), address.to_string()};
    tcp::socket writer{io};
    LoopbackPair()
    {
        if (reader.ok())
            acceptor.accept(writer);
    }
};

TEST(PeerReading, AReadersProgressIsSeenByteByByte)
{
    LoopbackPair pair;
    auto& reader = pair.reader;
    auto& writer = pair.writer;
    ASSERT_TRUE(reader.ok());
    writer.non_blocking(true);
    const std::string data(256u << 10, 'x');
    boost::system::error_code ec;
    const std::size_t written = writer.write_some(boost::asio::buffer(data), ec);
    ASSERT_FALSE(ec);
    ASSERT_GT(written, 8192u);
    std::string got;
    for (const std::size_t step : {0u, 1u, 1000u, 4096u, 1u}) {
        SCOPED_TRACE(got.size() + step);
        if (step > 0)
            ASSERT_TRUE(reader.Read(got.size() + step, got, 5s));
        // What is still in flight reaches the reader's queue soon: then the two views agree.
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] {
                const auto unread = vq_p2p::local_peer_unread_bytes(writer);
                const auto progress = vq_p2p::progress_of_reader(writer, written);
                return unread && static_cast<int>(*unread) == WaitingForReader(reader) &&
                       progress.taken == got.size();
            },
            5s))
            << "reader's count " << WaitingForReader(reader) << ", taken "
            << vq_p2p::progress_of_reader(writer, written).taken.value_or(~0ull);
    }
}

TEST(PeerReading, NothingIsToldOfASocketWithoutAPeer)
{
    boost::asio::io_context io;
    tcp::socket unopened(io);
    EXPECT_FALSE(vq_p2p::local_peer_unread_bytes(unopened));
    tcp::socket unconnected(io, tcp::v4());
    EXPECT_FALSE(vq_p2p::local_peer_unread_bytes(unconnected));
}

// In a network namespace of the calling thread's own (lo up, and kOtherAddress, not a
// loopback address, on it as well): a host whose programs may bind any of its addresses.
constexpr const char* kOtherAddress = "10.78.0.1";

bool EnterOwnNetwork(std::string& why)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq up{};
    std::strncpy(up.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &up) == 0;
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* a = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, kOtherAddress, &a->sin_addr);
    ok = ok && ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
    if (!ok)
        why = std::string("lo: ") + std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The kernel is asked whenever the listener's own address is a loopback one, whatever
// address the reader bound (the caller's choice, so any value an attacker likes); never
// for a listener on another address, whose peers may be of other hosts.
TEST(PeerReading, AReaderIsSeenWhateverAddressItBindsWhenTheListenerIsOnLoopback)
{
    struct Row {
        const char* listen;
        const char* bind;
        bool seen;
    };
    const Row rows[] = {{"127.0.0.1", "", true},
                        {"127.0.0.1", "127.0.0.1", true},
                        {"127.0.0.1", "127.9.8.7", true},
                        {"127.0.0.1", kOtherAddress, true},
                        {"127.3.2.1", kOtherAddress, true},
                        {kOtherAddress, "127.0.0.1", false},
                        {kOtherAddress, kOtherAddress, false}};
    std::string why;
    bool entered = false;
    std::vector<std::string> failures;
    // A thread of its own enters the namespace, which ends with it.
    std::thread inside([&] {
        entered = EnterOwnNetwork(why);
        if (!entered)
            return;
        for (const Row& row : rows) {
            const std::string name = std::string(row.listen) + " from " + (*row.bind ? row.bind : "any");
            boost::asio::io_context io;
            tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address(row.listen), 0));
            p2ptest::App reader(acceptor.local_endpoint().port(), row.listen, row.bind);
            if (!reader.ok()) {
                failures.push_back(name + ": no connection");
                continue;
            }
            tcp::socket writer(io);
            acceptor.accept(writer);
            const std::string data(70000, 'x');
            boost::asio::write(writer, boost::asio::buffer(data));
            std::string got;
            reader.Read(1000, got, 5s);
            const bool agree = p2ptest::WaitFor(
                [&] {
                    const auto look = vq_p2p::look_at_local_peer(writer);
                    if (look.unseen)
                        return false;
                    if (!row.seen)
                        return !look.counts;
                    return look.counts && static_cast<int>(look.counts->unread) == WaitingForReader(reader) &&
                           vq_p2p::progress_of_reader(writer, data.size()).taken == got.size();
                },
                5s);
            if (!agree)
                failures.push_back(name + (row.seen ? ": not seen" : ": looked up"));
        }
    });
    inside.join();
    if (!entered)
        GTEST_SKIP() << "needs a network namespace of its own (root): " << why;
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A kernel that will not tell (a sandbox denying netlink sockets): the reader cannot be
// seen, nothing acknowledged counts as taken, and only the process's first refusal asks
// for its line. Once the kernel tells again, the reader is seen again.
TEST(PeerReading, ARefusedLookCountsNothingAsTakenAndIsToldOnce)
{
    LoopbackPair pair;
    auto& reader = pair.reader;
    auto& writer = pair.writer;
    ASSERT_TRUE(reader.ok());
    const std::string data(4096, 'x');
    boost::asio::write(writer, boost::asio::buffer(data));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return WaitingForReader(reader) == static_cast<int>(data.size()); }, 5s));

    vq_p2p::reader_progress first, second;
    vq_p2p::local_peer_look look;
    {
        const p2ptest::RefusedPeerLookup refused;
        first = vq_p2p::progress_of_reader(writer, data.size());
        second = vq_p2p::progress_of_reader(writer, data.size());
        look = vq_p2p::look_at_local_peer(writer);
    }
    EXPECT_EQ(first.acked, data.size()) << "acknowledged, all of it";
    EXPECT_FALSE(first.taken) << "but none of it counted as taken";
    EXPECT_FALSE(second.taken);
    EXPECT_TRUE(look.unseen);
    EXPECT_FALSE(look.counts);
    EXPECT_TRUE(first.first_refusal);
    EXPECT_FALSE(second.first_refusal);
    EXPECT_FALSE(look.first_refusal);
    const auto again = vq_p2p::progress_of_reader(writer, data.size());
    EXPECT_EQ(again.taken, 0u) << "seen again: nothing read yet";
    EXPECT_FALSE(again.first_refusal);
}

// A kernel with socket diagnostics but without their TCP part answers every look "no such
// socket", as it does for a peer that is gone: a look at the writer's own socket, which it
// surely has while connected, tells them apart. The peer that is gone (reset) is no
// refusal; the kernel without TCP diagnostics is one, told once.
TEST(PeerReading, AKernelWithoutTcpDiagnosticsIsARefusalAPeerThatIsGoneIsNot)
{
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.reader.ok());
        pair.reader.Reset();
        ASSERT_TRUE(p2ptest::WaitFor(
            [&] {
                const auto look = vq_p2p::look_at_local_peer(pair.writer);
                return !look.counts && !look.unseen && !look.first_refusal;
            },
            5s));
    }
    LoopbackPair pair;
    ASSERT_TRUE(pair.reader.ok());
    const p2ptest::NoTcpDiagnostics without;
    const auto first = vq_p2p::look_at_local_peer(pair.writer);
    const auto second = vq_p2p::look_at_local_peer(pair.writer);
    EXPECT_FALSE(first.counts);
    EXPECT_TRUE(first.unseen);
    EXPECT_TRUE(first.first_refusal);
    EXPECT_TRUE(second.unseen);
    EXPECT_FALSE(second.first_refusal);
}

} // namespace
