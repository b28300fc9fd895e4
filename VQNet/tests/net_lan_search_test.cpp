// The LAN search entries against simulated devices on loopback: the pool search (one
// broadcast, or a range ten addresses per worker) with its codes, clock fields, repeats,
// wrong answers, skipped addresses and its one end mark; the io thread's device search
// (each new device as it answers, the end mark after the last client, none after a stop);
// the provisioning broadcast's answers as JSON.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "lan_fixture.h"
#include "VQNetLan.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_lan/CBoardCastTool.h"
#include "vq_lan/CSearchDevice.h"
#include "vq_lan/lan_pool_search.h"
#include "vq_lan/local_interfaces.h"
#include "vq_lan/provision_answer.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::HostOrder;
using vqnettest::LanLog;
using vqnettest::NetOrder;
using vqnettest::SimRec;

Json::Value ParseSearchJson(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    Json::parseFromStream(b, in, &v, &errs);
    return v;
}

// What a search's callback was told: identities of the answers, the end marks, when.
class SearchSeen {
public:
    void Add(const SearchDevRsp* rsp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (rsp == nullptr) {
            ++m_ends;
            m_endAt = std::chrono::steady_clock::now();
        } else {
            const char* text = reinterpret_cast<const char*>(rsp->data + VQNET_SEARCH_RSP_IDENTITY);
            m_identities.emplace_back(text, strnlen(text, VQNET_SEARCH_RSP_SIZE - VQNET_SEARCH_RSP_IDENTITY));
            m_records.emplace_back(rsp->data, rsp->data + VQNET_SEARCH_RSP_SIZE);
            m_at.push_back(std::chrono::steady_clock::now());
        }
        m_cv.notify_all();
    }
    bool WaitEnd(std::chrono::milliseconds limit = 15s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_ends > 0; });
    }
    std::vector<std::string> identities()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_identities;
    }
    std::vector<std::vector<std::uint8_t>> records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::vector<std::chrono::steady_clock::time_point> at()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_at;
    }
    std::chrono::steady_clock::time_point end_at()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_endAt;
    }
    int ends()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ends;
    }

    static int PoolCallback(const SearchDevRsp* rsp, void* user)
    {
        static_cast<SearchSeen*>(user)->Add(rsp);
        return 0;
    }
    static void DeviceCallback(SearchDevRsp* rsp, void* user) { static_cast<SearchSeen*>(user)->Add(rsp); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_identities;
    std::vector<std::vector<std::uint8_t>> m_records;
    std::vector<std::chrono::steady_clock::time_point> m_at;
    std::chrono::steady_clock::time_point m_endAt;
    int m_ends = 0;
};

class NetLanSearch : public ::testing::Test {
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
        for (auto& rec : m_recs)
            rec->Stop();
        vqnettest::ResetNetLibrary();
    }

    // Devices on their addresses, all on one port of the system's choice.
    bool StartDevices(const std::vector<std::pair<std::string, std::string>>& devices)
    {
        int port = m_port;
        for (const auto& [address, behaviour] : devices) {
            Json::Value c = ParseSearchJson(behaviour.empty() ? "{}" : behaviour);
            c["address"] = address;
            c["port"] = port;
            if (!c.isMember("identity"))
                c["identity"] = "DEV-" + address;
            auto rec = std::make_unique<SimRec>();
            if (!rec->StartLan(c))
                return false;
            port = rec->port();
            m_recs.push_back(std::move(rec));
        }
        m_port = static_cast<std::uint16_t>(port);
        return true;
    }

    // The addresses the devices were asked at.
    std::set<std::string> Asked()
    {
        std::set<std::string> out;
        for (const auto& rec : m_recs)
            for (const Json::Value& e : LanLog(*rec, "search"))
                out.insert(e["to"].asString());
        return out;
    }

    vqnet::pool_search_settings Settings() const
    {
        vqnet::pool_search_settings s;
        s.port = m_port;
        s.broadcast_address = "127.255.255.255";
        s.bind_address = "127.0.0.1";
        return s;
    }

    VQNetSearchDevPoint2PointParam Range(const char* first, const char* last, SearchSeen& seen, unsigned short ms = 0)
    {
        VQNetSearchDevPoint2PointParam p{};
        p.callback = SearchSeen::PoolCallback;
        p.user = &seen;
        p.kind = 1;
        std::snprintf(p.first_ip, sizeof p.first_ip, "%s", first);
        std::snprintf(p.last_ip, sizeof p.last_ip, "%s", last);
        p.receive_timeout_ms = ms;
        return p;
    }

    vqtest::TempDir m_dir;
    std::vector<std::unique_ptr<SimRec>> m_recs;
    std::uint16_t m_port = 0;
};

TEST(NetLanSearchPlan, BatchesAndReceiveTimes)
{
    using Batches = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(vqnet::search_batches(100, 110), (Batches{{100, 11}}));
    EXPECT_EQ(vqnet::search_batches(100, 111), (Batches{{100, 10}, {110, 2}}));
    EXPECT_EQ(vqnet::search_batches(5, 5), (Batches{{5, 1}}));
    EXPECT_TRUE(vqnet::search_batches(6, 5).empty());
    // The last address of all: no wrap in 64 bits.
    EXPECT_EQ(vqnet::search_batches(0xFFFFFFFFull, 0xFFFFFFFFull), (Batches{{0xFFFFFFFFull, 1}}));
    EXPECT_EQ(vqnet::pool_search_receive_ms(0), 250u);
    EXPECT_EQ(vqnet::pool_search_receive_ms(700), 700u);
    EXPECT_EQ(vqnet::pool_search_receive_ms(65535), 60000u);
    EXPECT_FALSE(vqnet::parse_lan_range("::1", "127.0.0.1"));
    EXPECT_FALSE(vqnet::parse_lan_range("127.0.0.1", "127.0.0"));
    EXPECT_FALSE(vqnet::parse_lan_range(nullptr, "127.0.0.1"));
    for (std::uint32_t address : vqnet::get_local_interfaces())
        EXPECT_NE(address, NetOrder("127.0.0.1"));
}

// Kinds and their main codes, one broadcast each; the clock fields in two zones.
TEST_F(NetLanSearch, BroadcastSendsTheKindsCodeAndTheLocalClock)
{
    ASSERT_TRUE(StartDevices({{"0.0.0.0", R"({"reuse":true})"}}));
    struct Case {
        std::uint8_t kind;
        unsigned main;
        const char* zone;
        int hours;
    };
    const Case cases[] = {{0, 11, "UTC", 0},     {1, 618, "Asia/Kolkata", 5}, {255, 631, "UTC", 0},
                          {17, 11, "UTC", 0},    {254, 11, "UTC", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        vqnettest::ScopedTz tz(c.zone);
        SearchSeen seen;
        VQNetSearchDevParam p{};
        p.callback = SearchSeen::PoolCallback;
        p.user = &seen;
        p.kind = c.kind;
        const std::size_t before = LanLog(*m_recs[0], "search").size();
        const std::time_t now = std::time(nullptr);
        EXPECT_EQ(vqnet::start_pool_search(p, Settings()), 1u);
        ASSERT_TRUE(seen.WaitEnd());
        EXPECT_EQ(seen.identities(), std::vector<std::string>{"DEV-0.0.0.0"});
        const std::vector<Json::Value> log = LanLog(*m_recs[0], "search");
        ASSERT_EQ(log.size(), before + 1);
        const Json::Value& e = log.back();
        EXPECT_EQ(e["main"].asUInt(), c.main);
        EXPECT_EQ(e["to"].asString(), "127.255.255.255");
        EXPECT_EQ(e["zone"].asInt(), c.hours);
        EXPECT_NE(e["seq"].asUInt(), 0u); // the library's counter
        EXPECT_TRUE(e["other_bytes_zero"].asBool());
        std::tm local{};
        localtime_r(&now, &local);
        EXPECT_EQ(e["year"].asInt(), local.tm_year + 1900);
        EXPECT_EQ(e["hour"].asInt(), local.tm_hour);
        EXPECT_LE(std::abs(e["minute"].asInt() * 60 + e["second"].asInt() - (local.tm_min * 60 + local.tm_sec)), 2);
    }
}

// Repeats of one device give one answer (the first), wrong sequence numbers and codes
// none, an identity without NUL in the record still counts; then exactly one end mark.
TEST_F(NetLanSearch, RepeatsAndWrongAnswersInThePoolSearch)
{
    ASSERT_TRUE(StartDevices(
        {{"127.0.0.2", R"({"script":[{"identity":"A"},{"identity":"A","body_size":300},
                                     {"identity":"B","seq_delta":1},{"identity":"C","main":12},
                                     {"identity":")" + std::string(300, 'L') + R"(","body_size":1500}]})"},
         {"127.0.0.3", R"({"identity":"A"})"},
         {"127.0.0.4", R"({"short":true})"},
         {"127.0.0.5", R"({"announce_more":100,"identity":"E"})"}}));
    SearchSeen seen;
    VQNetSearchDevPoint2PointParam p = Range("127.0.0.2", "127.0.0.5", seen, 300);
    EXPECT_EQ(vqnet::start_pool_search(p, Settings()), 1u);
    ASSERT_TRUE(seen.WaitEnd());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.ends(), 1);
    const std::vector<std::string> ids = seen.identities();
    ASSERT_EQ(ids.size(), 3u) << ::testing::PrintToString(ids);
    EXPECT_EQ(ids[0], "A");
    EXPECT_EQ(ids[1], std::string(212, 'L')); // cut at the record's end
    EXPECT_EQ(ids[2], "E");
    // The first answer of A is kept: its body was 452 bytes, the repeat's 300.
    EXPECT_NE(seen.records()[0][451], 0);
}

// A range .1 to .254 queues 26 tasks and asks nothing at .1; across a /24 boundary .255
// and .0 are skipped too; a time-out of 0 waits 250 ms for each answer.
TEST_F(NetLanSearch, RangeTasksAndSkippedAddresses)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.1", R"({"silent":true})"},
                              {"127.0.0.2", R"({"silent":true})"},
                              {"127.0.0.254", ""},
                              {"127.0.1.255", ""},
                              {"127.0.2.0", ""},
                              {"127.0.2.1", ""},
                              {"127.0.2.2", ""}}));
    // Each search waits only 250 ms for an answer, and a busy machine may keep the simulated
    // device from answering that soon: a search that missed the answering device is run
    // again, at most three times in all.
    const auto search_until_answered = [&](const char* first, const char* last, unsigned tasks,
                                           const std::string& answering, std::chrono::milliseconds at_least) {
        std::vector<std::string> ids;
        for (int attempt = 0; attempt < 3 && ids != std::vector<std::string>{answering}; ++attempt) {
            SearchSeen seen;
            const auto t0 = std::chrono::steady_clock::now();
            VQNetSearchDevPoint2PointParam p = Range(first, last, seen);
            EXPECT_EQ(vqnet::start_pool_search(p, Settings()), tasks);
            ASSERT_TRUE(seen.WaitEnd());
            const auto took = seen.end_at() - t0;
            EXPECT_GE(took, at_least);
            EXPECT_LT(took, 5s);
            ids = seen.identities();
        }
        EXPECT_EQ(ids, std::vector<std::string>{answering});
    };
    // .2 is silent: its worker waits 250 ms for the answer that does not come.
    search_until_answered("127.0.0.1", "127.0.0.254", 26u, "DEV-127.0.0.254", 240ms);
    search_until_answered("127.0.1.250", "127.0.2.2", 1u, "DEV-127.0.2.2", 0ms);
    EXPECT_EQ(Asked(), (std::set<std::string>{"127.0.0.2", "127.0.0.254", "127.0.2.2"}));
    // Eleven addresses: tasks of ten and one.
    SearchSeen eleven;
    VQNetSearchDevPoint2PointParam p = Range("127.0.3.2", "127.0.3.12", eleven);
    EXPECT_EQ(vqnet::start_pool_search(p, Settings()), 2u);
    ASSERT_TRUE(eleven.WaitEnd());
}

// Ranges that do not parse, run backwards or are too large end at once with the end mark,
// sending nothing; a null record or callback does nothing.
TEST_F(NetLanSearch, RefusedRangesStillEnd)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", ""}}));
    for (auto [first, last] : std::vector<std::pair<const char*, const char*>>{
             {"127.0.0.x", "127.0.0.3"}, {"127.0.0.3", "127.0.0.2"}, {"127.0.0.0", "127.0.16.0"}, {"::1", "::2"}}) {
        SCOPED_TRACE(first);
        SearchSeen seen;
        VQNetSearchDevPoint2PointParam p = Range(first, last, seen);
        EXPECT_EQ(vqnet::start_pool_search(p, Settings()), 0u);
        EXPECT_EQ(seen.ends(), 1);
        EXPECT_TRUE(seen.identities().empty());
    }
    VQNetSearchDevPoint2Point(nullptr);
    VQNetSearchDev(nullptr);
    SearchSeen seen;
    VQNetSearchDevPoint2PointParam p = Range("127.0.0.2", "127.0.0.2", seen);
    p.callback = nullptr;
    EXPECT_EQ(vqnet::start_pool_search(p, Settings()), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(LanLog(*m_recs[0], "search").size(), 1u);
    EXPECT_EQ(seen.ends(), 0);
}

// A flood of non-matching answers does not hold a worker past its bounds: the receive
// time-out after the last datagram, the per-address limit while they keep coming.
TEST_F(NetLanSearch, FloodStillEndsWithinTheBound)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", R"({"flood":400})"}}));
    vqnet::pool_search_settings s = Settings();
    s.per_address_limit = 300ms;
    SearchSeen seen;
    VQNetSearchDevPoint2PointParam p = Range("127.0.0.2", "127.0.0.2", seen, 1000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vqnet::start_pool_search(p, s), 1u);
    ASSERT_TRUE(seen.WaitEnd());
    EXPECT_LT(seen.end_at() - t0, 3s);
    EXPECT_EQ(seen.identities(), std::vector<std::string>{"DEV-127.0.0.2"});
}

// What a host on the network may answer a search with, against both searches: answers
// that keep coming (they keep nothing open past the window), a flood of ever new devices
// (the devices kept are bounded, with one log line, and the search still ends in time)
// and repeats (the first answer of each device wins).
struct SearchBoundRow {
    const char* name;
    bool pool;               // the pool search of VQNetSearchDev, else the io thread's device search
    std::string behaviour;   // the answerer at 127.0.0.2
    std::size_t max_devices; // 0: the default
    std::size_t reported;    // devices reported
    std::vector<std::string> first; // the identities reported first, in order
    bool dropped;            // one log line says devices were dropped
};

constexpr const char* kDroppedLine = "devices answered, the others are dropped";
constexpr auto kSearchBoundEnd = 7s; // the window (1.5 s) with room for a loaded machine
constexpr long kSearchBoundMemoryKib = 64 * 1024;

class NetLanSearchBounds : public NetLanSearch, public ::testing::WithParamInterface<SearchBoundRow> {};

TEST_P(NetLanSearchBounds, EndsInTimeWithBoundedDevicesFirstAnswerWinning)
{
    const SearchBoundRow& row = GetParam();
    ASSERT_TRUE(StartDevices({{"127.0.0.2", row.behaviour}}));
    const bool peak_reset = vqnettest::ResetPeakResident();
    const long resident_before = vqnettest::PeakResidentKib();
    SearchSeen seen;
    vqnet::CSearchDevice device_search;
    const auto t0 = std::chrono::steady_clock::now();
    if (row.pool) {
        vqnet::pool_search_settings s = Settings();
        s.per_address_limit = 1500ms;
        if (row.max_devices != 0)
            s.max_devices = row.max_devices;
        VQNetSearchDevPoint2PointParam p = Range("127.0.0.2", "127.0.0.2", seen, 1000);
        ASSERT_EQ(vqnet::start_pool_search(p, s), 1u);
    } else {
        EXPECT_EQ(device_search.max_devices, 4096u);
        device_search.local_addresses = std::vector<std::uint32_t>{NetOrder("127.0.0.1")};
        device_search.port = m_port;
        device_search.tick = 100ms;
        if (row.max_devices != 0)
            device_search.max_devices = row.max_devices;
        VQNetSearchDeviceParam p{};
        p.callback = SearchSeen::DeviceCallback;
        p.user = &seen;
        p.kind = 1;
        p.first_ip = p.last_ip = "127.0.0.2";
        p.answer_window_ms = 1500;
        ASSERT_TRUE(device_search.Start(&p));
    }
    ASSERT_TRUE(seen.WaitEnd(10s));
    EXPECT_LT(seen.end_at() - t0, kSearchBoundEnd);
    if (!row.pool) {
        EXPECT_GE(seen.end_at() - t0, 1400ms); // the window itself is kept
    }
    const std::vector<std::string> ids = seen.identities();
    EXPECT_EQ(ids.size(), row.reported);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    ASSERT_GE(ids.size(), row.first.size());
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + row.first.size()), row.first);
    if (!row.first.empty() && row.first[0] == "A") {
        EXPECT_NE(seen.records()[0][451], 0); // the first answer of A had 452 bytes, its repeats 300
    }
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    std::size_t lines = 0;
    for (std::size_t at = log.find(kDroppedLine); at != std::string::npos; at = log.find(kDroppedLine, at + 1))
        ++lines;
    EXPECT_EQ(lines, row.dropped ? 1u : 0u);
    if (peak_reset) {
        EXPECT_LT(vqnettest::PeakResidentKib() - resident_before, kSearchBoundMemoryKib);
    }
    device_search.Stop();
}

const std::string kSteady = R"({"identity":"STEADY","stream":{"every_ms":300,"for_ms":15000}})";
const std::string kFlood = R"({"identity":"FLOOD-","stream":{"every_ms":0,"for_ms":4000,"new_identities":true}})";
const std::string kRepeats = R"({"identity":"A","body_size":300,
    "script":[{"identity":"A","body_size":452},{"identity":"A"},{"identity":"B"},{"identity":"A"},{"identity":"C"}],
    "stream":{"every_ms":0,"for_ms":1000}})";

INSTANTIATE_TEST_SUITE_P(
    Answers, NetLanSearchBounds,
    ::testing::Values(SearchBoundRow{"device_steady", false, kSteady, 0, 1, {"STEADY"}, false},
                      SearchBoundRow{"device_flood", false, kFlood, 0, 4096, {"FLOOD-"}, true},
                      SearchBoundRow{"device_flood_lowered_bound", false, kFlood, 100, 100, {"FLOOD-"}, true},
                      SearchBoundRow{"device_repeats", false, kRepeats, 0, 3, {"A", "B", "C"}, false},
                      SearchBoundRow{"pool_steady", true, kSteady, 0, 1, {"STEADY"}, false},
                      SearchBoundRow{"pool_flood", true, kFlood, 0, 4096, {"FLOOD-"}, true},
                      SearchBoundRow{"pool_flood_lowered_bound", true, kFlood, 100, 100, {"FLOOD-"}, true},
                      SearchBoundRow{"pool_repeats", true, kRepeats, 0, 3, {"A", "B", "C"}, false}),
    [](const ::testing::TestParamInfo<SearchBoundRow>& info) { return std::string(info.param.name); });

// The device search reports each new device when it answers and the end mark after its
// last client; repeats and answers without identity are dropped.
TEST_F(NetLanSearch, DeviceSearchReportsAsDevicesAnswer)
{
    ASSERT_TRUE(StartDevices({{"127.0.0.2", R"({"answers":3})"},
                              {"127.0.0.3", R"({"identity":"DEV-127.0.0.2"})"},
                              {"127.0.0.4", R"({"identity":""})"},
                              {"127.0.0.12", ""},
                              {"127.0.0.13", ""}}));
    SearchSeen seen;
    vqnet::CSearchDevice search;
    search.local_addresses = std::vector<std::uint32_t>{NetOrder("127.0.0.1")};
    search.port = m_port;
    search.tick = 100ms;
    VQNetSearchDeviceParam p{};
    p.callback = SearchSeen::DeviceCallback;
    p.user = &seen;
    p.kind = 1;
    p.first_ip = "127.0.0.2";
    p.last_ip = "127.0.0.12"; // eleven addresses: one batch
    p.answer_window_ms = 1000;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(search.Start(&p));
    ASSERT_TRUE(seen.WaitEnd());
    const std::vector<std::string> ids = seen.identities();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
              (std::set<std::string>{"DEV-127.0.0.2", "DEV-127.0.0.12"}));
    // Reported at once, the end a second after the last datagram.
    ASSERT_EQ(seen.at().size(), 2u);
    EXPECT_LT(seen.at()[0] - t0, 800ms);
    EXPECT_GE(seen.end_at() - seen.at()[0], 800ms);
    EXPECT_EQ(Asked(), (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.12"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(seen.ends(), 1);
    EXPECT_TRUE(search.Stop());
}

// A stop reports nothing more, no end mark; without a callback, with a range text that
// is not IPv4 or without local addresses nothing starts.
TEST_F(NetLanSearch, DeviceSearchStopAndRefusals)
{
    ASSERT_TRUE(StartDevices({{"0.0.0.0", R"({"reuse":true,"silent":true})"}}));
    SearchSeen seen;
    auto search = std::make_unique<vqnet::CSearchDevice>();
    search->local_addresses = std::vector<std::uint32_t>{NetOrder("127.0.0.1"), NetOrder("127.0.0.1")};
    search->port = m_port;
    search->broadcast_address = HostOrder("127.255.255.255");
    VQNetSearchDeviceParam p{};
    p.callback = SearchSeen::DeviceCallback;
    p.user = &seen;
    p.answer_window_ms = 1000;
    ASSERT_TRUE(search->Start(&p));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(LanLog(*m_recs[0], "search").size(), 2u); // one client per local address
    EXPECT_EQ(LanLog(*m_recs[0], "search")[0]["to"].asString(), "127.255.255.255");
    EXPECT_EQ(LanLog(*m_recs[0], "search")[0]["seq"].asUInt(), 0u);
    EXPECT_TRUE(search->Stop());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(seen.ends(), 0);
    search.reset();

    for (const char* bad : {"::1", "127.0.0", "127.0.0.300"}) {
        vqnet::CSearchDevice refused;
        refused.local_addresses = std::vector<std::uint32_t>{NetOrder("127.0.0.1")};
        p.first_ip = bad;
        p.last_ip = "127.0.0.9";
        EXPECT_FALSE(refused.Start(&p)) << bad;
    }
    vqnet::CSearchDevice none;
    none.local_addresses = std::vector<std::uint32_t>{};
    p.first_ip = p.last_ip = nullptr;
    EXPECT_FALSE(none.Start(&p));
    p.callback = nullptr;
    EXPECT_EQ(VQNetStartSearchDevice(&p), nullptr);
    EXPECT_EQ(VQNetStartSearchDevice(nullptr), nullptr);
    void* null_handle = nullptr;
    VQNetStopSearchDevice(&null_handle);
    VQNetStopSearchDevice(nullptr);
}

// In a network namespace with loopback alone there is no local address: the C entries
// give null.
TEST(NetLanSearchNamespace, NoLocalInterfaceGivesNull)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    vqtest::TempDir dir;
    vqnettest::ResetNetLibrary();
    ASSERT_EQ(vqnet::start_library(dir.path()), 1);
    bool searched = true, tooled = true, listed = true;
    // unshare gives the calling thread alone a namespace of its own.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        listed = !vqnet::get_local_interfaces().empty();
        VQNetSearchDeviceParam p{};
        p.callback = SearchSeen::DeviceCallback;
        searched = VQNetStartSearchDevice(&p) != nullptr;
        VQNetBoardCastToolParam t{};
        t.json = "{}";
        t.callback = [](const char*, void*) {};
        tooled = VQNetStartBoardCastTool(&t) != nullptr;
    }).join();
    EXPECT_FALSE(listed);
    EXPECT_FALSE(searched);
    EXPECT_FALSE(tooled);
    vqnettest::ResetNetLibrary();
}

TEST(NetLanProvisionAnswer, JsonTable)
{
    struct Case {
        const char* name;
        std::uint32_t length_field;
        std::size_t received;
        bool mac;
        const char* json;
    };
    const Case cases[] = {
        {"whole record", 96, 96, true,
         R"({"device type":"CAM-1","device version":"V2.0","ip":"192.168.1.20","mac addr":"0a:1b:2c:3d:4e:5f"})"},
        {"length 200 read as 96", 200, 120, true,
         R"({"device type":"CAM-1","device version":"V2.0","ip":"192.168.1.20","mac addr":"0a:1b:2c:3d:4e:5f"})"},
        {"length 20: ip alone", 20, 96, false, R"({"ip":"192.168.1.20"})"},
        {"length 20 with hardware address", 20, 96, true, R"({"ip":"192.168.1.20","mac addr":"0a:1b:2c:3d:4e:5f"})"},
        {"fewer bytes than announced", 96, 30, false, R"({"device type":"CAM-1","ip":"192.168.1.20"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> data(std::max<std::size_t>(c.received, 96), 0);
        vqnet::store_u32(data.data(), c.length_field);
        const std::uint8_t ip[4] = {192, 168, 1, 20};
        std::memcpy(data.data() + 4, ip, 4);
        if (c.mac) {
            const std::uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
            std::memcpy(data.data() + 8, mac, 6);
        }
        std::memcpy(data.data() + 24, "CAM-1", 5);
        std::memcpy(data.data() + 60, "V2.0", 4);
        if (data.size() > 96)
            std::memset(data.data() + 96, 'x', data.size() - 96);
        const Json::Value got = ParseSearchJson(vqnet::provision_answer_json(data.data(), c.received));
        EXPECT_EQ(got, ParseSearchJson(c.json));
    }
    // The text comes from the JSON library's default writer.
    std::vector<std::uint8_t> data(96, 0);
    vqnet::store_u32(data.data(), 20);
    EXPECT_EQ(vqnet::provision_answer_json(data.data(), data.size()), "{\n\t\"ip\" : \"0.0.0.0\"\n}");
}

// The provisioning broadcast: datagrams at the JSON's interval with the client's own
// sequence, each answer as JSON text, nothing after the stop.
TEST_F(NetLanSearch, BroadcastToolSendsUntilStopped)
{
    ASSERT_TRUE(StartDevices({{"0.0.0.0", R"({"reuse":true,"ip":"127.0.0.9"})"}}));
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> texts;
    } seen;
    vqnet::CBoardCastTool tool;
    tool.local_addresses = std::vector<std::uint32_t>{NetOrder("127.0.0.1")};
    tool.port = m_port;
    tool.broadcast_address = HostOrder("127.255.255.255");
    VQNetBoardCastToolParam p{};
    p.json = R"({"ssid":"net","ssid_password":"secret","send_interval_millisecond":200})";
    p.callback = [](const char* json, void* user) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->texts.emplace_back(json);
    };
    p.user = &seen;
    ASSERT_TRUE(tool.Start(&p));
    std::this_thread::sleep_for(750ms);
    EXPECT_TRUE(tool.Stop());
    const std::vector<Json::Value> sent = LanLog(*m_recs[0], "provision");
    ASSERT_GE(sent.size(), 3u);
    ASSERT_LE(sent.size(), 5u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i]["seq"].asUInt(), i);
        EXPECT_EQ(sent[i]["to"].asString(), "127.255.255.255");
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(LanLog(*m_recs[0], "provision").size(), sent.size());
    std::lock_guard<std::mutex> lock(seen.mutex);
    // The answer to the last datagram may come after the stop, and is then dropped.
    ASSERT_GE(seen.texts.size() + 1, sent.size());
    ASSERT_LE(seen.texts.size(), sent.size());
    const Json::Value answer = ParseSearchJson(seen.texts[0]);
    EXPECT_EQ(answer["ip"].asString(), "127.0.0.9");
    EXPECT_EQ(answer["device type"].asString(), "SIMREC-CAM");
    EXPECT_FALSE(answer.isMember("mac addr")); // the responder's hardware address starts with 0
}

} // namespace
