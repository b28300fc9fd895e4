// A search broadcast to 255.255.255.255 between two network namespaces joined by a veth
// pair, which the test creates and removes: the client's socket is made inside the first,
// the simulated device answers from the second; the host's network is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <set>
#include <string>

#include "lan_fixture.h"

namespace {

using vqnettest::HostOrder;
using vqnettest::LanCall;
using vqnettest::LanCalls;
using vqnettest::NetOrder;

bool Ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    int status = -1;
    vqtest::RunCapture(argv, &status);
    return status == 0;
}

// Two namespaces and a veth pair between them: 10.99.0.1/24 in the first, 10.99.0.2/24 in
// the second. Removed (with the pair) when the object ends.
class NamespacePair {
public:
    NamespacePair()
        : m_a("vqlan" + std::to_string(getpid()) + "a"),
          m_b("vqlan" + std::to_string(getpid()) + "b")
    {
        const std::string va = "vqla" + std::to_string(getpid());
        const std::string vb = "vqlb" + std::to_string(getpid());
        m_ok = Ip({"netns", "add", m_a}) && Ip({"netns", "add", m_b}) &&
               Ip({"link", "add", va, "netns", m_a, "type", "veth", "peer", "name", vb, "netns", m_b}) &&
               Ip({"-n", m_a, "addr", "add", "10.99.0.1/24", "dev", va}) &&
               Ip({"-n", m_b, "addr", "add", "10.99.0.2/24", "dev", vb}) && Ip({"-n", m_a, "link", "set", va, "up"}) &&
               Ip({"-n", m_b, "link", "set", vb, "up"});
    }
    ~NamespacePair()
    {
        Ip({"netns", "del", m_a});
        Ip({"netns", "del", m_b});
    }
    bool ok() const { return m_ok; }
    const std::string& a() const { return m_a; }
    const std::string& b() const { return m_b; }

private:
    std::string m_a, m_b;
    bool m_ok = false;
};

TEST(NetLanNamespaces, BroadcastTo255ReachesADeviceOnTheOtherSide)
{
    if (geteuid() != 0 || !vqtest::HaveProgram("ip"))
        GTEST_SKIP() << "needs root and iproute2";
    vqtest::TempDir dir;
    vqnettest::ResetNetLibrary();
    ASSERT_EQ(vqnet::start_library(dir.path()), 1);
    {
        NamespacePair lab;
        ASSERT_TRUE(lab.ok());
        vqnettest::SimRec device;
        Json::Value cfg;
        cfg["address"] = "0.0.0.0";
        cfg["netns"] = lab.b();
        cfg["identity"] = "DEV-NS";
        ASSERT_TRUE(device.StartLan(cfg));

        LanCalls calls;
        vqnet::lan_search_request req;
        req.kind = 1;
        req.receive_ms = 1000;
        auto client = std::make_shared<vqnet::vq_boardcast_client>(vqnettest::NetIo(), NetOrder("10.99.0.1"), 0, 0,
                                                                   req, calls.Search());
        client->port = static_cast<std::uint16_t>(device.port());
        EXPECT_EQ(client->broadcast_address, 0xFFFFFFFFu);

        // The client's socket is made on the io thread while that thread is in the first
        // namespace; the thread goes back right after the start.
        const int in_a = open(("/var/run/netns/" + lab.a()).c_str(), O_RDONLY | O_CLOEXEC);
        const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in_a, 0);
        ASSERT_GE(home, 0);
        bool entered = false;
        ASSERT_TRUE(vqnettest::NetIo().sync_call([&] {
            entered = setns(in_a, CLONE_NEWNET) == 0;
            client->start();
            vqnettest::NetIo().post([home] { setns(home, CLONE_NEWNET); });
        }));
        ASSERT_TRUE(entered);
        const bool ended = calls.WaitEnd();
        client->stop();
        close(in_a);
        close(home);
        ASSERT_TRUE(ended);
        const std::vector<LanCall> got = calls.Calls();
        ASSERT_EQ(LanCalls::Replies(got).size(), 1u);
        EXPECT_EQ(LanCalls::Replies(got)[0].identity(), "DEV-NS");
        EXPECT_EQ(LanCalls::Ends(got), 1);
        const std::vector<Json::Value> searches = vqnettest::LanLog(device, "search");
        ASSERT_EQ(searches.size(), 1u);
        EXPECT_EQ(searches[0]["from"].asString(), "10.99.0.1");
        device.Stop();
    }
    vqnettest::ResetNetLibrary();
}

} // namespace
