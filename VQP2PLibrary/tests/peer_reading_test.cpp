// What the writer of a loopback TCP connection sees of its reader's progress
// (core/common/peer_reading.h), against the reader's own count of the bytes waiting for it
// (FIONREAD on the reader's socket): byte by byte, well below what the receive window shows.

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/peer_reading.h"
#include "support/app_connection.h"
#include "support/p2p_test_util.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

int WaitingForReader(const p2ptest::App& reader)
{
    int waiting = -1;
    return ::ioctl(reader.fd(), FIONREAD, &waiting) == 0 ? waiting : -1;
}

TEST(PeerReading, AReadersProgressIsSeenByteByByte)
{
    boost::asio::io_context io;
    const auto address = boost::asio::ip::make_address(p2ptest::OwnLoopbackAddress());
    tcp::acceptor acceptor(io, tcp::endpoint(address, 0));
    p2ptest::App reader(acceptor.local_endpoint().port(), address.to_string());
    ASSERT_TRUE(reader.ok());
    tcp::socket writer(io);
    acceptor.accept(writer);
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
                return unread && static_cast<int>(*unread) == WaitingForReader(reader) &&
                       vq_p2p::bytes_taken_by_reader(writer, written) == got.size();
            },
            5s))
            << "reader's count " << WaitingForReader(reader) << ", taken "
            << vq_p2p::bytes_taken_by_reader(writer, written);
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

} // namespace
