// The second generation's session front end with stand-in managers and a recording
// rendezvous manager: its public operations as one table, report sequences fed to its
// report handler, and its local server and connections with real sockets on loopback
// (Python clients and curl on the application's side).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/peer_reading.h"
#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "support/app_connection.h"
#include "support/child_process.h"
#include "support/refused_peer_lookup.h"
#include "support/session_stand_ins.h"
#include "v1/common/log.h"
#include "v1/common/p2p_protocol.h"
#include "v1/session/local_head.h"
#include "v1/session/local_tcp_client.h"
#include "v1/session/local_tcp_server.h"
#include "v1/session/path_report.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::RecordingRendezvous;
using p2ptest::StandInPaths;
using p2ptest::V1Loop;

using p2ptest::OnLoop;
using p2ptest::OnLoopDo;

// Events the session sent, copied during the call.
struct Event {
    std::uint64_t conn_id;
    void* user_data;
    std::uint8_t is_relay;
    std::uint16_t app_port;
    std::string regions, current;
    bool on_io_thread;
    bool regions_null, current_null;
};
std::mutex g_events_mutex;
std::vector<Event> g_events;
// What the application does inside the next event, after it was recorded (set by a case,
// run once).
std::function<void()> g_in_event;

void RecordEvent(const p2p_session_callback* e)
{
    {
        std::lock_guard<std::mutex> lock(g_events_mutex);
        g_events.push_back({e->conn_id, e->user_data, e->is_relay, e->app_port, e->regions ? e->regions : "",
                            e->current_region ? e->current_region : "", V1Loop().running_in_this_thread(),
                            e->regions == nullptr, e->current_region == nullptr});
    }
    std::function<void()> once;
    once.swap(g_in_event);
    if (once)
        once();
}

std::vector<Event> Events()
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    return g_events;
}

class SessionP2PTest : public P2PLibraryFixture {
public:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        rendezvous_ = std::make_shared<RecordingRendezvous>();
        std::lock_guard<std::mutex> lock(g_events_mutex);
        g_events.clear();
    }
    void TearDown() override
    {
        g_in_event = nullptr;
        // The stop releases any mapping still waiting for a path; only then are its
        // callers joined (a case that leaves its mapping waiting must not sit out the
        // mapping's deadline).
        for (auto& s : sessions_)
            s->stop_outside();
        for (auto& caller : mapping_callers_)
            caller.join();
        mapping_callers_.clear();
        sessions_.clear();
        P2PLibraryFixture::TearDown();
    }

    // How often a text stands in the second generation's log so far: a mark line written
    // now reaches the file after every earlier line.
    int LogCount(const std::string& text)
    {
        const std::string mark = "log-count-mark-" + std::to_string(++marks_);
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info, "{}", mark);
        std::string log;
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] {
                if (auto l = vq_p2p_v1::log::instance().logger())
                    l->flush();
                log = p2ptest::ReadFile(v1_log_path());
                return log.find(mark) != std::string::npos;
            },
            5s));
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    std::shared_ptr<session_p2p> Make(const std::string& did = "ABC123")
    {
        std::memset(&param_, 0, sizeof(param_));
        param_.conn_id = 77;
        param_.callback = RecordEvent;
        param_.user_data = &param_;
        auto s = std::make_shared<session_p2p>(V1Loop(), did, &param_);
        s->rendezvous = rendezvous_;
        // The tests run the tick themselves.
        s->tick_period = std::chrono::hours(1);
        paths_.install(*s);
        sessions_.push_back(s);
        return s;
    }

    // A started session with a mapping on a free port whose server listens (the caller
    // still waits: no path has reported).
    std::shared_ptr<session_p2p> Mapping(std::future<int>& result, const std::string& did = "ABC123",
                                         const std::string& protocol = "http",
                                         std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        auto s = Make(did);
        s->port_map_deadline = deadline;
        EXPECT_EQ(s->start_outside(Json::Value()), 0);
        port_ = p2ptest::FreeTcpPort();
        const std::string json =
            "{\"protocol\":\"" + protocol + "\",\"local_port\":" + std::to_string(port_) + "}";
        std::packaged_task<int()> call([s, json] { return s->start_port_mapping(json.c_str()); });
        result = call.get_future();
        mapping_callers_.emplace_back(std::move(call));
        EXPECT_TRUE(p2ptest::WaitFor([&] { return OnLoop<int>([&] { return s->local_result(); }) == 0; }, 20s));
        EXPECT_TRUE(p2ptest::WaitFor([&] { return paths_.turn_count() == 1 && paths_.stun_count() == 1; }, 20s));
        return s;
    }

    // A report of a stand-in manager.
    int Report(const std::shared_ptr<session_p2p>& s, const client_base& mng, bool is_turn, std::uint32_t status,
               std::uint64_t conn_id = 0, std::uint32_t ptcp = 0, std::uint32_t black_time = 0,
               bool easy_failed = false, std::uint16_t dev = kDevHttp | kDevHttps, std::uint16_t matched = kDevHttp)
    {
        notify_status_info info;
        info.is_turn = is_turn;
        info.conn_id = conn_id;
        info.ptcp = ptcp;
        info.status = status;
        info.mng = const_cast<client_base*>(&mng);
        info.mng_id = mng.unique_id();
        info.did = s->did();
        info.msg = "test";
        info.black_time = black_time;
        info.uuid = is_turn ? "" : "switch-uuid";
        info.dev_protocol = dev;
        info.matched_protocol = matched;
        info.is_easy_stun_failed = easy_failed;
        return OnLoop<int>([&] { return s->handle_port_map_status(info); });
    }

    std::shared_ptr<RecordingRendezvous> rendezvous_;
    StandInPaths paths_;
    p2p_session_param param_{};
    std::vector<std::shared_ptr<session_p2p>> sessions_;
    // Threads blocked in a mapping call; unlike a future of std::async, the future a case
    // holds does not wait for them when the case ends.
    std::vector<std::thread> mapping_callers_;
    int port_ = 0;
    int marks_ = 0;
};

// ---- public operations -----------------------------------------------------------------

struct OpsCase {
    const char* name;
    std::function<void(SessionP2PTest&, const std::shared_ptr<session_p2p>&)> run;
};
void PrintTo(const OpsCase& c, std::ostream* os)
{
    *os << c.name;
}


class SessionP2POps : public SessionP2PTest, public ::testing::WithParamInterface<OpsCase> {};

std::future<int> Connect(const std::shared_ptr<session_p2p>& s)
{
    return std::async(std::launch::async, [s] { return s->start_connect(nullptr); });
}

bool Waiting(std::future<int>& f)
{
    return f.wait_for(200ms) == std::future_status::timeout;
}

const OpsCase kOpsCases[] = {
    {"id_of_three_characters",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>&) {
         auto s = t.sessions_.emplace_back(std::make_shared<session_p2p>(V1Loop(), "AB1", nullptr));
         EXPECT_EQ(s->start_outside(Json::Value()), vq_p2p_wrong_id);
         EXPECT_FALSE(s->running());
     }},
    {"second_start_then_stop",
     [](SessionP2PTest&, const std::shared_ptr<session_p2p>& s) {
         EXPECT_EQ(s->start_outside(Json::Value()), 0);
         EXPECT_EQ(s->start_outside(Json::Value()), 0);
         EXPECT_EQ(s->stop_outside(), 0);
         EXPECT_EQ(s->start_outside(Json::Value()), vq_p2p_app_stopped);
         EXPECT_EQ(s->start_connect(nullptr), vq_p2p_app_stopped);
     }},
    {"calls_before_start",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s) {
         _VQ_P2P_STATUS_ st{};
         st.size = 564;
         EXPECT_EQ(s->start_connect(nullptr), vq_p2p_app_stopped);
         EXPECT_EQ(s->agent_status(&st), vq_p2p_app_stopped);
         EXPECT_EQ(s->stop_connect(nullptr), 0);
         EXPECT_EQ(s->stop_port_mapping(nullptr), 0);
         EXPECT_FALSE(s->is_stopping());
         EXPECT_EQ(s->notify_complex_stun(), vq_p2p_fail);
         EXPECT_EQ(t.rendezvous_->subscribes(), 0);
     }},
    {"stop_connect_releases_waiter",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s) {
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f));
         EXPECT_EQ(t.rendezvous_->subscribes(), 1);
         EXPECT_EQ(s->stop_connect(nullptr), 0);
         EXPECT_EQ(f.get(), vq_p2p_app_stopped);
         s->handle_id_online_status(0);
         EXPECT_TRUE(p2ptest::WaitFor([&] { return t.rendezvous_->unsubscribes() == 1; }, 20s));
         // The stop ended that wait only: the session still runs and waits again.
         _VQ_P2P_STATUS_ st{};
         st.size = 564;
         EXPECT_EQ(s->agent_status(&st), 0);
         auto g = Connect(s);
         ASSERT_TRUE(Waiting(g)) << "a wait begun after the stop";
         EXPECT_EQ(t.rendezvous_->subscribes(), 2);
         s->handle_id_online_status(vq_p2p_id_offline);
         EXPECT_EQ(g.get(), vq_p2p_id_offline);
     }},
    {"three_routers_offline_counted_once",
     [](SessionP2PTest&, const std::shared_ptr<session_p2p>& s) {
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f));
         s->handle_id_online_status(vq_p2p_id_offline, 3, 1);
         s->handle_id_online_status(vq_p2p_id_offline, 3, 1);
         s->handle_id_online_status(vq_p2p_id_offline, 3, 2);
         ASSERT_TRUE(Waiting(f)) << "reports 1, 1, 2 of three";
         s->handle_id_online_status(vq_p2p_id_offline, 3, 3);
         EXPECT_EQ(f.get(), vq_p2p_id_offline);
     }},
    {"other_answer_after_one_offline",
     [](SessionP2PTest&, const std::shared_ptr<session_p2p>& s) {
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f));
         s->handle_id_online_status(vq_p2p_id_offline, 3, 1);
         ASSERT_TRUE(Waiting(f));
         s->handle_id_online_status(vq_p2p_iot_router_empty, 3, 2);
         EXPECT_EQ(f.get(), vq_p2p_iot_router_empty);
     }},
    {"offline_answers_forgotten_by_a_new_wait",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s) {
         s->connect_deadline = 300ms;
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f));
         s->handle_id_online_status(vq_p2p_id_offline, 2, 1);
         EXPECT_EQ(f.get(), vq_p2p_timeout);
         auto g = Connect(s);
         ASSERT_TRUE(p2ptest::WaitFor([&] { return t.rendezvous_->subscribes() == 2; }, 20s));
         s->handle_id_online_status(vq_p2p_id_offline, 2, 2);
         EXPECT_EQ(g.wait_for(100ms), std::future_status::timeout) << "the first wait's answer is not counted";
         EXPECT_EQ(g.get(), vq_p2p_timeout);
     }},
    {"online_answer_and_a_second_one",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s) {
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f));
         s->handle_id_online_status(0);
         EXPECT_EQ(f.get(), 0);
         // The second answer is logged, finds no waiter and is not kept for a later one.
         s->handle_id_online_status(vq_p2p_id_offline);
         EXPECT_TRUE(p2ptest::WaitFor([&] { return t.LogCount("handle_id_online_status, did_status:") == 2; }, 5s));
         EXPECT_EQ(t.LogCount("set_value, by_handle_id_online_status"), 1);
         auto g = Connect(s);
         ASSERT_TRUE(Waiting(g)) << "the second answer reached the next wait";
         EXPECT_EQ(t.rendezvous_->subscribes(), 2);
         s->handle_id_online_status(vq_p2p_iot_router_empty);
         EXPECT_EQ(g.get(), vq_p2p_iot_router_empty);
     }},
    {"second_connect_while_one_waits",
     [](SessionP2PTest&, const std::shared_ptr<session_p2p>& s) {
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f));
         EXPECT_EQ(s->start_connect(nullptr), vq_p2p_session_err);
         s->handle_id_online_status(0);
         EXPECT_EQ(f.get(), 0);
     }},
    {"subscription_refused",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s) {
         t.rendezvous_->subscribe_answer = vq_p2p_wrong_id - 1;
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         EXPECT_EQ(s->start_connect(nullptr), vq_p2p_wrong_id - 1);
     }},
    {"connect_deadline_drops_late_answer",
     [](SessionP2PTest&, const std::shared_ptr<session_p2p>& s) {
         s->connect_deadline = 300ms;
         ASSERT_EQ(s->start_outside(Json::Value()), 0);
         EXPECT_EQ(s->start_connect(nullptr), vq_p2p_timeout);
         s->handle_id_online_status(0);
         auto f = Connect(s);
         ASSERT_TRUE(Waiting(f)) << "the late answer did not reach the next wait";
         s->handle_id_online_status(vq_p2p_id_offline);
         EXPECT_EQ(f.get(), vq_p2p_id_offline);
     }},
    {"mapping_requests_refused",
     [](SessionP2PTest&, const std::shared_ptr<session_p2p>& s) {
         EXPECT_EQ(s->start_port_mapping(nullptr), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("not json"), vq_p2p_parse_json_err);
         EXPECT_EQ(s->start_port_mapping("[1,2]"), vq_p2p_parse_json_err);
         EXPECT_EQ(s->start_port_mapping("{}"), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":\"80\"}"), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":0}"), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":65536}"), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":8080,\"remote_port\":-1}"), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":8080,\"remote_port\":65536}"), vq_p2p_param_err);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":8080,\"protocol\":7}"), vq_p2p_param_err);
         EXPECT_EQ(s->remote_port(), 0u);
         EXPECT_EQ(s->start_port_mapping("{\"local_port\":8080,\"remote_port\":80}"), vq_p2p_app_stopped);
         EXPECT_EQ(s->remote_port(), 80u);
     }},
};

TEST_P(SessionP2POps, Case)
{
    auto s = Make();
    GetParam().run(*this, s);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionP2POps, ::testing::ValuesIn(kOpsCases),
                         [](const ::testing::TestParamInfo<OpsCase>& info) { return info.param.name; });

TEST_F(SessionP2PTest, StatusCopiesAsManyBytesAsTheSizeWordSays)
{
    std::future<int> result;
    auto s = Mapping(result, "AB9DEF1", "http");
    rendezvous_->regions["AB9DEF1"] = {"[m, a, x]", "a"};
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success, 0, 0, 0, false, kDevHttp | kDevMedia, kDevHttp), -0);
    EXPECT_EQ(result.get(), 0);
    for (std::int32_t size : {8, 100, 300, 564, 0}) {
        SCOPED_TRACE(size);
        unsigned char record[600];
        std::memset(record, 0xAB, sizeof(record));
        std::memcpy(record, &size, 4);
        ASSERT_EQ(s->agent_status(reinterpret_cast<_VQ_P2P_STATUS_*>(record)), 0);
        std::int32_t back;
        std::memcpy(&back, record, 4);
        EXPECT_EQ(back, size);
        const _VQ_P2P_STATUS_& own = OnLoop<const _VQ_P2P_STATUS_*>([&] { return &s->status_record(); })[0];
        const std::size_t n = std::min<std::size_t>(std::max(size, 0), 564);
        if (n > 4) {
            EXPECT_EQ(std::memcmp(record + 4, reinterpret_cast<const unsigned char*>(&own) + 4, n - 4), 0);
        }
        for (std::size_t i = std::max<std::size_t>(n, 4); i < sizeof(record); ++i)
            ASSERT_EQ(record[i], 0xAB) << "byte " << i << " past the size word's count";
    }
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(s->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 0);
    EXPECT_EQ(st.support, convert_dev_protocol_to_vq_protocol(kDevHttp | kDevMedia));
    EXPECT_EQ(st.support, kVqHttp | kVqMedia);
    EXPECT_EQ(st.find, kVqHttp);
    EXPECT_EQ(st.app, kVqHttp);
    EXPECT_EQ(std::string(st.regions, 9), "[m, a, x]");
    EXPECT_EQ(st.current_region[0], 'a');
    // A later relay success changes nothing.
    Report(s, *paths_.turn(0), true, notify_success, 0, 0, 0, false, kDevHttps, kDevHttps);
    ASSERT_EQ(s->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 0);
    EXPECT_EQ(st.find, kVqHttp);
    // The mapping's stop leaves the session and its record.
    s->stop_port_mapping(nullptr);
    EXPECT_EQ(s->agent_status(&st), 0);
}

TEST_F(SessionP2PTest, RegionTextsOnlyForZeroIds)
{
    std::future<int> result;
    rendezvous_->regions["ABC123"] = {"[m]", "m"};
    auto s = Mapping(result, "ABC123", "https");
    Report(s, *paths_.turn(0), true, notify_success, 0, 0, 0, false, kDevHttps, kDevHttps);
    EXPECT_EQ(result.get(), 0);
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    ASSERT_EQ(s->agent_status(&st), 0);
    EXPECT_EQ(st.proxy, 1);
    EXPECT_EQ(st.app, kVqHttps);
    EXPECT_EQ(st.regions[0], 0);
    EXPECT_EQ(st.current_region[0], 0);
}

// ---- the mapping's result --------------------------------------------------------------

struct ResultCase {
    const char* name;
    // Reports in order: 't'/'s' relay/punch, '+'/'-' success/failure; 'L' the server closes.
    const char* reports;
    int expected; // 1: still waiting
};
void PrintTo(const ResultCase& c, std::ostream* os)
{
    *os << c.name;
}


class SessionP2PResult : public SessionP2PTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(SessionP2PResult, Case)
{
    std::future<int> result;
    auto s = Mapping(result);
    const std::string r = GetParam().reports;
    for (std::size_t i = 0; i < r.size(); i += 2) {
        if (r[i] == 'L') {
            OnLoopDo([&] { s->handle_local_tcp_server_net_status(s->local_server()->unique_id(), client_status::close); });
            --i;
            continue;
        }
        const bool turn = r[i] == 't';
        const client_base& mng = turn ? static_cast<const client_base&>(*paths_.turn(0))
                                      : static_cast<const client_base&>(*paths_.stun(0));
        Report(s, mng, turn, r[i + 1] == '+' ? notify_success : notify_fail);
    }
    if (GetParam().expected == 1) {
        EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
        s->stop_port_mapping(nullptr);
        EXPECT_EQ(result.get(), vq_p2p_app_stopped);
    } else {
        EXPECT_EQ(result.get(), GetParam().expected);
    }
}

const ResultCase kResultCases[] = {
    {"turn_fails_stun_open", "t-", 1},
    {"turn_fails_then_stun_succeeds", "t-s+", 0},
    {"turn_fails_then_stun_fails", "t-s-", vq_p2p_fail},
    {"stun_succeeds_first", "s+", 0},
    {"turn_succeeds_stun_fails_later", "t+s-", 0},
    {"server_closes", "L", vq_p2p_fail},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionP2PResult, ::testing::ValuesIn(kResultCases),
                         [](const ::testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

TEST_F(SessionP2PTest, PathSuccessBeforeTheServerListensWaitsForIt)
{
    auto s = Make();
    ASSERT_EQ(s->start_outside(Json::Value()), 0);
    // Hold the server back: the io thread is busy until the report is in.
    std::promise<void> gate;
    auto opened = gate.get_future();
    V1Loop().post([&] { opened.wait(); });
    port_ = p2ptest::FreeTcpPort();
    const std::string json = "{\"local_port\":" + std::to_string(port_) + "}";
    auto result = std::async(std::launch::async, [s, json] { return s->start_port_mapping(json.c_str()); });
    std::this_thread::sleep_for(100ms);
    gate.set_value();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.stun_count() == 1; }, 20s));
    EXPECT_EQ(Report(*&s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(OnLoop<int>([&] { return s->local_result(); }), 0);
}

TEST_F(SessionP2PTest, PortTakenFailsTheMapping)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto s = Make();
    ASSERT_EQ(s->start_outside(Json::Value()), 0);
    const std::string json = "{\"local_port\":" + std::to_string(ntohs(a.sin_port)) + "}";
    EXPECT_EQ(s->start_port_mapping(json.c_str()), vq_p2p_fail);
    ::close(fd);
}

// However a mapping ends (its paths failed, its deadline, a stop before or after it
// worked), its port stops listening, its managers stop, and the session maps the same
// port again: the new mapping listens and takes a path (never -7 or -23).
struct MappingEndCase {
    const char* name;
    // 'f': both paths fail; 'd': the deadline; 's': a stop while waiting; 'w': works, then a stop.
    char end;
    int result;
};
void PrintTo(const MappingEndCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionP2PMappingEnd : public SessionP2PTest, public ::testing::WithParamInterface<MappingEndCase> {};

bool Listens(int port)
{
    return p2ptest::App(port).ok();
}

TEST_P(SessionP2PMappingEnd, LeavesNothingBehindAndTheNextMappingWorks)
{
    const MappingEndCase& c = GetParam();
    std::future<int> result;
    auto s = Mapping(result, "ABC123", "http", c.end == 'd' ? 300ms : 60000ms);
    switch (c.end) {
    case 'f':
        Report(s, *paths_.turn(0), true, notify_fail);
        Report(s, *paths_.stun(0), false, notify_fail);
        break;
    case 's':
        s->stop_port_mapping(nullptr);
        break;
    case 'w':
        Report(s, *paths_.turn(0), true, notify_success);
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        ASSERT_TRUE(Listens(port_)) << "a mapping that works keeps its port";
        s->stop_port_mapping(nullptr);
        break;
    default:
        break;
    }
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.result);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return !Listens(port_); }, 10s)) << "the port still listens";
    // Managers that failed end by themselves; the others are stopped.
    if (c.end != 'f')
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] { return paths_.turn(0)->called("stop") && paths_.stun(0)->called("stop"); }, 10s));

    s->port_map_deadline = 60s;
    const std::string json = "{\"protocol\":\"http\",\"local_port\":" + std::to_string(port_) + "}";
    auto again = std::async(std::launch::async, [s, json] { return s->start_port_mapping(json.c_str()); });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.turn_count() == 2 && paths_.stun_count() == 2; }, 20s))
        << "the next mapping did not start: " << (again.wait_for(0s) == std::future_status::ready ? again.get() : 1);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return Listens(port_); }, 10s));
    Report(s, *paths_.stun(1), false, notify_success);
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(OnLoop<int>([&] { return s->turn_result(); }), vq_p2p_uninitialized)
        << "the first mapping's result carried over";
}

const MappingEndCase kMappingEndCases[] = {
    {"both_paths_fail", 'f', vq_p2p_fail},
    {"deadline", 'd', vq_p2p_timeout},
    {"stopped_while_waiting", 's', vq_p2p_app_stopped},
    {"stopped_after_it_worked", 'w', 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionP2PMappingEnd, ::testing::ValuesIn(kMappingEndCases),
                         [](const ::testing::TestParamInfo<MappingEndCase>& info) { return info.param.name; });

// However a mapping ends for its caller (a stop after it worked, the session's end as
// destroy and uninit end it, both paths failing, the deadline), the call that ends it
// returns only once the port is closed: right after the return a connection to the port is
// refused and another program's listener takes the port, in every cycle.
struct PortClosedCase {
    const char* name;
    // 's': stop_port_mapping after it worked; 'x': the session's end after it worked;
    // 'f': both paths fail; 'd': the deadline.
    char end;
    int cycles;
};
void PrintTo(const PortClosedCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionP2PPortClosedOnReturn : public SessionP2PTest, public ::testing::WithParamInterface<PortClosedCase> {};

TEST_P(SessionP2PPortClosedOnReturn, EveryCycle)
{
    const PortClosedCase& c = GetParam();
    std::shared_ptr<session_p2p> s;
    int served_after = 0, taken_after = 0, listened = 0;
    for (int i = 0; i < c.cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        // The session's end takes a session each cycle; the other ends leave it mapping again.
        if (!s || c.end == 'x') {
            s = Make();
            s->port_map_deadline = c.end == 'd' ? 50ms : 60000ms;
            ASSERT_EQ(s->start_outside(Json::Value()), 0);
        }
        const std::size_t made = paths_.turn_count();
        port_ = p2ptest::FreeTcpPort();
        const std::string json = "{\"protocol\":\"http\",\"local_port\":" + std::to_string(port_) + "}";
        auto result = std::async(std::launch::async, [s, json] { return s->start_port_mapping(json.c_str()); });
        // Made before the listener's start; the listener has listened once the result is 0.
        const auto listens = [&] {
            return paths_.turn_count() > made && paths_.stun_count() > made &&
                   OnLoop<int>([&] { return s->local_result(); }) == 0;
        };
        ASSERT_TRUE(p2ptest::WaitFor([&] { return listens() || result.wait_for(0s) == std::future_status::ready; },
                                     20s));
        if (!listens())
            continue;  // the deadline came first: this cycle had no port to close
        ++listened;
        const std::size_t newest = paths_.turn_count() - 1;
        int ret = 1;
        switch (c.end) {
        case 's':
        case 'x':
            ASSERT_EQ(Report(s, *paths_.turn(newest), true, notify_success), 0);
            ASSERT_EQ(result.get(), 0);
            ASSERT_FALSE(p2ptest::LoopbackPortFree(port_)) << "the mapping listens";
            ret = c.end == 's' ? s->stop_port_mapping(nullptr) : s->stop_outside();
            break;
        case 'f':
            Report(s, *paths_.turn(newest), true, notify_fail);
            Report(s, *paths_.stun(newest), false, notify_fail);
            ret = result.get() == vq_p2p_fail ? 0 : 1;
            break;
        default:
            ret = result.get() == vq_p2p_timeout ? 0 : 1;
            break;
        }
        ASSERT_EQ(ret, 0);
        served_after += p2ptest::LoopbackConnectRefused(port_) ? 0 : 1;
        taken_after += p2ptest::LoopbackPortFree(port_) ? 0 : 1;
    }
    EXPECT_EQ(served_after, 0) << "cycles whose port still took a connection right after the return";
    EXPECT_EQ(taken_after, 0) << "cycles whose port another listener could not take right after the return";
    EXPECT_GT(listened, c.cycles / 2);
}

const PortClosedCase kPortClosedCases[] = {
    {"stop_port_mapping", 's', 200},
    {"session_end", 'x', 200},
    {"both_paths_fail", 'f', 200},
    {"deadline", 'd', 100},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionP2PPortClosedOnReturn, ::testing::ValuesIn(kPortClosedCases),
                         [](const ::testing::TestParamInfo<PortClosedCase>& info) { return info.param.name; });

// Made on the io thread, as from the event callback, a stop cannot wait for itself: it
// returns at once, the port still served meanwhile, and closes right after the work that
// called it.
TEST_F(SessionP2PTest, AStopOnTheIoThreadClosesThePortRightAfterTheWorkThatCalledIt)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    int ret = 1;
    bool served_during_the_call = false;
    OnLoopDo([&] {
        ret = s->stop_port_mapping(nullptr);
        served_during_the_call = !p2ptest::LoopbackConnectRefused(port_);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(served_during_the_call) << "the stop ran inside the work that called it";
    OnLoopDo([] {});
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(port_));
    EXPECT_TRUE(p2ptest::LoopbackPortFree(port_));
}

// A second mapping while the first runs (it worked, nothing waits) replaces it: the first
// one's managers stop, the port is listened on again and the new mapping takes a path.
TEST_F(SessionP2PTest, ASecondMappingReplacesTheRunningOne)
{
    std::future<int> result;
    auto s = Mapping(result);
    Report(s, *paths_.turn(0), true, notify_success);
    ASSERT_EQ(result.get(), 0);
    const std::string json = "{\"protocol\":\"http\",\"local_port\":" + std::to_string(port_) + "}";
    auto again = std::async(std::launch::async, [s, json] { return s->start_port_mapping(json.c_str()); });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.turn_count() == 2 && paths_.stun_count() == 2; }, 20s));
    EXPECT_TRUE(paths_.turn(0)->called("stop"));
    EXPECT_TRUE(paths_.stun(0)->called("stop"));
    EXPECT_TRUE(p2ptest::WaitFor([&] { return Listens(port_); }, 10s));
    Report(s, *paths_.stun(1), false, notify_success);
    EXPECT_EQ(again.get(), 0);
}

TEST_F(SessionP2PTest, MappingDeadlineStopsTheMapping)
{
    auto s = Make();
    s->port_map_deadline = 300ms;
    ASSERT_EQ(s->start_outside(Json::Value()), 0);
    const std::string json = "{\"local_port\":" + std::to_string(p2ptest::FreeTcpPort()) + "}";
    EXPECT_EQ(s->start_port_mapping(json.c_str()), vq_p2p_timeout);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.turn_count() == 1 && paths_.turn(0)->called("stop"); }, 20s));
    EXPECT_TRUE(paths_.stun(0)->called("stop"));
    // The session is free again: the next mapping makes new managers and waits its own time.
    EXPECT_EQ(s->start_port_mapping(json.c_str()), vq_p2p_timeout);
    EXPECT_EQ(paths_.turn_count(), 2u);
}

// Eight caller threads use one session at once while the io thread takes reports and
// answers: every call returns one of its documented results, and once one thread stopped
// the session every later call gives -23. Run under ThreadSanitizer for the races.
TEST_F(SessionP2PTest, EightCallerThreadsAtOnce)
{
    std::future<int> result;
    auto s = Mapping(result);
    s->connect_deadline = 50ms;
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    std::atomic<bool> stopped{false};
    std::atomic<int> unexpected{0}, after_stop{0};
    const std::set<int> connect_results = {0,
                                           vq_p2p_session_err,
                                           vq_p2p_id_offline,
                                           vq_p2p_app_stopped,
                                           vq_p2p_iot_error,
                                           vq_p2p_timeout,
                                           vq_p2p_iot_router_empty};
    auto caller = [&](int n) {
        for (int i = 0; i < 150; ++i) {
            const bool was_stopped = stopped.load();
            int r = 0;
            switch ((n + i) % 4) {
            case 0: {
                _VQ_P2P_STATUS_ st{};
                st.size = (i % 2) ? 564 : 100;
                r = s->agent_status(&st);
                if (r != 0 && r != vq_p2p_app_stopped)
                    ++unexpected;
                break;
            }
            case 1:
                r = s->start_connect(nullptr);
                if (!connect_results.count(r))
                    ++unexpected;
                break;
            case 2:
                s->handle_id_online_status(i % 3 == 0 ? vq_p2p_success : vq_p2p_id_offline);
                continue;
            default:
                s->notify_complex_stun();
                continue;
            }
            if (was_stopped && r != vq_p2p_app_stopped)
                ++after_stop;
        }
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n)
        threads.emplace_back(caller, n);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s->stop_outside(), 0);
    stopped = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(after_stop.load(), 0);
    _VQ_P2P_STATUS_ st{};
    st.size = 564;
    EXPECT_EQ(s->agent_status(&st), vq_p2p_app_stopped);
}

// ---- report sequences ------------------------------------------------------------------

TEST_F(SessionP2PTest, StartMakesOneManagerOfEachKindWithItsEntryId)
{
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] {
        ASSERT_EQ(s->turn_punching_list().size(), 1u);
        ASSERT_EQ(s->stun_punching_list().size(), 1u);
        EXPECT_EQ(s->turn_punching_list().begin()->first, paths_.turn(0)->unique_id());
        EXPECT_EQ(s->stun_punching_list().begin()->first, paths_.stun(0)->unique_id());
        EXPECT_TRUE(s->turn_waiting_list().empty());
        EXPECT_TRUE(s->stun_waiting_list().empty());
    });
    EXPECT_TRUE(paths_.turn(0)->called("start"));
    EXPECT_TRUE(paths_.stun(0)->called("start"));
}

TEST_F(SessionP2PTest, TurnSuccessWithoutTaskGoesToTheSuccessedList)
{
    std::future<int> result;
    auto s = Mapping(result);
    EXPECT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    OnLoopDo([&] {
        EXPECT_TRUE(s->turn_punching_list().empty());
        EXPECT_EQ(s->turn_successed_list().size(), 1u);
        EXPECT_TRUE(s->turn_waiting_list().empty());
    });
    EXPECT_EQ(paths_.turn_count(), 1u) << "no spare attempt";
    // A success nobody knows: -1 and no change.
    EXPECT_EQ(Report(s, *paths_.turn(0), true, notify_success), vq_p2p_fail);
    EXPECT_EQ(Report(s, *paths_.stun(0), false, notify_change_ack, 99), vq_p2p_fail);
    EXPECT_EQ(Report(s, *paths_.stun(0), false, notify_success, 99, 5), vq_p2p_fail);
    EXPECT_EQ(Report(s, *paths_.stun(0), false, notify_all_end), 0);
    EXPECT_EQ(Report(s, *paths_.stun(0), false, 17), 0);
}

TEST_F(SessionP2PTest, TurnFailureBacksOffAndSuccessResets)
{
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->set_tick_count(100); });
    // Failures in a row: retried 1, 2, 4 ticks later.
    for (std::uint32_t wait : {1u, 2u, 4u}) {
        const std::size_t n = paths_.turn_count();
        auto turn = paths_.turn(n - 1);
        EXPECT_EQ(Report(s, *turn, true, notify_fail), 0);
        OnLoopDo([&] {
            ASSERT_EQ(s->turn_black_list().size(), 1u);
            EXPECT_EQ(s->turn_black_list().begin()->second.after_time, s->tick_count() + wait);
            for (std::uint32_t i = 0; i < wait; ++i) {
                EXPECT_EQ(s->turn_waiting_list().size() + s->turn_punching_list().size(), 0u);
                s->handle_timer({});
            }
            EXPECT_TRUE(s->turn_black_list().empty());
            EXPECT_EQ(s->turn_punching_list().size(), 1u);
        });
        EXPECT_EQ(paths_.turn_count(), n + 1);
    }
    auto turn = paths_.turn(paths_.turn_count() - 1);
    EXPECT_EQ(Report(s, *turn, true, notify_success), 0);
    EXPECT_EQ(OnLoop<std::uint32_t>([&] { return s->turn_failures(); }), 0u);
}

TEST_F(SessionP2PTest, StunFailureHeldForTheBlackTime)
{
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->set_tick_count(100); });
    EXPECT_EQ(Report(s, *paths_.stun(0), false, notify_fail, 0, 0, 30000), 0);
    OnLoopDo([&] {
        ASSERT_EQ(s->stun_black_list().size(), 1u);
        EXPECT_EQ(s->stun_black_list().begin()->second.after_time, 130u);
        s->set_tick_count(128);
        s->handle_timer({});
        EXPECT_EQ(s->stun_black_list().size(), 1u) << "tick 129";
        s->handle_timer({});
        EXPECT_TRUE(s->stun_black_list().empty()) << "tick 130";
        EXPECT_EQ(s->stun_punching_list().size(), 1u);
        EXPECT_TRUE(s->is_easy_stun());
    });
    EXPECT_EQ(paths_.stun_count(), 2u);
}

TEST_F(SessionP2PTest, ComplexStunReleasedOnceByItsTurn)
{
    std::future<int> result;
    auto s = Mapping(result);
    EXPECT_EQ(Report(s, *paths_.stun(0), false, notify_fail, 0, 0, 0, true), 0);
    EXPECT_EQ(rendezvous_->complex_requests(), 1);
    OnLoopDo([&] {
        EXPECT_FALSE(s->is_easy_stun());
        ASSERT_EQ(s->stun_black_list().size(), 1u);
        EXPECT_EQ(s->stun_black_list().begin()->second.after_time, kUntilComplexStun);
        s->set_tick_count(0xFFFFFFF0u);
        s->handle_timer({});
        EXPECT_EQ(s->stun_black_list().size(), 1u) << "never released by the timer";
    });
    EXPECT_EQ(s->notify_complex_stun(), 0);
    EXPECT_EQ(s->notify_complex_stun(), vq_p2p_fail);
    OnLoopDo([&] {
        s->handle_timer({});
        EXPECT_TRUE(s->stun_black_list().empty());
    });
    ASSERT_EQ(paths_.stun_count(), 2u);
    EXPECT_FALSE(paths_.stun(1)->easy) << "the next punch manager is made for the complex punch";
}

TEST_F(SessionP2PTest, StopAfterATickRunByHandLeavesNoWaitBehind)
{
    // The tick run by hand replaces the pending wait; the stop must still find the new
    // wait and end it, so the loop lets go of the session at once (not an hour later).
    std::weak_ptr<session_p2p> weak;
    {
        auto s = Make();
        sessions_.pop_back();
        ASSERT_EQ(s->start_outside(Json::Value()), 0);
        OnLoopDo([&] { s->handle_timer({}); });
        OnLoopDo([&] { s->handle_timer({}); });
        EXPECT_EQ(s->stop_outside(), 0);
        weak = s;
    }
    EXPECT_TRUE(p2ptest::WaitFor([&] { return weak.expired(); }, 2s));
}

TEST_F(SessionP2PTest, ReportsWhileStoppingChangeNothing)
{
    std::future<int> result;
    auto s = Mapping(result);
    s->stop_port_mapping(nullptr);
    EXPECT_EQ(result.get(), vq_p2p_app_stopped);
    EXPECT_NE(Report(s, *paths_.turn(0), true, notify_success), 0);
    OnLoopDo([&] {
        EXPECT_TRUE(s->turn_successed_list().empty());
        EXPECT_EQ(s->turn_result(), vq_p2p_uninitialized) << "a stopped mapping's manager decided a result";
    });
    EXPECT_TRUE(paths_.turn(0)->called("stop"));
    EXPECT_TRUE(paths_.stun(0)->called("stop"));
}

// ---- local connections -----------------------------------------------------------------

// A loopback client bound to a chosen source port.
class AppSocket {
public:
    // `rcvbuf`: a receive buffer this small (0: the system's), for a reader that never reads.
    // `source_address`: the address its socket binds first (empty: 127.0.0.1 when a source
    // port is given, else the system's choice).
    explicit AppSocket(int port, int source_port = 0, int rcvbuf = 0, const std::string& source_address = "")
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (source_port || !source_address.empty()) {
            int on = 1;
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            a.sin_port = htons(static_cast<std::uint16_t>(source_port));
            if (!source_address.empty())
                inet_pton(AF_INET, source_address.c_str(), &a.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in me{};
        socklen_t len = sizeof(me);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
        port_ = ntohs(me.sin_port);
    }
    ~AppSocket() { close(); }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int fd() const { return fd_; }
    void send(const std::string& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    // Reads until `n` bytes or end/time-out.
    std::string read(std::size_t n)
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // True when the peer closed (recv 0) within the socket's time-out.
    bool closed()
    {
        char c;
        for (;;) {
            const ssize_t r = ::recv(fd_, &c, 1, 0);
            if (r == 0)
                return true;
            if (r < 0)
                return false;
        }
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // The application is gone (a reset): unlike a close, which ends only its sending and
    // leaves the connection to the device's answer.
    void abort()
    {
        if (fd_ >= 0) {
            const linger now{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        }
        close();
    }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
};

std::string Head(const std::string& text, std::uint32_t length_field)
{
    std::string h = kLocalHeadMagic;
    for (int i = 0; i < 4; ++i)
        h += static_cast<char>((length_field >> (8 * i)) & 0xFF);
    return h + text + std::string(1, '\0');
}

std::string Head(const std::string& text)
{
    return Head(text, static_cast<std::uint32_t>(text.size() + 1));
}

std::shared_ptr<local_tcp_client> Client(const std::shared_ptr<session_p2p>& s, std::uint32_t id)
{
    return OnLoop<std::shared_ptr<local_tcp_client>>([&] {
        auto it = s->all_tasks().find(id);
        return it == s->all_tasks().end() ? nullptr : std::dynamic_pointer_cast<local_tcp_client>(it->second.client);
    });
}

std::uint32_t OnlyTaskId(const std::shared_ptr<session_p2p>& s)
{
    return OnLoop<std::uint32_t>([&] { return s->all_tasks().empty() ? 0u : s->all_tasks().begin()->first; });
}

struct LocalCase {
    const char* name;
    std::vector<std::string> writes; // with a pause after each
    bool reported;                    // send_ready reached the session
    std::string control_text;
    bool is_stream, is_conn;
    std::string forwarded; // what the path receives (cached first)
};
void PrintTo(const LocalCase& c, std::ostream* os)
{
    *os << c.name;
}


class SessionP2PLocal : public SessionP2PTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(SessionP2PLocal, Case)
{
    const LocalCase& c = GetParam();
    std::future<int> result;
    auto s = Mapping(result);
    // A relay path exists before the connection: the connection is bound to it at once.
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppSocket app(port_);
    ASSERT_TRUE(app.ok());
    for (const std::string& w : c.writes) {
        app.send(w);
        std::this_thread::sleep_for(100ms);
    }
    if (!c.reported) {
        EXPECT_EQ(OnlyTaskId(s), 0u);
        return;
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    const std::uint32_t id = OnlyTaskId(s);
    auto client = Client(s, id);
    ASSERT_TRUE(client);
    OnLoopDo([&] {
        EXPECT_EQ(client->control_text(), c.control_text);
        EXPECT_EQ(client->is_stream(), c.is_stream);
        EXPECT_EQ(client->is_conn(), c.is_conn);
        EXPECT_TRUE(client->turn_bound());
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.turn(0)->bytes(id).size() >= c.forwarded.size(); }, 20s));
    EXPECT_EQ(paths_.turn(0)->bytes(id), c.forwarded);
}

const std::string kGet = "get /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
const LocalCase kLocalCases[] = {
    {"get_line_in_one_read", {kGet}, true, "GET /INDEX.HTML HTTP/1.1", false, false, kGet},
    {"two_letters_then_pause", {"GE"}, false, "", false, false, ""},
    {"head_split_over_reads", {Head("[stream] cam 1").substr(0, 10), Head("[stream] cam 1").substr(10) + "abc"},
     true, "[stream] cam 1", true, false, "abc"},
    {"conn_marker", {Head("[conn]x") + "raw"}, true, "[conn]x", false, true, "raw"},
    {"conn_marker_not_first", {Head("x[conn]") + "raw"}, true, "x[conn]", false, false, "raw"},
    {"text_empty", {Head("empty") + "raw"}, true, "", false, false, "raw"},
    {"length_zero", {Head("", 0).substr(0, 12) + "raw"}, true, "", false, false, "raw"},
    {"raw_bytes", {std::string("\x01\x02\x03", 3)}, true, "", false, false, std::string("\x01\x02\x03", 3)},
};

INSTANTIATE_TEST_SUITE_P(Table, SessionP2PLocal, ::testing::ValuesIn(kLocalCases),
                         [](const ::testing::TestParamInfo<LocalCase>& info) { return info.param.name; });

TEST_F(SessionP2PTest, HeadLongerThanTheBoundClosesTheConnection)
{
    std::future<int> result;
    auto s = Mapping(result);
    for (std::uint32_t length : {4097u, 0x80000000u}) {
        AppSocket app(port_);
        ASSERT_TRUE(app.ok());
        app.send(Head("x", length).substr(0, 12));
        EXPECT_TRUE(app.closed());
    }
    EXPECT_EQ(OnlyTaskId(s), 0u);
}

TEST_F(SessionP2PTest, BytesReadBeforeAnyPathArriveFirst)
{
    std::future<int> result;
    auto s = Mapping(result);
    AppSocket app(port_);
    ASSERT_TRUE(app.ok());
    app.send(Head("[conn]cam") + "first-");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    app.send("second-");
    std::this_thread::sleep_for(100ms);
    const std::uint32_t id = OnlyTaskId(s);
    // The punch path comes later and takes the connection (it was waiting without a path).
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "first-second-"; }, 20s));
    app.send("third");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "first-second-third"; }, 20s));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].is_relay, 0);
    EXPECT_EQ(events[0].app_port, app.port());
}

TEST_F(SessionP2PTest, EventsOnePerBindingAndOnePerSwitch)
{
    std::future<int> result;
    auto s = Mapping(result, "AB9XYZ7");
    rendezvous_->regions["AB9XYZ7"] = {"[m, a]", "a"};
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    const int source = p2ptest::FreeTcpPort();
    AppSocket app(port_, source);
    ASSERT_TRUE(app.ok());
    ASSERT_EQ(app.port(), source);
    app.send(Head("[conn]switching") + "hello");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    const std::uint32_t id = OnlyTaskId(s);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.turn(0)->bytes(id) == "hello"; }, 20s));
    // The punch succeeds: the relayed task starts its switch.
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_TRUE(paths_.stun(0)->called("switch " + std::to_string(id) + " relay-uuid"));
    OnLoopDo([&] { EXPECT_TRUE(s->all_tasks().at(id).is_switching); });
    // Change acknowledgement: the relay is told to end, the connection bound to the punch.
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_change_ack, id, 42), 0);
    EXPECT_TRUE(paths_.turn(0)->called("end 42 switch-uuid"));
    app.send("after");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "after"; }, 20s));
    // End acknowledgement: the connection drops its relay binding, the punch lets go of its cache.
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_end_ack, id), 0);
    EXPECT_TRUE(paths_.stun(0)->called("cache_stop " + std::to_string(id)));
    auto client = Client(s, id);
    ASSERT_TRUE(client);
    OnLoopDo([&] {
        EXPECT_FALSE(client->turn_bound());
        EXPECT_TRUE(client->stun_bound());
        EXPECT_TRUE(s->all_tasks().at(id).stun != nullptr);
        EXPECT_TRUE(s->all_tasks().at(id).turn == nullptr);
    });
    const auto events = Events();
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].conn_id, 77u);
        EXPECT_EQ(events[i].user_data, &param_);
        EXPECT_EQ(events[i].app_port, source);
        EXPECT_TRUE(events[i].on_io_thread);
        EXPECT_EQ(events[i].regions, "[m, a]");
        EXPECT_EQ(events[i].current, "a");
    }
    EXPECT_EQ(events[0].is_relay, 1);
    EXPECT_EQ(events[1].is_relay, 0);
}

// The application stops the mapping or ends the session inside the event, which the
// session sends while it binds its connections one after the other. The stop cannot wait
// there and must not pull the connections from under that work: it returns at once, no
// connection is bound after it, and right after the work the port is closed and the
// paths and connections stopped.
class SessionP2PStopInEvent : public SessionP2PTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionP2PStopInEvent, EndsTheMappingRightAfterTheEvent)
{
    const bool session_end = GetParam();
    std::future<int> result;
    auto s = Mapping(result);
    // Two connections wait for a path.
    AppSocket first(port_), second(port_);
    ASSERT_TRUE(first.ok() && second.ok());
    first.send(Head("[conn]first"));
    second.send(Head("[conn]second"));
    ASSERT_TRUE(
        p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return s->all_tasks().size(); }) == 2; }, 20s));
    int ret = 1;
    g_in_event = [&] {
        ret = session_end ? s->stop_outside() : s->stop_port_mapping(nullptr);
    };
    // The punch succeeds: each connection would be bound to it with an event of its own.
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(ret, 0);
    OnLoopDo([] {});
    EXPECT_EQ(Events().size(), 1u) << "a connection was bound after the stop";
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(port_));
    EXPECT_TRUE(paths_.stun(0)->called("stop"));
    EXPECT_TRUE(paths_.turn(0)->called("stop"));
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(second.closed());
    EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionP2PStopInEvent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "session_end" : "stop_port_mapping");
                         });

// A region list without a current region: the event points at the list and leaves the
// current region's pointer null rather than pointing at an empty text.
TEST_F(SessionP2PTest, EventLeavesAnEmptyCurrentRegionNull)
{
    std::future<int> result;
    auto s = Mapping(result, "AB9XYZ8");
    rendezvous_->regions["AB9XYZ8"] = {"[m, a]", ""};
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    AppSocket app(port_);
    ASSERT_TRUE(app.ok());
    app.send(Head("[conn]cam") + "x");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !Events().empty(); }, 20s));
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].regions_null);
    EXPECT_EQ(events[0].regions, "[m, a]");
    EXPECT_TRUE(events[0].current_null);
}

TEST_F(SessionP2PTest, TurnFailureDuringSwitchStopsThePunchChannel)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    AppSocket app(port_);
    app.send(Head("[stream]x"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    const std::uint32_t id = OnlyTaskId(s);
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_TRUE(paths_.stun(0)->called("add " + std::to_string(id)));
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_fail, id), 0);
    EXPECT_TRUE(paths_.stun(0)->called("channel_stop " + std::to_string(id)));
    EXPECT_TRUE(paths_.stun(0)->called("del " + std::to_string(id)));
    EXPECT_TRUE(app.closed()) << "the connection lost its path";
}

TEST_F(SessionP2PTest, ReleaseDrainsOrStopsAfterTheDelay)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    for (bool reader : {true, false}) {
        SCOPED_TRACE(reader);
        AppSocket app(port_);
        int small = 4096;
        app.send(Head("[conn]drain"));
        ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
        const std::uint32_t id = OnlyTaskId(s);
        auto client = Client(s, id);
        ASSERT_TRUE(client);
        const std::string payload(100 * 1024, 'z');
        OnLoopDo([&] {
            client->delay_stop_time = 1500ms;
            if (!reader) {
                // A reader that never reads: the kernel buffers fill and the rest waits.
                setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            }
            for (int i = 0; i < 10; ++i) {
                buffer b;
                b.append(payload.data(), payload.size());
                client->send_in_loop(std::move(b));
            }
            client->unbind_p2p();
        });
        const auto start = std::chrono::steady_clock::now();
        if (reader) {
            EXPECT_EQ(app.read(10 * payload.size()).size(), 10 * payload.size());
            EXPECT_TRUE(app.closed());
        } else {
            ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<bool>([&] { return !client->running(); }); }, 20s));
            EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
        }
        ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) == 0; }, 20s));
        // The next connection takes a fresh relay.
        ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.turn_count() >= 2; }, 20s));
        Report(s, *paths_.turn(paths_.turn_count() - 1), true, notify_success);
    }
}

// The drain covers the bytes the kernel still holds: a connection whose own queue is empty
// while the application has not yet taken the last written bytes (a reader slower than the
// write), and has sent bytes the connection did not read (its path asked it to wait), is
// not closed yet; closing then would reset the connection and drop those last bytes.
TEST_F(SessionP2PTest, ReleaseKeepsTheConnectionUntilTheApplicationHasTheLastBytes)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    AppSocket app(port_);
    app.send(Head("[conn]drain"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    auto client = Client(s, OnlyTaskId(s));
    ASSERT_TRUE(client);
    OnLoopDo([&] {
        client->set_path_blocked(true);
        int room = 1 << 20;
        setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    });
    // More than one read takes: the rest stays unread in the connection's socket.
    app.send(std::string(2 * local_tcp_client::kReadSize, 'a'));
    const std::size_t total = 512 * 1024;
    OnLoopDo([&] {
        client->delay_stop_time = 20s;
        // Room in the kernel for the whole payload, so the connection's own queue empties
        // while the application has not read a byte yet.
        int room = static_cast<int>(total);
        setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
        buffer b;
        b.append(std::string(total, 'z').data(), total);
        client->send_in_loop(std::move(b));
        client->unbind_p2p();
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::uint64_t>([&] { return client->queued_bytes(); }) == 0; },
                                 20s));
    EXPECT_EQ(app.read(total).size(), total) << "every byte written before the close";
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<bool>([&] { return !client->running(); }); }, 20s));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) == 0; }, 20s));
}

TEST_F(SessionP2PTest, StoppingTheMappingStopsEveryConnection)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    std::vector<std::unique_ptr<AppSocket>> apps;
    for (int i = 0; i < 50; ++i) {
        apps.push_back(std::make_unique<AppSocket>(port_));
        ASSERT_TRUE(apps.back()->ok());
        apps.back()->send(Head("[conn]" + std::to_string(i)));
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return s->all_tasks().size(); }) == 50; }, 20s));
    std::set<std::uint32_t> ids;
    OnLoopDo([&] {
        for (auto& [id, task] : s->all_tasks())
            ids.insert(id);
    });
    EXPECT_EQ(ids.size(), 50u) << "each got its own connection";
    s->local_server()->stop_post("test", true);
    for (auto& app : apps)
        EXPECT_TRUE(app->closed());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return p2ptest::ReadFile(v1_log_path()).find("because_local_server_is_stopped") != std::string::npos; }, 20s));
}

// A process the application starts while a mapping runs keeps none of the mapping's
// sockets: once the mapping stops, its port is free for the next mapping although the
// child still runs, and its connections end.
TEST_F(SessionP2PTest, AChildProcessKeepsNeitherTheMappedPortNorItsConnections)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    AppSocket app(port_);
    ASSERT_TRUE(app.ok());
    app.send(Head("[conn]before-the-child"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    EXPECT_FALSE(p2ptest::LoopbackPortFree(port_));
    vq_p2p_test::child_process child({"/bin/sleep", "60"});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(s->stop_outside(), 0);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return p2ptest::LoopbackPortFree(port_); }, 5s)) << "the port is free again";
    EXPECT_TRUE(app.closed()) << "the connection ended with the mapping";
}

TEST_F(SessionP2PTest, ConnectionsOpenedAndDroppedLeaveTheRegistry)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    for (int i = 0; i < 1000; ++i) {
        AppSocket app(port_);
        ASSERT_TRUE(app.ok());
        if (i % 2)
            app.send(Head("[conn]x"));
        app.abort();
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return s->all_tasks().size(); }) == 0; }, 20s));
    AppSocket last(port_);
    last.send(Head("[conn]last"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    // Pruned at each accept: what is left are the live connection, the pending accept and
    // the few whose stop had not yet run then, never the thousand.
    EXPECT_LE(OnLoop<std::size_t>([&] { return s->local_server()->registry_size(); }), 50u);
}

// ---- scheduling and reports over stand-in managers --------------------------------------

// Local connections of one case: each sends its head and becomes a task of the session.
struct AppTasks {
    std::vector<std::unique_ptr<AppSocket>> apps;

    // A connection with the control text `text`; the id of its task once the session made it.
    std::uint32_t Open(const std::shared_ptr<session_p2p>& s, int port, const std::string& text, int rcvbuf = 0,
                       const std::string& source_address = "")
    {
        const auto ids = [&] {
            return OnLoop<std::set<std::uint32_t>>([&] {
                std::set<std::uint32_t> out;
                for (const auto& kv : s->all_tasks())
                    out.insert(kv.first);
                return out;
            });
        };
        const std::set<std::uint32_t> before = ids();
        apps.push_back(std::make_unique<AppSocket>(port, 0, rcvbuf, source_address));
        EXPECT_TRUE(apps.back()->ok());
        apps.back()->send(Head(text));
        std::uint32_t id = 0;
        EXPECT_TRUE(p2ptest::WaitFor(
            [&] {
                for (std::uint32_t i : ids())
                    if (!before.count(i))
                        id = i;
                return id != 0;
            },
            20s));
        return id;
    }
};

std::string Calls(const p2ptest::StandInPathBase& p)
{
    std::string out;
    for (const auto& c : p.calls())
        out += "[" + c + "]";
    return out;
}

bool HasTurn(const std::shared_ptr<session_p2p>& s, std::uint32_t id)
{
    return OnLoop<bool>([&] { return s->all_tasks().at(id).turn != nullptr; });
}
bool HasStun(const std::shared_ptr<session_p2p>& s, std::uint32_t id)
{
    return OnLoop<bool>([&] { return s->all_tasks().at(id).stun != nullptr; });
}
bool Switching(const std::shared_ptr<session_p2p>& s, std::uint32_t id)
{
    return OnLoop<bool>([&] { return s->all_tasks().at(id).is_switching; });
}

// True when the peer ended the connection (an orderly close or a reset) within `limit`.
bool EndedWithin(int fd, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A program that opens connection after connection on the mapped port: past the mapping's
// bound each is closed at once and costs no relay; a place freed by an ended connection
// serves the next program.
TEST_F(SessionP2PTest, ConnectionsPastTheBoundAreClosedAndCostNoRelay)
{
    constexpr std::size_t kBound = 4;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->local_server()->max_connections = kBound; });
    // The punched path is up: each connection it takes is one "add" of the punch manager.
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks live;
    for (std::size_t i = 0; i < kBound; ++i)
        ASSERT_NE(live.Open(s, port_, "[conn]live" + std::to_string(i)), 0u);
    const std::size_t relays = paths_.turn_count();
    const std::size_t punch_calls = paths_.stun(0)->calls().size();
    const int refusals = LogCount("the mapped port's bound");
    std::vector<std::unique_ptr<AppSocket>> over;
    for (int i = 0; i < 20; ++i) {
        over.push_back(std::make_unique<AppSocket>(port_));
        ASSERT_TRUE(over.back()->ok());
        over.back()->send(Head("[conn]over" + std::to_string(i)));
    }
    for (auto& app : over)
        EXPECT_TRUE(EndedWithin(app->fd(), 10s)) << "closed at once";
    EXPECT_EQ(OnLoop<std::size_t>([&] { return s->all_tasks().size(); }), kBound);
    EXPECT_EQ(paths_.turn_count(), relays) << "no relay for a refused connection";
    EXPECT_EQ(paths_.stun(0)->calls().size(), punch_calls) << "no path work for a refused connection";
    EXPECT_EQ(LogCount("the mapped port's bound") - refusals, 20);
    // The first program lets go of one place: the next connection is served.
    live.apps.front()->abort();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return s->all_tasks().size(); }) < kBound; }, 20s));
    const std::uint32_t id = live.Open(s, port_, "[conn]served");
    ASSERT_NE(id, 0u);
    live.apps.back()->send("request");
    EXPECT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "request"; }, 20s));
}

// A program that opens and closes connection after connection: the mapping starts its
// relay calls at most relay_calls_per_second a second on average, in bursts of at most
// relay_call_burst, however fast the program goes; a connection without a relay session
// waits for one in flight instead of starting another; every relay that became ready
// is used.
TEST_F(SessionP2PTest, AProgramChurningConnectionsStartsRelayCallsAtABoundedRate)
{
    constexpr double kBurst = 8;
    constexpr double kPerSecond = 4;
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    // Connections without a relay ready: the first takes the ready one and starts the
    // next call; the others wait for that call instead of starting their own.
    AppTasks waiting;
    for (int i = 0; i < 6; ++i)
        ASSERT_NE(waiting.Open(s, port_, "[conn]wait" + std::to_string(i)), 0u);
    EXPECT_EQ(paths_.turn_count(), 2u) << "one relay call for the connections waiting";
    // The program resets its connections: an end of stream alone would keep each one
    // open for the device's answer.
    for (auto& app : waiting.apps)
        app->abort();
    waiting.apps.clear();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return s->all_tasks().size(); }) == 0; }, 20s));
    // The churn: each relay that became ready serves the next connection, which starts
    // the next call.
    const std::size_t before = paths_.turn_count();
    const auto start = std::chrono::steady_clock::now();
    std::size_t reported = 1;
    int opened = 0;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        for (; reported < paths_.turn_count(); ++reported)
            Report(s, *paths_.turn(reported), true, notify_success);
        AppTasks one;
        ASSERT_NE(one.Open(s, port_, "[conn]churn" + std::to_string(opened++)), 0u);
        one.apps.back()->abort();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t calls = paths_.turn_count() - before;
    RecordProperty("connections", std::to_string(opened));
    RecordProperty("relay_calls", std::to_string(calls));
    EXPECT_GT(opened, 40) << "the program churned";
    EXPECT_LE(static_cast<double>(calls), kBurst + kPerSecond * seconds + 1) << opened << " connections";
    EXPECT_GE(calls, 4u) << "relay calls went on";
}

// At the bound, a new connection takes the place of the connection idle longest once no
// byte moved through it for the idle time: that one is closed with one log line and its
// task ends, the new one becomes a task and carries its bytes; the others stay.
TEST_F(SessionP2PTest, AtTheBoundTheConnectionIdleLongestMakesRoom)
{
    constexpr std::size_t kBound = 4;
    constexpr auto kIdle = 300ms;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] {
        s->local_server()->max_connections = kBound;
        s->local_server()->idle_displace_after = kIdle;
    });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks live;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < kBound; ++i) {
        ids.push_back(live.Open(s, port_, "[conn]idle" + std::to_string(i)));
        ASSERT_NE(ids.back(), 0u);
    }
    // The idleness itself is what the case waits for; the last one is kept busy.
    std::this_thread::sleep_for(kIdle + 100ms);
    live.apps.back()->send("busy");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(ids.back()) == "busy"; }, 20s));
    const int lines = LogCount("idle for");
    const std::uint32_t id = live.Open(s, port_, "[conn]new");
    ASSERT_NE(id, 0u) << "the new one is served";
    EXPECT_TRUE(EndedWithin(live.apps.front()->fd(), 10s)) << "the idlest made room";
    EXPECT_EQ(LogCount("idle for") - lines, 1);
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return OnLoop<std::size_t>([&] { return s->all_tasks().count(ids.front()); }) == 0; }, 20s));
    for (std::size_t i = 1; i < kBound; ++i)
        EXPECT_FALSE(EndedWithin(live.apps[i]->fd(), 10ms)) << "connection " << i << " stays";
    live.apps.back()->send("after");
    EXPECT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "after"; }, 20s));
}

// Opening bytes that never complete: the connection is closed once the opening limit has
// passed, with one log line, and never becomes a task; a completed opening stays.
TEST_F(SessionP2PTest, StalledOpeningBytesAreClosedAfterTheLimit)
{
    constexpr auto kLimit = 400ms;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->local_server()->opening_limit = kLimit; });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"request_line_begun", "G"},
        {"head_magic_and_length", Head("[conn]cam", 10).substr(0, 12)},
        {"head_text_short", Head("[conn]cam").substr(0, 15)},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int lines = LogCount("<opening_limit>");
        AppSocket app(port_);
        ASSERT_TRUE(app.ok());
        const auto start = std::chrono::steady_clock::now();
        if (!c.bytes.empty())
            app.send(c.bytes);
        EXPECT_TRUE(EndedWithin(app.fd(), 20s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit - 50ms);
        EXPECT_EQ(LogCount("<opening_limit>") - lines, 1);
        EXPECT_EQ(OnlyTaskId(s), 0u);
    }
    // Opening bytes that trickle in, each well within the limit of the one before: the
    // limit counts from the accept, not from the last read.
    {
        SCOPED_TRACE("trickle");
        const int lines = LogCount("<opening_limit>");
        AppSocket app(port_);
        ASSERT_TRUE(app.ok());
        const auto start = std::chrono::steady_clock::now();
        app.send("GET /");
        bool ended = false;
        for (int i = 0; i < 40 && !ended; ++i) {
            app.send("a");
            ended = EndedWithin(app.fd(), kLimit / 4);
        }
        EXPECT_TRUE(ended) << "closed while its bytes kept coming";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kLimit + 2s);
        EXPECT_EQ(LogCount("<opening_limit>") - lines, 1);
    }
    // A completed opening is kept past the limit and carries its bytes.
    AppSocket app(port_);
    app.send(Head("[conn]complete"));
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    const std::uint32_t id = OnlyTaskId(s);
    EXPECT_FALSE(EndedWithin(app.fd(), 3 * kLimit));
    app.send("after");
    EXPECT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "after"; }, 20s));
}

// Delivers `chunk` to `c` as a path does, while the connection does not block it (io
// thread); with `stuck`, what was queued stays queued (a small send buffer before an
// application that never reads).
void DeliverWhileOpen(const std::shared_ptr<local_tcp_client>& c, const std::string& chunk, bool stuck,
                      int most = 64)
{
    OnLoopDo([&] {
        int small = 4096;
        if (stuck)
            setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        for (int n = 0; n < most && !c->app_blocked(); ++n) {
            buffer b;
            b.append(chunk.data(), chunk.size());
            c->send_in_loop(std::move(b));
        }
    });
}

// Applications that never read, against the mapping's budget: it holds back only the
// connections above their share of it (the cap over the live connections, at least the
// least share), so the bytes they hold stay near their shares; a newcomer's opening bytes
// are read and it is served whole beside them; a path held back is woken once another
// application lets go.
struct ShareCase {
    const char* name;
    std::uint64_t cap;
    std::uint64_t min_share;
    int never_reading;
    std::uint64_t share;
    // The budget, not the connection's own mark, holds the never-reading connections.
    bool held_by_budget;
};
void PrintTo(const ShareCase& c, std::ostream* os)
{
    *os << c.name;
}
class SessionP2PShare : public SessionP2PTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(SessionP2PShare, Case)
{
    const ShareCase& c = GetParam();
    constexpr std::size_t kChunk = 64u << 10;
    // A chunk that passed the mark in one step, and the buffers' own memory.
    constexpr std::uint64_t kSlack = 2 * kChunk;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] {
        s->local_server()->mapping_byte_cap = c.cap;
        s->local_server()->mapping_min_share = c.min_share;
    });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks apps;
    std::vector<std::shared_ptr<local_tcp_client>> clients;
    for (int i = 0; i < c.never_reading; ++i) {
        const std::uint32_t id = apps.Open(s, port_, "[conn]never-reads" + std::to_string(i), 4096);
        ASSERT_NE(id, 0u);
        clients.push_back(Client(s, id));
        ASSERT_TRUE(clients.back());
    }
    const std::string chunk(kChunk, 'd');
    for (auto& client : clients)
        DeliverWhileOpen(client, chunk, true);
    // Those that came first filled their own queues before the mapping was full; each of
    // the others got its share before the budget held it.
    std::uint64_t queued = 0;
    OnLoopDo([&] {
        for (auto& client : clients) {
            EXPECT_GE(client->queued_bytes(), std::min(c.share, kPathQueueHighWater)) << "got its share";
            EXPECT_LE(client->queued_bytes(), std::max(c.share, kPathQueueHighWater) + kSlack);
            queued += client->queued_bytes();
        }
    });
    EXPECT_GE(s->local_server()->mapping_bytes(), c.cap) << "the mapping is full";
    // A newcomer: its opening bytes are read, its request reaches the path and the whole
    // answer reaches it, while the others stay held.
    const std::uint32_t id = apps.Open(s, port_, "[conn]newcomer");
    ASSERT_NE(id, 0u) << "the opening bytes were read";
    apps.apps.back()->send("request");
    EXPECT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "request"; }, 20s));
    const auto newcomer = Client(s, id);
    ASSERT_TRUE(newcomer);
    std::string answer;
    for (int i = 0; i < 4; ++i)
        answer += std::string(kChunk, static_cast<char>('a' + i));
    OnLoopDo([&] {
        ASSERT_FALSE(newcomer->app_blocked()) << "under its share";
        buffer b;
        b.append(answer.data(), answer.size());
        newcomer->send_in_loop(std::move(b));
    });
    EXPECT_EQ(apps.apps.back()->read(answer.size()), answer);
    if (!c.held_by_budget)
        return;
    std::atomic<bool> woken{false};
    OnLoopDo([&] {
        ASSERT_TRUE(clients[1]->app_blocked());
        clients[1]->wait_app_drained([&woken] { woken = true; });
    });
    EXPECT_FALSE(woken.load());
    // The other applications let go: the sum falls and the shares grow, the path goes on.
    for (int i = 0; i < c.never_reading; ++i)
        if (i != 1)
            apps.apps[i]->close();
    EXPECT_TRUE(p2ptest::WaitFor([&] { return woken.load(); }, 20s));
}

const ShareCase kShareCases[] = {
    // 384 KiB each.
    {"cap_over_the_connections", 1536u << 10, 256u << 10, 4, 384u << 10, true},
    // The least share is more than the cap over the connections.
    {"least_share", 1u << 20, 512u << 10, 4, 512u << 10, true},
    // The default least share, one connection's own mark: each holds its mark.
    {"own_mark", 2u << 20, 1u << 20, 3, 1u << 20, false},
};
INSTANTIATE_TEST_SUITE_P(Table, SessionP2PShare, ::testing::ValuesIn(kShareCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A path waits for a connection whose own queue is at its mark; meanwhile the other
// connections fill the mapping. When the application reads, the path is woken, though the
// mapping is still full (the connection is under its share), and not only when the others
// let go.
TEST_F(SessionP2PTest, APathWaitingOnItsConnectionIsWokenWhileTheMappingIsFull)
{
    constexpr std::uint64_t kCap = 2u << 20;
    const std::string chunk(64u << 10, 'd');
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->local_server()->mapping_byte_cap = kCap; });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks apps;
    std::vector<std::shared_ptr<local_tcp_client>> clients;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t id = apps.Open(s, port_, "[conn]app" + std::to_string(i), 4096);
        ASSERT_NE(id, 0u);
        clients.push_back(Client(s, id));
        ASSERT_TRUE(clients.back());
    }
    const auto& reader = clients[0];
    DeliverWhileOpen(reader, chunk, true);
    std::atomic<bool> woken{false};
    OnLoopDo([&] {
        ASSERT_TRUE(reader->app_blocked());
        reader->wait_app_drained([&woken] { woken = true; });
    });
    DeliverWhileOpen(clients[1], chunk, true);
    DeliverWhileOpen(clients[2], chunk, true);
    const std::string held = OnLoop<std::string>([&] {
               std::string out;
               for (auto& c : clients)
                   out += std::to_string(c->queued_bytes()) + "/" + std::to_string(c->cached_bytes()) + " ";
               return out;
           });
    ASSERT_GE(s->local_server()->mapping_bytes(), kCap) << "the mapping is full: " << held;
    // The first application reads all it was sent.
    const int fd = apps.apps[0]->fd();
    const bool drained = p2ptest::WaitFor(
        [&] {
            char buf[65536];
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            return OnLoop<std::uint64_t>([&] { return reader->queued_bytes(); }) == 0;
        },
        20s);
    ASSERT_TRUE(drained);
    EXPECT_TRUE(p2ptest::WaitFor([&] { return woken.load(); }, 5s)) << "woken with the mapping full";
    EXPECT_GE(s->local_server()->mapping_bytes(), kCap);
    apps.apps[1]->close();
    apps.apps[2]->close();
    EXPECT_TRUE(p2ptest::WaitFor([&] { return woken.load(); }, 20s)) << "woken at all";
}

// The path of a connection ended while bytes for its application were still queued: the
// connection drains them until its delay stop and reads nothing more meanwhile, however
// much its application goes on writing; another connection is served as before.
TEST_F(SessionP2PTest, AConnectionWhosePathEndedReadsNoMoreAndEndsAtItsDelayStop)
{
    constexpr auto kDelayStop = 1500ms;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->local_server()->client_delay_stop_time = kDelayStop; });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks apps;
    const std::uint32_t id = apps.Open(s, port_, "[conn]writer", 4096);
    ASSERT_NE(id, 0u);
    const auto client = Client(s, id);
    ASSERT_TRUE(client);
    // Bytes for the application that it does not read: the release has to wait for them.
    DeliverWhileOpen(client, std::string(64u << 10, 'd'), true, 4);
    OnLoopDo([&] { client->unbind_p2p(); });
    const int fd = apps.apps[0]->fd();
    const auto released = std::chrono::steady_clock::now();
    // The application writes on, as fast as the connection takes it.
    const std::string block(64u << 10, 'w');
    std::uint64_t written = 0;
    std::uint64_t most_cached = 0;
    while (std::chrono::steady_clock::now() - released < kDelayStop / 2) {
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            written += static_cast<std::uint64_t>(n);
        most_cached = std::max(most_cached, OnLoop<std::uint64_t>([&] { return client->cached_bytes(); }));
        std::this_thread::sleep_for(5ms);
    }
    RecordProperty("written_after_release", std::to_string(written));
    EXPECT_EQ(most_cached, 0u) << "nothing read after the path ended";
    EXPECT_LE(written, 8u << 20) << "only the socket buffers took bytes";
    // Another connection meanwhile is served.
    const std::uint32_t other = apps.Open(s, port_, "[conn]other");
    ASSERT_NE(other, 0u);
    apps.apps.back()->send("request");
    EXPECT_TRUE(p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(other) == "request"; }, 20s));
    // The end, seen without reading (a read would let the connection drain and end
    // early): it closed with the application's bytes unread, which resets.
    const bool ended = p2ptest::WaitFor(
        [&] {
            pollfd p{fd, POLLRDHUP, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
        },
        kDelayStop + 5s);
    EXPECT_TRUE(ended) << "ended at its delay stop";
    EXPECT_GE(std::chrono::steady_clock::now() - released, kDelayStop - 100ms);
}

// ---- bytes that move, the bound's order, half-closes and drains ---------------------------

// Hands `bytes` to a connection as a path does (io thread): a chunk at a time while the
// connection takes them; when the connection holds the path back, the rest once its queue
// has drained.
struct PathDelivery : std::enable_shared_from_this<PathDelivery> {
    PathDelivery(std::shared_ptr<local_tcp_client> c, std::string b) : client(c), bytes(std::move(b)) {}
    std::weak_ptr<local_tcp_client> client;
    const std::string bytes;
    std::size_t at = 0;
    // The connection held the path back at least once.
    std::atomic<bool> held{false};

    void Go()
    {
        const auto c = client.lock();
        while (c && c->running() && at < bytes.size()) {
            if (c->app_blocked()) {
                held = true;
                auto self = shared_from_this();
                c->wait_app_drained([self] { V1Loop().post([self] { self->Go(); }); });
                return;
            }
            const std::size_t n = std::min<std::size_t>(16u << 10, bytes.size() - at);
            buffer b;
            b.append(bytes.data() + at, n);
            c->send_in_loop(std::move(b));
            at += n;
        }
    }
    static std::shared_ptr<PathDelivery> Start(const std::shared_ptr<local_tcp_client>& c, std::string bytes)
    {
        auto d = std::make_shared<PathDelivery>(c, std::move(bytes));
        OnLoopDo([&] { d->Go(); });
        return d;
    }
};

// The application's side of a connection has ended its sending, as the connection saw it.
// One connection with the control text `text` (a receive buffer of `rcvbuf`) on a new
// mapping of `t` whose punched path is up; its client, null (with a failure) when it could
// not be made.
std::shared_ptr<local_tcp_client> OneConnectionOnThePunch(SessionP2PTest& t, std::future<int>& result,
                                                          std::shared_ptr<session_p2p>& s, AppTasks& apps,
                                                          const std::string& text, int rcvbuf)
{
    s = t.Mapping(result);
    EXPECT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
    EXPECT_EQ(result.get(), 0);
    const std::uint32_t id = apps.Open(s, t.port_, text, rcvbuf);
    EXPECT_NE(id, 0u);
    return id != 0 ? Client(s, id) : nullptr;
}

bool AppEnded(const std::shared_ptr<local_tcp_client>& c)
{
    return OnLoop<bool>([&] {
        std::chrono::steady_clock::time_point since;
        return c->ended_unanswered(since);
    });
}

void ShutWrite(AppSocket& app)
{
    ::shutdown(app.fd(), SHUT_WR);
}

// A buffer larger than the kernel takes at once, to a reader slower than the write: the
// time of the connection's last moved byte follows what the kernel takes of it while the
// buffer is still on its way, not only its whole write's end.
TEST_F(SessionP2PTest, BytesCountAsTheKernelTakesThemNotWhenTheWholeBufferIsWritten)
{
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks apps;
    const std::uint32_t id = apps.Open(s, port_, "[conn]reader", 4096);
    ASSERT_NE(id, 0u);
    const auto client = Client(s, id);
    ASSERT_TRUE(client);
    const std::string answer = p2ptest::Pattern(256u << 10, 3);
    const auto handed = std::chrono::steady_clock::now();
    OnLoopDo([&] {
        int small = 4096;
        setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        buffer b;
        b.append(answer.data(), answer.size());
        client->send_in_loop(std::move(b));
    });
    // About 200 kB/s: more than a second for the buffer.
    p2ptest::PacedReader reader(apps.apps[0]->fd(), 4096, 20ms);
    bool moved_in_flight = false;
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            return OnLoop<bool>([&] {
                if (client->queued_bytes() == 0)
                    return true;
                moved_in_flight = moved_in_flight || client->last_byte() > handed + 300ms;
                return false;
            });
        },
        30s));
    EXPECT_TRUE(moved_in_flight) << "the buffer's bytes counted as the kernel took them";
    ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Count() == answer.size(); }, 30s));
    EXPECT_EQ(reader.Bytes(), answer);
}

// At the bound, a reader that takes its answer a few hundred bytes at a time (its receive
// window opens only once it has read half its buffer, so the library's side sees neither
// an acknowledgement nor room for a write meanwhile) keeps its place; the idle connection
// beside it makes room for the first newcomer, and a later newcomer takes the newcomer's
// place or is refused, never the reader's. So for a reader on loopback, one whose socket is
// bound to an address of the host that is not a loopback one, and one the kernel will not
// show (one line says so; only its window shows, and it is kept while its bytes wait).
enum class SlowReader { loopback, bound_to_the_host_address, unseen };
void PrintTo(SlowReader r, std::ostream* os)
{
    *os << (r == SlowReader::loopback ? "loopback" : r == SlowReader::unseen ? "unseen" : "bound_to_the_host_address");
}
class SessionP2PSlowReader : public SessionP2PTest, public ::testing::WithParamInterface<SlowReader> {};

TEST_P(SessionP2PSlowReader, AtTheBoundASlowReaderIsNeverIdle)
{
    constexpr auto kIdle = 500ms;
    const SlowReader kind = GetParam();
    const std::string host_address = p2ptest::HostNonLoopbackAddress();
    if (kind == SlowReader::bound_to_the_host_address && host_address.empty())
        GTEST_SKIP() << "this host has no address other than loopback ones";
    const p2ptest::RefusedPeerLookup refused(kind == SlowReader::unseen);
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] {
        s->local_server()->max_connections = 2;
        s->local_server()->idle_displace_after = kIdle;
    });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks apps;
    const std::uint32_t idle = apps.Open(s, port_, "[conn]idle");
    const std::uint32_t slow = apps.Open(s, port_, "[conn]slow-reader", 0,
                                         kind == SlowReader::bound_to_the_host_address ? host_address : "");
    ASSERT_NE(idle, 0u);
    ASSERT_NE(slow, 0u);
    const auto client = Client(s, slow);
    ASSERT_TRUE(client);
    const std::string answer = p2ptest::Pattern(4u << 20, 5);
    const auto delivery = PathDelivery::Start(client, answer);
    // About 5 kB/s.
    p2ptest::PacedReader reader(apps.apps[1]->fd(), 256, 50ms);
    // Reading on for several idle times is the case's stimulus.
    std::this_thread::sleep_for(4 * kIdle);
    const int idle_lines = LogCount("idle for");
    const std::uint32_t first = apps.Open(s, port_, "[conn]newcomer");
    ASSERT_NE(first, 0u) << "served in the idle connection's place";
    EXPECT_TRUE(EndedWithin(apps.apps[0]->fd(), 10s)) << "the idle connection made room";
    EXPECT_EQ(LogCount("idle for") - idle_lines, 1);
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(kIdle);
        AppSocket later(port_);
        later.send(Head("[conn]later" + std::to_string(i)));
        const bool served = p2ptest::WaitFor(
            [&] {
                return OnLoop<bool>([&] {
                    for (const auto& kv : s->all_tasks()) {
                        const auto c = std::dynamic_pointer_cast<local_tcp_client>(kv.second.client);
                        if (c && c->control_text() == "[conn]later" + std::to_string(i))
                            return true;
                    }
                    return false;
                });
            },
            2s);
        EXPECT_TRUE(served || EndedWithin(later.fd(), 10s)) << "served or refused";
        EXPECT_TRUE(OnLoop<bool>([&] { return client->running(); })) << "round " << i;
    }
    EXPECT_TRUE(OnLoop<bool>([&] { return client->running(); }));
    const std::size_t got = reader.Count();
    EXPECT_GT(got, 4000u) << "the reader read on";
    EXPECT_EQ(reader.Bytes(), answer.substr(0, got)) << "nothing lost or reordered";
    EXPECT_EQ(LogCount(vq_p2p::kPeerLookupRefusedLine), kind == SlowReader::unseen ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Readers, SessionP2PSlowReader,
                         ::testing::Values(SlowReader::loopback, SlowReader::bound_to_the_host_address,
                                           SlowReader::unseen),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// At the bound the first to make room is a connection whose application ended its sending
// and whose device has sent nothing since its last bytes, the one waiting longest first,
// before a connection idle longer; one whose device answered after its end is not among
// them, nor one whose device answered before the end of stream was read (the application
// read its answer, then ended its sending; it ends first of all); each displacement is one
// log line.
TEST_F(SessionP2PTest, AtTheBoundAConnectionWhoseApplicationEndedUnansweredGoesFirst)
{
    constexpr auto kIdle = 300ms;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] {
        s->local_server()->max_connections = 5;
        s->local_server()->idle_displace_after = kIdle;
    });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppTasks apps;
    std::vector<std::shared_ptr<local_tcp_client>> clients;
    for (const char* text :
         {"[conn]idle", "[conn]ended-first", "[conn]ended-second", "[conn]answered", "[conn]answered-before-its-end"}) {
        const std::uint32_t id = apps.Open(s, port_, text);
        ASSERT_NE(id, 0u);
        clients.push_back(Client(s, id));
        ASSERT_TRUE(clients.back());
    }
    OnLoopDo([&] {
        buffer b;
        b.append("early", 5);
        clients[4]->send_in_loop(std::move(b));
    });
    EXPECT_EQ(apps.apps[4]->read(5), "early");
    const int ends = LogCount("application_sending_ended");
    ShutWrite(*apps.apps[4]);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return LogCount("application_sending_ended") > ends; }, 20s));
    EXPECT_FALSE(AppEnded(clients[4])) << "ended, and answered";
    for (std::size_t i = 1; i < 4; ++i) {
        ShutWrite(*apps.apps[i]);
        ASSERT_TRUE(p2ptest::WaitFor([&] { return AppEnded(clients[i]); }, 20s));
    }
    OnLoopDo([&] {
        buffer b;
        b.append("answer", 6);
        clients[3]->send_in_loop(std::move(b));
    });
    EXPECT_EQ(apps.apps[3]->read(6), "answer");
    // Every one is idle by now, the first the longest: the idleness is the stimulus.
    std::this_thread::sleep_for(kIdle + 100ms);
    const int ended_lines = LogCount("ended its sending");
    const int idle_lines = LogCount("idle for");
    const std::size_t order[] = {1, 2, 0};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(apps.Open(s, port_, "[conn]newcomer" + std::to_string(k)), 0u);
        EXPECT_TRUE(EndedWithin(apps.apps[order[k]]->fd(), 10s));
        for (std::size_t later = k + 1; later < 3; ++later)
            EXPECT_FALSE(EndedWithin(apps.apps[order[later]]->fd(), 10ms)) << order[later] << " stays";
    }
    EXPECT_EQ(LogCount("ended its sending") - ended_lines, 2);
    EXPECT_EQ(LogCount("idle for") - idle_lines, 1);
    EXPECT_FALSE(EndedWithin(apps.apps[3]->fd(), 10ms)) << "the answered one stays";
    EXPECT_FALSE(EndedWithin(apps.apps[4]->fd(), 10ms)) << "the one answered before its end stays";
}

// A program that connects, sends a byte and closes, as fast as it can: each closed
// connection waits for its device, and at the bound they make room for a client beside
// them, which is served every time.
TEST_F(SessionP2PTest, AProgramClosingItsConnectionsLeavesRoomForOthers)
{
    constexpr std::size_t kBound = 8;
    std::future<int> result;
    auto s = Mapping(result);
    OnLoopDo([&] { s->local_server()->max_connections = kBound; });
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    std::atomic<int> churned{0};
    p2ptest::PacedLoop churn(10ms, [&] {
        AppSocket a(port_);
        a.send("x");
        a.close();
        ++churned;
    });
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return OnLoop<std::size_t>([&] { return s->all_tasks().size(); }) >= kBound && churned > 50; }, 20s));
    int served = 0;
    for (int i = 0; i < 5; ++i) {
        const std::string text = "[conn]client" + std::to_string(i);
        AppSocket app(port_);
        app.send(Head(text) + "request");
        std::uint32_t id = 0;
        p2ptest::WaitFor(
            [&] {
                id = OnLoop<std::uint32_t>([&] {
                    for (const auto& kv : s->all_tasks()) {
                        const auto c = std::dynamic_pointer_cast<local_tcp_client>(kv.second.client);
                        if (c && c->control_text() == text)
                            return kv.first;
                    }
                    return 0u;
                });
                return id != 0;
            },
            5s);
        if (id == 0 || !p2ptest::WaitFor([&] { return paths_.stun(0)->bytes(id) == "request"; }, 10s))
            continue;
        const auto client = Client(s, id);
        if (!client)
            continue;
        OnLoopDo([&] {
            buffer b;
            b.append("answer", 6);
            client->send_in_loop(std::move(b));
        });
        served += app.read(6) == "answer" ? 1 : 0;
    }
    RecordProperty("churned", std::to_string(churned.load()));
    EXPECT_EQ(served, 5);
}

// An application that ends its sending right after its request while its connection still
// waits for a path (a relay session, a channel) loses nothing: the device's silence is
// counted only once the path has taken the request, or, when the application sent nothing
// after its opening bytes, once the connection has a path at all. A device that answers late after the
// half-close is still heard within the limit (30 s by default); once the path has the
// request and the device stays silent for the limit, the connection ends with one line.
struct AppEndCase {
    const char* name;
    enum { relay_later, channel_later, path_up } path;
    // The limit of the device's silence (0: the default) and the device's delay.
    std::chrono::milliseconds quiet;
    std::chrono::milliseconds answer_after;
    // What the application sends after its opening bytes.
    const char* request = "GET /x HTTP/1.0\r\n\r\n";
};
void PrintTo(const AppEndCase& c, std::ostream* os)
{
    *os << c.name;
}
class SessionP2PAppEnd : public SessionP2PTest, public ::testing::WithParamInterface<AppEndCase> {};

TEST_P(SessionP2PAppEnd, Case)
{
    const AppEndCase& c = GetParam();
    std::future<int> result;
    auto s = Mapping(result);
    if (c.path == AppEndCase::relay_later) {
        // A punched path the connection cannot use, and no relay session yet.
        paths_.stun(0)->max_streams = 0;
        ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    } else {
        paths_.stun(0)->hold_channels = c.path == AppEndCase::channel_later;
        ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    }
    ASSERT_EQ(result.get(), 0);
    AppSocket app(port_);
    const std::string request = c.request;
    app.send(Head("[stream]half-close") + request);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    const std::uint32_t id = OnlyTaskId(s);
    const auto client = Client(s, id);
    ASSERT_TRUE(client);
    if (c.quiet.count() > 0)
        OnLoopDo([&] { client->app_end_quiet_limit = c.quiet; });
    ShutWrite(app);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return AppEnded(client); }, 20s));
    const int quiet_lines = LogCount("<app_end_quiet>");
    std::shared_ptr<p2ptest::StandInPathBase> path = paths_.stun(0);
    if (c.path != AppEndCase::path_up) {
        // The path comes after the limit: the wait for it is the stimulus.
        std::this_thread::sleep_for(3 * c.quiet);
        ASSERT_TRUE(OnLoop<bool>([&] { return client->running(); })) << "still waiting for its path";
        if (c.path == AppEndCase::relay_later) {
            ASSERT_GE(paths_.turn_count(), 1u);
            ASSERT_EQ(Report(s, *paths_.turn(0), true, notify_success), 0);
            path = paths_.turn(0);
        } else {
            OnLoopDo([&] { paths_.stun(0)->open_channels(); });
        }
    }
    ASSERT_TRUE(p2ptest::WaitFor([&] { return path->bytes(id) == request; }, 20s)) << path->bytes(id);
    // The device's delay is the stimulus.
    std::this_thread::sleep_for(c.answer_after);
    const std::string answer = p2ptest::Pattern(100u << 10, 9);
    const auto answered = std::chrono::steady_clock::now();
    OnLoopDo([&] {
        buffer b;
        b.append(answer.data(), answer.size());
        client->send_in_loop(std::move(b));
    });
    EXPECT_EQ(app.read(answer.size()), answer);
    if (c.quiet.count() == 0)
        return;
    EXPECT_TRUE(app.closed()) << "the device's silence ended it";
    EXPECT_GE(std::chrono::steady_clock::now() - answered, c.quiet - 50ms);
    EXPECT_EQ(LogCount("<app_end_quiet>") - quiet_lines, 1);
}

const AppEndCase kAppEndCases[] = {
    {"waits_for_a_relay_session", AppEndCase::relay_later, 300ms, 0ms},
    {"waits_for_a_channel", AppEndCase::channel_later, 300ms, 0ms},
    {"nothing_after_the_opening_bytes_waits_for_a_relay_session", AppEndCase::relay_later, 300ms, 0ms, ""},
    {"device_answers_after_three_and_a_half_seconds", AppEndCase::path_up, 0ms, 3500ms},
};
INSTANTIATE_TEST_SUITE_P(Table, SessionP2PAppEnd, ::testing::ValuesIn(kAppEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a half-close, a reader that does not read for a while and then reads slowly: the
// connection's queue reaches its mark and holds the path back, which is not the device's
// silence; the whole answer arrives, and the device's silence after it ends the connection.
TEST_F(SessionP2PTest, AHalfClosedConnectionsSlowReaderIsNotTheDevicesSilence)
{
    constexpr auto kQuiet = 300ms;
    std::future<int> result;
    std::shared_ptr<session_p2p> s;
    AppTasks apps;
    const auto client = OneConnectionOnThePunch(*this, result, s, apps, "[conn]half-closed-reader", 64u << 10);
    ASSERT_TRUE(client);
    OnLoopDo([&] {
        client->app_end_quiet_limit = kQuiet;
        client->delay_stop_time = kQuiet;
        int small = 4096;
        setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    });
    ShutWrite(*apps.apps[0]);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return AppEnded(client); }, 20s));
    const int quiet_lines = LogCount("<app_end_quiet>");
    const std::string answer = p2ptest::Pattern(2u << 20, 11);
    const auto delivery = PathDelivery::Start(client, answer);
    // Nothing read for several limits, then about 800 kB/s.
    p2ptest::PacedReader reader(apps.apps[0]->fd(), 16u << 10, 20ms, 4 * kQuiet);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Ended(); }, 60s));
    EXPECT_TRUE(delivery->held) << "the connection held the path back";
    EXPECT_EQ(reader.Count(), answer.size());
    EXPECT_TRUE(reader.Bytes() == answer) << "nothing lost or reordered";
    EXPECT_EQ(LogCount("<app_end_quiet>") - quiet_lines, 1) << "ended by the device's silence after the answer";
}

// When the device's side ends, what the connection still holds for its application reaches
// a reader that keeps reading, however long after the end it takes; a reader that stops
// reading is let go once it has taken nothing for the delay stop.
TEST_F(SessionP2PTest, ADrainFollowsItsReader)
{
    constexpr auto kDelayStop = 300ms;
    std::future<int> result;
    auto s = Mapping(result);
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    for (bool reads_on : {true, false}) {
        SCOPED_TRACE(reads_on);
        AppTasks apps;
        const std::uint32_t id = apps.Open(s, port_, reads_on ? "[conn]reads-on" : "[conn]stops", 32u << 10);
        ASSERT_NE(id, 0u);
        const auto client = Client(s, id);
        ASSERT_TRUE(client);
        const std::string answer = p2ptest::Pattern(2u << 20, reads_on ? 13 : 17);
        std::size_t handed = 0;
        OnLoopDo([&] {
            client->delay_stop_time = kDelayStop;
            int small = 4096;
            setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
            // What the path read from the device before its end: up to the connection's mark.
            while (handed < answer.size() && !client->app_blocked()) {
                const std::size_t n = std::min<std::size_t>(16u << 10, answer.size() - handed);
                buffer b;
                b.append(answer.data() + handed, n);
                client->send_in_loop(std::move(b));
                handed += n;
            }
            client->unbind_p2p();
        });
        // About 400 kB/s: seconds for what is queued.
        p2ptest::PacedReader reader(apps.apps[0]->fd(), 8u << 10, 20ms);
        if (reads_on) {
            ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Ended(); }, 60s));
            EXPECT_EQ(reader.Count(), handed);
            EXPECT_TRUE(reader.Bytes() == answer.substr(0, handed)) << "every byte, in order";
        } else {
            ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Count() >= (256u << 10); }, 30s));
            reader.Pause();
            const auto paused = std::chrono::steady_clock::now();
            ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<bool>([&] { return !client->running(); }); }, 20s));
            EXPECT_GE(std::chrono::steady_clock::now() - paused, kDelayStop - 50ms);
        }
        ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return s->all_tasks().count(id); }) == 0; }, 20s));
    }
}

// A drain whose reader the kernel will not show (a sandbox denying netlink sockets): only
// the reader's window shows that it reads, in steps of kilobytes more than a delay stop
// apart at this pace; the drain keeps every byte while they wait for it, and one line says
// the kernel refused.
TEST_F(SessionP2PTest, ADrainFollowsAReaderTheKernelWillNotShow)
{
    constexpr auto kDelayStop = 300ms;
    const p2ptest::RefusedPeerLookup refused;
    std::future<int> result;
    std::shared_ptr<session_p2p> s;
    AppTasks apps;
    const auto client = OneConnectionOnThePunch(*this, result, s, apps, "[conn]unseen-reader", 32u << 10);
    ASSERT_TRUE(client);
    const std::string answer = p2ptest::Pattern(128u << 10, 19);
    OnLoopDo([&] {
        client->delay_stop_time = kDelayStop;
        int small = 4096;
        setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        buffer b;
        b.append(answer.data(), answer.size());
        client->send_in_loop(std::move(b));
        client->unbind_p2p();
    });
    // About 25 kB/s.
    p2ptest::PacedReader reader(apps.apps[0]->fd(), 512, 20ms);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return reader.Ended(); }, 60s));
    EXPECT_EQ(reader.Count(), answer.size());
    EXPECT_TRUE(reader.Bytes() == answer) << "every byte, in order";
    EXPECT_EQ(LogCount(vq_p2p::kPeerLookupRefusedLine), 1);
}

// After the application's end, the device's silence counts only while the connection has a
// path: here the relay took every byte the application sent and then gave way to a punched
// path that is not bound yet, for several limits of the silence, with nothing holding the
// device back. The connection is kept, the answer that comes once the punched path is bound
// reaches the application, and the device's silence after it ends the connection.
TEST_F(SessionP2PTest, AHalfClosedConnectionWithoutAPathIsNotTheDevicesSilence)
{
    constexpr auto kQuiet = 300ms;
    std::future<int> result;
    auto s = Mapping(result);
    // A punched path the connection cannot use yet: a relay session is started for it.
    paths_.stun(0)->max_streams = 0;
    ASSERT_EQ(Report(s, *paths_.stun(0), false, notify_success), 0);
    ASSERT_EQ(result.get(), 0);
    AppSocket app(port_);
    const std::string request = "GET /x HTTP/1.0\r\n\r\n";
    app.send(Head("[stream]between-paths") + request);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnlyTaskId(s) != 0; }, 20s));
    const auto client = Client(s, OnlyTaskId(s));
    ASSERT_TRUE(client);
    ShutWrite(app);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return AppEnded(client); }, 20s));
    ASSERT_GE(paths_.turn_count(), 1u);
    const int quiet_lines = LogCount("<app_end_quiet>");
    bool handed = false, without_path = false;
    OnLoopDo([&] {
        client->app_end_quiet_limit = kQuiet;
        // The relay binds the connection and takes what it holds, then the switch lets it go.
        client->bind_p2p(paths_.turn(0), p2p_bind_type::by_find_one_success);
        std::string text;
        handed = !client->steal_first_cached_msg(text).empty() && client->cached_bytes() == 0;
        client->turn_switch_to_stun();
        without_path = !client->turn_bound() && !client->stun_bound() && !client->app_blocked();
    });
    ASSERT_TRUE(handed);
    ASSERT_TRUE(without_path);
    // The wait for the punched path is the stimulus.
    std::this_thread::sleep_for(3 * kQuiet);
    ASSERT_TRUE(OnLoop<bool>([&] { return client->running(); })) << "kept while it has no path";
    const std::string answer = p2ptest::Pattern(64u << 10, 23);
    OnLoopDo([&] {
        client->bind_p2p(paths_.stun(0), p2p_bind_type::turn_switch_to_stun);
        buffer b;
        b.append(answer.data(), answer.size());
        client->send_in_loop(std::move(b));
    });
    EXPECT_EQ(app.read(answer.size()), answer);
    EXPECT_TRUE(app.closed()) << "the device's silence after the answer ended it";
    EXPECT_EQ(LogCount("<app_end_quiet>") - quiet_lines, 1);
}

struct PathCase {
    const char* name;
    std::function<void(SessionP2PTest&, const std::shared_ptr<session_p2p>&, AppTasks&)> run;
};
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class SessionP2PPaths : public SessionP2PTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SessionP2PPaths, Case)
{
    std::future<int> result;
    auto s = Mapping(result);
    AppTasks tasks;
    GetParam().run(*this, s, tasks);
    s->stop_port_mapping(nullptr);
    result.wait();
}

std::string Id(std::uint32_t id)
{
    return std::to_string(id);
}

// How a new local connection is given a path.
const PathCase kTaskAddCases[] = {
    {"takes_the_only_relay_and_starts_a_spare",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         ASSERT_EQ(t.Report(s, *t.paths_.turn(0), true, notify_success), 0);
         const std::uint32_t id = a.Open(s, t.port_, "[conn]a");
         EXPECT_TRUE(t.paths_.turn(0)->called("business " + Id(id))) << Calls(*t.paths_.turn(0));
         EXPECT_TRUE(HasTurn(s, id));
         ASSERT_EQ(t.paths_.turn_count(), 2u) << "a spare relay";
         EXPECT_TRUE(t.paths_.turn(1)->called("start"));
         OnLoopDo([&] {
             EXPECT_TRUE(s->turn_successed_list().empty());
             ASSERT_EQ(s->turn_punching_list().size(), 1u);
             EXPECT_EQ(s->turn_punching_list().begin()->first, t.paths_.turn(1)->unique_id());
         });
         EXPECT_EQ(t.LogCount("<process_task_add>, add_turn_waiting_list, because_consume_one"), 1);
         EXPECT_EQ(t.LogCount("<bind_p2p>, type:by_find_one_success"), 1);
     }},
    {"erases_the_relay_black_entry",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         ASSERT_EQ(t.Report(s, *t.paths_.turn(0), true, notify_fail), 0);
         OnLoopDo([&] { ASSERT_EQ(s->turn_black_list().size(), 1u); });
         a.Open(s, t.port_, "[conn]b");
         OnLoopDo([&] {
             EXPECT_TRUE(s->turn_black_list().empty());
             EXPECT_TRUE(s->turn_waiting_list().empty());
             EXPECT_EQ(s->turn_punching_list().size(), 1u);
         });
         ASSERT_EQ(t.paths_.turn_count(), 2u) << "a relay attempt at once";
         EXPECT_TRUE(t.paths_.turn(1)->called("start"));
         EXPECT_EQ(t.LogCount("remove_turn_black_list"), 1);
     }},
    {"binds_to_a_punch_path_with_type_0_and_starts_no_relay",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
         const std::uint32_t id = a.Open(s, t.port_, "[conn]c");
         EXPECT_TRUE(t.paths_.stun(0)->called("business " + Id(id)));
         auto client = Client(s, id);
         ASSERT_TRUE(client);
         EXPECT_TRUE(OnLoop<bool>([&] { return client->stun_bound() && !client->turn_bound(); }));
         EXPECT_EQ(t.LogCount("<bind_p2p>, type:by_find_one_success"), 1);
         EXPECT_FALSE(HasTurn(s, id));
         EXPECT_EQ(t.paths_.turn_count(), 1u);
         OnLoopDo([&] {
             EXPECT_TRUE(s->turn_waiting_list().empty());
             EXPECT_EQ(s->stun_successed_list().size(), 1u) << "the punch path stays for the next connection";
         });
     }},
    {"a_reset_one_of_two_on_a_shared_punch_path_stops_only_its_channel",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
         const std::uint32_t first = a.Open(s, t.port_, "[conn]d1");
         const std::uint32_t second = a.Open(s, t.port_, "[conn]d2");
         a.apps[0]->abort();
         ASSERT_TRUE(p2ptest::WaitFor([&] { return t.paths_.stun(0)->called("channel_stop " + Id(first)); }, 20s));
         std::this_thread::sleep_for(100ms);
         EXPECT_FALSE(t.paths_.stun(0)->called("stop")) << Calls(*t.paths_.stun(0));
         EXPECT_FALSE(t.paths_.stun(0)->called("channel_stop " + Id(second)));
         EXPECT_EQ(OnLoop<std::size_t>([&] { return s->all_tasks().count(first); }), 0u);
         auto client = Client(s, second);
         ASSERT_TRUE(client);
         EXPECT_TRUE(OnLoop<bool>([&] { return client->stun_bound(); }));
     }},
    {"stream_limit_reached_adds_a_punch_attempt_and_takes_a_relay",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         t.paths_.stun(0)->max_streams = 1;
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
         const std::uint32_t first = a.Open(s, t.port_, "[stream]e1");
         EXPECT_TRUE(t.paths_.stun(0)->called("add " + Id(first)));
         EXPECT_TRUE(HasStun(s, first));
         const std::uint32_t second = a.Open(s, t.port_, "[stream]e2");
         EXPECT_FALSE(t.paths_.stun(0)->called("add " + Id(second)));
         EXPECT_FALSE(HasStun(s, second));
         ASSERT_EQ(t.paths_.stun_count(), 2u) << "a new punch attempt for the streams";
         EXPECT_TRUE(t.paths_.stun(1)->called("start"));
         EXPECT_EQ(t.LogCount("[stream] add_new_stun_because_stream_too_much"), 1);
         EXPECT_EQ(t.paths_.turn_count(), 1u) << "the stream waits for the relay attempt on its way";
         EXPECT_EQ(t.LogCount("wait_for_turn_in_flight"), 1);
     }},
};
INSTANTIATE_TEST_SUITE_P(TaskAdd, SessionP2PPaths, ::testing::ValuesIn(kTaskAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

// How the managers' reports move attempts and give paths to waiting connections.
const PathCase kReportCases[] = {
    {"punch_success_switches_two_relayed_tasks_and_binds_one_without_path",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         const std::uint32_t first = a.Open(s, t.port_, "[conn]f1");
         ASSERT_EQ(t.Report(s, *t.paths_.turn(0), true, notify_success), 0);
         const std::uint32_t second = a.Open(s, t.port_, "[conn]f2");
         ASSERT_EQ(t.Report(s, *t.paths_.turn(1), true, notify_success), 0);
         const std::uint32_t third = a.Open(s, t.port_, "[conn]f3");
         ASSERT_TRUE(HasTurn(s, first) && HasTurn(s, second));
         ASSERT_FALSE(HasTurn(s, third));
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
         const auto stun = t.paths_.stun(0);
         EXPECT_TRUE(stun->called("switch " + Id(first) + " relay-uuid")) << Calls(*stun);
         EXPECT_TRUE(stun->called("switch " + Id(second) + " relay-uuid"));
         EXPECT_TRUE(stun->called("business " + Id(third)));
         EXPECT_TRUE(Switching(s, first) && Switching(s, second));
         EXPECT_FALSE(Switching(s, third));
         EXPECT_TRUE(HasStun(s, first) && HasStun(s, second) && HasStun(s, third));
         EXPECT_EQ(t.LogCount("<bind_p2p>, type:by_wait_one_success"), 3);
     }},
    {"change_ack_for_a_task_not_switching_ends_nothing",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
         const std::uint32_t id = a.Open(s, t.port_, "[conn]g");
         ASSERT_TRUE(HasStun(s, id));
         EXPECT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_change_ack, id, 42), 0);
         EXPECT_FALSE(t.paths_.turn(0)->called("end 42 switch-uuid")) << Calls(*t.paths_.turn(0));
         EXPECT_EQ(t.LogCount("recv_change_ack"), 1);
         EXPECT_EQ(t.LogCount("is_switching_but_turn_or_net_ptr_is_null"), 0);
         EXPECT_EQ(t.LogCount("<bind_p2p>, type:"), 1) << "bound once, on its arrival";
         EXPECT_FALSE(Switching(s, id));
     }},
    {"relay_success_binds_a_waiting_task_with_type_1_and_starts_the_spare",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         const std::uint32_t id = a.Open(s, t.port_, "[conn]h");
         ASSERT_EQ(t.paths_.turn_count(), 1u) << "the connection waits for the attempt on its way";
         ASSERT_EQ(t.Report(s, *t.paths_.turn(0), true, notify_success), 0);
         EXPECT_TRUE(t.paths_.turn(0)->called("business " + Id(id)));
         EXPECT_EQ(t.LogCount("<bind_p2p>, type:by_wait_one_success"), 1);
         EXPECT_EQ(t.LogCount("<notify_status>, add_turn_waiting_list, because_consume_one"), 1);
         ASSERT_EQ(t.paths_.turn_count(), 2u) << "the spare starts at once";
         EXPECT_TRUE(t.paths_.turn(1)->called("start"));
         OnLoopDo([&] {
             ASSERT_EQ(s->turn_punching_list().size(), 1u);
             EXPECT_EQ(s->turn_punching_list().begin()->first, t.paths_.turn(1)->unique_id());
             EXPECT_TRUE(s->turn_waiting_list().empty());
         });
     }},
    {"still_having_a_stream_adds_an_easy_punch_attempt",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         t.paths_.stun(0)->max_streams = 0;
         const std::uint32_t id = a.Open(s, t.port_, "[stream]i");
         ASSERT_EQ(t.paths_.stun_count(), 1u) << "a punch attempt runs already";
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_success), 0);
         EXPECT_FALSE(HasStun(s, id));
         ASSERT_EQ(t.paths_.stun_count(), 2u);
         EXPECT_TRUE(t.paths_.stun(1)->called("start"));
         EXPECT_TRUE(t.paths_.stun(1)->easy);
         EXPECT_EQ(t.LogCount("still_have_stream, did:"), 1);
         EXPECT_EQ(t.rendezvous_->complex_requests(), 0);
     }},
    {"still_having_a_stream_asks_for_the_complex_punch",
     [](SessionP2PTest& t, const std::shared_ptr<session_p2p>& s, AppTasks& a) {
         ASSERT_EQ(t.Report(s, *t.paths_.stun(0), false, notify_fail, 0, 0, 0, true), 0);
         ASSERT_EQ(s->notify_complex_stun(), 0);
         OnLoopDo([&] { s->handle_timer({}); });
         ASSERT_EQ(t.paths_.stun_count(), 2u);
         t.paths_.stun(1)->max_streams = 0;
         const std::uint32_t id = a.Open(s, t.port_, "[stream]j");
         ASSERT_EQ(t.rendezvous_->complex_requests(), 1);
         ASSERT_EQ(t.Report(s, *t.paths_.stun(1), false, notify_success), 0);
         EXPECT_FALSE(HasStun(s, id));
         EXPECT_EQ(t.rendezvous_->complex_requests(), 2);
         EXPECT_EQ(t.paths_.stun_count(), 2u) << "no easy attempt";
         OnLoopDo([&] {
             ASSERT_EQ(s->stun_black_list().size(), 1u);
             EXPECT_EQ(s->stun_black_list().begin()->second.after_time, kUntilComplexStun);
         });
         EXPECT_EQ(t.LogCount("still_have_stream, <add_complex_stun>"), 1);
     }},
};
INSTANTIATE_TEST_SUITE_P(Reports, SessionP2PPaths, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalHead, ParserTable)
{
    struct Row {
        std::string bytes;
        local_head_result result;
        std::string text;
        std::size_t consumed;
    };
    const Row rows[] = {
        {"", local_head_result::done, "", 0},
        {"G", local_head_result::need_more, "", 0},
        {"ge", local_head_result::need_more, "", 0},
        {"PoS", local_head_result::need_more, "", 0},
        {"VQP2", local_head_result::need_more, "", 0},
        {"GX", local_head_result::done, "", 0},
        {" GET", local_head_result::done, "", 0},
        {"post /a HTTP/1.0\r\n", local_head_result::done, "POST /A HTTP/1.0", 0},
        {"GETTING THERE\x80zz", local_head_result::done, "GETTING THERE", 0},
        {"hello world, raw", local_head_result::done, "", 0},
        {Head("abc"), local_head_result::done, "abc", 16},
        {Head("abc").substr(0, 14), local_head_result::need_more, "", 0},
        {Head("", 0).substr(0, 12), local_head_result::done, "", 12},
        {Head("", 4097).substr(0, 12), local_head_result::too_long, "", 0},
        {Head(std::string(4095, 'a')), local_head_result::done, std::string(4095, 'a'), 4108},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes.substr(0, 20));
        std::string text = "junk";
        std::size_t used = 99;
        EXPECT_EQ(parse_local_head(reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size(), text, used),
                  r.result);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(used, r.consumed);
    }
}

TEST(SessionP2PText, TaskListText)
{
    EXPECT_EQ(session_p2p::string_task_list({}), "empty");
    task_info t;
    t.did = "AB12CD";
    EXPECT_EQ(session_p2p::string_task_list({t, t}), "[AB12CD null 0][AB12CD null 0]");
}

} // namespace
