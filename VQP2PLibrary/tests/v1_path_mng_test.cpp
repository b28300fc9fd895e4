// The relay and punch managers with the real rendezvous manager (its router link replaced
// by a recording link whose replies the test writes), a recording front end that answers
// as scripted, and the real relay and punch sessions against the simulated relay, STUN
// servers and device (peers/v1_relay.py, peers/v1_stun.py, peers/v1_device.py) on
// loopback addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "support/iot_stand_ins.h"
#include "support/path_stand_ins.h"
#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/path_log.h"
#include "v1/session/session_stun.h"
#include "v1/session/session_stun_mng.h"
#include "v1/session/session_turn.h"
#include "v1/session/session_turn_mng.h"
#include "vq_p2p_error_code.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using p2ptest::PathSimulator;
using p2ptest::PeersScript;

constexpr const char* kDid = "ABC123";
constexpr std::uint64_t kRandom = 0x0102030405060708ull;
constexpr const char* kRelayId = "r7Q";

// The session front end: records every report and answers success reports as scripted.
class RecordingFrontEnd : public client_base, public port_map_listener {
public:
    RecordingFrontEnd() : client_base(p2ptest::V1Loop(), "front", "session_p2p", {}, 0, false) {}
    struct Report {
        bool is_turn;
        std::uint32_t status;
        std::string msg;
        std::uint64_t conn_id;
        std::uint32_t black_time;
        std::string uuid;
        std::uint16_t dev, matched;
        bool easy_failed;
        std::uint32_t mng_id;
    };
    int answer_success = 0;
    int handle_port_map_status(notify_status_info info) override
    {
        EXPECT_TRUE(p2ptest::V1Loop().running_in_this_thread());
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({info.is_turn, info.status, info.msg, info.conn_id, info.black_time, info.uuid,
                            info.dev_protocol, info.matched_protocol, info.is_easy_stun_failed, info.mng_id});
        return info.status == notify_success ? answer_success : 0;
    }
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

struct SentCall {
    Json::Value head;
    std::string body;
};

template <class T>
T OnLoop(const std::function<T()>& f)
{
    T out{};
    p2ptest::V1Loop().sync_post([&] { out = f(); });
    return out;
}

void OnLoopDo(const std::function<void()>& f)
{
    p2ptest::V1Loop().sync_post(f);
}

class PathMngTest : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        ASSERT_EQ(session_iot_mng::instance().start("test", {{"", "routers.p2p.test"}}), 0);
        // After the start, which installs the real link factory.
        links_ = std::make_unique<p2ptest::LinkFactoryScope>();
        global_config::instance().take_punch_ports();
        global_config::instance().set_operator_plmn(nullptr);
        global_config::instance().set_local_ip("127.0.0.1");
        front_ = std::make_shared<RecordingFrontEnd>();
        // The front end checks the device online first: that makes the router record.
        online_ = std::make_shared<p2ptest::RecordingSession>();
        ASSERT_EQ(session_iot_mng::instance().subscribe_did(kDid, 1, online_), 0);
        ASSERT_TRUE(Link());
    }
    void TearDown() override
    {
        for (auto& m : stops_)
            m();
        stops_.clear();
        session_iot_mng::instance().stop("test", false);
        set_rendezvous_port(nullptr);
        links_.reset();
        P2PLibraryFixture::TearDown();
        global_config::instance().take_punch_ports();
    }

    std::shared_ptr<p2ptest::RecordingLink> Link()
    {
        std::shared_ptr<p2ptest::RecordingLink> link;
        p2ptest::WaitFor([&] { return (link = links_->last()) != nullptr; }, 5s);
        return link;
    }

    // The link comes up: the pending calls are written.
    void Ready()
    {
        auto link = Link();
        ASSERT_TRUE(link);
        OnLoopDo([&] {
            link->set_status(client_status::send_ready);
            session_iot_mng::instance().handle_session_iot_net_status(link->name(), link.get(),
                                                                       client_status::send_ready);
        });
    }

    std::vector<SentCall> Sent(const std::string& path = "")
    {
        auto link = links_->last();
        if (!link)
            return {};
        return OnLoop<std::vector<SentCall>>([&] {
            std::vector<SentCall> out;
            for (const std::string& frame : link->sent) {
                if (frame.size() < 8)
                    continue;
                const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
                const std::size_t h = b[2] | (b[3] << 8);
                SentCall c;
                if (!parse_json(frame.substr(8, h), c.head))
                    continue;
                c.body = frame.substr(8 + h);
                if (path.empty() || c.head["msg"].asString() == path)
                    out.push_back(c);
            }
            return out;
        });
    }

    bool WaitSent(const std::string& path, std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        return p2ptest::WaitFor([&] { return Sent(path).size() >= n; }, limit);
    }

    std::uint32_t SeqOf(const std::string& path)
    {
        const auto calls = Sent(path);
        return calls.empty() ? 0 : calls.front().head["via"][0].asUInt();
    }

    // A reply of the router to call `seq`; an empty head text sends a frame with no head.
    void Reply(std::uint32_t seq, const std::string& ret, const std::string& body, const std::string& raw_head = "")
    {
        Json::Value head;
        head["msg"] = "/iot/p2p/punch";
        head["act"] = "resp";
        head["ret"] = ret;
        head["via"].append(seq);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        const std::string h = raw_head.empty() ? Json::writeString(w, head) : raw_head;
        std::string frame(8, '\0');
        frame[2] = static_cast<char>(h.size() & 0xff);
        frame[3] = static_cast<char>(h.size() >> 8);
        const std::uint32_t n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i)
            frame[4 + i] = static_cast<char>(n >> (8 * i));
        frame += h + body;
        auto link = Link();
        OnLoopDo([&] {
            net_head nh;
            nh.data = reinterpret_cast<const unsigned char*>(frame.data());
            nh.size = frame.size();
            session_iot_mng::instance().handle_session_iot_msg(link->name(), link.get(), nh);
        });
    }

    bool WaitReports(std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        return p2ptest::WaitFor([&] { return front_->reports().size() >= n; }, limit);
    }

    std::shared_ptr<session_stun_mng> MakeStun(bool easy, std::uint32_t key = 0)
    {
        auto m = std::make_shared<session_stun_mng>(p2ptest::V1Loop(), kDid, front_, key, "http", 1, easy, 0);
        stops_.push_back([m] { m->stop("test end", {}, 0, true); });
        return m;
    }

    std::shared_ptr<session_turn_mng> MakeTurn(std::uint32_t id = 0)
    {
        auto m = std::make_shared<session_turn_mng>(p2ptest::V1Loop(), kDid, front_, id, "http", 0);
        stops_.push_back([m] { m->stop("test end", {}, 0, true); });
        return m;
    }

    std::unique_ptr<p2ptest::LinkFactoryScope> links_;
    std::shared_ptr<RecordingFrontEnd> front_;
    std::shared_ptr<p2ptest::RecordingSession> online_;
    std::vector<std::function<void()>> stops_;
};

// ---- pure helpers ----------------------------------------------------------------------

TEST(PathLog, RelayAddressesAreMaskedForTheStartLine)
{
    struct Case {
        const char* ip;
        std::uint16_t port;
        const char* text;
    } cases[] = {
        {"10.1.2.3", 9000, "10***3_9000"}, {"fe80::1", 443, "fe80***1_443"}, {"relayhost", 80, "null_80"},
        {"a.b", 1, "null_1"}, {"a.b.c", 2, "a***c_2"},             {".", 7, "null_7"},               {"", 0, "null_0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(turn_log_ip(c.ip, c.port), c.text) << c.ip;
    EXPECT_EQ(mask_log_value(""), "");
    EXPECT_EQ(mask_log_value("punch-uuid-1").find("uuid"), std::string::npos);
}

TEST(PathMngPacing, SynsPerTickFollowTheSendInterval)
{
    struct Case {
        std::uint32_t us, per_tick, period;
    } cases[] = {{200, 5, 1000}, {500, 2, 1000}, {1000, 1, 1000}, {2000, 1, 2000}, {0, 5, 1000}, {1, 1000, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(session_stun_mng::syns_per_tick(c.us), c.per_tick) << c.us;
        EXPECT_EQ(session_stun_mng::tick_period_us(c.us), c.period) << c.us;
    }
}

TEST(PathMngPairWait, LastServerDelayPlusCreateTimeCapped)
{
    p2p_turn_config c;
    c.server_list = {{"a", 1, 0}, {"b", 1, 50}, {"c", 1, 20}};
    c.create_time = 100;
    EXPECT_EQ(session_turn_mng::pair_wait_ms(c), 120u); // the last listed, not the largest
    c.create_time = 0;
    EXPECT_EQ(session_turn_mng::pair_wait_ms(c), 5020u);
    c.server_list.back().time = 0xFFFFFFFFu;
    c.create_time = 0xFFFFFFFFu;
    EXPECT_EQ(session_turn_mng::pair_wait_ms(c), 120000u);
}

// ---- punch manager: request and failure table -------------------------------------------

TEST_F(PathMngTest, PunchRequestCarriesTheCandidateAndOperatorCodeOnlyWithAPlmn)
{
    for (const bool with_plmn : {false, true}) {
        global_config::instance().set_operator_plmn(with_plmn ? "46001" : nullptr);
        auto m = MakeStun(!with_plmn);
        m->start("test", 0);
        if (!with_plmn)
            Ready();
        ASSERT_TRUE(WaitSent("/iot/p2p/punch", with_plmn ? 2 : 1));
        const SentCall call = Sent("/iot/p2p/punch").back();
        EXPECT_EQ(call.head["did"].asString(), kDid);
        EXPECT_NE(call.body.find("\n\t"), std::string::npos) << "default writer settings";
        Json::Value body;
        ASSERT_TRUE(parse_json(call.body, body));
        ASSERT_EQ(body["candidate"].size(), 1u);
        EXPECT_EQ(body["candidate"][0]["ip"].asString(), "127.0.0.1");
        EXPECT_EQ(body["candidate"][0]["port"].asUInt(), OnLoop<std::uint16_t>([&] { return m->fd0_port(); }));
        EXPECT_NE(body["candidate"][0]["port"].asUInt(), 0u);
        EXPECT_EQ(body["is_easy_punch"].asBool(), !with_plmn);
        EXPECT_EQ(body.isMember("operatorCode"), with_plmn);
        EXPECT_FALSE(body.isMember("plmn"));
        if (with_plmn)
            EXPECT_EQ(body["operatorCode"].asString(), "46001");
        m->stop("next", {}, 0, true);
    }
}

// Each reply or timer condition: its message, the manager stopped, the token back once,
// the punch result only for a non-easy attempt that timed out.
TEST_F(PathMngTest, PunchFailureTable)
{
    struct Case {
        const char* name;
        std::string ret, body, raw_head;
        bool wrong_seq;
        bool wait_timeout;
        std::string expect;
        std::uint32_t black_time;
        bool result_false;
        bool easy = false;
    };
    const std::vector<Case> cases = {
        {"no head", "", "", "", false, false, "<iot_sess_callback>, json_head_is_0, error_code:vq_p2p_iot_closed", 0, false},
        {"ret", "fail", "{}", "", false, false, "<iot_sess_callback>, get_iot_list_cb_ret_error:fail", 0, false},
        {"head", "ok", "{}", "not json", false, false, "<iot_sess_callback>, parse_json_head_error", 0, false},
        {"seq", "ok", "{}", "", true, false, "seq_is_not_equal", 0, false},
        {"empty body", "ok", "", "", false, false, "json_body_len:0", 0, false},
        {"body", "ok", "{oops", "", false, false, "<iot_sess_callback>, parse_json_body_error", 0, false},
        {"no list", "ok", R"({"server_list":[{"ip":"","port":1}]})", "", false, false,
         "<iot_sess_callback>, <init_stun_info> failed", 0, false},
        {"after", "ok", R"({"after_try":30})", "", false, false, "<iot_sess_callback>, recv_after_try:30", 30, false},
        {"after str", "ok", R"({"after_try":"x"})", "", false, false, "<iot_sess_callback>, recv_after_try:0", 0,
         false},
        {"none", "ok", R"({"other":1})", "", false, false,
         "<iot_sess_callback>, no_server_list_or_candidate_in_callback_info", 0, false},
        {"timeout", "", "", "", false, true, "timer_get_list_time_timeout:300", 0, true},
        {"easy timeout", "", "", "", false, true, "timer_get_list_time_timeout:300", 0, false, true},
    };
    bool ready = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = front_->reports().size();
        const std::size_t results_before = Sent("/iot/p2p/punch/result").size();
        const std::size_t punches = Sent("/iot/p2p/punch").size();
        auto m = MakeStun(c.easy);
        m->get_list_time = 300;
        m->start("test", 0);
        if (!ready) {
            Ready();
            ready = true;
        }
        ASSERT_TRUE(WaitSent("/iot/p2p/punch", punches + 1));
        if (!c.wait_timeout) {
            const std::uint32_t seq = Sent("/iot/p2p/punch").back().head["via"][0].asUInt();
            const bool no_head = std::string(c.name) == "no head";
            if (c.wrong_seq || !c.raw_head.empty() || no_head) {
                // The router record routes by sequence and JSON head: such replies reach a
                // manager only through its callback.
                const std::string head = c.raw_head.empty() ? R"({"ret":"ok"})" : c.raw_head;
                sess_callback_info info;
                info.head = head.c_str();
                info.head_length = static_cast<std::uint32_t>(head.size());
                info.body = c.body.c_str();
                info.body_length = static_cast<std::uint32_t>(c.body.size());
                info.seq = c.wrong_seq ? seq + 1000 : seq;
                if (no_head) {
                    info.head = nullptr;
                    info.head_length = 0;
                    info.error = "vq_p2p_iot_closed";
                }
                OnLoopDo([&] { m->iot_sess_callback(info); });
            } else {
                Reply(seq, c.ret, c.body);
            }
        }
        ASSERT_TRUE(WaitReports(before + 1, 3s));
        const auto r = front_->reports()[before];
        EXPECT_FALSE(r.is_turn);
        EXPECT_EQ(r.status, notify_fail);
        EXPECT_NE(r.msg.find(c.expect), std::string::npos) << r.msg;
        EXPECT_EQ(r.black_time, c.black_time);
        EXPECT_EQ(r.easy_failed, c.easy);
        EXPECT_FALSE(m->running());
        EXPECT_TRUE(OnLoop<bool>([&] { return m->token_returned(); }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(front_->reports().size(), before + 1) << "one report";
        EXPECT_EQ(Sent("/iot/p2p/punch/result").size(), results_before + (c.result_false ? 1 : 0));
        if (c.result_false)
            EXPECT_EQ(Sent("/iot/p2p/punch/result").back().body.find("false") != std::string::npos, true);
        // The normal pool holds one token: it is free again.
        EXPECT_EQ(OnLoop<std::uint32_t>([] { return session_iot_mng::instance().available_tokens(false); }), 1u);
        EXPECT_EQ(OnLoop<std::uint32_t>([] { return session_iot_mng::instance().available_tokens(true); }), 32u);
    }
}

} // namespace
