// The adapter's LAN device search and settings change against the simulated recorder's
// LAN responders, between two network namespaces joined by a veth pair that each case
// makes and removes: the devices answer from the second, while the whole library side of
// the process runs inside the first, so that no broadcast reaches the host's network.
// The libraries start inside it, since the threads they make (the network library's io
// threads, the play library's task pool that runs the search) stay in the namespace they
// were made in: each case needs a process of its own (CTest runs every case alone) and
// skips when the libraries had been started before it. Skipped without root.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKDeviceSearch.h"
#include "adapter/QZKLibraryStart.h"

#include "adapter_device_fixture.h"
#include "netns_pair.h"

#include "VQNetLan.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace {

using vqdevicetest::Until;
using vqdevicetest::Window;
using vqnettest::NamespacePair;

// The identity text of a search reply (at offset 240 of its 452 bytes).
std::string IdentityOf(const QByteArray& reply)
{
    if (reply.size() < VQNET_SEARCH_RSP_SIZE)
        return std::string();
    const char* text = reply.constData() + VQNET_SEARCH_RSP_IDENTITY;
    return std::string(text, strnlen(text, VQNET_SEARCH_RSP_SIZE - VQNET_SEARCH_RSP_IDENTITY));
}

// The responder fills the bytes before the identity with (7 i + 3) mod 256.
bool HeadPatternKept(const QByteArray& reply)
{
    for (int i = 0; i < VQNET_SEARCH_RSP_IDENTITY; ++i)
        if (static_cast<unsigned char>(reply[i]) != ((i * 7 + 3) & 0xFF))
            return false;
    return true;
}

class AdapterLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = vqnettest::MissingForNamespaces(false); !missing.empty())
            GTEST_SKIP() << missing;
        static bool s_namespaceUsed = false;
        if (s_namespaceUsed || QZKLibraryStart::NetStarted() || QZKLibraryStart::PlayStarted())
            GTEST_SKIP() << "needs a process whose libraries start inside the namespace (run the case alone)";
        s_namespaceUsed = true;
        m_lab = std::make_unique<NamespacePair>();
        ASSERT_TRUE(m_lab->ok());
        m_home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int inside = open(("/var/run/netns/" + m_lab->a()).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_home, 0);
        ASSERT_GE(inside, 0);
        m_entered = setns(inside, CLONE_NEWNET) == 0;
        close(inside);
        ASSERT_TRUE(m_entered);
        // The lazy start of the libraries, now inside the LAN host.
        ASSERT_EQ(QZKAdapterStopSearch(0), 0);
    }
    void TearDown() override
    {
        QZKAdapterStopSearch(0);
        for (auto& d : m_devices)
            d->Stop();
        QZKAdapterRelease();
        if (m_entered)
            setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            close(m_home);
        m_lab.reset();
    }

    // A responder on UDP 9333 of the second namespace, as a device on the LAN.
    vqnettest::SimRec& StartDevice(const std::string& identity, Json::Value cfg = Json::Value(Json::objectValue))
    {
        cfg["address"] = "0.0.0.0";
        cfg["port"] = 9333;
        cfg["reuse"] = true;
        cfg["netns"] = m_lab->b();
        cfg["identity"] = identity;
        m_devices.push_back(std::make_unique<vqnettest::SimRec>());
        EXPECT_TRUE(m_devices.back()->StartLan(cfg));
        return *m_devices.back();
    }

    std::unique_ptr<NamespacePair> m_lab;
    std::vector<std::unique_ptr<vqnettest::SimRec>> m_devices;
    int m_home = -1;
    bool m_entered = false;
};

bool EndSeen(const Window& w)
{
    for (const auto& e : w.OfType(kZKEventSearchReply))
        if (!e.hasData)
            return true;
    return false;
}

TEST_F(AdapterLan, SearchPostsOneReplyPerDeviceThenAnEmptyEnd)
{
    StartDevice("DEV-LAN-ONE");
    StartDevice("DEV-LAN-TWO");
    Window window;
    int user = 0;
    QZKUserParam param{&window, &user};
    const int contextsBefore = QZKLiveSearchContexts();
    ASSERT_EQ(QZKAdapterSearchDev(0, &param), 0);
    ASSERT_NE(g_ZKsearch, nullptr);
    // A second search while this one runs starts nothing.
    Window other;
    QZKUserParam otherParam{&other, &user};
    EXPECT_EQ(QZKAdapterSearchDev(0, &otherParam), 1);
    EXPECT_EQ(QZKLiveSearchContexts(), contextsBefore + 1);

    ASSERT_TRUE(Until([&] { return EndSeen(window); }));
    const auto events = window.OfType(kZKEventSearchReply);
    std::multiset<std::string> identities;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto& e = events[i];
        ASSERT_TRUE(e.hasData) << "only the last event is the end mark";
        EXPECT_EQ(e.length, static_cast<unsigned>(VQNET_SEARCH_RSP_SIZE));
        EXPECT_EQ(e.user, &user);
        EXPECT_TRUE(HeadPatternKept(e.data));
        identities.insert(IdentityOf(e.data));
    }
    EXPECT_EQ(identities, (std::multiset<std::string>{"DEV-LAN-ONE", "DEV-LAN-TWO"}));
    const auto& end = events.back();
    EXPECT_FALSE(end.hasData);
    EXPECT_EQ(end.length, 0u);
    EXPECT_EQ(end.user, nullptr);
    EXPECT_TRUE(window.AllOnMainThread());
    EXPECT_TRUE(other.seen.empty());

    // The library's end came first: the adapter's stop frees the context.
    EXPECT_EQ(QZKLiveSearchContexts(), contextsBefore + 1);
    EXPECT_EQ(QZKAdapterStopSearch(0), 0);
    EXPECT_EQ(g_ZKsearch, nullptr);
    EXPECT_EQ(QZKLiveSearchContexts(), contextsBefore);
    // Each device saw the search arrive from the LAN host.
    for (auto& d : m_devices) {
        bool fromHost = false;
        for (const Json::Value& e : d->WireLog())
            fromHost = fromHost || (e["kind"].asString() == "search" && e["from"].asString() == "10.99.0.1");
        EXPECT_TRUE(fromHost);
    }

    // A new search may start once the first is stopped.
    Window again;
    QZKUserParam againParam{&again, &user};
    ASSERT_EQ(QZKAdapterSearchDev(0, &againParam), 0);
    ASSERT_TRUE(Until([&] { return EndSeen(again); }));
    EXPECT_EQ(again.OfType(kZKEventSearchReply).size(), 3u);
}

TEST_F(AdapterLan, SearchStoppedBeforeItsEndIsFreedAtTheLibrarysEnd)
{
    // A device that answers after the stop, within the library's receive window.
    Json::Value slow;
    slow["answer_delay_ms"] = 150;
    vqnettest::SimRec& device = StartDevice("DEV-LAN-LATE", slow);
    Window window;
    int user = 0;
    QZKUserParam param{&window, &user};
    const int contextsBefore = QZKLiveSearchContexts();
    ASSERT_EQ(QZKAdapterSearchDev(0, &param), 0);
    EXPECT_EQ(QZKAdapterStopSearch(0), 0);
    EXPECT_EQ(g_ZKsearch, nullptr);
    // The library still holds the context until its end call, then frees it.
    ASSERT_TRUE(Until([&] { return QZKLiveSearchContexts() == contextsBefore; }));
    vqdevicetest::PumpFor(300);
    EXPECT_TRUE(window.seen.empty()) << "nothing reaches the window after the stop";
    EXPECT_EQ(QZKLiveSearchContexts(), contextsBefore);
    bool answered = false;
    for (const Json::Value& e : device.WireLog())
        answered = answered || e["kind"].asString() == "answered";
    EXPECT_TRUE(answered) << "the device did answer, after the stop";

}

TEST_F(AdapterLan, SetNewDevInfoIsTrueWhenTheDeviceAccepts)
{
    Json::Value accepting;
    accepting["device_key"] = "KEY-LAN";
    vqnettest::SimRec& device = StartDevice("DEV-LAN-SET", accepting);
    _NewNetMDevInfoReq_ request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.data, "KEY-LAN", 7);
    std::memcpy(request.data + 16, "name", 4);
    EXPECT_TRUE(QZKAdapterSetNewDevInfo(&request));
    bool seen = false;
    for (const Json::Value& e : device.WireLog())
        if (e["kind"].asString() == "modify") {
            seen = true;
            EXPECT_EQ(e["key"].asString(), "KEY-LAN");
            EXPECT_EQ(e["from"].asString(), "10.99.0.1");
        }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(QZKAdapterSetNewDevInfo(nullptr));
}

TEST_F(AdapterLan, SetNewDevInfoIsFalseWhenNoDeviceAccepts)
{
    Json::Value other;
    other["device_key"] = "KEY-OTHER";
    StartDevice("DEV-LAN-SET", other);
    _NewNetMDevInfoReq_ request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.data, "KEY-LAN", 7);
    EXPECT_FALSE(QZKAdapterSetNewDevInfo(&request));
}

} // namespace
