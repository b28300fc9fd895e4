// Broadcasts to 255.255.255.255 between two network namespaces joined by a veth pair,
// which each test creates and removes: the senders' sockets are made inside the first
// (a LAN host: its address and a default route through the pair), the simulated device
// answers from the second, where a tshark capture on its end of the pair sees what
// arrived. The host's network is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include "lan_fixture.h"
#include "netns_pair.h"
#include "net_peer_process.h"
#include "VQNetLan.h"
#include "vq_lan/CBoardCastTool.h"
#include "vq_lan/CSearchDevice.h"
#include "vq_lan/broadcast_modify.h"

namespace {

using vqnettest::HostOrder;
using vqnettest::LanCall;
using vqnettest::LanCalls;
using vqnettest::MissingForNamespaces;
using vqnettest::NamespacePair;
using vqnettest::NetOrder;

// One datagram tshark saw arrive.
struct Seen {
    std::string destination;
    unsigned port = 0;
    unsigned payload = 0;
};

// tshark on one link of a namespace, datagrams to UDP port 9333 only; stopped (and its
// capture helper with it) when the object ends, or by itself after 60 s.
class Capture {
public:
    Capture(const std::string& dir, const std::string& ns, const std::string& link)
        : m_process({"ip", "netns", "exec", ns, "tshark", "-i", link, "-l", "-n", "-f", "udp dst port 9333", "-T",
                     "fields", "-e", "ip.dst", "-e", "udp.dstport", "-e", "udp.length", "-a", "duration:60"},
                    dir + "/tshark_" + ns + ".txt")
    {
        m_ready = !m_process.wait_for("Capturing on", std::chrono::seconds(60)).empty();
    }
    bool ready() const { return m_ready; }
    // The datagrams seen once there are `count` of them, or at the end of a bounded wait.
    std::vector<Seen> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::vector<Seen> seen = Parse();
            if (seen.size() >= count || std::chrono::steady_clock::now() >= end)
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string output() const { return m_process.output(); }

private:
    std::vector<Seen> Parse() const
    {
        std::vector<Seen> out;
        std::istringstream lines(m_process.output());
        std::string line;
        while (std::getline(lines, line)) {
            char destination[64] = {};
            unsigned port = 0, length = 0;
            if (std::sscanf(line.c_str(), "%63[0-9.]\t%u\t%u", destination, &port, &length) == 3 && length >= 8)
                out.push_back({destination, port, length - 8});
        }
        return out;
    }

    vqnettest::PeerProcess m_process;
    bool m_ready = false;
};

// Runs `start` on a thread inside namespace `ns` while the io thread is there as well, so
// that the local interface list, the sender threads and the sockets the io thread makes
// for what `start` posts all belong to it; both threads go back home afterwards.
bool StartInNamespace(const std::string& ns, const std::function<void()>& start)
{
    const int inside = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    bool io_inside = false, caller_inside = false;
    if (inside >= 0 && home >= 0) {
        vqnettest::NetIo().sync_call([&] { io_inside = setns(inside, CLONE_NEWNET) == 0; });
        if (io_inside)
            std::thread([&] {
                caller_inside = setns(inside, CLONE_NEWNET) == 0;
                if (caller_inside)
                    start();
            }).join();
        // After whatever `start` posted.
        vqnettest::NetIo().sync_call([&] { setns(home, CLONE_NEWNET); });
    }
    if (inside >= 0)
        close(inside);
    if (home >= 0)
        close(home);
    return io_inside && caller_inside;
}

// The device of the second namespace on port 9333, as on a LAN.
bool StartDevice(vqnettest::SimRec& device, const NamespacePair& lab, Json::Value cfg)
{
    cfg["address"] = "0.0.0.0";
    cfg["port"] = 9333;
    cfg["reuse"] = true;
    cfg["netns"] = lab.b();
    return device.StartLan(cfg);
}

void ExpectAllBroadcastTo9333(const std::vector<Seen>& seen, const std::vector<unsigned>& sizes)
{
    ASSERT_FALSE(seen.empty());
    for (const Seen& s : seen) {
        EXPECT_EQ(s.destination, "255.255.255.255");
        EXPECT_EQ(s.port, 9333u);
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), s.payload), sizes.end()) << s.payload;
    }
}

TEST(NetLanNamespaces, BroadcastTo255ReachesADeviceOnTheOtherSide)
{
    if (const std::string missing = MissingForNamespaces(false); !missing.empty())
        GTEST_SKIP() << missing;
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

class NetLanNamespaceForms : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = MissingForNamespaces(true); !missing.empty())
            GTEST_SKIP() << missing;
        vqnettest::ResetNetLibrary();
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
        m_lab = std::make_unique<NamespacePair>();
        ASSERT_TRUE(m_lab->ok());
        m_capture = std::make_unique<Capture>(m_dir.path(), m_lab->b(), m_lab->b_link());
        ASSERT_TRUE(m_capture->ready()) << m_capture->output();
    }
    void TearDown() override
    {
        m_device.Stop();
        m_capture.reset();
        m_lab.reset();
        vqnettest::ResetNetLibrary();
    }

    vqtest::TempDir m_dir;
    std::unique_ptr<NamespacePair> m_lab;
    std::unique_ptr<Capture> m_capture;
    vqnettest::SimRec m_device;
};

// The device search through its C entry with every default (port 9333, the broadcast
// address, the namespace's own interface list): one answer, then the end mark.
TEST_F(NetLanNamespaceForms, SearchDevice)
{
    Json::Value cfg;
    cfg["identity"] = "DEV-NS-SEARCH";
    ASSERT_TRUE(StartDevice(m_device, *m_lab, cfg));
    struct Result {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> identities;
        int ends = 0;
    } result;
    VQNetSearchDeviceParam p{};
    p.callback = [](SearchDevRsp* rsp, void* user) {
        auto* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        if (rsp == nullptr)
            ++r->ends;
        else
            r->identities.emplace_back(reinterpret_cast<const char*>(rsp->data + VQNET_SEARCH_RSP_IDENTITY));
        r->cv.notify_all();
    };
    p.user = &result;
    p.kind = 1;
    p.answer_window_ms = 1000;
    void* handle = nullptr;
    ASSERT_TRUE(StartInNamespace(m_lab->a(), [&] { handle = VQNetStartSearchDevice(&p); }));
    ASSERT_NE(handle, nullptr);
    {
        std::unique_lock<std::mutex> lock(result.mutex);
        EXPECT_TRUE(result.cv.wait_for(lock, std::chrono::seconds(15), [&] { return result.ends > 0; }));
    }
    VQNetStopSearchDevice(&handle);
    {
        std::lock_guard<std::mutex> lock(result.mutex);
        EXPECT_EQ(result.identities, std::vector<std::string>{"DEV-NS-SEARCH"});
        EXPECT_EQ(result.ends, 1);
    }
    const std::vector<Seen> seen = m_capture->WaitFor(1);
    ASSERT_EQ(seen.size(), 1u) << m_capture->output();
    ExpectAllBroadcastTo9333(seen, {760});
    const std::vector<Json::Value> searches = vqnettest::LanLog(m_device, "search");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0]["from"].asString(), "10.99.0.1");
    EXPECT_EQ(searches[0]["to"].asString(), "255.255.255.255");
    EXPECT_EQ(searches[0]["main"].asUInt(), 618u);
}

// The settings change with byte 227 clear and short texts: both forms broadcast from the
// namespace's one address; the device accepts both and the result is 1.
TEST_F(NetLanNamespaceForms, SettingsChange)
{
    vqnet::modify_long_form record{};
    std::memcpy(record.data(), "KEY-NS", 6);
    std::memcpy(record.data() + 16, "name", 4);
    std::memcpy(record.data() + 80, "text", 4);
    record[144] = 10;
    record[145] = 99;
    record[146] = 0;
    record[147] = 2;
    Json::Value cfg;
    cfg["device_key"] = "KEY-NS";
    ASSERT_TRUE(StartDevice(m_device, *m_lab, cfg));
    vqnet::modify_settings settings; // port, broadcast address and local addresses as shipped
    settings.receive_timeout = std::chrono::milliseconds(3000);
    settings.give_up = std::chrono::milliseconds(4000);
    int result = -1;
    ASSERT_TRUE(StartInNamespace(m_lab->a(), [&] { result = vqnet::broadcast_modify(record.data(), settings); }));
    EXPECT_EQ(result, 1);
    const std::vector<Seen> seen = m_capture->WaitFor(2);
    ASSERT_EQ(seen.size(), 2u) << m_capture->output();
    ExpectAllBroadcastTo9333(seen, {16 + 744, 16 + 116});
    EXPECT_NE(seen[0].payload, seen[1].payload);
    const std::vector<Json::Value> changes = vqnettest::LanLog(m_device, "modify");
    ASSERT_EQ(changes.size(), 2u);
    for (const Json::Value& c : changes) {
        EXPECT_EQ(c["from"].asString(), "10.99.0.1");
        EXPECT_EQ(c["to"].asString(), "255.255.255.255");
        EXPECT_EQ(c["key"].asString(), "KEY-NS");
    }
}

// Provisioning through its C entry at a 200 ms interval: datagrams with rising sequence
// numbers, the device's answers as JSON, nothing after the stop.
TEST_F(NetLanNamespaceForms, Provisioning)
{
    Json::Value cfg;
    cfg["ip"] = "10.99.0.2";
    ASSERT_TRUE(StartDevice(m_device, *m_lab, cfg));
    struct Result {
        std::mutex mutex;
        std::vector<std::string> texts;
    } result;
    VQNetBoardCastToolParam p{};
    p.json = R"({"ssid":"net","ssid_password":"secret","send_interval_millisecond":200})";
    p.callback = [](const char* json, void* user) {
        auto* r = static_cast<Result*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->texts.emplace_back(json);
    };
    p.user = &result;
    void* handle = nullptr;
    ASSERT_TRUE(StartInNamespace(m_lab->a(), [&] { handle = VQNetStartBoardCastTool(&p); }));
    ASSERT_NE(handle, nullptr);
    const std::vector<Seen> seen = m_capture->WaitFor(3);
    VQNetStopBoardCastTool(&handle);
    ASSERT_GE(seen.size(), 3u) << m_capture->output();
    ExpectAllBroadcastTo9333(seen, {92});
    const std::vector<Json::Value> sent = vqnettest::LanLog(m_device, "provision");
    ASSERT_GE(sent.size(), 3u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["seq"].asUInt(), i);
        EXPECT_EQ(sent[i]["from"].asString(), "10.99.0.1");
        EXPECT_EQ(sent[i]["to"].asString(), "255.255.255.255");
    }
    std::lock_guard<std::mutex> lock(result.mutex);
    ASSERT_FALSE(result.texts.empty());
    Json::Value answer;
    std::istringstream in(result.texts[0]);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &answer, nullptr)) << result.texts[0];
    EXPECT_EQ(answer["ip"].asString(), "10.99.0.2");
    EXPECT_EQ(answer["device type"].asString(), "SIMREC-CAM");
}

} // namespace
