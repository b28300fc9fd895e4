// The stream transport's supervision at its real timing (slow).
#include <gtest/gtest.h>

#include "stream_transport_fixture.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::LoopbackServer;
using vqnettest::NetStreamTransport;
using vqnettest::ProbeClient;
using vqnettest::ReadFor;

// The worked example at its real timing: dropped about 32 s after the last data.
TEST_F(NetStreamTransport, SlowSilentServerAtRealTiming)
{
    LoopbackServer server([&](int fd, int index) {
        if (index == 0)
            ReadFor(fd, 45s);
    });
    auto client = std::make_shared<ProbeClient>();
    client->limits = vq::tcp_client::timing();
    client->set_server("127.0.0.1", "", server.port(), 1, false);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->WaitStatusCount(4, 1, 45s));
    EXPECT_TRUE(client->StoppedWith("read timer time out"));
    EXPECT_EQ(client->receive_timeout_warnings.load(), 1);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(client->closed_at - client->connected_at);
    EXPECT_GE(took.count(), 30);
    EXPECT_LE(took.count(), 36);
    client->stop_sync("test");
}

} // namespace
