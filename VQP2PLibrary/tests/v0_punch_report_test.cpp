// The punch report end to end: the simulated IoT server (peers/iot_server.py) hands out a
// punch reply naming the simulated STUN server and device (peers/v0_punch_sim.py), the
// punching session runs against them, and the PunchState that comes back to the IoT
// server is compared whole: its fields, and its log text against the text expected for
// each outcome (jsoncpp's default writing, times masked).
//
// Every row is a case of its own with its own simulators, ports and IoT manager. Waits are
// bounded but long, and a row never depends on which of two peers answers first: each row
// sets the simulators so that only one order of events is possible.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <json/json.h>

#include "https_fixture.h"
#include "support/hex.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "support/recording_requesters.h"
#include "v0/common/io_service.h"
#include "v0/punch/session_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/server/iot_link.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::WaitFor;

constexpr const char* kDevice = "ABAdev";
constexpr const char* kProbe = "ABAprobe";
// Long enough for a loaded machine; a healthy row takes about a second.
constexpr auto kLong = 60s;

Json::Value Endpoint(const std::string& ip, int port)
{
    Json::Value e(Json::arrayValue);
    e.append(ip);
    e.append(port);
    return e;
}

// Times masked: the values depend on the machine's speed, their presence does not.
std::string MaskTimes(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"(("(start|end)_time" : )\d+)"), "$1T");
}

// The top-level session as the path reports to it.
using MapRecorder = p2ptest::RecordingMapSession;

// How a row ends the punch.
enum class Ending {
    synack,       // the device's SYN-ACK produces the report
    stop_waiting, // stopped once the device got a SYN and the STUN server a request
    stop_empty,   // an empty reply fails; the owner then stops the session
};

struct Row {
    const char* name;
    bool device_in_reply;   // the device's address among the reply's candidates
    bool silent_cand_rep;   // a candidate notice naming an address that never answers
    bool stun_in_reply;     // the STUN server among the reply's hosts
    const char* stun_answer; // the STUN server's answer: "candidate", "ack", "none"
    const char* synack;      // the device: "first" or "none"
    const char* protocols;   // the device's SYN-ACK list (JSON)
    const char* app;         // the mapping's protocol
    bool report_log;
    Ending ending;
    bool success;
    int result;              // of the SYN-ACK milestone
    // The log text as jsoncpp's default writer makes it, times masked; THIS stands for the
    // session's address and RESULT for the message text of `result`.
    const char* log;
};

// Cases are listed by their row's name.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// ---- the expected logs ----

const char* const kLanAnswers = R"([
	{
		"start_time" : T,
		"state" : "recv <PunchRep>",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "recv <CandRep>",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "start packer all",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "recv <DEV-kSynAck>, result:RESULT",
		"this" : "THIS"
	},
	{
		"end_time" : T,
		"lan_ip" : "127.0.0.1",
		"start_time" : T,
		"state" : "recv_syn_ack"
	},
	{
		"lan_ip" : "127.0.0.1",
		"start_time" : T,
		"state" : "wait_syn_ack"
	},
	{
		"start_time" : T,
		"state" : "wait_candidate_or_ack",
		"stun_ip" : "127.0.0.1"
	}
])";

const char* const kStunFindsDevice = R"([
	{
		"start_time" : T,
		"state" : "recv <PunchRep>",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "start packer all",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "recv <DEV-kSynAck>, result:RESULT",
		"this" : "THIS"
	},
	{
		"end_time" : T,
		"remote_ip" : "127.0.0.1",
		"start_time" : T,
		"state" : "recv_syn_ack"
	},
	{
		"end_time" : T,
		"start_time" : T,
		"state" : "recv_candidate",
		"stun_ip" : "127.0.0.1"
	}
])";

const char* const kNoProtocol = R"([
	{
		"start_time" : T,
		"state" : "recv <PunchRep>",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "start packer all",
		"this" : "THIS"
	},
	{
		"start_time" : T,
		"state" : "recv <DEV-kSynAck>, result:RESULT",
		"this" : "THIS"
	},
	{
		"end_time" : T,
		"lan_ip" : "127.0.0.1",
		"start_time" : T,
		"state" : "recv_syn_ack"
	}
])";

const char* const kStoppedWaiting = R"([
	{
		"end_time" : T,
		"start_time" : T,
		"state" : "call <stop>:CALL_BY_STOP",
		"this" : "THIS"
	},
	{
		"lan_ip" : "127.0.0.1",
		"start_time" : T,
		"state" : "wait_syn_ack"
	},
	{
		"end_time" : T,
		"start_time" : T,
		"state" : "recv_ack",
		"stun_ip" : "127.0.0.1"
	}
])";

const char* const kStoppedEmpty = R"([
	{
		"end_time" : T,
		"start_time" : T,
		"state" : "call <stop>:CALL_BY_STOP",
		"this" : "THIS"
	}
])";

const Row kRows[] = {
    {"LanAddressAnswers", true, true, true, "none", "first", R"(["http", "https"])", "auto", true, Ending::synack,
     true, 0, kLanAnswers},
    {"StunServerFindsTheDevice", false, false, true, "candidate", "first", R"(["http", "https"])", "auto", true,
     Ending::synack, true, 0, kStunFindsDevice},
    {"NoProtocolInCommon", true, false, false, "none", "first", R"(["telnet"])", "auto", true, Ending::synack, true,
     vq_p2p_protocol_not_find, kNoProtocol},
    {"OnlyEmptyProtocols", true, false, false, "none", "first", R"([""])", "http", true, Ending::synack, true,
     vq_p2p_protocol_empty, kNoProtocol},
    {"StoppedBeforeAnySynAck", true, false, true, "ack", "none", R"(["http"])", "auto", true, Ending::stop_waiting,
     false, 0, kStoppedWaiting},
    {"EmptyReplyThenStopped", false, false, false, "none", "first", R"(["http"])", "auto", true, Ending::stop_empty,
     false, 0, kStoppedEmpty},
    // Not asked for: produced all the same, never sent.
    {"LanAddressAnswersUnreported", true, true, true, "none", "first", R"(["http", "https"])", "auto", false,
     Ending::synack, true, 0, kLanAnswers},
};

class PunchReport : public HttpsFixture, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        HttpsFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        started_ = true;
        ASSERT_EQ(io_.start(), 0);
        punch_ = std::make_unique<p2ptest::PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", p2ptest::PeersScript("v0_punch_sim.py"), "--lifetime", "300"});
        ASSERT_TRUE(punch_->ok()) << punch_->errors();
        const Json::Value ports = punch_->stats()["ports"];
        stun_port_ = ports["stun"].asInt();
        device_port_ = ports["device"].asInt();
        silent_port_ = ports["other"].asInt();
        ASSERT_GT(stun_port_, 0);
        ASSERT_GT(device_port_, 0);
        ASSERT_GT(silent_port_, 0);

        iot_sim_ = std::make_unique<p2ptest::IotServerSim>(ca_->cert("ip"), ca_->key("ip"));
        ASSERT_TRUE(iot_sim_->ok());
        manager_ = p2ptest::MakeIotManager(*iot_sim_);
        manager_->start();
    }

    void TearDown() override
    {
        if (session_) {
            On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
            WaitFor([&] { return Failed(); }, 5s);
        }
        session_.reset();
        if (manager_) {
            manager_->stop(vq_p2p::CALL_BY_STOP);
            manager_->service().sync_post([] {});
        }
        manager_.reset();
        iot_sim_.reset();
        punch_.reset();
        io_.stop();
        if (started_)
            HttpsFixture::TearDown();
    }

    void On(const std::function<void()>& task) { ASSERT_EQ(io_.sync_post(task), 0); }
    template <class T>
    T Get(const std::function<T()>& read)
    {
        T value{};
        On([&] { value = read(); });
        return value;
    }
    bool Failed() const
    {
        for (const auto& report : recorder_->reports())
            if (report.code != 0)
                return true;
        return false;
    }
    Json::Value Stat(const char* name) const { return punch_->stats()[name]; }

    // The IoT server's answers for the row.
    void Control(const Row& row)
    {
        Json::Value c(Json::objectValue);
        c["mode"] = "normal";
        c["punch_time"] = 2000;
        c["devices"][kProbe] = true;
        Json::Value& p = c["punch"];
        p["uuid"] = uuid_;
        p["report_log"] = row.report_log;
        p["syn_interval"] = 100;
        p["intervals"].append(100);
        p["heartbeat"] = 30;
        p["cand"] = Json::Value(Json::arrayValue);
        if (row.device_in_reply)
            p["cand"].append(Endpoint("127.0.0.1", device_port_));
        p["stun"] = Json::Value(Json::arrayValue);
        if (row.stun_in_reply)
            p["stun"].append(Endpoint("127.0.0.1", stun_port_));
        if (row.silent_cand_rep) {
            Json::Value notice;
            notice["uuid"] = uuid_;
            notice["cand"].append(Endpoint("127.0.0.1", silent_port_));
            c["cands"].append(notice);
        }
        iot_sim_->SetControl(c);
    }

    // A relay request answered on the link (never from a cache): everything the manager
    // sent before it has reached the IoT server by the time its answer is back.
    void RoundTrip()
    {
        auto probe = std::make_shared<p2ptest::RecordingTurnRequester>(++probe_index_);
        ASSERT_EQ(manager_->get_turn_server_addr(std::shared_ptr<p2ptest::RecordingTurnRequester>(probe), kProbe), 0);
        ASSERT_TRUE(WaitFor([&] { return !probe->replies().empty(); }, kLong)) << "no answer on the IoT link";
    }

    std::string Expected(const Row& row, const std::string& self) const
    {
        std::string text = row.log;
        text = std::regex_replace(text, std::regex("THIS"), self);
        return std::regex_replace(text, std::regex("RESULT"), vq_p2p_agent_error_code_message(row.result));
    }

    bool started_ = false;
    std::uint32_t probe_index_ = 1000;
    const std::string uuid_ = std::string("punch-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    vq_p2p::io_service io_;
    std::shared_ptr<MapRecorder> recorder_ = std::make_shared<MapRecorder>();
    std::shared_ptr<vq_p2p::session_stun> session_;
    std::shared_ptr<vq_p2p::client_manager_iot> manager_;
    std::unique_ptr<p2ptest::IotServerSim> iot_sim_;
    std::unique_ptr<p2ptest::PathSimulator> punch_;
    int stun_port_ = 0, device_port_ = 0, silent_port_ = 0;
};

TEST_P(PunchReport, LogAndStateReachTheIotServerWhole)
{
    const Row& row = GetParam();
    ASSERT_TRUE(punch_->set("uuid", "\"" + p2ptest::ToHex(uuid_) + "\""));
    ASSERT_TRUE(punch_->set("stun_answer", std::string("\"") + row.stun_answer + "\""));
    ASSERT_TRUE(punch_->set("synack", std::string("\"") + row.synack + "\""));
    ASSERT_TRUE(punch_->set("protocols", row.protocols));
    Control(row);
    // The link is up and configured before the punch request goes out.
    RoundTrip();
    if (HasFatalFailure())
        return;

    session_ = std::make_shared<vq_p2p::session_stun>(kDevice, io_, manager_, recorder_, row.app);
    session_->set_local_ip_and_port({boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = session_->sync_bind_first();
    ASSERT_NE(port, 0);
    // Stands in for the punching manager: keeps the reply and the candidate notices.
    auto requester = std::make_shared<p2ptest::RecordingPunchRequester>(41);
    ASSERT_EQ(manager_->get_stun_server_addr(std::shared_ptr<p2ptest::RecordingPunchRequester>(requester), kDevice,
                                             port),
              0);
    const std::size_t notices = row.silent_cand_rep ? 1 : 0;
    ASSERT_TRUE(WaitFor([&] { return !requester->punch().empty() && requester->cands().size() >= notices; }, kLong))
        << "no punch reply from the IoT server";
    const auto request = iot_sim_->FramesOf("punch", 1);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0]["decoded"]["endpoints"][0]["port"].asUInt(), port);

    // The reply and its notices are taken before the start, and the start comes a few
    // milliseconds later, so every resolved candidate has a start time of its own (a time
    // of 0 would leave its key out of the log).
    On([&] {
        session_->set_response(iot_punch::PunchRep(requester->punch()[0]));
        for (const auto& c : requester->cands())
            session_->add_response(iot_punch::CandRep(c));
    });
    std::this_thread::sleep_for(5ms);
    session_->start();

    switch (row.ending) {
    case Ending::synack:
        ASSERT_TRUE(WaitFor([&] { return Get<bool>([&] { return session_->log_reported(); }); }, kLong))
            << "no SYN-ACK handled";
        break;
    case Ending::stop_waiting:
        ASSERT_TRUE(WaitFor([&] { return Stat("syn").size() >= 1 && Stat("stun_ack").size() >= 1; }, kLong))
            << "the device saw no SYN or the STUN server no acknowledgement";
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        break;
    case Ending::stop_empty:
        ASSERT_TRUE(WaitFor([&] { return Failed(); }, kLong)) << "the empty reply did not fail";
        EXPECT_FALSE(Get<bool>([&] { return session_->log_reported(); }));
        On([&] { session_->stop(vq_p2p::CALL_BY_STOP); });
        break;
    }
    // A later stop adds nothing to a report already made.
    On([&] { session_->stop(vq_p2p::CALL_BY_TIMEOUT); });
    ASSERT_TRUE(WaitFor([&] { return Failed(); }, kLong));

    const iot_punch::PunchState made = Get<iot_punch::PunchState>([&] { return session_->report(); });
    EXPECT_TRUE(Get<bool>([&] { return session_->log_reported(); }));
    EXPECT_EQ(Get<bool>([&] { return session_->report_sent(); }), row.report_log);
    const std::string self = fmt::format("{}", static_cast<const void*>(session_.get()));

    // The report as made: the log is jsoncpp's default writing of its own parse.
    Json::Value parsed;
    std::string errors;
    std::istringstream in(made.log());
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, &errors)) << errors;
    EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), parsed), made.log());
    EXPECT_EQ(MaskTimes(made.log()), Expected(row, self)) << made.log();
    // Milestones count from the reply: the first is at its very start, a stop entry at 0.
    ASSERT_GE(parsed.size(), 1u);
    if (row.ending == Ending::synack)
        EXPECT_LE(parsed[0]["start_time"].asUInt(), 1000u);
    else
        EXPECT_EQ(parsed[0]["start_time"].asInt(), 0);

    // What reached the IoT server: one PunchState when asked for, none otherwise.
    RoundTrip();
    const auto states = iot_sim_->FramesOf("punch", 2);
    if (!row.report_log) {
        EXPECT_TRUE(states.empty());
        return;
    }
    ASSERT_EQ(states.size(), 1u);
    const Json::Value& got = states[0]["decoded"];
    EXPECT_TRUE(states[0]["index"].isNull());
    EXPECT_EQ(got["uuid"].asString(), uuid_);
    EXPECT_EQ(got["success"].asBool(), row.success);
    EXPECT_EQ(got["product_type"].asString(), "sdk_type");
    EXPECT_EQ(got["iotid"].asString(), kDevice);
    EXPECT_EQ(got["extern_ip_list"].asString(), "");
    EXPECT_EQ(got["log"].asString(), made.log());
    EXPECT_EQ(MaskTimes(got["log"].asString()), Expected(row, self));
    // The whole body, byte for byte, as the session made it.
    EXPECT_EQ(states[0]["body_hex"].asString(), p2ptest::ToHex(made.SerializeAsString()));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, PunchReport, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
