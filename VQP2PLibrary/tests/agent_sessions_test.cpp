// The session calls of the C interface with the library set up by vq_p2p_agent_init, its
// router lists all empty (a rendezvous answer is -48 at once): the generation chosen per
// device id and recorded per id, the handles of both generations, calls on handles never
// given out or already destroyed, the status record's size word, texts that name no
// device, the gate of the blocking calls, the online check's refusals, the operator code
// and the hints. Each case runs in its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/library_state.h"
#include "agent/session_registry.h"
#include "agent_setup_support.h"
#include "support/p2p_test_util.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "vq_p2p_agent.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p_v1::global_config;
using vq_p2p_v1::kVersionFirst;
using vq_p2p_v1::kVersionSecond;
using vq_p2p_v1::kVersionUnknown;

std::uint64_t Value(vq_p2p_session_handle h)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

vq_p2p_session_handle Handle(std::uint64_t v)
{
    return reinterpret_cast<vq_p2p_session_handle>(static_cast<std::uintptr_t>(v));
}

std::string IdText(const std::string& id)
{
    return "{\"id\":\"" + id + "\"}";
}

// The set-up text: log files in the case's folder, and every id prefix served by a router
// list without a domain.
std::string Config(const agenttest::SetupDir& dir)
{
    return agenttest::WithDir(R"({"log_name":"{dir}/p2p.log","vq iot router v1":{"":""}})", dir.path());
}

class AgentSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(vq_p2p_agent_init(Config(dir_).c_str()), 0);
        ASSERT_TRUE(vq_p2p_agent::library_started());
        vq_p2p_enable_console_log(false);
    }
    void TearDown() override
    {
        for (vq_p2p_session_handle h : handles_)
            vq_p2p_agent_destroy_session(h);
        handles_.clear();
        EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    }
    std::string v1_log_path() const { return dir_.file("p2p_v1.log"); }

    vq_p2p_session_handle Create(const std::string& id)
    {
        vq_p2p_session_handle h = vq_p2p_agent_create_session(IdText(id).c_str());
        if (h != nullptr)
            handles_.push_back(h);
        return h;
    }
    int Destroy(vq_p2p_session_handle h)
    {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
        return vq_p2p_agent_destroy_session(h);
    }
    static std::uint8_t Generation(vq_p2p_session_handle h)
    {
        return global_config::instance().get_p2p_session_version(Value(h));
    }
    bool V1LogHas(const std::string& text)
    {
        return p2ptest::WaitFor([&] { return p2ptest::ReadFile(v1_log_path()).find(text) != std::string::npos; },
                                10s);
    }

    agenttest::SetupDir dir_;
    std::vector<vq_p2p_session_handle> handles_;
};

// What the second generation's handles are: above every first-generation number.
bool IsSecondGeneration(vq_p2p_session_handle h)
{
    return Value(h) >= vq_p2p_agent::kFirstSecondGenerationHandle;
}

TEST_F(AgentSessions, AZxIdAlternatesBetweenTheGenerationsAndRecordsEachChoice)
{
    const std::string id = "zxAB01";
    const std::uint8_t expected[] = {kVersionSecond, kVersionFirst, kVersionSecond, kVersionFirst};
    for (std::uint8_t want : expected) {
        vq_p2p_session_handle h = Create(id);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Generation(h), want);
        EXPECT_EQ(IsSecondGeneration(h), want == kVersionSecond) << Value(h);
        EXPECT_EQ(global_config::instance().get_attempt_version(id), want);
    }
    // "zx" only at the start counts, and case matters.
    for (const char* other : {"ZXAB01", "azxB01"}) {
        vq_p2p_session_handle h = Create(other);
        ASSERT_NE(h, nullptr) << other;
        EXPECT_EQ(Generation(h), kVersionSecond) << other;
        EXPECT_EQ(global_config::instance().get_attempt_version(other), kVersionUnknown) << other;
    }
}

TEST_F(AgentSessions, OtherIdsAreSecondGenerationAndShortOnesAreRefused)
{
    struct Row {
        const char* id;
        bool created;
    };
    // The second generation refuses ids shorter than four characters (-33) and creation
    // gives nothing; there is no fall-back to the first generation.
    const Row rows[] = {{"neAB0001", true}, {"ne12", true}, {"ABC123", true}, {"z", false},
                        {"n", false},       {"zx", false},  {"zxA", false},   {"ne1", false}};
    for (const Row& row : rows) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            vq_p2p_session_handle h = Create(row.id);
            EXPECT_EQ(h != nullptr, row.created) << row.id;
            if (h) {
                EXPECT_EQ(Generation(h), kVersionSecond) << row.id;
            }
        }
        // A failed creation records nothing for the id.
        EXPECT_EQ(global_config::instance().get_attempt_version(row.id), kVersionUnknown) << row.id;
    }
    EXPECT_TRUE(V1LogHas("===<vq_p2p_agent_create_session>, start_failed, ret:-33"));
}

TEST_F(AgentSessions, TextsThatNameNoDeviceCreateNothing)
{
    const char* texts[] = {"", "{}", "not json", "[\"id\"]", "\"id\"", "{\"id\":5}", "{\"id\":null}",
                           "{\"id\":[\"ABC123\"]}", "{\"ID\":\"ABC123\"}", "{\"id\":\"ABC123\""};
    for (const char* text : texts)
        EXPECT_EQ(vq_p2p_agent_create_session(text), nullptr) << text;
    EXPECT_EQ(vq_p2p_agent_create_session(nullptr), nullptr);
    p2p_session_param param;
    std::memset(&param, 0, sizeof(param));
    EXPECT_EQ(vq_p2p_agent_create_session_v1(&param), nullptr);
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
    EXPECT_EQ(vq_p2p::p2p_session_wrapper::instance().session_count(), 0u);
    EXPECT_TRUE(V1LogHas("===<vq_p2p_agent_create_session>, parse_json_failed"));
}

TEST_F(AgentSessions, ANullRecordMakesAFirstGenerationSession)
{
    auto& wrapper = vq_p2p::p2p_session_wrapper::instance();
    const std::size_t before = wrapper.session_count();
    vq_p2p_session_handle h = vq_p2p_agent_create_session_v1(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(IsSecondGeneration(h));
    EXPECT_EQ(Generation(h), kVersionFirst);
    EXPECT_EQ(wrapper.session_count(), before + 1);
    EXPECT_NE(wrapper.find_session(static_cast<std::uint32_t>(Value(h))), nullptr);
    EXPECT_EQ(vq_p2p_agent_destroy_session(h), 0);
    EXPECT_EQ(wrapper.session_count(), before);
    EXPECT_EQ(Generation(h), kVersionUnknown);
    EXPECT_EQ(vq_p2p_agent_destroy_session(h), vq_p2p_session_not_found);
}

TEST_F(AgentSessions, HandlesAreNeverReusedAndADestroyedOneIsNotFound)
{
    std::set<std::uint64_t> seen;
    std::uint64_t previous = 0;
    for (int i = 0; i < 20; ++i) {
        vq_p2p_session_handle h = Create("ABC123");
        ASSERT_NE(h, nullptr);
        EXPECT_GT(Value(h), previous);
        previous = Value(h);
        EXPECT_TRUE(seen.insert(Value(h)).second);
        EXPECT_EQ(Destroy(h), 0);
    }
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
    // Every call on a destroyed handle: not found.
    for (std::uint64_t v : seen) {
        vq_p2p_session_handle h = Handle(v);
        _VQ_P2P_STATUS_ status{};
        status.size = sizeof(status);
        EXPECT_EQ(vq_p2p_agent_destroy_session(h), vq_p2p_session_not_found);
        EXPECT_EQ(vq_p2p_agent_start_connect(h, "{}"), vq_p2p_session_not_found);
        EXPECT_EQ(vq_p2p_agent_stop_connect(h, nullptr), vq_p2p_session_not_found);
        EXPECT_EQ(vq_p2p_agent_start_port_mapping(h, "{\"protocol\":\"http\",\"local_port\":8080}"),
                  vq_p2p_session_not_found);
        EXPECT_EQ(vq_p2p_agent_stop_port_mapping(h, nullptr), vq_p2p_session_not_found);
        EXPECT_EQ(vq_p2p_agent_status(h, &status), vq_p2p_session_not_found);
    }
    const std::string log_value = std::to_string(*seen.begin());
    EXPECT_TRUE(V1LogHas("===<get_p2p_session_version>, not_found_for_" + log_value));
    for (const char* function : {"vq_p2p_agent_destroy_session", "vq_p2p_agent_start_connect",
                                 "vq_p2p_agent_stop_connect", "vq_p2p_agent_start_port_mapping",
                                 "vq_p2p_agent_stop_port_mapping", "vq_p2p_agent_status"})
        EXPECT_TRUE(V1LogHas(std::string("===<") + function + ">, sess_not_found, sess:" + log_value)) << function;
}

TEST_F(AgentSessions, HandleValuesNeverGivenOutAreNotFound)
{
    // One live session of each generation, so the maps are not empty.
    ASSERT_NE(Create("ABC123"), nullptr);
    vq_p2p_session_handle v0 = vq_p2p_agent_create_session_v1(nullptr);
    ASSERT_NE(v0, nullptr);
    handles_.push_back(v0);

    std::mt19937_64 random(20261215);
    std::vector<std::uint64_t> values = {0,
                                         0xFFFFFFFFull,
                                         vq_p2p_agent::kFirstSecondGenerationHandle - 1,
                                         vq_p2p_agent::kFirstSecondGenerationHandle + 1'000'000'000ull,
                                         ~0ull,
                                         0x8000000000000000ull,
                                         Value(Handle(reinterpret_cast<std::uintptr_t>(&random)))};
    for (int i = 0; i < 64; ++i)
        values.push_back(random() | (1ull << 40));
    for (std::uint64_t v : values) {
        vq_p2p_session_handle h = Handle(v);
        _VQ_P2P_STATUS_ status{};
        status.size = sizeof(status);
        EXPECT_EQ(vq_p2p_agent_start_connect(h, nullptr), vq_p2p_session_not_found) << v;
        EXPECT_EQ(vq_p2p_agent_stop_connect(h, "{}"), vq_p2p_session_not_found) << v;
        EXPECT_EQ(vq_p2p_agent_start_port_mapping(h, nullptr), vq_p2p_session_not_found) << v;
        EXPECT_EQ(vq_p2p_agent_stop_port_mapping(h, "{}"), vq_p2p_session_not_found) << v;
        EXPECT_EQ(vq_p2p_agent_status(h, &status), vq_p2p_session_not_found) << v;
        EXPECT_EQ(vq_p2p_agent_status(h, nullptr), vq_p2p_session_not_found) << v;
        EXPECT_EQ(vq_p2p_agent_destroy_session(h), vq_p2p_session_not_found) << v;
    }
    // The live ones are untouched.
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 1u);
    EXPECT_NE(vq_p2p::p2p_session_wrapper::instance().find_session(static_cast<std::uint32_t>(Value(v0))), nullptr);
}

// Fills a record with a mark byte and sets its size word.
_VQ_P2P_STATUS_ Marked(std::int32_t size)
{
    _VQ_P2P_STATUS_ status;
    std::memset(&status, 0xAB, sizeof(status));
    std::memcpy(&status, &size, sizeof(size));
    return status;
}

std::size_t FirstChanged(const _VQ_P2P_STATUS_& a, const _VQ_P2P_STATUS_& b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (std::size_t i = 0; i < sizeof(a); ++i)
        if (x[i] != y[i])
            return i;
    return sizeof(a);
}

std::size_t LastChanged(const _VQ_P2P_STATUS_& a, const _VQ_P2P_STATUS_& b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(&a);
    const auto* y = reinterpret_cast<const unsigned char*>(&b);
    for (std::size_t i = sizeof(a); i > 0; --i)
        if (x[i - 1] != y[i - 1])
            return i - 1;
    return sizeof(a);
}

TEST_F(AgentSessions, TheStatusRecordIsFilledUpToItsSizeWord)
{
    vq_p2p_session_handle v1 = Create("ABC123");
    ASSERT_NE(v1, nullptr);
    vq_p2p_session_handle v0 = vq_p2p_agent_create_session_v1(nullptr);
    ASSERT_NE(v0, nullptr);
    handles_.push_back(v0);

    // The whole record: a second-generation session before its first path.
    _VQ_P2P_STATUS_ whole = Marked(564);
    ASSERT_EQ(vq_p2p_agent_status(v1, &whole), 0);
    EXPECT_EQ(whole.size, 564u);
    EXPECT_EQ(whole.proxy, 255);
    EXPECT_EQ(whole.support, 0u);
    EXPECT_EQ(whole.regions[0], 0);

    struct Row {
        std::int32_t size;
        std::size_t last_written; // bytes beyond it keep the mark; sizeof: none written
    };
    const Row rows[] = {{564, 563}, {600, 563}, {300, 299}, {10, 9}, {0, sizeof(_VQ_P2P_STATUS_)},
                        {-1, sizeof(_VQ_P2P_STATUS_)}, {INT32_MIN, sizeof(_VQ_P2P_STATUS_)}};
    for (vq_p2p_session_handle h : {v1, v0}) {
        const bool second = h == v1;
        for (const Row& row : rows) {
            const _VQ_P2P_STATUS_ before = Marked(row.size);
            _VQ_P2P_STATUS_ status = before;
            ASSERT_EQ(vq_p2p_agent_status(h, &status), 0) << row.size;
            std::int32_t size;
            std::memcpy(&size, &status, sizeof(size));
            EXPECT_EQ(size, row.size) << "the size word is the caller's";
            const std::size_t last = LastChanged(before, status);
            if (row.last_written == sizeof(_VQ_P2P_STATUS_)) {
                EXPECT_EQ(last, sizeof(_VQ_P2P_STATUS_)) << row.size << (second ? " v1" : " v0");
            } else {
                EXPECT_LE(last, row.last_written) << row.size << (second ? " v1" : " v0");
            }
            if (row.size >= 20) {
                EXPECT_LT(FirstChanged(before, status), 20u) << row.size;
            }
        }
    }
    // A null record: -23 for the second generation, -1 for the first.
    EXPECT_EQ(vq_p2p_agent_status(v1, nullptr), vq_p2p_app_stopped);
    EXPECT_EQ(vq_p2p_agent_status(v0, nullptr), vq_p2p_fail);
    // A stop of its connect ends that wait, not the session: its status is still read;
    // destroyed, it is not found.
    EXPECT_EQ(vq_p2p_agent_stop_connect(v1, nullptr), 0);
    _VQ_P2P_STATUS_ status = Marked(564);
    EXPECT_EQ(vq_p2p_agent_status(v1, &status), 0);
    EXPECT_EQ(Destroy(v1), 0);
    EXPECT_EQ(vq_p2p_agent_status(v1, &status), vq_p2p_session_not_found);
}

TEST_F(AgentSessions, NullTextsOnLiveSessionsGiveTheSessionsOwnResults)
{
    vq_p2p_session_handle v1 = Create("ABC123");
    ASSERT_NE(v1, nullptr);
    vq_p2p_session_handle v0 = vq_p2p_agent_create_session_v1(nullptr);
    ASSERT_NE(v0, nullptr);
    handles_.push_back(v0);
    // The second generation needs a mapping text; the first generation needs an object
    // for both calls.
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(v1, nullptr), vq_p2p_param_err);
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(v1, "not json"), vq_p2p_parse_json_err);
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(v1, "{\"protocol\":\"http\",\"local_port\":0}"), vq_p2p_param_err);
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(v0, nullptr), vq_p2p_param_err);
    EXPECT_EQ(vq_p2p_agent_start_connect(v0, nullptr), vq_p2p_param_err);
    EXPECT_EQ(vq_p2p_agent_start_connect(v0, "[]"), vq_p2p_param_err);
    // The router list has no domain: the second generation's connection ends at once.
    EXPECT_EQ(vq_p2p_agent_start_connect(v1, nullptr), vq_p2p_iot_router_empty);
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(v1, nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_stop_connect(v1, nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(v0, nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_stop_connect(v0, nullptr), 0);
    // A stop ends the wait it stopped, not the session: it waits again.
    EXPECT_EQ(vq_p2p_agent_start_connect(v1, "{}"), vq_p2p_iot_router_empty);
}

TEST_F(AgentSessions, BlockingCallsReturnAtOnceAfterTearDownAndWorkAfterSetUpAgain)
{
    vq_p2p_session_handle v1 = Create("ABC123");
    ASSERT_NE(v1, nullptr);
    handles_.clear();
    ASSERT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(vq_p2p_agent_create_session(IdText("ABC124").c_str()), nullptr);
    EXPECT_EQ(vq_p2p_agent_create_session_v1(nullptr), nullptr);
    EXPECT_EQ(vq_p2p_agent_start_connect(v1, "{}"), vq_p2p_app_stopped);
    EXPECT_EQ(vq_p2p_agent_start_port_mapping(v1, "{\"protocol\":\"http\",\"local_port\":8080}"),
              vq_p2p_app_stopped);
    EXPECT_EQ(vq_p2p_agent_check_device_online(IdText("ABC123").c_str()), vq_p2p_app_stopped);
    EXPECT_EQ(vq_p2p_agent_check_device_online(nullptr), vq_p2p_app_stopped);
    // The session's loop is gone: its status cannot be read, its handle still destroys.
    _VQ_P2P_STATUS_ status = Marked(564);
    EXPECT_EQ(vq_p2p_agent_status(v1, &status), vq_p2p_app_stopped);
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 1u);
    EXPECT_EQ(vq_p2p_agent_destroy_session(v1), 0);
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
    EXPECT_EQ(vq_p2p_agent_destroy_session(v1), vq_p2p_session_not_found);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

    // Set up again: sessions are made and answer again, under new handles.
    ASSERT_EQ(vq_p2p_agent_init(Config(dir_).c_str()), 0);
    vq_p2p_enable_console_log(false);
    vq_p2p_session_handle again = Create("ABC123");
    ASSERT_NE(again, nullptr);
    EXPECT_GT(Value(again), Value(v1));
    status = Marked(564);
    EXPECT_EQ(vq_p2p_agent_status(again, &status), 0);
    EXPECT_EQ(status.proxy, 255);
    EXPECT_EQ(vq_p2p_agent_start_connect(again, nullptr), vq_p2p_iot_router_empty);
}

TEST_F(AgentSessions, BlockingCallsFromTheLibrarysThreadsGetCtxErr)
{
    vq_p2p_session_handle v1 = Create("ABC123");
    ASSERT_NE(v1, nullptr);
    vq_p2p_session_handle v0 = vq_p2p_agent_create_session_v1(nullptr);
    ASSERT_NE(v0, nullptr);
    handles_.push_back(v0);
    struct Results {
        vq_p2p_session_handle made_v1 = nullptr, made_v0 = nullptr;
        int connect_v1 = 0, connect_v0 = 0, mapping_v1 = 0, mapping_v0 = 0, online = 0, online_zx = 0;
    };
    auto run = [&](Results& r) {
        r.made_v1 = vq_p2p_agent_create_session(IdText("ABC125").c_str());
        r.made_v0 = vq_p2p_agent_create_session_v1(nullptr);
        r.connect_v1 = vq_p2p_agent_start_connect(v1, "{}");
        r.connect_v0 = vq_p2p_agent_start_connect(v0, "{\"id\":\"ABC123\"}");
        r.mapping_v1 = vq_p2p_agent_start_port_mapping(v1, "{\"protocol\":\"http\",\"local_port\":8080}");
        r.mapping_v0 = vq_p2p_agent_start_port_mapping(v0, "{\"protocol\":\"http\",\"local_port\":8080}");
        r.online = vq_p2p_agent_check_device_online(IdText("ABC123").c_str());
        r.online_zx = vq_p2p_agent_check_device_online(IdText("zxAB77").c_str());
    };
    Results on_v0, on_v1_first, on_v1_second;
    ASSERT_TRUE(agenttest::RunOnV0([&] { run(on_v0); }));
    ASSERT_TRUE(agenttest::RunOnV1(0, [&] { run(on_v1_first); }));
    ASSERT_TRUE(agenttest::RunOnV1(1, [&] { run(on_v1_second); }));
    for (const Results* r : {&on_v0, &on_v1_first, &on_v1_second}) {
        EXPECT_EQ(r->made_v1, nullptr);
        EXPECT_EQ(r->made_v0, nullptr);
        for (int code : {r->connect_v1, r->connect_v0, r->mapping_v1, r->mapping_v0, r->online, r->online_zx})
            EXPECT_EQ(code, vq_p2p_ctx_err);
    }
    // Refused before a generation was chosen: nothing recorded for the id.
    EXPECT_EQ(global_config::instance().get_attempt_version("zxAB77"), kVersionUnknown);
    // The non-blocking calls work there.
    int status_result = -1, stop_result = -1;
    ASSERT_TRUE(agenttest::RunOnV1(0, [&] {
        _VQ_P2P_STATUS_ status = Marked(564);
        status_result = vq_p2p_agent_status(v1, &status);
        stop_result = vq_p2p_agent_stop_port_mapping(v1, nullptr);
    }));
    EXPECT_EQ(status_result, 0);
    EXPECT_EQ(stop_result, 0);
}

TEST_F(AgentSessions, OnlineCheckRefusals)
{
    struct Row {
        const char* text;
        int expected;
    };
    const std::string longest(117, 'A');
    const std::string too_long(118, 'A');
    const std::string zx_too_long = "zx" + std::string(200, 'B');
    const std::string longest_text = IdText(longest), too_long_text = IdText(too_long),
                      zx_text = IdText(zx_too_long);
    const Row rows[] = {
        {"not json", vq_p2p_parse_json_err},
        {"{}", vq_p2p_parse_json_err},
        {"[1]", vq_p2p_parse_json_err},
        {"{\"id\":7}", vq_p2p_parse_json_err},
        {"{\"id\":\"\"}", vq_p2p_id_err},
        {too_long_text.c_str(), vq_p2p_id_err},
        {zx_text.c_str(), vq_p2p_id_err},
        // A temporary session refuses ids shorter than four characters.
        {"{\"id\":\"ABC\"}", vq_p2p_wrong_id},
        // 117 characters go on to the rendezvous manager, whose router list has no domain.
        {longest_text.c_str(), vq_p2p_iot_router_empty},
        {"{\"id\":\"ABC123\"}", vq_p2p_iot_router_empty},
    };
    for (const Row& row : rows)
        EXPECT_EQ(vq_p2p_agent_check_device_online(row.text), row.expected) << row.text;
    // Refused before a generation is chosen: nothing recorded.
    EXPECT_EQ(global_config::instance().get_attempt_version(zx_too_long), kVersionUnknown);
    EXPECT_TRUE(V1LogHas("===<vq_p2p_agent_check_device_online>, parse_json_failed"));
    // The temporary sessions are gone: none is registered as a handle.
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
}

TEST_F(AgentSessions, OnlineChecksOfAZxIdAlternateAndRecordEvenWhenTheyFail)
{
    const std::string text = "{\"id\":\"zxQ001\",\"timeout\":2000}";
    // Second generation: the router list has no domain (-48); first generation: no IoT
    // server of the id's region answers within the text's 2 s.
    const std::pair<std::uint8_t, int> expected[] = {{kVersionSecond, vq_p2p_iot_router_empty},
                                                     {kVersionFirst, vq_p2p_timeout},
                                                     {kVersionSecond, vq_p2p_iot_router_empty}};
    for (const auto& [generation, result] : expected) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(vq_p2p_agent_check_device_online(text.c_str()), result);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
        EXPECT_EQ(global_config::instance().get_attempt_version("zxQ001"), generation);
    }
    // A null text is the first generation's check with a null text.
    EXPECT_EQ(vq_p2p_agent_check_device_online(nullptr), vq_p2p_param_err);
    EXPECT_EQ(vq_p2p::p2p_session_wrapper::instance().session_count(), 0u);
}

// Router lists that name only some prefixes: the check of an id outside them, and a
// session's connect to it, cannot be answered by any router and end at once, as for an id
// whose router has no domain.
TEST(AgentOnlineCheck, AnIdWhosePrefixNoRouterListNamesFailsAtOnce)
{
    agenttest::SetupDir dir;
    ASSERT_EQ(vq_p2p_agent_init(
                  agenttest::WithDir(R"({"log_name":"{dir}/p2p.log","vq iot router v1":{"AB":""}})", dir.path())
                      .c_str()),
              0);
    vq_p2p_enable_console_log(false);
    struct Row {
        const char* id;
        int expected;
    };
    // "AB" is named (without a domain); "ne" and "zx" are always named; "CD" is not.
    const Row rows[] = {{"CD1234", vq_p2p_iot_router_empty}, {"AB1234", vq_p2p_iot_router_empty},
                        {"ne1234", vq_p2p_iot_router_empty}};
    for (const Row& row : rows) {
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(vq_p2p_agent_check_device_online(IdText(row.id).c_str()), row.expected) << row.id;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s) << row.id;
        vq_p2p_session_handle session = vq_p2p_agent_create_session(IdText(row.id).c_str());
        ASSERT_NE(session, nullptr) << row.id;
        const auto connect_begin = std::chrono::steady_clock::now();
        EXPECT_EQ(vq_p2p_agent_start_connect(session, nullptr), row.expected) << row.id;
        EXPECT_LT(std::chrono::steady_clock::now() - connect_begin, 10s) << row.id;
        EXPECT_EQ(vq_p2p_agent_destroy_session(session), 0);
    }
    EXPECT_TRUE(p2ptest::WaitFor(
        [&] {
            const std::string log = p2ptest::ReadFile(dir.file("p2p_v1.log"));
            return log.find("<vq_p2p_agent_check_device_online>, no_router_for_id, id:CD1234") != std::string::npos &&
                   log.find("<vq_p2p_agent_start_connect>, no_router_for_id, id:CD1234") != std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
}

TEST_F(AgentSessions, TheOperatorCodeIsStoredAndEmptied)
{
    EXPECT_EQ(vq_p2p_set_operator_plmn("46001"), 0);
    EXPECT_EQ(global_config::instance().get_operator_plmn(), "46001");
    EXPECT_EQ(vq_p2p_set_operator_plmn(""), 0);
    EXPECT_EQ(global_config::instance().get_operator_plmn(), "");
    EXPECT_EQ(vq_p2p_set_operator_plmn("310260"), 0);
    EXPECT_EQ(vq_p2p_set_operator_plmn(nullptr), 0);
    EXPECT_EQ(global_config::instance().get_operator_plmn(), "");
}

TEST_F(AgentSessions, HintsIgnoreTheirTextAndLeaveTheSessionsAlone)
{
    vq_p2p_session_handle v1 = Create("ABC123");
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(vq_p2p_agent_enter_background(nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_network_status_changed(nullptr), 0);
    EXPECT_EQ(vq_p2p_agent_enter_background("not read"), 0);
    EXPECT_EQ(vq_p2p_agent_network_status_changed("not read"), 0);
    _VQ_P2P_STATUS_ status = Marked(564);
    EXPECT_EQ(vq_p2p_agent_status(v1, &status), 0);
}

// Callers on several threads use and destroy the same handles: every call gives a result
// of the table, and afterwards every handle is not found. (Run under ASan and TSan.)
TEST_F(AgentSessions, CallsRacingDestroyNeverReachAFreedSession)
{
    constexpr int kSessions = 24;
    std::vector<vq_p2p_session_handle> handles;
    for (int i = 0; i < kSessions; ++i) {
        vq_p2p_session_handle h = vq_p2p_agent_create_session(IdText("ABC" + std::to_string(1000 + i)).c_str());
        ASSERT_NE(h, nullptr);
        handles.push_back(h);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> not_found{0};
    auto caller = [&](int seed) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            vq_p2p_session_handle h = handles[random() % handles.size()];
            _VQ_P2P_STATUS_ status = Marked(564);
            int r = 0;
            switch (random() % 4) {
            case 0: r = vq_p2p_agent_status(h, &status); break;
            case 1: r = vq_p2p_agent_stop_port_mapping(h, nullptr); break;
            case 2: r = vq_p2p_agent_start_port_mapping(h, "{\"local_port\":70000}"); break;
            default: r = vq_p2p_agent_status(h, nullptr); break;
            }
            // Every status call crosses to the loop and logs there: a short pause keeps
            // the log's queue from filling.
            std::this_thread::sleep_for(200us);
            if (r == vq_p2p_session_not_found)
                ++not_found;
            else if (r != 0 && r != vq_p2p_app_stopped && r != vq_p2p_param_err)
                ++unexpected;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(caller, t + 1);
    std::atomic<int> destroyed_ok{0}, destroyed_missing{0};
    std::vector<std::thread> destroyers;
    for (int t = 0; t < 2; ++t)
        destroyers.emplace_back([&, t] {
            for (int i = 0; i < kSessions; ++i) {
                std::this_thread::sleep_for(2ms);
                const int r = vq_p2p_agent_destroy_session(handles[(i + t * 7) % kSessions]);
                (r == 0 ? destroyed_ok : destroyed_missing)++;
            }
        });
    for (auto& d : destroyers)
        d.join();
    std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(not_found.load(), 0);
    EXPECT_EQ(destroyed_ok.load(), kSessions);
    EXPECT_EQ(destroyed_missing.load(), kSessions);
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
    for (vq_p2p_session_handle h : handles)
        EXPECT_EQ(vq_p2p_agent_status(h, nullptr), vq_p2p_session_not_found);
}

} // namespace
