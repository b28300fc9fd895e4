// The session calls of the C interface in the simulated world of v1_path_world.h (the real
// rendezvous manager against the simulated router, relay, STUN servers and device, a stock
// lighttpd behind the device): the online check's answers, the two hints, and a whole
// mapping made through the interface with curl fetching through it, the operator code in
// the punch request and the caller's event, from which the blocking calls are refused; and
// a C program that maps through the interface and returns from main without tearing the
// library down.
// In a namespace of its own (root, else skipped); one case per process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/library_state.h"
#include "agent/session_registry.h"
#include "support/app_connection.h"
#include "support/child_process.h"
#include "support/iot_router.h"
#include "support/p2p_test_util.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/iot/iot_info.h"
#include "v1/iot/session_iot_mng.h"
#include "v1_path_world.h"
#include "vq_p2p_agent.h"

namespace {

using namespace std::chrono_literals;
using vq_p2p_v1::session_iot_mng;
using p2ptest::Sha256Of;

constexpr std::uint64_t kFileSize = 2ull << 20;
constexpr const char* kPunchPath = "/iot/p2p/punch";

std::string IdText(const std::string& id)
{
    return "{\"id\":\"" + id + "\"}";
}

Json::Value Parsed(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &errors);
    return v;
}

// `reply` (a punch reply) with the waits a loaded machine needs: the simulated STUN servers
// and device are processes of their own that a busy machine can hold back for seconds,
// longer than the usual five-second punch and heartbeat limits.
std::string WithLoadedMachineWaits(const std::string& reply)
{
    Json::Value body = Parsed(reply);
    body["create_time"] = 30000;
    body["pair_timeout"] = 20000;
    body["client_heartbeat_timeout"] = 30000;
    body["work_heartbeat_timeout"] = 30000;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, body);
}

// What the caller's callback saw, and the results of the blocking calls it made.
struct EventLog {
    std::mutex mutex;
    std::vector<p2p_session_callback> events;
    std::vector<int> blocking_results;
    vq_p2p_session_handle handle = nullptr;
};

void RecordEvent(const p2p_session_callback* event)
{
    auto* log = static_cast<EventLog*>(event->user_data);
    // A blocking call from inside the event: refused, never waiting for its own thread.
    const int connect = vq_p2p_agent_start_connect(log->handle, nullptr);
    const int mapping = vq_p2p_agent_start_port_mapping(log->handle, "{\"protocol\":\"http\",\"local_port\":1}");
    const int online = vq_p2p_agent_check_device_online(IdText(p2ptest::kWorldDid).c_str());
    std::lock_guard<std::mutex> lock(log->mutex);
    log->events.push_back(*event);
    log->blocking_results.insert(log->blocking_results.end(), {connect, mapping, online});
}

class AgentWorld : public V1PathWorld {
protected:
    void SetUp() override
    {
        SetUpWebWorld(kFileSize);
        if (IsSkipped() || HasFatalFailure())
            return;
        vq_p2p_agent::set_library_started(true);
    }
    void TearDown() override
    {
        for (vq_p2p_session_handle h : handles_)
            vq_p2p_agent_destroy_session(h);
        handles_.clear();
        vq_p2p_agent::set_library_started(false);
        if (router_)
            TearDownWorld();
        web_.reset();
    }

    static std::size_t Subscribers(const std::string& code)
    {
        std::size_t n = 0;
        vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().sync_post(
            [&] {
                const auto record = session_iot_mng::instance().record(code);
                n = record ? record->subscribers() : 0;
            },
            __func__, __LINE__);
        return n;
    }
    std::string MappingText()
    {
        local_port_ = p2ptest::FreeTcpPort();
        return "{\"protocol\":\"http\",\"local_port\":" + std::to_string(local_port_) + "}";
    }
    std::string Fetch()
    {
        const std::string out = web_->file("fetched.bin");
        const int status = std::system(("curl -s -f --max-time 60 -o '" + out + "' http://127.0.0.1:" +
                                        std::to_string(local_port_) + "/big.bin")
                                           .c_str());
        return status == 0 ? Sha256Of(out) : "curl failed";
    }

    // The lab driver's configuration: its log in `dir`, the world's router for region "AB".
    static std::string DriverConfig(const vqtest::TempDir& dir)
    {
        Json::Value config;
        config["log_name"] = dir.file("p2p.log");
        config["log_level"] = "info";
        config["vq iot router v1"]["AB"] = p2ptest::kWorldDomain;
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        return Json::writeString(w, config);
    }
    // The lab driver's command line for the world's device on a free local port, then `extra`.
    static std::vector<std::string> DriverArgs(const std::string& config_text, std::vector<std::string> extra)
    {
        std::vector<std::string> args{VQ_AGENT_LAB_DRIVER, "--config", config_text, "--id", p2ptest::kWorldDid,
                                      "--local-port", std::to_string(p2ptest::FreeTcpPort())};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::vector<vq_p2p_session_handle> handles_;
    int local_port_ = 0;
};

TEST_F(AgentWorld, TheOnlineCheckAnswersAsTheRouterSaysAndStopsItsSession)
{
    ASSERT_TRUE(router_->Device("ABC124", 0));
    struct Row {
        const char* id;
        int expected;
    };
    for (const Row& row : {Row{p2ptest::kWorldDid, 0}, Row{"ABC124", vq_p2p_id_offline}, Row{p2ptest::kWorldDid, 0}}) {
        EXPECT_EQ(vq_p2p_agent_check_device_online(IdText(row.id).c_str()), row.expected) << row.id;
        // The temporary session has left the rendezvous manager either way.
        EXPECT_TRUE(p2ptest::WaitFor([] { return Subscribers("ABC") == 0; }, 10s)) << row.id;
    }
    EXPECT_EQ(router_->Frames("/usr/sub_dev_state").size() >= 1, true);
    EXPECT_EQ(vq_p2p_agent::v1_session_count(), 0u);
}

TEST_F(AgentWorld, EachHintDropsTheRouterLinkAndTheNextCallReconnects)
{
    using Hint = int (*)(const char*);
    const std::pair<const char*, Hint> hints[] = {{"enter_background", vq_p2p_agent_enter_background},
                                                  {"network_status_changed", vq_p2p_agent_network_status_changed}};
    ASSERT_EQ(vq_p2p_agent_check_device_online(IdText(p2ptest::kWorldDid).c_str()), 0);
    for (const auto& [name, hint] : hints) {
        const std::size_t connects = router_->Events("connect").size();
        const std::size_t closed = router_->Events("closed").size();
        ASSERT_GE(connects, 1u);
        EXPECT_EQ(hint(nullptr), 0) << name;
        EXPECT_TRUE(p2ptest::WaitFor([&] { return router_->Events("closed").size() > closed; }, 10s)) << name;
        EXPECT_EQ(router_->Events("connect").size(), connects) << name << ": nothing reconnects by itself";
        EXPECT_EQ(vq_p2p_agent_check_device_online(IdText(p2ptest::kWorldDid).c_str()), 0) << name;
        EXPECT_GT(router_->Events("connect").size(), connects) << name;
    }
}

// A mapping made through the interface alone: curl fetches the device's file through the
// mapped port; the punch request carried the operator code; the caller's event came with
// its connection id and user data, and the blocking calls made inside it were refused.
TEST_F(AgentWorld, AMappingThroughTheInterfaceCarriesTheOperatorCodeAndTheEvent)
{
    ASSERT_TRUE(Script(kPunchPath, WithLoadedMachineWaits(PunchReply("punch-uuid-1"))));
    EXPECT_EQ(vq_p2p_set_operator_plmn("46001"), 0);

    EventLog log;
    const std::string creation = IdText(p2ptest::kWorldDid);
    p2p_session_param param;
    std::memset(&param, 0, sizeof(param));
    param.json = creation.c_str();
    param.conn_id = 0x1234567890ull;
    param.callback = RecordEvent;
    param.user_data = &log;
    vq_p2p_session_handle h = vq_p2p_agent_create_session_v1(&param);
    ASSERT_NE(h, nullptr);
    handles_.push_back(h);
    log.handle = h;

    EXPECT_EQ(vq_p2p_agent_start_connect(h, nullptr), 0);
    ASSERT_EQ(vq_p2p_agent_start_port_mapping(h, MappingText().c_str()), 0);
    EXPECT_EQ(Fetch(), Sha256Of(web_->file()));

    _VQ_P2P_STATUS_ status{};
    status.size = sizeof(status);
    ASSERT_EQ(vq_p2p_agent_status(h, &status), 0);
    EXPECT_EQ(status.proxy, 0);
    EXPECT_EQ(status.size, 564u);

    const auto punches = router_->Frames(kPunchPath);
    ASSERT_GE(punches.size(), 1u);
    EXPECT_EQ(Parsed(punches[0]["body"].asString())["operatorCode"].asString(), "46001");

    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(log.mutex);
            return !log.events.empty();
        },
        10s));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        const p2p_session_callback& e = log.events[0];
        EXPECT_EQ(e.conn_id, 0x1234567890ull);
        EXPECT_EQ(e.user_data, &log);
        EXPECT_EQ(e.is_relay, 0);
        EXPECT_NE(e.app_port, 0);
        EXPECT_EQ(e.regions, nullptr);
        for (int r : log.blocking_results)
            EXPECT_EQ(r, vq_p2p_ctx_err);
    }

    // The stop returns once the port is closed: right after it a connection is refused and
    // another program's listener takes the port.
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(h, nullptr), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(local_port_));
    EXPECT_TRUE(p2ptest::LoopbackPortFree(local_port_));
    EXPECT_EQ(vq_p2p_agent_stop_connect(h, nullptr), 0);
    // The stops end the calls, not the session: its record is still read.
    EXPECT_EQ(vq_p2p_agent_status(h, &status), 0);
    handles_.clear();
    EXPECT_EQ(vq_p2p_agent_destroy_session(h), 0);
    EXPECT_EQ(vq_p2p_agent_destroy_session(h), vq_p2p_session_not_found);

    // With the code emptied, the next punch request carries none.
    EXPECT_EQ(vq_p2p_set_operator_plmn(nullptr), 0);
    vq_p2p_session_handle next = vq_p2p_agent_create_session(creation.c_str());
    ASSERT_NE(next, nullptr);
    handles_.push_back(next);
    const std::string text = MappingText();
    auto mapping = std::async(std::launch::async, [next, text] {
        return vq_p2p_agent_start_port_mapping(next, text.c_str());
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return router_->Frames(kPunchPath).size() > punches.size(); }, 20s));
    const auto later = router_->Frames(kPunchPath);
    EXPECT_FALSE(Parsed(later[punches.size()]["body"].asString()).isMember("operatorCode"));
    // Stopped while it waits for its path, with its port listening.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return !p2ptest::LoopbackPortFree(local_port_); }, 20s));
    EXPECT_EQ(vq_p2p_agent_stop_port_mapping(next, nullptr), 0);
    EXPECT_TRUE(p2ptest::LoopbackConnectRefused(local_port_));
    EXPECT_TRUE(p2ptest::LoopbackPortFree(local_port_));
    ASSERT_EQ(mapping.wait_for(20s), std::future_status::ready);
    mapping.get();
}

// A program that sets the library up, maps a port and returns from main with nothing torn
// down exits cleanly, every time: the library's threads are stopped before the process's
// static objects they use go away (late router replies and the punch log arrive then).
TEST_F(AgentWorld, AProgramReturningFromMainWithoutTearDownExitsCleanly)
{
    vqtest::TempDir dir;
    const std::string config_text = DriverConfig(dir);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A punch of its own each run: the device still holds the one the last run left.
        ASSERT_TRUE(Script(kPunchPath, p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()},
                                                                 {"127.0.0.3", stuns_[1]->port()}},
                                                                "punch-uuid-" + std::to_string(run),
                                                                p2ptest::kWorldRandom + run, true)));
        vq_p2p_test::child_process driver(DriverArgs(config_text, {"--hold-s", "60", "--no-tear-down"}));
        ASSERT_TRUE(driver.started());
        std::string line;
        ASSERT_TRUE(driver.read_line(line, 90000)) << driver.error_output();
        EXPECT_EQ(Parsed(line)["map"].asInt(), 0) << line;
        EXPECT_EQ(driver.wait(30000), 0) << "ended by a signal or still running:\n" << driver.error_output();
    }
}

// The same program returning from main while its mapping is still at work: the router's
// answers to the mapping's punch and relay calls come late, and main returns at a point
// swept across runs, from before the calls leave to after their answers arrive. The
// mapping's own thread is still inside the library then; the process still exits with 0
// and nothing reported on its error output (a sanitizer build would report there).
TEST_F(AgentWorld, AProgramReturningFromMainDuringAMappingExitsCleanly)
{
    vqtest::TempDir dir;
    const std::string config_text = DriverConfig(dir);
    constexpr double kReplyDelayS = 0.15;
    int returned_while_waiting = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(ScriptRun("late", run, kReplyDelayS));
        const int return_after_ms = run * 15;
        vq_p2p_test::child_process driver(
            DriverArgs(config_text, {"--return-during-map", std::to_string(return_after_ms)}));
        ASSERT_TRUE(driver.started());
        std::string line;
        ASSERT_TRUE(driver.read_line(line, 90000)) << driver.error_output();
        const Json::Value first = Parsed(line);
        EXPECT_EQ(first["connect"].asInt(), 0) << line;
        returned_while_waiting += first["map"].asInt() == 1;
        EXPECT_EQ(driver.wait(30000), 0) << "ended by a signal or still running:\n" << driver.error_output();
        for (const char* report : {"Sanitizer", "runtime error:"})
            EXPECT_EQ(driver.error_output().find(report), std::string::npos) << driver.error_output();
    }
    // The sweep is only worth its name when most exits came while the mapping waited.
    EXPECT_GE(returned_while_waiting, 10);
    std::printf("returned while the mapping waited: %d of 20\n", returned_while_waiting);
}

} // namespace
