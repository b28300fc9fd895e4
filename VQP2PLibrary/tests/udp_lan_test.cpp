// The UDP client's broadcast and multicast set-up across two network namespaces joined by
// a veth pair: the client's thread lives in A, the Python peers (peers/lan_peer.py) in B.
#include <gtest/gtest.h>

#include <thread>

#include "child_process.h"
#include "lan_test_fixture.h"
#include "netns_pair.h"
#include "p2p_test_util.h"
#include "recording_udp_client.h"
#include "v0/common/io_service_pool.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::NetnsPair;
using p2ptest::ReadUntil;
using p2ptest::RecordingUdpClient;
using udp = boost::asio::ip::udp;

const std::string kPeer = std::string(VQ_P2P_PEERS_DIR) + "/lan_peer.py";
constexpr const char* kGroup = "239.255.255.250";

// make_address throws on text that is not an IP address, so pass literals and not host names.
udp::endpoint Endpoint(const char* address, int port)
{
    return udp::endpoint(boost::asio::ip::make_address(address), static_cast<unsigned short>(port));
}

} // namespace

class P2PUdpLan : public NetnsLibraryFixture {
protected:
    std::shared_ptr<RecordingUdpClient> MakeClient()
    {
        auto c = std::make_shared<RecordingUdpClient>(vq_p2p::io_service_pool::instance().get_io_service());
        c->set_tick(1000ms);
        return c;
    }
};

TEST_F(P2PUdpLan, LimitedBroadcastReachesTheOtherSideAndASubnetBroadcastSetsNoOption)
{
    const int port = 47001;
    vq_p2p_test::child_process listener(pair_->InB({"/usr/bin/python3", kPeer, "listen", std::to_string(port)}));
    // The client must not start before the listener is bound: a UDP datagram with no receiver is
    // lost, and the first message is what the test looks for.
    ASSERT_TRUE(ReadUntil(listener, "ready", nullptr)) << listener.error_output();

    auto c = MakeClient();
    c->set_ip_and_port("255.255.255.255", port);
    c->set_local_ip_and_port(Endpoint(NetnsPair::kAddrA, 0));
    c->first_message = "broadcast hello";
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    // Linux refuses a send to a broadcast address on a socket without SO_BROADCAST, so the
    // delivery checked below depends on the option too.
    EXPECT_EQ(c->broadcast_option(), 1);
    std::string line;
    ASSERT_TRUE(ReadUntil(listener, "got ", &line)) << listener.error_output();
    // The space after the address closes it, so a longer address that merely starts with the same
    // digits does not match.
    EXPECT_NE(line.find(std::string("got ") + NetnsPair::kAddrA + " "), std::string::npos) << line;
    EXPECT_NE(line.find("broadcast hello"), std::string::npos) << line;
    c->stop_sync();

    auto d = MakeClient();
    d->set_ip_and_port(NetnsPair::kSubnetBroadcast, port);
    d->set_local_ip_and_port(Endpoint(NetnsPair::kAddrA, 0));
    // No first message is set here, so this half checks only the set-up: status 6 is reached with
    // the option left at 0.
    d->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return d->count(6) == 1; }, 5s));
    EXPECT_EQ(d->broadcast_option(), 0);
    d->stop_sync();
}

TEST_F(P2PUdpLan, AMulticastClientOnItsInterfaceReachesTheGroupButNotItself)
{
    const int port = 47002;
    vq_p2p_test::child_process member(
        pair_->InB({"/usr/bin/python3", kPeer, "group", kGroup, std::to_string(port), NetnsPair::kAddrB}));
    ASSERT_TRUE(ReadUntil(member, "ready", nullptr)) << member.error_output();

    auto c = MakeClient();
    c->set_ip_and_port(kGroup, port);
    // The local port equals the group's port, so the peer must see this exact port as the source,
    // and its answer comes back to it.
    c->set_local_ip_and_port(Endpoint(NetnsPair::kAddrA, port));
    c->first_message = "search";
    c->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    std::string line;
    ASSERT_TRUE(ReadUntil(member, "got ", &line)) << member.error_output();
    // The 6 is the length of "search" in bytes, and the source port is checked along with the
    // address.
    EXPECT_NE(line.find(std::string("got ") + NetnsPair::kAddrA + " " + std::to_string(port) + " 6 search"),
              std::string::npos)
        << line;
    // The member's answer comes back to the interface address; our own datagram does not.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !c->singles().empty(); }, 5s));
    // Multicast is looped back to the sending host by default on Linux. The pause gives such a
    // copy time to arrive, so that exactly one datagram means it was kept out.
    std::this_thread::sleep_for(300ms);
    const auto got = c->singles();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sender, std::string(NetnsPair::kAddrB) + ":" + std::to_string(port));
    EXPECT_EQ(got[0].bytes, "echo:search");
    c->stop_sync();
}

TEST_F(P2PUdpLan, AClientBoundToAnyAddressReceivesAGroupSendersDatagrams)
{
    const int port = 47003;
    auto c = MakeClient();
    c->set_ip_and_port(kGroup, port);
    // The port must be the group's own, because that is where the sender addresses its datagrams;
    // only the address is left open.
    c->set_local_ip_and_port(Endpoint("0.0.0.0", port));
    c->start();
    // The sender is launched only after status 6, since datagrams sent to the group before the
    // client is set up would be missed.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->count(6) == 1; }, 5s));
    vq_p2p_test::child_process sender(pair_->InB(
        {"/usr/bin/python3", kPeer, "send", kGroup, std::to_string(port), NetnsPair::kAddrB, "to the group", "3"}));
    ASSERT_TRUE(ReadUntil(sender, "sent", nullptr)) << sender.error_output();
    // The last argument above asks for 3 datagrams, and each must come as a single of its own.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return c->singles().size() == 3; }, 5s));
    for (const auto& d : c->singles()) {
        EXPECT_EQ(d.bytes, "to the group");
        // rfind with position 0 is a "starts with" test. The sender's port is not fixed, so the
        // match ends at the colon.
        EXPECT_EQ(d.sender.rfind(std::string(NetnsPair::kAddrB) + ":", 0), 0u) << d.sender;
    }
    c->stop_sync();
}
