// Programs the application starts get none of the library's sockets: a child that
// inherited a bound UDP port would hold it (and receive on it) after the library closed
// its end. A child lists its own descriptors that are sockets while each generation's UDP
// client holds a bound socket.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "recording_udp_client.h"
#include "v0/common/io_service_pool.h"

namespace {

using namespace std::chrono_literals;

// The descriptors of the child itself that are sockets, as "fd fd ..." after "sockets:".
std::string SocketsSeenByAChild()
{
    vq_p2p_test::child_process child({"/usr/bin/python3", "-c",
                                      "import os\n"
                                      "d = '/proc/self/fd'\n"
                                      "fds = []\n"
                                      "for f in sorted(os.listdir(d)):\n"
                                      "    try:\n"
                                      "        if os.readlink(d + '/' + f).startswith('socket:'):\n"
                                      "            fds.append(f)\n"
                                      "    except OSError:\n"
                                      "        pass\n"
                                      "print('sockets:' + ' '.join(fds))\n"});
    std::string line;
    if (!child.started() || !child.read_line(line, 10000))
        return "<no answer: " + child.error_output() + ">";
    child.wait(5000);
    return line;
}

} // namespace

class P2PSocketInheritance : public P2PLibraryFixture {};

TEST_F(P2PSocketInheritance, AStartedProgramInheritsNoneOfTheLibrarysSockets)
{
    ASSERT_EQ(SocketsSeenByAChild(), "sockets:") << "the test's own process must start with none";

    auto v0 = std::make_shared<p2ptest::RecordingUdpClient>(vq_p2p::io_service_pool::instance().get_io_service());
    v0->set_local_ip_and_port(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_NE(v0->sync_bind_first(), 0);
    auto v1 = std::make_shared<p2ptest::RecordingUdpClientV1>();
    ASSERT_NE(v1->udp_bind_first(0), 0);

    EXPECT_EQ(SocketsSeenByAChild(), "sockets:");

    v0->stop_sync();
    v1->stop("test end", {}, 0, true);
}
