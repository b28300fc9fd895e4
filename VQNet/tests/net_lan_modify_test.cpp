// The broadcast change of network settings against simulated devices on loopback: one
// sender per local address and form, broadcast or unicast by byte 227, the long form alone
// for long texts, the short form checked byte by byte by the device, answers of other
// devices skipped, the result, and the older request widened.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "lan_fixture.h"
#include "VQNetLan.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_lan/broadcast_modify.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::LanLog;
using vqnettest::NetOrder;
using vqnettest::SimRec;

// A record with the device key, the two texts, the device's address and a pattern in
// the other bytes the short form carries.
vqnet::modify_long_form Record(const char* key, std::size_t text16, std::size_t text80, const char* address,
                               bool unicast)
{
    vqnet::modify_long_form r{};
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<std::uint8_t>(i * 11 + 1);
    std::memset(r.data(), 0, 16);
    std::memcpy(r.data(), key, std::strlen(key));
    std::memset(r.data() + 16, 0, 128);
    std::memset(r.data() + 16, 'n', text16);
    std::memset(r.data() + 80, 'm', text80);
    unsigned a, b, c, d;
    std::sscanf(address, "%u.%u.%u.%u", &a, &b, &c, &d);
    r[144] = static_cast<std::uint8_t>(a);
    r[145] = static_cast<std::uint8_t>(b);
    r[146] = static_cast<std::uint8_t>(c);
    r[147] = static_cast<std::uint8_t>(d);
    r[227] = unicast ? 1 : 0;
    return r;
}

Json::Value ParseModifyJson(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

class NetLanModify : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
        ASSERT_TRUE(vqnet::log_file_open(m_dir.file("net.log")));
        gEnableBroadcastStatus = true;
        gEnableNetErr = true;
    }
    void TearDown() override
    {
        for (auto& rec : m_recs)
            rec->Stop();
        vqnettest::ResetNetLibrary();
    }

    SimRec& Device(const std::string& address, const std::string& behaviour)
    {
        Json::Value c = ParseModifyJson(behaviour);
        c["address"] = address;
        c["port"] = m_port;
        if (address == "0.0.0.0")
            c["reuse"] = true;
        auto rec = std::make_unique<SimRec>();
        EXPECT_TRUE(rec->StartLan(c));
        m_port = static_cast<std::uint16_t>(rec->port());
        m_recs.push_back(std::move(rec));
        return *m_recs.back();
    }

    vqnet::modify_settings Settings(std::vector<std::uint32_t> locals) const
    {
        vqnet::modify_settings s;
        s.port = m_port;
        s.broadcast_address = "127.255.255.255";
        s.local_addresses = std::move(locals);
        s.receive_timeout = 600ms;
        s.give_up = 1500ms;
        return s;
    }

    static std::string Hex(const vqnet::modify_long_form& r)
    {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (std::uint8_t b : r) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }

    vqtest::TempDir m_dir;
    std::vector<std::unique_ptr<SimRec>> m_recs;
    int m_port = 0;
};

// Byte 227 clear: each local address broadcasts both forms (short texts), the device
// checks each against the record and accepts.
TEST_F(NetLanModify, BroadcastFromEachLocalAddressInBothForms)
{
    const vqnet::modify_long_form record = Record("KEY-1", 9, 14, "10.1.2.3", false);
    SimRec& device = Device("0.0.0.0", R"({"device_key":"KEY-1","modify_expect":")" + Hex(record) + "\"}");
    EXPECT_EQ(vqnet::broadcast_modify(record.data(), Settings({NetOrder("127.0.0.1"), NetOrder("127.0.0.2")})), 1);
    const std::vector<Json::Value> log = LanLog(device, "modify");
    ASSERT_EQ(log.size(), 4u);
    std::multiset<std::string> seen;
    for (const Json::Value& e : log) {
        seen.insert(e["from"].asString() + " " + e["form"].asString());
        EXPECT_EQ(e["to"].asString(), "127.255.255.255");
        EXPECT_EQ(e["key"].asString(), "KEY-1");
        EXPECT_TRUE(e["matches"].asBool()) << e;
        EXPECT_EQ(e["sub"].asUInt(), 0u);
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"127.0.0.1 long", "127.0.0.1 short", "127.0.0.2 long",
                                                 "127.0.0.2 short"}));
    EXPECT_NE(log[0]["seq"].asUInt(), log[1]["seq"].asUInt());
}

// Byte 227 set: unicast to bytes 144 to 147; texts of 10 and 14 characters: the long
// form only. The older request always broadcasts, widened into the long form.
TEST_F(NetLanModify, UnicastLongFormAndTheOlderRequest)
{
    const vqnet::modify_long_form record = Record("KEY-2", 10, 14, "127.0.0.5", true);
    SimRec& device = Device("127.0.0.5", R"({"device_key":"KEY-2"})");
    EXPECT_EQ(vqnet::broadcast_modify(record.data(), Settings({NetOrder("127.0.0.1")})), 1);
    std::vector<Json::Value> log = LanLog(device, "modify");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["form"].asString(), "long");
    EXPECT_EQ(log[0]["to"].asString(), "127.0.0.5");
    EXPECT_TRUE(log[0]["unicast"].asBool());
    EXPECT_FALSE(vqnet::modify_sends_short_form(record.data()));
    EXPECT_TRUE(vqnet::modify_sends_short_form(Record("K", 9, 14, "1.2.3.4", false).data()));
    EXPECT_TRUE(vqnet::modify_sends_short_form(Record("K", 10, 13, "1.2.3.4", false).data()));

    // The older request: its fields land where the long form keeps them.
    std::uint8_t old[vqnet::kModifyOldSize];
    for (std::size_t i = 0; i < sizeof old; ++i)
        old[i] = static_cast<std::uint8_t>(i + 1);
    const vqnet::modify_long_form widened = vqnet::modify_long_from_old(old);
    struct Piece {
        std::size_t to, from, width;
    };
    for (const Piece& p : std::vector<Piece>{{0, 0, 16}, {16, 16, 64}, {80, 26, 64}, {144, 40, 16}, {160, 56, 4},
                                             {164, 60, 4}, {168, 80, 32}, {200, 112, 8}, {208, 72, 8}, {224, 68, 3}})
        EXPECT_EQ(std::memcmp(widened.data() + p.to, old + p.from, p.width), 0) << p.to;
    EXPECT_EQ(vqnet::load_u32(widened.data() + 216), vqnet::load_u16(old + 64));
    EXPECT_EQ(vqnet::load_u32(widened.data() + 220), vqnet::load_u16(old + 66));
    EXPECT_EQ(widened[227], 0);
    EXPECT_EQ(widened[743], 0);
}

// Another device's answer is skipped and the sender keeps listening; a refusal (result not
// 0) or no matching answer gives 0; a record whose key no device has gets no answer.
TEST_F(NetLanModify, AnswersDecideTheResult)
{
    struct Case {
        const char* name;
        const char* behaviour;
        int result;
    };
    const Case cases[] = {
        {"other device first", R"({"device_key":"KEY-3","modify_answer_keys":["OTHER","KEY-3"]})", 1},
        {"other device only", R"({"device_key":"KEY-3","modify_answer_keys":["OTHER"]})", 0},
        {"refused", R"({"device_key":"KEY-3","modify_result":1})", 0},
        {"another key", R"({"device_key":"KEY-4"})", 0},
        {"silent", R"({"device_key":"KEY-3","silent":true})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_port = 0;
        SimRec& device = Device("127.0.0.6", c.behaviour);
        const vqnet::modify_long_form record = Record("KEY-3", 10, 14, "127.0.0.6", true);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vqnet::broadcast_modify(record.data(), Settings({NetOrder("127.0.0.1")})), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(LanLog(device, "modify").size(), 1u);
        device.Stop();
    }
    EXPECT_EQ(VQNetSetNewDevInfoEx(nullptr), 0);
    EXPECT_EQ(VQNetSetNewDevInfo(nullptr), 0);
}

// Without a local address one sender goes from 0.0.0.0; the answer behind a flood of
// other datagrams is found within the sender's bound.
TEST_F(NetLanModify, NoLocalAddressAndFlood)
{
    SimRec& device = Device("0.0.0.0", R"({"device_key":"KEY-5"})");
    const vqnet::modify_long_form record = Record("KEY-5", 10, 14, "1.2.3.4", false);
    EXPECT_EQ(vqnet::broadcast_modify(record.data(), Settings({})), 1);
    EXPECT_EQ(LanLog(device, "modify").size(), 1u);

    m_port = 0;
    // The flood stays well inside a socket's default receive buffer: the answer behind it
    // must not be dropped by the kernel while a loaded machine is slow to read.
    Device("127.0.0.7", R"({"device_key":"KEY-6","flood":100})");
    vqnet::modify_settings s = Settings({NetOrder("127.0.0.1")});
    const vqnet::modify_long_form other = Record("KEY-6", 10, 14, "127.0.0.7", true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vqnet::broadcast_modify(other.data(), s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, s.give_up + 1s);
    // The record's texts never reach the log.
    EXPECT_EQ(vqnettest::ReadFile(m_dir.file("net.log")).find("nnnnnnnnnn"), std::string::npos);
}

} // namespace
