// The LAN broadcast client against simulated devices on loopback: range and broadcast
// searches with their records, ignored datagrams and the one end callback after the
// receive time-out; the provisioning tool's datagrams and replies; stop from inside a
// callback, from another thread, and failures that end the client at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include "lan_fixture.h"
#include "vq_common/vq_net_log.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::HostOrder;
using vqnettest::LanCall;
using vqnettest::LanCalls;
using vqnettest::LanLog;
using vqnettest::NetOrder;
using vqnettest::SimRec;

constexpr std::uint8_t kKind = 1; // search code 618

class NetLanClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
        ASSERT_TRUE(vqnet::log_file_open(m_dir.file("net.log")));
        gEnableBroadcastStatus = true;
    }
    void TearDown() override
    {
        for (auto& client : m_clients)
            client->stop();
        for (auto& rec : m_recs)
            rec->Stop();
        vqnettest::ResetNetLibrary();
    }

    // Starts a device for each entry (its address and behaviour), all on one port.
    bool StartDevices(const std::vector<std::pair<std::string, Json::Value>>& devices, int port = 0)
    {
        for (const auto& d : devices) {
            Json::Value c = d.second;
            c["address"] = d.first;
            c["port"] = port;
            if (!c.isMember("identity"))
                c["identity"] = "DEV-" + d.first;
            auto rec = std::make_unique<SimRec>();
            if (!rec->StartLan(c))
                return false;
            port = rec->port();
            m_recs.push_back(std::move(rec));
        }
        m_port = static_cast<std::uint16_t>(port);
        return true;
    }

    std::shared_ptr<vqnet::vq_boardcast_client> Search(const char* local, const char* first, std::uint32_t count,
                                                       std::uint32_t receive_ms, bool range = true)
    {
        vqnet::lan_search_request req;
        req.kind = kKind;
        req.range = range;
        req.receive_ms = receive_ms;
        auto client = std::make_shared<vqnet::vq_boardcast_client>(vqnettest::NetIo(), NetOrder(local),
                                                                   HostOrder(first), count, req, m_calls.Search());
        client->port = m_port;
        m_clients.push_back(client);
        return client;
    }

    std::shared_ptr<vqnet::vq_boardcast_client> Tool(const char* local, const char* destination,
                                                     const std::string& json)
    {
        auto client = std::make_shared<vqnet::vq_boardcast_client>(vqnettest::NetIo(), NetOrder(local),
                                                                   HostOrder(destination), json, m_calls.Tool());
        client->port = m_port;
        m_clients.push_back(client);
        return client;
    }

    SimRec& Device(std::size_t i) { return *m_recs.at(i); }

    vqtest::TempDir m_dir;
    std::vector<std::unique_ptr<SimRec>> m_recs;
    std::vector<std::shared_ptr<vqnet::vq_boardcast_client>> m_clients;
    std::uint16_t m_port = 0;
    LanCalls m_calls;
};

std::set<std::string> Identities(const std::vector<LanCall>& calls)
{
    std::set<std::string> out;
    for (const LanCall& c : LanCalls::Replies(calls))
        out.insert(c.identity());
    return out;
}

struct RangeCase {
    const char* name;
    const char* first;
    std::uint32_t count;
    std::vector<std::pair<std::string, Json::Value>> devices;
    std::set<std::string> reported;  // identities
    std::set<std::string> asked;     // addresses that receive the search
};

Json::Value Behaviour(const char* json)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(json);
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

class NetLanRange : public NetLanClient, public ::testing::WithParamInterface<RangeCase> {};

// Each matching reply is reported once as a record; sub code 1, another main code and
// silence are not; addresses ending in 0, 1 and 255 are never asked; the end comes
// once, last, one receive time-out after the last reply.
TEST_P(NetLanRange, ReportsMatchingRepliesThenEndsOnce)
{
    const RangeCase& c = GetParam();
    ASSERT_TRUE(StartDevices(c.devices));
    auto client = Search("127.0.0.1", c.first, c.count, 1000);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(m_calls.WaitEnd());
    std::this_thread::sleep_for(300ms);
    const std::vector<LanCall> calls = m_calls.Calls();
    EXPECT_EQ(LanCalls::Ends(calls), 1);
    EXPECT_TRUE(calls.back().end);
    EXPECT_EQ(Identities(calls), c.reported);
    EXPECT_EQ(LanCalls::Replies(calls).size(), c.reported.size());
    if (calls.size() >= 2) {
        const auto quiet = calls.back().at - calls[calls.size() - 2].at;
        EXPECT_GE(quiet, 900ms);
        EXPECT_LE(quiet, 2500ms);
    }
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
        const std::vector<Json::Value> searches = LanLog(Device(i), "search");
        const bool asked = c.asked.count(c.devices[i].first) > 0;
        ASSERT_EQ(searches.size(), asked ? 1u : 0u) << c.devices[i].first;
        if (asked) {
            EXPECT_EQ(searches[0]["length"].asInt(), 760);
            EXPECT_EQ(searches[0]["main"].asInt(), 618);
            EXPECT_EQ(searches[0]["sub"].asInt(), 0);
            EXPECT_EQ(searches[0]["seq"].asInt(), 0);
            EXPECT_EQ(searches[0]["flags"].asInt(), 0);
            EXPECT_TRUE(searches[0]["other_bytes_zero"].asBool());
            EXPECT_EQ(searches[0]["from"].asString(), "127.0.0.1");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, NetLanRange,
    ::testing::Values(
        RangeCase{"first_octets",
                  "127.0.0.0",
                  8,
                  {{"127.0.0.1", Json::Value()},
                   {"127.0.0.2", Json::Value()},
                   {"127.0.0.3", Json::Value()},
                   {"127.0.0.4", Behaviour(R"({"silent":true})")},
                   {"127.0.0.5", Behaviour(R"({"sub_code":1})")},
                   {"127.0.0.6", Behaviour(R"({"other_main":619})")}},
                  {"DEV-127.0.0.2", "DEV-127.0.0.3"},
                  {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}},
        RangeCase{"across_an_octet",
                  "127.0.0.254",
                  5,
                  {{"127.0.0.254", Json::Value()},
                   {"127.0.0.255", Json::Value()},
                   {"127.0.1.1", Json::Value()},
                   {"127.0.1.2", Json::Value()}},
                  {"DEV-127.0.0.254", "DEV-127.0.1.2"},
                  {"127.0.0.254", "127.0.1.2"}}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// The receive time-out is kept within 1000 … 60000 ms.
TEST_F(NetLanClient, ReceiveTimeOutIsKeptInItsRange)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Behaviour(R"({"silent":true})")}}));
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1000}, {500, 1000}, {5000, 5000}, {90000, 60000}};
    for (const auto& c : cases)
        EXPECT_EQ(Search("127.0.0.1", "127.0.0.2", 1, c.first)->receive_limit_ms(), c.second) << c.first;
    // 500 ms waits as 1000: the end does not come before.
    auto client = Search("127.0.0.1", "127.0.0.2", 1, 500);
    const auto start = vqnettest::lan_clock::now();
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(m_calls.WaitEnd());
    EXPECT_GE(m_calls.Calls().back().at - start, 950ms);
}

// A short body reaches the record zero-padded, a long one cut to 452 bytes; a head that
// announces more than arrived gives what arrived.
TEST_F(NetLanClient, RecordsArePaddedOrCut)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Behaviour(R"({"body_size":100})")},
                              {"127.0.0.3", Behaviour(R"({"body_size":1484})")},
                              {"127.0.0.4", Behaviour(R"({"body_size":300,"announce_more":900})")}}));
    ASSERT_TRUE(Search("127.0.0.1", "127.0.0.2", 3, 1000)->start());
    ASSERT_TRUE(m_calls.WaitEnd());
    const std::vector<LanCall> replies = LanCalls::Replies(m_calls.Calls());
    ASSERT_EQ(replies.size(), 3u);
    int padded = 0, cut = 0, announced = 0;
    for (const LanCall& r : replies) {
        ASSERT_EQ(r.bytes.size(), 452u);
        // The responder's pattern: byte i is i*7+3 below 240.
        for (std::size_t i = 0; i < 100; ++i)
            ASSERT_EQ(r.bytes[i], static_cast<std::uint8_t>(i * 7 + 3));
        const bool zero_from_100 = std::all_of(r.bytes.begin() + 100, r.bytes.end(), [](std::uint8_t b) { return b == 0; });
        const bool zero_from_300 = std::all_of(r.bytes.begin() + 300, r.bytes.end(), [](std::uint8_t b) { return b == 0; });
        if (zero_from_100)
            ++padded;
        else if (zero_from_300 && r.identity() == "DEV-127.0.0.4")
            ++announced;
        else if (r.identity() == "DEV-127.0.0.3" && r.bytes[451] == static_cast<std::uint8_t>(451 * 13 + 5))
            ++cut;
    }
    EXPECT_EQ(padded, 1);
    EXPECT_EQ(cut, 1);
    EXPECT_EQ(announced, 1);
}

// Datagrams shorter than a head and a flood of other datagrams are ignored, and the
// flood does not hold the client past its receive time-out.
TEST_F(NetLanClient, FloodAndShortDatagramsAreIgnored)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Behaviour(R"({"short":true})")},
                              {"127.0.0.3", Behaviour(R"({"flood":150})")}}));
    const auto start = vqnettest::lan_clock::now();
    ASSERT_TRUE(Search("127.0.0.1", "127.0.0.2", 2, 1000)->start());
    ASSERT_TRUE(m_calls.WaitEnd());
    const std::vector<LanCall> calls = m_calls.Calls();
    EXPECT_EQ(Identities(calls), std::set<std::string>{"DEV-127.0.0.3"});
    EXPECT_EQ(LanCalls::Ends(calls), 1);
    EXPECT_LE(calls.back().at - start, 3000ms);
}

// A broadcast reaches every device bound to the port on any address: 127.255.255.255 is
// routed on the loopback interface.
TEST_F(NetLanClient, BroadcastOnLoopbackReachesEveryDevice)
{
    ASSERT_TRUE(StartDevices({{"0.0.0.0", Behaviour(R"({"reuse":true,"identity":"DEV-A"})")},
                              {"0.0.0.0", Behaviour(R"({"reuse":true,"identity":"DEV-B"})")}}));
    auto client = Search("127.0.0.1", "0.0.0.0", 0, 1000, false);
    client->broadcast_address = HostOrder("127.255.255.255");
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(m_calls.WaitEnd());
    const std::vector<LanCall> calls = m_calls.Calls();
    EXPECT_EQ(Identities(calls), (std::set<std::string>{"DEV-A", "DEV-B"}));
    EXPECT_EQ(LanCalls::Ends(calls), 1);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(LanLog(Device(i), "search").size(), 1u);
}

// The destination port is 9333 unless a test changes it.
TEST_F(NetLanClient, DefaultPortIs9333)
{
    ASSERT_TRUE(StartDevices({{"0.0.0.0", Behaviour(R"({"reuse":true,"identity":"DEV-9333"})")}}, 9333));
    vqnet::lan_search_request req;
    req.kind = kKind;
    req.receive_ms = 1000;
    auto client = std::make_shared<vqnet::vq_boardcast_client>(vqnettest::NetIo(), NetOrder("127.0.0.1"), 0, 0, req,
                                                               m_calls.Search());
    m_clients.push_back(client);
    EXPECT_EQ(client->port, 9333);
    client->broadcast_address = HostOrder("127.255.255.255");
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(m_calls.WaitEnd());
    EXPECT_EQ(Identities(m_calls.Calls()), std::set<std::string>{"DEV-9333"});
}

std::string Hex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : text) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// A datagram every 200 ms with rising sequence numbers until stop; each reply's body
// reaches the tool callback; no end callback after a stop; the name and password go out
// as the devices need them and never into the log.
TEST_F(NetLanClient, ProvisioningRepeatsUntilStopped)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Behaviour(R"({"ip":"127.0.0.2"})")}}));
    auto client = Tool("127.0.0.1", "127.0.0.2",
                       R"({"ssid":"home-net","ssid_password":"pa55-w0rd","send_interval_millisecond":200})");
    EXPECT_EQ(client->interval_ms(), 200);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(m_calls.WaitFor([](const std::vector<LanCall>& c) { return c.size() >= 5; }));
    ASSERT_TRUE(client->stop());
    const std::size_t calls_at_stop = m_calls.Calls().size();
    const std::size_t sent_at_stop = LanLog(Device(0), "provision").size();
    std::this_thread::sleep_for(600ms);
    const std::vector<LanCall> calls = m_calls.Calls();
    EXPECT_EQ(calls.size(), calls_at_stop);
    EXPECT_EQ(LanCalls::Ends(calls), 0);
    for (const LanCall& c : calls) {
        ASSERT_EQ(c.bytes.size(), 96u);
        EXPECT_EQ(c.bytes[0], 96);
        EXPECT_EQ(std::vector<std::uint8_t>(c.bytes.begin() + 4, c.bytes.begin() + 8),
                  (std::vector<std::uint8_t>{127, 0, 0, 2}));
    }

    const std::vector<Json::Value> sent = LanLog(Device(0), "provision");
    EXPECT_LE(sent.size(), sent_at_stop + 1);
    ASSERT_GE(sent.size(), 5u);
    const std::string name = Hex("home-net") + std::string(2 * (36 - 8), '0');
    const std::string password = Hex("pa55-w0rd") + std::string(2 * (36 - 9), '0');
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["seq"].asUInt(), i);
        EXPECT_EQ(sent[i]["length"].asInt(), 92);
        EXPECT_EQ(sent[i]["main"].asInt(), 0xC001);
        EXPECT_EQ(sent[i]["body_length"].asInt(), 76);
        const std::string hex = sent[i]["hex"].asString();
        EXPECT_EQ(hex.substr(2 * 20, 2 * 36), name);
        EXPECT_EQ(hex.substr(2 * 56, 2 * 36), password);
        if (i > 0) {
            const double gap = sent[i]["t"].asDouble() - sent[i - 1]["t"].asDouble();
            EXPECT_GT(gap, 0.12) << i;
            EXPECT_LT(gap, 0.45) << i;
        }
    }
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_EQ(log.find("pa55-w0rd"), std::string::npos);
    EXPECT_EQ(log.find("home-net"), std::string::npos);
}

// Without an interval the tool sends once a second, never back to back.
TEST_F(NetLanClient, ProvisioningWithoutIntervalSendsOnceASecond)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Json::Value()}}));
    auto client = Tool("127.0.0.1", "127.0.0.2", R"({"ssid":"n","ssid_password":"p"})");
    EXPECT_EQ(client->interval_ms(), 1000);
    ASSERT_TRUE(client->start());
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(client->stop());
    const std::size_t sent = LanLog(Device(0), "provision").size();
    EXPECT_GE(sent, 1u);
    EXPECT_LE(sent, 3u);
}

// A bind to an address this host does not have ends the client at once with its one
// callback without a reply, search and tool alike.
TEST_F(NetLanClient, BindToAForeignAddressEndsAtOnce)
{
    auto search = Search("192.0.2.1", "127.0.0.2", 1, 1000);
    const auto start = vqnettest::lan_clock::now();
    ASSERT_TRUE(search->start());
    ASSERT_TRUE(m_calls.WaitEnd(2s));
    EXPECT_LT(m_calls.Calls().back().at - start, 400ms);
    auto tool = Tool("192.0.2.1", "127.0.0.2", R"({"send_interval_millisecond":200})");
    ASSERT_TRUE(tool->start());
    ASSERT_TRUE(m_calls.WaitFor([](const std::vector<LanCall>& c) { return LanCalls::Ends(c) >= 2; }, 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_calls.Calls().size(), 2u);
}

// Stop from inside a callback returns at once, and nothing is called after it.
TEST_F(NetLanClient, StopInsideACallbackReturnsAtOnce)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Json::Value()}, {"127.0.0.3", Json::Value()}}));
    std::atomic<long long> stop_us{-1};
    std::atomic<bool> stopped{false};
    m_calls.inside = [&](const LanCall&, vqnet::vq_boardcast_client* client) {
        if (stopped.exchange(true))
            return;
        const auto t0 = vqnettest::lan_clock::now();
        client->stop();
        stop_us = std::chrono::duration_cast<std::chrono::microseconds>(vqnettest::lan_clock::now() - t0).count();
    };
    ASSERT_TRUE(Search("127.0.0.1", "127.0.0.2", 2, 1000)->start());
    ASSERT_TRUE(m_calls.WaitFor([](const std::vector<LanCall>& c) { return !c.empty(); }));
    std::this_thread::sleep_for(1800ms);
    EXPECT_GE(stop_us.load(), 0);
    EXPECT_LT(stop_us.load(), 100000);
    EXPECT_EQ(m_calls.Calls().size(), 1u);
}

// Stop from another thread waits for the io thread: no callback after it returns.
TEST_F(NetLanClient, StopFromAnotherThreadEndsAllCallbacks)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", Json::Value()}}));
    std::atomic<bool> in_callback{false};
    m_calls.inside = [&](const LanCall&, vqnet::vq_boardcast_client*) {
        in_callback = true;
        std::this_thread::sleep_for(50ms); // a callback still running when stop is called
        in_callback = false;
    };
    auto client = Tool("127.0.0.1", "127.0.0.2", R"({"send_interval_millisecond":200})");
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(m_calls.WaitFor([](const std::vector<LanCall>& c) { return c.size() >= 2; }));
    ASSERT_TRUE(client->stop());
    EXPECT_FALSE(in_callback.load());
    const std::size_t n = m_calls.Calls().size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_calls.Calls().size(), n);
    EXPECT_TRUE(client->stop()); // a second stop is harmless
}

} // namespace
