// The relay and punch managers with the real rendezvous manager (its router link replaced
// by a recording link whose replies the test writes), a recording front end that answers
// as scripted, and the real relay and punch sessions against the simulated relay, STUN
// servers and device (peers/v1_relay.py, peers/v1_stun.py, peers/v1_device.py) on
// loopback addresses. The sessions' own byte cases run again here, through the path each
// manager chose.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_client_net.h"
#include "recording_front_end.h"
#include "support/iot_stand_ins.h"
#include "support/loopback_capture.h"
#include "support/path_stand_ins.h"
#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/common/v1_frame.h"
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
using p2ptest::RecordingFrontEnd;

constexpr const char* kDid = "ABC123";
// The same number goes into the router's replies and onto the simulated device's command line as
// "--random", so both ends hold one value to be paired by. Changing it in one place only would
// leave the client and the device unpaired.
constexpr std::uint64_t kRandom = 0x0102030405060708ull;
constexpr const char* kRelayId = "r7Q";

// One frame a manager sent, taken apart by Sent(). The head is parsed because tests look up "msg",
// "did" and "via" in it. The body stays raw text, since the relay request has an empty body and
// one punch case checks the white space of the text itself.
struct SentCall {
    Json::Value head;
    std::string body;
};

using p2ptest::OnLoop;
using p2ptest::OnLoopDo;

// Base of the manager tests. SetUp leaves a device record and a link that is not yet ready, so
// calls wait until Ready() is run. A test then reads what was written with Sent(), answers with
// Reply() and watches the front end with WaitReports(). The managers' state belongs to the loop
// thread, so it is read through OnLoop and changed through OnLoopDo; both return after their
// function has run, which lets the lambdas capture locals by reference.
class PathMngTest : public P2PLibraryFixture {
protected:
    void SetUp() override
    {
        P2PLibraryFixture::SetUp();
        ASSERT_EQ(session_iot_mng::instance().start("test", {{"", "routers.p2p.test"}}), 0);
        // The token pool outlives a stop of the manager, and a punch reply without
        // "easy_punch_count_same_time" sets the easy pool to none: an earlier case in the
        // same process must not leave easy punches waiting for ever.
        session_iot_mng::instance().update_stun_parallel_count(32, 60);
        // After the start, which installs the real link factory.
        links_ = std::make_unique<p2ptest::LinkFactoryScope>();
        // The result is dropped on purpose: taking the ports empties the process-wide pool. Ports
        // left by an earlier case would be offered to this case's manager and upset the tests that
        // compare port sets exactly.
        global_config::instance().take_punch_ports();
        // A null operator makes the punch request leave out "operatorCode". The setting is global,
        // so the value "46001" of another case would otherwise carry over.
        global_config::instance().set_operator_plmn(nullptr);
        global_config::instance().set_local_ip("127.0.0.1");
        front_ = std::make_shared<RecordingFrontEnd>();
        // The front end checks the device online first: that makes the router record.
        online_ = std::make_shared<p2ptest::RecordingSession>();
        // The subscription is what makes the rendezvous manager create a link, and it does so on
        // its own time; Link() in the next line therefore waits for it.
        ASSERT_EQ(session_iot_mng::instance().subscribe_did(kDid, 1, online_), 0);
        ASSERT_TRUE(Link());
    }
    void TearDown() override
    {
        // The managers stop first, while the rendezvous manager that holds their tokens and calls
        // is still running. Clearing the list then drops the references the closures hold, so a
        // manager can go before the rendezvous manager is stopped.
        for (auto& m : stops_)
            m();
        stops_.clear();
        session_iot_mng::instance().stop("test", false);
        set_rendezvous_port(nullptr);
        links_.reset();
        P2PLibraryFixture::TearDown();
        // Managers put their ports back when they report or when they are destroyed, which may
        // have happened just above, so the pool is emptied again for whatever runs next in this
        // process.
        global_config::instance().take_punch_ports();
    }

    std::shared_ptr<p2ptest::RecordingLink> Link()
    {
        // The predicate assigns as it tests, so the link found by the last poll is the one
        // returned. After 5 s without a link the result is null, which SetUp and Ready turn into a
        // failed assertion.
        std::shared_ptr<p2ptest::RecordingLink> link;
        p2ptest::WaitFor([&] { return (link = links_->last()) != nullptr; }, 5s);
        return link;
    }

    // The link comes up: the pending calls are written.
    void Ready()
    {
        // An assertion that fails here leaves Ready() alone and not the calling test, which goes
        // on to its own waits and fails there.
        auto link = Link();
        ASSERT_TRUE(link);
        // Status and notification go in one loop task, status first: by the time the rendezvous
        // manager handles the change and writes the pending calls, the link already says it is
        // ready.
        OnLoopDo([&] {
            link->set_status(client_status::send_ready);
            session_iot_mng::instance().handle_session_iot_net_status(link->name(), link.get(),
                                                                       client_status::send_ready);
        });
    }

    // Decodes every recorded frame again on each call and returns those whose "msg" equals the
    // path, or all of them for an empty path. The list grows over the whole test, so a case with
    // several attempts must compare with a count taken earlier or use the last entry.
    std::vector<SentCall> Sent(const std::string& path = "")
    {
        auto link = links_->last();
        if (!link)
            return {};
        // The recorded frames are appended to on the loop thread, so they are walked there and
        // copied out; the returned vector belongs to the caller.
        return OnLoop<std::vector<SentCall>>([&] {
            std::vector<SentCall> out;
            for (const std::string& frame : link->sent) {
                // The fixed header takes 8 bytes. Anything shorter has no head length to read and
                // is passed over.
                if (frame.size() < 8)
                    continue;
                const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
                // The head length is little-endian in bytes 2 and 3. A head of 300 bytes has 0x2C
                // and 0x01 there: 44 | (1 << 8) = 300. The bytes are read as unsigned, as a signed
                // 0x80 or above would spoil the result.
                const std::size_t h = b[2] | (b[3] << 8);
                SentCall c;
                // A frame whose head is not JSON is left out of the result, so it also does not
                // count towards WaitSent().
                if (!parse_json(frame.substr(8, h), c.head))
                    continue;
                // Everything behind the head is the body; the body length in bytes 4 to 7 is not
                // consulted.
                c.body = frame.substr(8 + h);
                if (path.empty() || c.head["msg"].asString() == path)
                    out.push_back(c);
            }
            return out;
        });
    }

    // Waits for at least n calls and does not fail on more. Tests that need an exact number wait a
    // little longer and then compare the size themselves.
    bool WaitSent(const std::string& path, std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        return p2ptest::WaitFor([&] { return Sent(path).size() >= n; }, limit);
    }

    // Gives the sequence number of the first call on the path, or 0 when there is none. After a
    // second attempt in the same test it would still name the first one, so such tests take the
    // last entry of Sent() instead.
    std::uint32_t SeqOf(const std::string& path)
    {
        const auto calls = Sent(path);
        return calls.empty() ? 0 : calls.front().head["via"][0].asUInt();
    }

    // A reply of the router to call `seq`; an empty head text sends a frame with no head.
    void Reply(std::uint32_t seq, const std::string& ret, const std::string& body, const std::string& raw_head = "",
               const std::string& path = "/iot/p2p/punch")
    {
        // The reply is built as a whole frame and not as a parsed object, so it passes through the
        // rendezvous manager's own decoding and is routed by the sequence number in "via", the way
        // a reply from the wire would be.
        Json::Value head;
        head["msg"] = path;
        head["act"] = "resp";
        head["ret"] = ret;
        head["via"].append(seq);
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        const std::string h = raw_head.empty() ? Json::writeString(w, head) : raw_head;
        std::string frame(8, '\0');
        // Same layout as Sent() reads: two bytes of head length at 2, low byte first, then four
        // bytes of body length at 4. A body of 0x1234 bytes gives 34 12 00 00. Bytes 0 and 1 stay
        // zero.
        frame[2] = static_cast<char>(h.size() & 0xff);
        frame[3] = static_cast<char>(h.size() >> 8);
        const std::uint32_t n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i)
            frame[4 + i] = static_cast<char>(n >> (8 * i));
        frame += h + body;
        auto link = Link();
        OnLoopDo([&] {
            // The message only points into the local frame string. That holds because OnLoopDo
            // returns after the handler has run; posting the call without waiting would leave the
            // pointer dangling.
            net_head nh;
            nh.data = reinterpret_cast<const unsigned char*>(frame.data());
            nh.size = frame.size();
            session_iot_mng::instance().handle_session_iot_msg(link->name(), link.get(), nh);
        });
    }

    // Reports pile up over a test like sent calls do, so n is the total expected so far, not the
    // number of new ones.
    bool WaitReports(std::size_t n, std::chrono::milliseconds limit = 5s)
    {
        return p2ptest::WaitFor([&] { return front_->reports().size() >= n; }, limit);
    }

    std::shared_ptr<session_stun_mng> MakeStun(bool easy, std::uint32_t key = 0, const char* protocol = "http")
    {
        // The manager runs on the library's loop and reports to the shared recording front end.
        // The stop closure holds its own reference, so a test that drops its pointer does not
        // destroy the manager before TearDown; a test that needs the destruction has to clear
        // stops_ or build the manager by hand.
        auto m = std::make_shared<session_stun_mng>(p2ptest::V1Loop(), kDid, front_, key, protocol, 1, easy, 0);
        stops_.push_back([m] { m->stop("test end", {}, 0, true); });
        return m;
    }

    std::shared_ptr<session_turn_mng> MakeTurn(std::uint32_t id = 0, const char* protocol = "http",
                                               std::uint32_t remote_port = 0)
    {
        // The remote port matters to the "65000" byte case, which passes the echo server's port;
        // the other cases leave it at 0 and reach the device's service 1.
        auto m = std::make_shared<session_turn_mng>(p2ptest::V1Loop(), kDid, front_, id, protocol, remote_port);
        stops_.push_back([m] { m->stop("test end", {}, 0, true); });
        return m;
    }

    std::unique_ptr<p2ptest::LinkFactoryScope> links_;
    std::shared_ptr<RecordingFrontEnd> front_;
    std::shared_ptr<p2ptest::RecordingSession> online_;
    // One closure per manager made by the helpers, run in order of creation. Each is both the
    // cleanup and an owner of its manager.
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
    // An empty value stays empty, so a log line can still show that there was none. For a filled
    // value the test asks just that the readable "uuid" is gone, leaving the exact form of the
    // mask open.
    EXPECT_EQ(mask_log_value(""), "");
    EXPECT_EQ(mask_log_value("punch-uuid-1").find("uuid"), std::string::npos);
}

TEST(PathMngPacing, SynsPerTickFollowTheSendInterval)
{
    // The timer ticks no faster than once a millisecond, so shorter intervals are met by sending
    // more per tick: 200 µs gives 1000 / 200 = 5 SYNs each 1000 µs. Intervals above 1000 µs send
    // one and stretch the period, so 2000 gives one SYN each 2000 µs. Zero is treated like 200,
    // which also keeps it from being a divisor.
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
    // The last server's 20 ms plus 100 ms gives 120, although the second server starts at 50. A
    // "create_time" of 0 counts as 5000 ms, hence 5020. With both values at the 32-bit maximum the
    // wait is held to 120000 ms, two minutes.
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
    // Two attempts in one test: first an easy one without an operator, then a non-easy one with
    // it. Both the "is_easy_punch" flag and the presence of "operatorCode" must flip between them,
    // so a value stuck at either setting fails one of the passes.
    for (const bool with_plmn : {false, true}) {
        global_config::instance().set_operator_plmn(with_plmn ? "46001" : nullptr);
        auto m = MakeStun(!with_plmn);
        m->start("test", 0);
        // On the first pass the link comes up after start(), so the request has to survive waiting
        // in the queue. On the second pass the link is ready and the call goes straight out as the
        // second one on this path.
        if (!with_plmn)
            Ready();
        ASSERT_TRUE(WaitSent("/iot/p2p/punch", with_plmn ? 2 : 1));
        const SentCall call = Sent("/iot/p2p/punch").back();
        EXPECT_EQ(call.head["did"].asString(), kDid);
        // JsonCpp's default writer starts each member on a new line behind a tab. The check is on
        // the raw text, because parsing would hide the difference from a compact writer.
        EXPECT_NE(call.body.find("\n\t"), std::string::npos) << "default writer settings";
        Json::Value body;
        ASSERT_TRUE(parse_json(call.body, body));
        ASSERT_EQ(body["candidate"].size(), 1u);
        EXPECT_EQ(body["candidate"][0]["ip"].asString(), "127.0.0.1");
        // The candidate must name the port that fd0 is really bound to, since that is where the
        // device will send. The next line rules out that both sides agree on an unbound 0.
        EXPECT_EQ(body["candidate"][0]["port"].asUInt(), OnLoop<std::uint16_t>([&] { return m->fd0_port(); }));
        EXPECT_NE(body["candidate"][0]["port"].asUInt(), 0u);
        EXPECT_EQ(body["is_easy_punch"].asBool(), !with_plmn);
        EXPECT_EQ(body.isMember("operatorCode"), with_plmn);
        EXPECT_FALSE(body.isMember("plmn"));
        if (with_plmn) {
            EXPECT_EQ(body["operatorCode"].asString(), "46001");
        }
        m->stop("next", {}, 0, true);
    }
}

// Each reply or timer condition: its message, the manager stopped, the token back once,
// the punch result only for a non-easy attempt that timed out.
TEST_F(PathMngTest, PunchFailureTable)
{
    // A row describes either a reply (ret, body, raw_head, or a false sequence number) or, with
    // wait_timeout, the absence of one. The remaining fields are what the single failure report
    // must carry and whether {"result": false} goes to the router.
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
    // The expected text is searched for inside the message, so rows may give just a part of it.
    // Two rows differ in value only: "after_try" 30 is passed on as black_time 30, while the text
    // "x" is no number and ends as 0. In the "no list" row the one server has an empty address,
    // which leaves nothing to start with.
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
        // All rows share one front end and one link, so each row measures against the totals it
        // found. The report of this row is then the one at index `before`.
        const std::size_t before = front_->reports().size();
        const std::size_t results_before = Sent("/iot/p2p/punch/result").size();
        const std::size_t punches = Sent("/iot/p2p/punch").size();
        auto m = MakeStun(c.easy);
        // Short enough to let the two time-out rows finish quickly; the same number reappears in
        // their message. The other rows have to be answered within it.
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
                // The callback information holds bare pointers to `head` and to the row's body.
                // Both strings outlive the OnLoopDo call below, which returns after the manager
                // has handled them.
                sess_callback_info info;
                info.head = head.c_str();
                info.head_length = static_cast<std::uint32_t>(head.size());
                info.body = c.body.c_str();
                info.body_length = static_cast<std::uint32_t>(c.body.size());
                // An offset of 1000 gives a number that this test has not handed out to a call, so
                // the manager must refuse the reply on the sequence alone; its head and body are
                // well formed.
                info.seq = c.wrong_seq ? seq + 1000 : seq;
                // A call that ends without a reply arrives as a null head of length 0 plus an
                // error text. The text must come through in the report, which the row checks by
                // its "error_code:" part.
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
        // The report passes the manager's easy flag on as it is, in each row and not just after a
        // time-out.
        EXPECT_EQ(r.easy_failed, c.easy);
        EXPECT_FALSE(m->running());
        EXPECT_TRUE(OnLoop<bool>([&] { return m->token_returned(); }));
        // Gives a second report or a stray result call time to show up before the counts are
        // compared for equality.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(front_->reports().size(), before + 1) << "one report";
        // The easy time-out row expects no result call although it fails in the same way as the
        // non-easy one; the flag alone decides.
        EXPECT_EQ(Sent("/iot/p2p/punch/result").size(), results_before + (c.result_false ? 1 : 0));
        if (c.result_false) {
            EXPECT_EQ(Sent("/iot/p2p/punch/result").back().body.find("false") != std::string::npos, true);
        }
        // The normal pool holds one token: it is free again.
        EXPECT_EQ(OnLoop<std::uint32_t>([] { return session_iot_mng::instance().available_tokens(false); }), 1u);
        // SetUp sized the easy pool to 32. Finding all of them free after each row shows that the
        // easy row gave its token back, and that the non-easy rows did not return theirs to the
        // wrong pool.
        EXPECT_EQ(OnLoop<std::uint32_t>([] { return session_iot_mng::instance().available_tokens(true); }), 32u);
    }
}

// The router answers one punch call twice with a server list: the second answer is logged
// and dropped, and the running punch session keeps the list and per-server state it
// started with (the second list would have grown past that state).
TEST_F(PathMngTest, ARepeatedServerListLeavesTheRunningPunchAsItWas)
{
    auto m = MakeStun(false);
    m->start("test", 0);
    Ready();
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 1));
    const std::uint32_t seq = SeqOf("/iot/p2p/punch");
    // This test starts no server at that address, so the punch neither wins nor is answered while
    // the repeated lists come in.
    const std::string body = R"({"server_list":[{"ip":"127.0.0.1","port":6,"time":0}],"create_time":0})";
    Reply(seq, "ok", body);
    // The second reply must meet a punch that is already running. The log line is the sign of
    // that; replying earlier would test a different moment.
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] { return p2ptest::ReadFile(v1_log_path()).find("<start_p2p>, msg:") != std::string::npos; }, 3s));
    // First the same list again, then one with two other servers. If the later one were taken
    // over, the sizes read below would be 2 instead of 1.
    Reply(seq, "ok", body);
    Reply(seq, "ok", R"({"server_list":[{"ip":"127.0.0.2","port":7},{"ip":"127.0.0.3","port":8}]})");
    ASSERT_TRUE(p2ptest::WaitFor(
        [&] {
            return p2ptest::ReadFile(v1_log_path()).find("recv_server_list_again") != std::string::npos;
        },
        3s));
    // Both sizes are read in one loop task, so they belong to the same moment. They have to agree
    // because the state is kept per server: a longer list beside the old state would be indexed
    // past its end.
    const auto sizes = OnLoop<std::pair<std::size_t, std::size_t>>(
        [&] { return std::make_pair(m->config()->server_list.size(), m->config()->server_state.size()); });
    EXPECT_EQ(sizes.first, 1u);
    EXPECT_EQ(sizes.second, 1u);
    EXPECT_TRUE(m->running());
    EXPECT_TRUE(front_->reports().empty());
}

// Whatever retransmit steps the router sends, the first punch socket probes each STUN
// server at most every 50 ms (and says so in its probes): the servers here never answer,
// so the probes go on for the whole second the case watches.
TEST_F(PathMngTest, RetransmitStepsFromTheRouterNeverProbeFasterThanFiftyMs)
{
    // Two simulators on their own loopback addresses. With "no_ok" set they record probes without
    // answering, so a probe is never settled and the client keeps repeating it.
    std::vector<std::unique_ptr<PathSimulator>> stuns;
    for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
        stuns.push_back(std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", p2ptest::PeersScript("v1_stun.py"), "--host", host}));
        ASSERT_TRUE(stuns.back()->ok());
        ASSERT_TRUE(stuns.back()->set("no_ok", "true"));
    }
    // A 50 ms step allows about 20 probes in the watched second. The upper bound of 25 leaves room
    // for the edges of the window and the lower bound of 5 for a slow machine. The "huge" step is
    // far longer than the second, so exactly the first probe is expected.
    struct Case {
        const char* name;
        const char* steps;
        std::size_t at_least, at_most; // probes per server within the watched second
    };
    const std::vector<Case> cases = {
        {"one", "[1]", 5, 25},
        {"zero", "[0]", 5, 25},
        {"negative", "[-5]", 5, 25},
        {"huge", "[18446744073709551615]", 1, 1},
        {"mixed", "[1,0,-1,2,49]", 5, 25},
        {"none", "[]", 5, 25},
    };
    bool ready = false;
    // The simulators keep their probe lists over all cases. A random of its own for each case,
    // starting at 1001, lets the counts below pick out the probes that belong to it.
    std::uint64_t random = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++random;
        const std::size_t punches = Sent("/iot/p2p/punch").size();
        // Not kept to the end of the test: the manager gives its punch token back when it
        // goes, for the next case.
        auto m = std::make_shared<session_stun_mng>(p2ptest::V1Loop(), kDid, front_, 0, "http", 1, false, 0);
        m->start("test", 0);
        if (!ready) {
            Ready();
            ready = true;
        }
        ASSERT_TRUE(WaitSent("/iot/p2p/punch", punches + 1));
        const std::uint32_t seq = Sent("/iot/p2p/punch").back().head["via"][0].asUInt();
        // The body is put together as text so that steps such as 18446744073709551615 reach the
        // manager's parser as written. The 30000 ms limits are far beyond the watched second, so
        // no time-out ends the probing early.
        const std::string body = std::string(R"({"server_list":[{"ip":"127.0.0.2","port":)") +
                                 std::to_string(stuns[0]->port()) + R"(},{"ip":"127.0.0.3","port":)" +
                                 std::to_string(stuns[1]->port()) + R"(}],"retransmit":)" + c.steps +
                                 R"(,"create_time":30000,"pair_timeout":30000,"random":)" + std::to_string(random) +
                                 "}";
        Reply(seq, "ok", body);
        const auto first_probe = [&] {
            const Json::Value stats = stuns[0]->stats();
            for (const Json::Value& p : stats["probes"])
                if (p["random"].asString() == std::to_string(random))
                    return true;
            return false;
        };
        // The second is counted from the first probe seen and not from the reply, so a slow start
        // of the session does not shorten the time watched.
        ASSERT_TRUE(p2ptest::WaitFor(first_probe, 3s));
        std::this_thread::sleep_for(1000ms);
        m->stop("case end", {}, 0, true);
        // Last reference held by the test. The manager was stopped without a report, so its token
        // comes back with its destruction, and that may still have to wait for the loop.
        m.reset();
        const auto free_tokens = [] {
            return OnLoop<std::uint32_t>([] { return session_iot_mng::instance().available_tokens(false); });
        };
        // The normal pool has a single token. Starting the next case before it is free would leave
        // that manager waiting, and its request would not be sent in time.
        ASSERT_TRUE(p2ptest::WaitFor([&] { return free_tokens() == 1; }, 3s));
        std::this_thread::sleep_for(100ms); // datagrams in flight land
        for (const auto& stun : stuns) {
            std::size_t probes = 0, fast = 0;
            const Json::Value stats = stun->stats();
            for (const Json::Value& p : stats["probes"]) {
                if (p["random"].asString() != std::to_string(random))
                    continue;
                ++probes;
                // "first" is the step the client announces in the probe itself. It is checked
                // besides the count because a loaded machine could hide a step that is too short
                // by sending late.
                if (p["first"].asUInt() < 50)
                    ++fast;
            }
            EXPECT_EQ(fast, 0u) << "probes announcing a first step under 50 ms";
            EXPECT_GE(probes, c.at_least);
            EXPECT_LE(probes, c.at_most);
        }
    }
}

// ---- relay manager against the simulated relay and device ------------------------------

class PathMngRelayTest : public PathMngTest {
protected:
    // The order follows what each part needs: the device is told the ports of the relay and of the
    // echo server when it is started, so those two come first. The link is made ready last, when
    // everything a reply could name is running.
    void SetUp() override
    {
        PathMngTest::SetUp();
        relay_ = std::make_unique<PathSimulator>(
            std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_relay.py")});
        ASSERT_TRUE(relay_->ok()) << relay_->errors();
        echo_ = std::make_unique<p2ptest::Peer>("tcp-echo");
        ASSERT_TRUE(echo_->ok());
        // The protocol set is read here, once, as the device process starts. A derived fixture
        // that needs another value has to set it in its constructor; a test body would be too
        // late.
        device_ = std::make_unique<PathSimulator>(std::vector<std::string>{
            "/usr/bin/python3", PeersScript("v1_device.py"), "--protocols", std::to_string(device_protocols_),
            "--relay", "127.0.0.1:" + std::to_string(relay_->port()), "--random", std::to_string(kRandom), "--id",
            kRelayId,
            "--service", "1=127.0.0.1:" + std::to_string(echo_->port())});
        ASSERT_TRUE(device_->ok());
        Ready();
    }
    // The managers stop while the simulators are still there, so the end of a peer is not taken
    // for a failing path. The device goes before the relay and the echo server it is connected to.
    void TearDown() override
    {
        PathMngTest::TearDown();
        device_.reset();
        relay_.reset();
        echo_.reset();
    }

    // The router's relay reply: servers as (port, start delay).
    std::string RelayReply(const std::vector<std::pair<int, int>>& servers, bool report_log)
    {
        return p2ptest::RelayReplyBody(servers, "relay-uuid-1", kRandom, kRelayId, report_log);
    }

    // Meant for the first relay attempt of a test: it insists on exactly one relay call, with an
    // empty body. A return of 0 says that there was none.
    std::uint32_t RelaySeq()
    {
        EXPECT_TRUE(WaitSent("/iot/p2p/relay", 1));
        const auto calls = Sent("/iot/p2p/relay");
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls.empty() || calls[0].body.empty());
        return calls.empty() ? 0 : calls[0].head["via"][0].asUInt();
    }

    // What the device offers on the relay (1: http, 128: the "65000" protocol).
    int device_protocols_ = 1;
    std::unique_ptr<PathSimulator> relay_, device_;
    std::unique_ptr<p2ptest::Peer> echo_;
};

TEST_F(PathMngRelayTest, TheFirstRelayToPairWinsAndTheLogSaysOk)
{
    auto m = MakeTurn(77);
    m->start("test", 0);
    const std::uint32_t seq = RelaySeq();
    ASSERT_NE(seq, 0u);
    // Nobody listens on the two dead ports, so connecting to them is refused. With delays of 0 and
    // 20 ms they are tried before the live relay at 50 ms, which shows that early failures do not
    // end the attempt.
    const int dead1 = p2ptest::FreeTcpPort(), dead2 = p2ptest::FreeTcpPort();
    Reply(seq, "ok", RelayReply({{dead1, 0}, {relay_->port(), 50}, {dead2, 20}}, true), "", "/iot/p2p/relay");
    ASSERT_TRUE(WaitReports(1, 10s));
    const auto r = front_->reports()[0];
    EXPECT_TRUE(r.is_turn);
    EXPECT_EQ(r.status, notify_success);
    EXPECT_EQ(r.mng_id, 77u);
    EXPECT_EQ(r.msg.rfind("other_one:", 0), 0u) << r.msg;
    EXPECT_NE(r.msg.find(" =is_win=, turn_server"), std::string::npos) << r.msg;
    EXPECT_EQ(r.dev, 1u);
    // The uuid of the relay reply stays out of the report and appears just in the relay log
    // checked below. A punch report, in contrast, carries its uuid.
    EXPECT_TRUE(r.uuid.empty());
    ASSERT_TRUE(WaitSent("/iot/p2p/relay/log", 1));
    std::this_thread::sleep_for(300ms); // the losers end meanwhile: no second log, no report
    const auto logs = Sent("/iot/p2p/relay/log");
    ASSERT_EQ(logs.size(), 1u);
    Json::Value log;
    ASSERT_TRUE(parse_json(logs[0].body, log));
    EXPECT_EQ(log["result"].asString(), "ok");
    EXPECT_EQ(log["uuid"].asString(), "relay-uuid-1");
    EXPECT_EQ(log["status"]["uuid"].asString(), "relay-uuid-1");
    ASSERT_GE(log["status"]["iot"].size(), 1u);
    EXPECT_EQ(log["status"]["iot"][0]["msg"].asString(), "recv_iot_list");
    EXPECT_TRUE(log["status"]["turn"].isArray());
    EXPECT_EQ(front_->reports().size(), 1u);
    // get_win() fills in both ports of the chosen session. The remote one must be that of the live
    // relay, and no candidates may be left: the losers are gone and the winner is no longer
    // counted among them.
    const bool won = OnLoop<bool>([&] {
        std::uint16_t local = 0, remote = 0;
        auto w = m->get_win(local, remote);
        return w && local != 0 && remote == relay_->port() && m->candidate_count() == 0;
    });
    EXPECT_TRUE(won);
    EXPECT_TRUE(m->running());
    // The log line never carries the attempt's uuid.
    EXPECT_EQ(p2ptest::ReadFile(v1_log_path()).find("relay-uuid-1"), std::string::npos);
}

// The chosen relay carries the application's frames; a later success is refused with -17;
// the chosen one ending with status 5 gives one report with 5 and no second log, and later
// frames are dropped.
TEST_F(PathMngRelayTest, TheChosenRelayCarriesFramesUntilItEndsWithFive)
{
    auto m = MakeTurn();
    m->start("test", 0);
    Reply(RelaySeq(), "ok", RelayReply({{relay_->port(), 0}}, true), "", "/iot/p2p/relay");
    ASSERT_TRUE(WaitReports(1, 10s));
    ASSERT_EQ(front_->reports()[0].status, notify_success) << front_->reports()[0].msg;
    // Arguments are the seed of the byte pattern, the number of bytes and whether they are framed.
    // The relay path takes framed bytes, the punch path plain ones.
    auto conn = std::make_shared<p2ptest::StandInLocalConnection>(4, 1000, true);
    OnLoopDo([&] {
        conn->send = [m](buffer_queue&& q) { m->send_frame(std::move(q)); };
        task_info task;
        task.client = conn;
        // The two ids differ on purpose: send_end() below names the task by its ptcp_id 9, and the
        // report that follows must name it by its conn_id 7.
        task.conn_id = 7;
        task.ptcp_id = 9;
        m->start_business("test", task);
    });
    OnLoopDo([&] { conn->pump(); });
    // 1000 bytes back from the echo service mean that both directions work; the hashes then show
    // that the bytes came back unchanged and in order.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() == 1000; }, 10s));
    EXPECT_EQ(conn->received_sha(), conn->sent_sha());

    // Another relay's success after the winner: refused, nothing reported.
    const int later = OnLoop<int>([&] {
        notify_turn_status_param p;
        p.status = notify_success;
        return m->notify_turn_status(p);
    });
    EXPECT_EQ(later, vq_p2p_already_success);
    EXPECT_EQ(later, -17);
    EXPECT_EQ(front_->reports().size(), 1u);

    OnLoopDo([&] { m->send_end(9, "relay-uuid-1"); });
    ASSERT_TRUE(WaitReports(2, 10s));
    std::this_thread::sleep_for(200ms);
    const auto reports = front_->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, notify_end_ack);
    EXPECT_EQ(reports[1].conn_id, 7u);
    EXPECT_EQ(Sent("/iot/p2p/relay/log").size(), 1u) << "no second log";
    EXPECT_TRUE(OnLoop<bool>([&] {
        std::uint16_t l = 0, r = 0;
        return m->get_win(l, r) == nullptr;
    }));
    // Bytes the relay has passed to the device so far. The late connection hands over all its 500
    // bytes, so an unchanged figure means that the manager discarded them and not that the sender
    // held them back.
    const std::uint64_t to_device = relay_->stats()["to_device"].asUInt64();
    auto late = std::make_shared<p2ptest::StandInLocalConnection>(5, 500, true);
    OnLoopDo([&] {
        late->send = [m](buffer_queue&& q) { m->send_frame(std::move(q)); };
        late->pump();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late->sent(), 500u);
    EXPECT_EQ(relay_->stats()["to_device"].asUInt64(), to_device) << "frames after the end are dropped";
}

// 10,000 relay servers: 32 relay sessions, the first 32 of the list; "create_time" 0
// makes the pairing wait 5000 ms.
TEST_F(PathMngRelayTest, TenThousandRelayServersStartAtMostThirtyTwoSessions)
{
    // A listener that accepts nothing until the end. The kernel completes the connections in the
    // meantime, and a backlog of 128 is well above 32, so connections beyond the cap would be held
    // as well and be counted.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(silent, 128), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    auto m = MakeTurn();
    m->start("test", 0);
    // All entries name the same listener with no delay, so sessions start at once and the cap is
    // the one thing that limits them.
    std::vector<std::pair<int, int>> servers(10000, {port, 0});
    Json::Value body;
    parse_json(RelayReply(servers, false), body);
    body["create_time"] = 0;
    Reply(RelaySeq(), "ok", write_json(body), "", "/iot/p2p/relay");
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<std::size_t>([&] { return m->candidate_count(); }) > 0; }, 5s));
    // Once the first session is seen, all 32 must be there: they are created in the same loop
    // task, and none has had a reason to end.
    EXPECT_EQ(OnLoop<std::size_t>([&] { return m->candidate_count(); }), 32u);
    // The reply's list is read up to the cap already.
    EXPECT_EQ(OnLoop<std::size_t>([&] { return m->config()->server_list.size(); }), 32u);
    EXPECT_EQ(session_turn_mng::pair_wait_ms(*OnLoop<std::shared_ptr<p2p_turn_config>>([&] { return m->config(); })),
              5000u);
    // The silent relay sees the 32 connections, no more.
    std::this_thread::sleep_for(300ms);
    int accepted = 0;
    ::fcntl(silent, F_SETFL, O_NONBLOCK);
    // The listener was switched to non-blocking above, so accept() returns -1 once the waiting
    // connections are used up and the loop ends. The sockets are kept open until the manager has
    // stopped.
    std::vector<int> conns;
    for (int c; (c = ::accept(silent, nullptr, nullptr)) >= 0;)
        conns.push_back(c);
    accepted = static_cast<int>(conns.size());
    EXPECT_EQ(accepted, 32);
    // The connections are silent, not broken, and the pairing wait is 5000 ms, so at this point
    // neither a failure nor a time-out is due.
    EXPECT_TRUE(front_->reports().empty());
    // Stopped before the sockets are closed; otherwise the sessions would see their relays hang up
    // and take that for failures.
    m->stop("test end", {}, 0, true);
    for (const int c : conns)
        ::close(c);
    ::close(silent);
}

TEST_F(PathMngRelayTest, ThreeFailedRelaysGiveOneFailLogAndOneAllFailedReport)
{
    auto m = MakeTurn();
    m->start("test", 0);
    const std::uint32_t seq = RelaySeq();
    // The three ports were free when they were picked and nothing listens there. The attempts are
    // made at 0, 5 and 10 ms, so the manager has to hold its report back until the last of them
    // has failed.
    Reply(seq, "ok",
          RelayReply({{p2ptest::FreeTcpPort(), 0}, {p2ptest::FreeTcpPort(), 10}, {p2ptest::FreeTcpPort(), 5}}, true),
          "", "/iot/p2p/relay");
    ASSERT_TRUE(WaitReports(1, 10s));
    // Time for a second report or log. Without it the exact counts below could be taken too early
    // to notice one.
    std::this_thread::sleep_for(200ms);
    const auto reports = front_->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].msg, "all_turns_failed");
    EXPECT_EQ(reports[0].status, notify_fail);
    EXPECT_FALSE(m->running());
    const auto logs = Sent("/iot/p2p/relay/log");
    ASSERT_EQ(logs.size(), 1u);
    Json::Value log;
    ASSERT_TRUE(parse_json(logs[0].body, log));
    EXPECT_EQ(log["result"].asString(), "fail");
}

TEST_F(PathMngRelayTest, NoRelayListInTimeFailsWithoutALogBeforeAnyReply)
{
    auto m = MakeTurn();
    // No reply is sent in this test, so the list time-out is the one way the attempt can end; its
    // length shows up in the message.
    m->get_list_time = 200;
    m->start("test", 0);
    ASSERT_NE(RelaySeq(), 0u);
    ASSERT_TRUE(WaitReports(1, 5s));
    EXPECT_EQ(front_->reports()[0].msg, "timer_get_list_time_timeout:200");
    EXPECT_TRUE(Sent("/iot/p2p/relay/log").empty()); // report_log is still false
    // The manager's own record of the attempt holds the time-out even though nothing was sent to
    // the router, so the reason can still be read there.
    EXPECT_EQ(OnLoop<Json::Value>([&] { return m->iot_log(); })[0]["msg"].asString(), "iot_timeout");
}

// ---- punch manager against the simulated STUN servers and device ------------------------

class PathMngPunchTest : public PathMngTest {
protected:
    // The STUN servers sit on addresses of their own and start before the device, which needs
    // their ports if it is to register. The link is made ready at the end, so tests of this
    // fixture do not call Ready() themselves.
    void SetUp() override
    {
        PathMngTest::SetUp();
        echo_ = std::make_unique<p2ptest::Peer>("tcp-echo");
        ASSERT_TRUE(echo_->ok());
        for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
            stuns_.push_back(std::make_unique<PathSimulator>(
                std::vector<std::string>{"/usr/bin/python3", PeersScript("v1_stun.py"), "--host", host}));
            ASSERT_TRUE(stuns_.back()->ok());
        }
        std::vector<std::string> argv = {"/usr/bin/python3", PeersScript("v1_device.py"), "--protocols", "1",
                                         "--punch-host", "127.0.0.4", "--random", std::to_string(kRandom),
                                         "--service", "1=127.0.0.1:" + std::to_string(echo_->port())};
        // Without these arguments the device knows no STUN server and cannot be reported to fd0.
        // The batch tests use that to keep fd0 from pairing before their own targets are tried.
        if (register_device_)
            argv.insert(argv.end(), {"--stun", "127.0.0.2:" + std::to_string(stuns_[0]->port()), "--stun",
                                     "127.0.0.3:" + std::to_string(stuns_[1]->port())});
        device_ = std::make_unique<PathSimulator>(argv);
        ASSERT_TRUE(device_->ok());
        Ready();
    }
    // Same order as in the relay fixture: managers first, then the device, then the servers it
    // talks to.
    void TearDown() override
    {
        PathMngTest::TearDown();
        device_.reset();
        stuns_.clear();
        echo_.reset();
    }
    std::string PunchReply(bool report_log)
    {
        // Uses the random that the device was started with and lists the servers in the order they
        // were created. Tests that need other limits parse this text, change members and write it
        // again.
        return p2ptest::PunchReplyBody({{"127.0.0.2", stuns_[0]->port()}, {"127.0.0.3", stuns_[1]->port()}},
                                       "punch-uuid-1", kRandom, report_log);
    }
    // Whether the device registers at the STUN servers (which then report it to fd0).
    bool register_device_ = true;
    std::unique_ptr<p2ptest::Peer> echo_;
    std::vector<std::unique_ptr<PathSimulator>> stuns_;
    std::unique_ptr<PathSimulator> device_;
};

TEST_F(PathMngPunchTest, Fd0WinsAndTheResultAndLogFollow)
{
    // The pool is filled before the start because the manager takes it when it gets its punch
    // token, long before the reply that might ask for batch sockets.
    global_config::instance().put_punch_ports({40001, 40002});
    auto m = MakeStun(true);
    m->start("test", 0);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 1));
    const std::uint32_t seq = Sent("/iot/p2p/punch")[0].head["via"][0].asUInt();
    // At this moment the manager owns both ports and the pool is empty. The check further down
    // finds the manager empty and the pool full again, so ownership moves with the ports.
    EXPECT_EQ(OnLoop<std::size_t>([&] { return m->ports().size(); }), 2u) << "the pool is taken at the grant";
    Reply(seq, "ok", PunchReply(true));
    ASSERT_TRUE(WaitReports(1, 10s));
    const auto r = front_->reports()[0];
    EXPECT_EQ(r.status, notify_success) << r.msg;
    EXPECT_EQ(r.msg.rfind("fd0:", 0), 0u) << r.msg;
    EXPECT_NE(r.msg.find(" =is_win=, "), std::string::npos);
    EXPECT_EQ(r.dev, 1u);
    EXPECT_EQ(r.uuid, "punch-uuid-1");
    EXPECT_TRUE(r.easy_failed); // the easy flag travels to the front end
    ASSERT_TRUE(WaitSent("/iot/p2p/punch/result", 1));
    ASSERT_TRUE(WaitSent("/iot/p2p/punch/log", 1));
    Json::Value result, log;
    ASSERT_TRUE(parse_json(Sent("/iot/p2p/punch/result")[0].body, result));
    EXPECT_TRUE(result["result"].asBool()); // also for an easy punch
    ASSERT_TRUE(parse_json(Sent("/iot/p2p/punch/log")[0].body, log));
    EXPECT_EQ(log["result"].asString(), "ok");
    EXPECT_EQ(log["uuid"].asString(), "punch-uuid-1");
    EXPECT_EQ(log["status"]["iot"][0]["msg"].asString(), "recv_iot_list");
    EXPECT_TRUE(log["status"]["stun"].isArray());
    EXPECT_TRUE(log["status"]["p2p"]["summary"].isMember("choose_candidate"));
    EXPECT_TRUE(log["status"]["p2p"]["resend_list"].isArray());
    // The ports went back to the pool at the report.
    EXPECT_TRUE(OnLoop<bool>([&] { return m->token_returned() && m->ports().empty(); }));
    EXPECT_EQ(global_config::instance().take_punch_ports(), (std::set<std::uint16_t>{40001, 40002}));
    EXPECT_EQ(OnLoop<std::size_t>([&] { return session_iot_mng::instance().token_holders(true).count(m->unique_id()); }),
              0u);
    // The winner is fd0's own session: its local port is still the one fd0 was bound to, while
    // fd0() is null because the session now counts as the winner. The peer port is the device's
    // own, not that of a STUN server.
    const bool won = OnLoop<bool>([&] {
        std::uint16_t local = 0, peer = 0;
        return m->get_win(local, peer) != nullptr && local == m->fd0_port() && peer == device_->port() && !m->fd0();
    });
    EXPECT_TRUE(won);
    // A candidate reply after the win changes nothing.
    Reply(seq, "ok", R"({"candidate":[{"ip":"127.0.0.9","port":9}]})");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(front_->reports().size(), 1u);
    EXPECT_TRUE(m->running());
    EXPECT_EQ(p2ptest::ReadFile(v1_log_path()).find("punch-uuid-1"), std::string::npos);
}

// Streams over the winner: the count stops at "max_stream_per_stun", and the winner's
// receive buffer grows by "recv_buf_per_stream" per stream.
TEST_F(PathMngPunchTest, StreamCountsSizeTheWinnersReceiveBuffer)
{
    auto m = MakeStun(false);
    m->start("test", 0);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 1));
    Json::Value body;
    parse_json(PunchReply(false), body);
    // Small limits keep the arithmetic visible: two streams fill the path, and each is worth 65536
    // bytes of receive buffer, so the second must bring it to at least 131072.
    body["max_stream_per_stun"] = 2;
    body["recv_buf_per_stream"] = 65536;
    Reply(Sent("/iot/p2p/punch")[0].head["via"][0].asUInt(), "ok", write_json(body));
    ASSERT_TRUE(WaitReports(1, 10s));
    ASSERT_EQ(front_->reports()[0].status, notify_success) << front_->reports()[0].msg;
    // The whole sequence runs in one loop task, so nothing else can change the count or the buffer
    // between two checks. A failed assertion in here leaves just the lambda.
    OnLoopDo([&] {
        std::uint16_t l = 0, p = 0;
        auto win = m->get_win(l, p);
        ASSERT_TRUE(win);
        EXPECT_EQ(m->get_max_stream_count(), 2u);
        EXPECT_TRUE(m->can_add_stream());
        m->add_stream_count(11, "test");
        const int one = win->recv_buf_size();
        EXPECT_GE(one, 65536);
        m->add_stream_count(11, "again"); // the same stream counts once
        EXPECT_EQ(m->get_stream_count(), 1u);
        // A new id, so the count goes from 1 to 2 and reaches "max_stream_per_stun". Asking
        // can_add_stream() before adding is up to the caller; the answer turns false here and true
        // again after the removal below.
        m->add_stream_count(12, "test");
        EXPECT_EQ(m->get_stream_count(), 2u);
        EXPECT_FALSE(m->can_add_stream());
        const int two = win->recv_buf_size();
        EXPECT_GE(two, 2 * 65536);
        EXPECT_GT(two, one);
        m->del_stream_count(99, "unknown"); // ignored
        EXPECT_EQ(m->get_stream_count(), 2u);
        m->del_stream_count(12, "test");
        EXPECT_EQ(m->get_stream_count(), 1u);
        EXPECT_TRUE(m->can_add_stream());
    });
}

TEST_F(PathMngPunchTest, TheFrontEndRefusingThePathReleasesTheWinner)
{
    // The front end still receives the success report but answers it with a failure. The punch
    // itself worked, which is why the result call is expected all the same.
    front_->answer_success = vq_p2p_fail;
    auto m = MakeStun(false);
    m->start("test", 0);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 1));
    Reply(Sent("/iot/p2p/punch")[0].head["via"][0].asUInt(), "ok", PunchReply(false));
    ASSERT_TRUE(WaitReports(1, 10s));
    EXPECT_EQ(front_->reports()[0].status, notify_success);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch/result", 1));
    EXPECT_TRUE(Sent("/iot/p2p/punch/log").empty()); // report_log false: only the result
    const bool released = OnLoop<bool>([&] {
        // 7 and 9 are marks: without a winner get_win() must return null and leave both port
        // arguments as they were. Starting from 0 could not show the difference between untouched
        // and cleared.
        std::uint16_t l = 7, p = 9;
        return m->get_win(l, p) == nullptr && l == 7 && p == 9;
    });
    EXPECT_TRUE(released);
}

// ---- batches ---------------------------------------------------------------------------

// A UDP port free at the time of the call, or kept busy while the object lives.
class UdpPort {
public:
    // Port 0 lets the kernel choose, and the zeroed address binds to all interfaces, so while the
    // object holds the socket another ordinary bind to this port fails on any local address. The
    // number stays readable after release().
    UdpPort()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof(a);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPort() { release(); }
    // May be called more than once. The descriptor is set to -1 after the close, so the destructor
    // does not close it again, which could hit a descriptor reused elsewhere.
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Fills both forms of the address, the text and the IPv4 bytes in network order, since the target
// type has a field for each. For a port batch the port given here is not the one used; ports are
// drawn by the manager.
batch_domain_port Target(const char* ip, std::uint16_t port)
{
    batch_domain_port t;
    t.ip = ip;
    t.port = port;
    inet_pton(AF_INET, ip, t.addr);
    return t;
}

// One call of the manager's on_batch_syn hook. The session pointer is kept as an identity to look
// up and is not followed, so it may outlive the session.
struct Syn {
    const session_stun* from;
    std::string ip;
    std::uint16_t port;
    std::uint32_t kind, index;
};

class PathMngBatchTest : public PathMngPunchTest {
protected:
    // Set in the constructor because googletest runs it before SetUp, where the device's arguments
    // are put together.
    PathMngBatchTest() { register_device_ = false; }
    // A punching manager (the device never answers): the batch members are the test's.
    std::shared_ptr<session_stun_mng> Punching(const std::function<void(Json::Value&)>& edit = {})
    {
        device_->set("no_synack", "true");
        // Easy: a manager stopped without a report keeps its token until it goes.
        auto m = MakeStun(true);
        // The hook runs on the loop thread while the test thread reads the list, hence the lock.
        // It is installed before the start, so SYNs of a batch that begins with the reply are
        // recorded too.
        m->on_batch_syn = [this](const session_stun* from, const batch_domain_port& t, candidate_type k,
                                 std::uint32_t i) {
            std::lock_guard<std::mutex> lock(syn_mutex_);
            syns_.push_back({from, t.ip, t.port, static_cast<std::uint32_t>(k), i});
        };
        // A test may ask for several managers in turn, so the wait is for one more punch call than
        // there was.
        const std::size_t before = Sent("/iot/p2p/punch").size();
        m->start("test", 0);
        EXPECT_TRUE(WaitSent("/iot/p2p/punch", before + 1));
        Json::Value body;
        parse_json(PunchReply(false), body);
        // Long enough for the batch tests to run inside one attempt. The caller's edit comes
        // afterwards and can therefore replace this value, as the capture test does with 60000.
        body["create_time"] = 20000;
        if (edit)
            edit(body);
        Reply(Sent("/iot/p2p/punch").back().head["via"][0].asUInt(), "ok", write_json(body));
        // A batch sends through fd0, so the tests get the manager back once fd0 can send. Either
        // of the two states will do, as fd0 may already have moved on from one to the other
        // between polls.
        EXPECT_TRUE(p2ptest::WaitFor([&] {
            return OnLoop<bool>([&] {
                return m->fd0() && (m->fd0()->status() == client_status::success ||
                                    m->fd0()->status() == client_status::send_ready);
            });
        }, 5s));
        return m;
    }
    std::vector<Syn> Syns()
    {
        std::lock_guard<std::mutex> lock(syn_mutex_);
        return syns_;
    }
    std::mutex syn_mutex_;
    std::vector<Syn> syns_;
};

TEST_F(PathMngBatchTest, PortBatchGoesRoundTheDrawnPortsOfOneAddress)
{
    auto m = Punching([](Json::Value& b) {
        b["times_per_ip"] = 0;
        b["send_packet_us"] = 1000;
    });
    OnLoopDo([&] {
        // The hook is taken away for the first call, which is expected to start nothing, and put
        // back before the second, so the recorded list holds SYNs of the real batch alone.
        m->on_batch_syn = nullptr;
        m->config()->batch_port_list.push_back(Target("127.0.0.5", 1));
        m->notify_start_batch_port(); // "times_per_ip" 0: nothing starts
        EXPECT_TRUE(m->batch_ports().empty());
        m->config()->times_per_ip = 3;
        m->on_batch_syn = [this](const session_stun* from, const batch_domain_port& t, candidate_type k,
                                 std::uint32_t i) {
            std::lock_guard<std::mutex> lock(syn_mutex_);
            syns_.push_back({from, t.ip, t.port, static_cast<std::uint32_t>(k), i});
        };
        m->notify_start_batch_port();
    });
    // Seven SYNs are two full rounds of three ports and one more, enough to see the walk wrap
    // round twice.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Syns().size() >= 7; }, 5s));
    const auto ports = OnLoop<std::vector<std::uint16_t>>([&] { return m->batch_ports(); });
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 3u);
    for (const std::uint16_t p : ports)
        EXPECT_GE(p, 1024);
    const auto syns = Syns();
    // The walk starts at index 1 and not at 0: SYN number k, counted from 0, goes to port (k + 1)
    // % 3, so the last of the seven, k = 6, lands on index 1 again.
    const std::size_t order[] = {1, 2, 0, 1, 2, 0, 1};
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(syns[k].ip, "127.0.0.5");
        EXPECT_EQ(syns[k].port, ports[order[k]]) << k;
        EXPECT_EQ(syns[k].index, order[k]);
        EXPECT_EQ(syns[k].kind, 10u);
    }
    // A second start changes nothing.
    OnLoopDo([&] {
        // A larger "times_per_ip" would draw five ports if the second start were carried out. The
        // comparison is with the exact list, so a fresh draw of any size would show as well.
        m->config()->times_per_ip = 5;
        m->notify_start_batch_port();
        EXPECT_EQ(m->batch_ports(), ports);
    });
}

TEST_F(PathMngBatchTest, StopBatchEndsThePortBatch)
{
    auto m = Punching([](Json::Value& b) {
        b["times_per_ip"] = 3;
        b["send_packet_us"] = 1000;
    });
    OnLoopDo([&] {
        m->config()->batch_port_list.push_back(Target("127.0.0.5", 1));
        m->notify_start_batch_port();
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return Syns().size() >= 3; }, 5s));
    // The stop runs on the loop, where the ticks run too, so no tick is half done when it returns.
    // The count taken next is therefore final and can be compared for equality.
    OnLoopDo([&] { m->notify_stop_batch(); });
    const std::size_t sent = Syns().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Syns().size(), sent);
    EXPECT_TRUE(m->running()) << "the attempt goes on through fd0";
}

// The device answers only on one of the drawn ports: fd0 pairs through it.
TEST_F(PathMngBatchTest, ADrawnPortTheDeviceAnswersOnWins)
{
    auto m = Punching([](Json::Value& b) {
        b["times_per_ip"] = 3;
        b["send_packet_us"] = 1000;
    });
    OnLoopDo([&] {
        m->config()->batch_port_list.push_back(Target("127.0.0.4", 1));
        m->notify_start_batch_port();
    });
    // The ports are drawn inside notify_start_batch_port(), so they can be read as soon as that
    // call has returned.
    const auto ports = OnLoop<std::vector<std::uint16_t>>([&] { return m->batch_ports(); });
    ASSERT_EQ(ports.size(), 3u);
    const std::uint16_t chosen = ports[1];
    // The device opens the port after SYNs have already gone out. The first ones to it may be
    // lost, but the batch keeps going round its three ports and comes back to it.
    ASSERT_TRUE(device_->set("listen_on", "[" + std::to_string(chosen) + "]"));
    ASSERT_TRUE(WaitReports(1, 10s));
    const auto r = front_->reports()[0];
    ASSERT_EQ(r.status, notify_success) << r.msg << " " << device_->stats()["errors"];
    EXPECT_EQ(r.msg.rfind("fd0:", 0), 0u) << r.msg;
    EXPECT_NE(r.msg.find("=is_win=, batch_port_addr"), std::string::npos) << r.msg;
    const Json::Value stats = device_->stats();
    ASSERT_EQ(stats["listening"].size(), 1u);
    for (const Json::Value& syn : stats["syns"])
        EXPECT_NE(syn["to"].asString(), "127.0.0.4:" + std::to_string(device_->port())) << "no SYN to the main socket";
    // The peer port of the winner is the drawn one that answered, not port 1 from the target and
    // not the device's main port.
    const bool won = OnLoop<bool>([&] {
        std::uint16_t l = 0, p = 0;
        return m->get_win(l, p) != nullptr && l == m->fd0_port() && p == chosen;
    });
    EXPECT_TRUE(won);
}

// Replies at the limits: "times_per_ip" 70,000 draws every port of 1024-65535 once,
// "send_packet_us" 0 paces like 200, "socket_number" 100,000 opens no more batch sockets
// than the free descriptors less the reserve.
TEST_F(PathMngBatchTest, BatchesStayWithinTheirBounds)
{
    auto m = Punching([](Json::Value& b) {
        b["times_per_ip"] = 70000;
        b["send_packet_us"] = 0;
        b["socket_number"] = 100000;
    });
    std::mutex mu;
    std::vector<std::uint32_t> ticks;
    OnLoopDo([&] {
        m->config()->times_per_ip = 70000; // past the reply's own cap as well
        m->on_batch_syn = nullptr;
        // Receives the number of SYNs sent by each tick. It writes to locals of this test by
        // reference, so it has to be removed on the loop before they go out of scope.
        m->on_batch_tick = [&](std::uint32_t n) {
            std::lock_guard<std::mutex> lock(mu);
            ticks.push_back(n);
        };
        m->config()->batch_port_list.push_back(Target("127.0.0.5", 1));
        m->notify_start_batch_port();
    });
    const auto ports = OnLoop<std::vector<std::uint16_t>>([&] { return m->batch_ports(); });
    // 65535 - 1024 + 1 = 64512. With as many distinct values and the right first and last one,
    // each port of the range was drawn exactly once; the surplus of 70000 is cut off and does not
    // repeat ports.
    EXPECT_EQ(ports.size(), 64512u);
    const std::set<std::uint16_t> distinct(ports.begin(), ports.end());
    EXPECT_EQ(distinct.size(), ports.size());
    EXPECT_EQ(*distinct.begin(), 1024);
    EXPECT_EQ(*distinct.rbegin(), 65535);
    ASSERT_TRUE(p2ptest::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mu);
        return ticks.size() >= 5;
    }, 5s));
    OnLoopDo([&] { m->on_batch_tick = nullptr; });
    {
        std::lock_guard<std::mutex> lock(mu);
        for (const std::uint32_t n : ticks)
            EXPECT_EQ(n, 5u);
    }

    // Room for about 24 batch sockets above the reserve.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t opened = 0;
    // Limit and batch are handled in one loop task, so the loop opens no other descriptors between
    // the measurement and the batch, and the low limit lasts no longer than needed.
    OnLoopDo([&] {
        const long free_now = session_stun_mng::free_descriptors();
        rlimit lower = saved;
        // Lowers the soft limit until just the reserve R and 24 more are free. With a limit of
        // 1024 and 1000 free, 24 are in use; the new limit is 1024 - (1000 - R - 24) = R + 48,
        // which leaves R + 24.
        lower.rlim_cur = saved.rlim_cur - static_cast<rlim_t>(free_now - session_stun_mng::kReservedDescriptors - 24);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
        m->config()->batch_fd_list = {Target("127.0.0.5", 7000)};
        m->notify_start_batch_fd();
        opened = m->fdx_stuns().size();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The cap is the 24 left above the reserve, far below the 100000 asked for. The lower bound of
    // 16 allows for descriptors that other threads open meanwhile but still fails if hardly any
    // sockets were made.
    EXPECT_LE(opened, 24u);
    EXPECT_GE(opened, 16u);
    EXPECT_TRUE(m->running());
    OnLoopDo([&] { m->notify_stop_batch(); });
}

TEST_F(PathMngBatchTest, FdBatchBindsPoolPortsFirstAndGivesEachSocketItsTurn)
{
    // The lowest pool port is busy: the walk from the lowest port tries it first.
    UdpPort x, y, z;
    UdpPort* by_port[] = {&x, &y, &z};
    // The kernel gives out ports in no useful order, so they are sorted to know which one the
    // manager will try first.
    std::sort(std::begin(by_port), std::end(by_port), [](UdpPort* l, UdpPort* r) { return l->port() < r->port(); });
    const std::uint16_t busy = by_port[0]->port(), pa = by_port[1]->port(), pb = by_port[2]->port();
    // The two upper ports become free for the manager to bind, while the lowest stays held by its
    // object for the rest of the test.
    by_port[1]->release();
    by_port[2]->release();
    global_config::instance().put_punch_ports({busy, pa, pb});
    auto m = Punching([](Json::Value& body) {
        body["socket_number"] = 2;
        body["send_packet_us"] = 1000;
    });
    OnLoopDo([&] {
        // Two sockets and two targets. Unlike in a port batch, the port of these targets is used
        // as it stands.
        m->config()->batch_fd_list = {Target("127.0.0.5", 7000), Target("127.0.0.6", 7000)};
        m->notify_start_batch_fd();
    });
    ASSERT_TRUE(p2ptest::WaitFor([&] { return OnLoop<bool>([&] { return m->batch_fd_finished(); }); }, 5s));
    // Maps each session to its index in the batch, so the SYNs, which carry just the pointer, can
    // be matched to a socket. It is filled before the batch is stopped, while the sessions are
    // still in the table.
    std::map<const session_stun*, std::uint32_t> index;
    std::set<std::uint16_t> bound;
    OnLoopDo([&] {
        EXPECT_EQ(m->ports(), (std::set<std::uint16_t>{pa, pb})) << "the busy pool port is dropped";
        ASSERT_EQ(m->fdx_stuns().size(), 2u);
        for (const auto& kv : m->fdx_stuns()) {
            index[kv.first] = kv.second.index;
            std::uint16_t l = 0, r = 0;
            kv.second.session->get_port(l, r);
            bound.insert(l);
        }
    });
    EXPECT_EQ(bound, (std::set<std::uint16_t>{pa, pb}));
    const auto syns = Syns();
    ASSERT_EQ(syns.size(), 3u);
    // Expected order as socket index and address: the first socket sends to the second address,
    // then the second socket sends to both in turn. The list has exactly three entries, so a
    // repeated or additional SYN fails the size check above.
    const std::pair<std::uint32_t, const char*> expected[] = {{1, "127.0.0.6"}, {2, "127.0.0.5"}, {2, "127.0.0.6"}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(index[syns[k].from], expected[k].first) << k;
        EXPECT_EQ(syns[k].ip, expected[k].second) << k;
        EXPECT_EQ(syns[k].kind, 11u);
    }
    // The stop of the batch closes every batch socket; their ports stay with the manager.
    OnLoopDo([&] {
        m->notify_stop_batch();
        EXPECT_TRUE(m->fdx_stuns().empty());
        EXPECT_EQ(m->ports(), (std::set<std::uint16_t>{pa, pb}));
    });
    // Stopped without a report, the manager hands the ports back when it goes; the next
    // manager is offered them first.
    m->stop("test end", {}, 0, true);
    stops_.clear();
    // A weak pointer can watch the manager go without keeping it. The loop may hold references for
    // a moment after the test has dropped its own, so the end is waited for.
    std::weak_ptr<session_stun_mng> gone = m;
    m.reset();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return gone.expired(); }, 5s));
    auto next = MakeStun(false);
    next->start("test", 0);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 2));
    // The second manager asked for no batch, yet it holds both ports: they come with the punch
    // token. The busy port is missing because the first manager had dropped it.
    EXPECT_EQ(OnLoop<std::set<std::uint16_t>>([&] { return next->ports(); }), (std::set<std::uint16_t>{pa, pb}));
}

TEST_F(PathMngBatchTest, PacingSendsThePerTickCount)
{
    for (const std::uint32_t us : {200u, 2000u}) {
        SCOPED_TRACE(us);
        auto m = Punching([us](Json::Value& b) {
            b["times_per_ip"] = 100;
            b["send_packet_us"] = us;
        });
        std::mutex mu;
        std::vector<std::uint32_t> ticks;
        // Hook and target are set in the same loop task that starts the batch, so the first tick
        // is already counted.
        OnLoopDo([&] {
            m->on_batch_tick = [&](std::uint32_t n) {
                std::lock_guard<std::mutex> lock(mu);
                ticks.push_back(n);
            };
            m->config()->batch_port_list.push_back(Target("127.0.0.5", 1));
            m->notify_start_batch_port();
        });
        std::this_thread::sleep_for(300ms);
        // Removing the hook on the loop makes sure no tick is still writing. The vector and the
        // mutex belong to this pass of the loop and are gone before the next.
        OnLoopDo([&] { m->on_batch_tick = nullptr; });
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_FALSE(ticks.empty());
        for (const std::uint32_t n : ticks)
            EXPECT_EQ(n, us == 200 ? 5u : 1u);
        // About one tick per max(us, 1000) µs; a loaded machine only gives fewer.
        EXPECT_LE(ticks.size(), us == 200 ? 310u : 160u);
        // 300 ms hold 300 ticks of 1 ms or 150 of 2 ms, and the upper bounds add 10 to each. The
        // floor of 20 is loose on purpose; it just shows that the batch kept running.
        EXPECT_GE(ticks.size(), 20u);
        m->stop("next", {}, 0, true);
    }
}

// The same pacing on the wire: a capture of fd0's SYNs to the batch address shows five
// SYNs a millisecond tick for "send_packet_us" 200 and one every 2 ms for 2000, every SYN
// the manager counted and no tick early.
TEST_F(PathMngBatchTest, PacingOnTheWireFollowsTheSendInterval)
{
    if (!p2ptest::LoopbackCapture::available())
        GTEST_SKIP() << "capturing on lo needs tshark and root";
    for (const std::uint32_t us : {200u, 2000u}) {
        SCOPED_TRACE(us);
        auto m = Punching([us](Json::Value& b) {
            b["times_per_ip"] = 100;
            b["send_packet_us"] = us;
            // fd0 and the attempt outlive the start of the capture (30 s at most).
            b["create_time"] = 60000;
            b["pair_timeout"] = 60000;
            b["client_heartbeat_timeout"] = 60000;
        });
        // The capture filter needs the source port, and fd0 is bound by the time Punching()
        // returns. Together with the batch address it leaves out fd0's probes to the STUN servers.
        const std::uint16_t fd0 = OnLoop<std::uint16_t>([&] { return m->fd0_port(); });
        p2ptest::LoopbackCapture capture(
            "udp and src host 127.0.0.1 and src port " + std::to_string(fd0) + " and dst host 127.0.0.5", 30);
        // The batch may start once the capture is live. Any SYN sent before would be counted by
        // the hook but be missing from the frames, and the two totals are compared for equality.
        ASSERT_TRUE(capture.WaitLive(60s)) << capture.errors();
        // Written on the loop thread and read by the test thread, hence atomic. The SYN hook is
        // not needed here and is removed to keep the ticks short.
        std::atomic<std::uint32_t> counted{0}, ticks{0};
        OnLoopDo([&] {
            m->on_batch_syn = nullptr;
            m->on_batch_tick = [&](std::uint32_t n) {
                counted += n;
                ++ticks;
            };
            m->config()->batch_port_list.push_back(Target("127.0.0.5", 1));
            m->notify_start_batch_port();
        });
        std::this_thread::sleep_for(400ms);
        // Stopping the batch and removing the hook in one task leaves no gap in which a tick could
        // send without being counted.
        OnLoopDo([&] {
            m->notify_stop_batch();
            m->on_batch_tick = nullptr;
        });
        const auto frames = capture.Stop();
        // The expected pace: 5 SYNs per 0.001 s, or 5000 a second, for an interval of 200 µs, and
        // 1 per 0.002 s, or 500 a second, for 2000.
        const std::uint32_t per_tick = us == 200 ? 5 : 1;
        const double period = us == 200 ? 0.001 : 0.002;
        ASSERT_GE(ticks.load(), 20u);
        EXPECT_EQ(counted.load(), ticks.load() * per_tick);
        EXPECT_EQ(frames.size(), counted.load()) << "every SYN counted went out, and no other";
        // A tick's SYNs leave together, ticks a period apart or more. The capture's time
        // stamps on lo now and then bunch frames of neighbouring ticks (taken as the kernel
        // gets to them on a loaded machine), so the typical burst and gap are judged, and
        // the rate over the whole run, which no bunching changes.
        const p2ptest::Bursts bursts = p2ptest::SplitBursts(frames, period / 3);
        // Frames closer together than a third of the period count as one burst, so 0.33 ms for the
        // fast case. At least ten gaps are needed for a middle value to mean something.
        ASSERT_GE(bursts.gaps.size(), 10u);
        std::vector<std::size_t> sizes = bursts.sizes;
        std::vector<double> gaps = bursts.gaps;
        std::sort(sizes.begin(), sizes.end());
        std::sort(gaps.begin(), gaps.end());
        // The middle of the sorted sizes is the typical burst; a few merged or split ones at
        // either end do not move it.
        EXPECT_EQ(sizes[sizes.size() / 2], per_tick) << "SYNs in a typical tick";
        // Written without division: at least three quarters of the bursts must have the exact
        // size. Of 400 bursts, 300 have to match, since 300 * 4 = 400 * 3.
        EXPECT_GE(std::count(sizes.begin(), sizes.end(), per_tick) * 4, static_cast<long>(sizes.size()) * 3)
            << "whole ticks";
        EXPECT_GE(gaps[gaps.size() / 2], period * 0.9) << "a typical tick comes no sooner than its period";
        // n frames span n - 1 intervals, so one is taken off. 400 ticks of 5 give 1999 frames over
        // 0.399 s, about 5010 a second, which the 5 percent allowance up to 5250 takes in.
        const double rate = (frames.size() - 1) / (frames.back().time - frames.front().time);
        EXPECT_LE(rate, 1.05 * per_tick / period) << "SYNs a second";
        m->stop("next", {}, 0, true);
    }
}

TEST_F(PathMngPunchTest, ABatchSocketTheDeviceAnswersWinsAndTheOthersClose)
{
    UdpPort a, b;
    const std::uint16_t pa = a.port(), pb = b.port();
    a.release();
    b.release();
    global_config::instance().put_punch_ports({pa, pb});
    // The device answers only the batch socket on the higher pool port.
    const std::uint16_t answered = std::max(pa, pb), other = std::min(pa, pb);
    // The device stays silent towards all other source ports, fd0's included, so although the STUN
    // servers report the device to fd0, the win can come from one batch socket alone.
    ASSERT_TRUE(device_->set("synack_only_from", "[" + std::to_string(answered) + "]"));
    auto m = MakeStun(false);
    m->start("test", 0);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 1));
    Json::Value body;
    parse_json(PunchReply(false), body);
    body["socket_number"] = 2;
    Reply(Sent("/iot/p2p/punch")[0].head["via"][0].asUInt(), "ok", write_json(body));
    ASSERT_TRUE(WaitReports(1, 10s));
    const auto r = front_->reports()[0];
    // Prints the batch lines of the library's log, cut to 300 characters, when the punch did not
    // succeed. The assertion below then fails with the reason visible.
    if (r.status != notify_success)
        for (const std::string& line : p2ptest::ReadLines(v1_log_path()))
            if (line.find("batch") != std::string::npos || line.find("fdx") != std::string::npos)
                std::cerr << line.substr(0, 300) << "\n";
    ASSERT_EQ(r.status, notify_success) << r.msg;
    EXPECT_EQ(r.msg.rfind("fdx:", 0), 0u) << r.msg;
    EXPECT_NE(r.msg.find("=is_win=, batch_fd_addr"), std::string::npos) << r.msg;
    // After the win nothing else may be left open: the table of batch sockets is empty, with the
    // winner taken out of it, and fd0 is gone too.
    const bool won = OnLoop<bool>([&] {
        std::uint16_t l = 0, p = 0;
        return m->get_win(l, p) && l == answered && m->fdx_stuns().empty() && !m->fd0();
    });
    EXPECT_TRUE(won);
    // The pool holds the other batch port, not the winner's.
    EXPECT_EQ(global_config::instance().take_punch_ports(), (std::set<std::uint16_t>{other}));
}

// Three silent relays: the sessions connect after their delays (0, 20, 50 ms in list order
// 0, 50, 20), the pairing wait is the last listed delay plus "create_time". The times are
// the library's own, from the relay log: each session's connect_ok against the list's
// arrival, on the manager's clock. Times the test took as it accepted the connections
// would be the test's own scheduling, which a loaded machine reorders.
TEST_F(PathMngRelayTest, RelaySessionsStartAfterTheirDelaysAndThePairingWaitEnds)
{
    struct Listener {
        int fd = -1;
        std::uint16_t port = 0;
    } listeners[3];
    for (auto& l : listeners) {
        // Non-blocking, so that the accept() further down cannot hang. The backlog of 4 is ample
        // for the one connection each listener gets.
        l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(::listen(l.fd, 4), 0);
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
        l.port = ntohs(a.sin_port);
    }
    const std::uint32_t delays[3] = {0, 50, 20};
    auto m = MakeTurn();
    m->start("test", 0);
    const std::uint32_t seq = RelaySeq();
    Json::Value body;
    parse_json(RelayReply({{listeners[0].port, static_cast<int>(delays[0])},
                           {listeners[1].port, static_cast<int>(delays[1])},
                           {listeners[2].port, static_cast<int>(delays[2])}},
                          true),
               body);
    // The last listed server has a delay of 20 ms, so the wait is 20 + 300 = 320 ms. The message
    // of the report names the 300 from the reply and not the sum.
    body["create_time"] = 300;
    // Taken before the reply is delivered, so the time measured can only be longer than the
    // manager's own wait. That makes a lower bound of 320 ms valid on a slow machine.
    const auto replied = std::chrono::steady_clock::now();
    Reply(seq, "ok", write_json(body), "", "/iot/p2p/relay");
    // The listeners' backlogs complete the connections; nobody reads, so the relays stay
    // silent until the pairing wait ends.
    ASSERT_TRUE(WaitReports(1, 3s));
    const auto waited = std::chrono::steady_clock::now() - replied;
    EXPECT_EQ(front_->reports()[0].msg, "timer_create_time_timeout:300");
    EXPECT_GE(waited, 320ms);
    // The manager's record in order: arrival of the list, end of the pairing wait, then the
    // servers. The first two times are on the manager's clock and frame the connection times
    // checked below.
    const Json::Value log = OnLoop<Json::Value>([&] { return m->iot_log(); });
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["msg"].asString(), "recv_iot_list");
    EXPECT_EQ(log[1]["msg"].asString(), "pair_timeout");
    const std::uint32_t listed = log[0]["time"].asUInt();
    EXPECT_GE(log[1]["time"].asUInt(), listed + 320) << "the pairing wait on the manager's clock";
    // Each address in the text is followed by a space, the last one as well, and the order is that
    // of the reply, not that of the delays.
    EXPECT_EQ(log[2]["server_list"].asString(), "127.0.0.1:" + std::to_string(listeners[0].port) + " 127.0.0.1:" +
                                                    std::to_string(listeners[1].port) + " 127.0.0.1:" +
                                                    std::to_string(listeners[2].port) + " ");
    ASSERT_TRUE(WaitSent("/iot/p2p/relay/log", 1));
    const auto sent = Sent("/iot/p2p/relay/log");
    ASSERT_EQ(sent.size(), 1u);
    Json::Value relay_log;
    ASSERT_TRUE(parse_json(sent[0].body, relay_log));
    EXPECT_EQ(relay_log["result"].asString(), "fail");
    const Json::Value& turn = relay_log["status"]["turn"];
    ASSERT_EQ(turn.size(), 3u) << sent[0].body;
    // Every session reached its relay: each listener holds a connection (completed by the
    // kernel, whether or not the session has closed it since).
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        pollfd p{listeners[i].fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "a connection to relay " << i;
        const int c = ::accept(listeners[i].fd, nullptr, nullptr);
        ASSERT_GE(c, 0);
        ::close(c);
    }
    // Milliseconds since the manager started, as each session recorded its connection. A
    // loop stalled across both the connection and the end of the pairing wait ends the
    // session before it records the connection: such a session has no time to judge.
    constexpr std::uint32_t kNotConnected = ~0u;
    // The mark is the largest 32-bit value, so a session without a recorded connection sorts
    // behind the others in the comparisons at the end without special handling.
    std::uint32_t connected[3] = {kNotConnected, kNotConnected, kNotConnected};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string host = "127.0.0.1:" + std::to_string(listeners[i].port);
        // The log may list the sessions in another order than the reply, so each is looked up by
        // its address and port.
        const auto it = std::find_if(turn.begin(), turn.end(),
                                     [&](const Json::Value& r) { return r["host"].asString() == host; });
        ASSERT_NE(it, turn.end()) << sent[0].body;
        if (!it->isMember("connect_ok"))
            continue;
        connected[i] = (*it)["connect_ok"].asUInt();
        // Both numbers count from the manager's start, so the arrival time is added first. With
        // the list at 40, for example, the session delayed by 50 ms may not connect before 90.
        EXPECT_GE(connected[i], listed + delays[i]) << "the session waited for its delay";
        EXPECT_LE(connected[i], log[1]["time"].asUInt()) << "connected within the pairing wait";
    }
    EXPECT_NE(connected[0], kNotConnected) << "the undelayed session connected: " << sent[0].body;
    // In the order of their delays (one not connected counts as last); a millisecond holds
    // more than one event of the loop.
    EXPECT_LE(connected[0], connected[2]);
    // Index 2 has the delay of 20 ms and index 1 that of 50, so the expected order is 0, 2, 1 and
    // not the order of the list.
    EXPECT_LE(connected[2], connected[1]);
    for (auto& l : listeners)
        ::close(l.fd);
}

// ---- the sessions' byte cases again, over the managers' winners -------------------------

// One transfer through the path a manager chose: the application's bytes go out through
// the manager's send_frame to the device's echo service and come back whole.
struct BytesCase {
    const char* name;
    const char* protocol;         // the manager's, handed to its sessions
    std::uint64_t total;          // pattern bytes the application sends
    std::size_t block;            // bytes per send (0: the connection's default)
    std::uint64_t slow_rate;      // bytes a second the application reads (0: at once)
    const char* cached;           // what the application sent before the path was bound
};

// Gives each case its readable name in the test list. googletest accepts letters, digits and
// underscores there and needs the names to be unique, which binds the `name` field of the tables
// below.
std::string CaseName(const ::testing::TestParamInfo<BytesCase>& info)
{
    return info.param.name;
}

// googletest finds this by argument-dependent lookup and uses it to print a parameter. Without it
// a failing case would show the raw bytes of the struct.
void PrintTo(const BytesCase& c, std::ostream* os)
{
    *os << c.name;
}

// What every byte case checks once the echo is back: the cached bytes first, then the
// pattern unchanged; a slow application held the path back with its queue near the mark.
void ExpectEchoed(const BytesCase& c, const p2ptest::StandInLocalConnection& conn)
{
    // sent() counts the pattern alone. The cached bytes went to the device as well and are echoed,
    // so they are added on the receiving side.
    const std::string cached = c.cached ? c.cached : "";
    EXPECT_EQ(conn.received(), conn.sent() + cached.size());
    EXPECT_EQ(conn.sent(), c.total);
    if (cached.empty()) {
        EXPECT_EQ(conn.received_sha(), conn.sent_sha());
    } else {
        // With cached bytes in front, the received hash covers more than the pattern and cannot
        // equal the sent one. The check is then that the cached text leads the stream and, above,
        // that the total length is right.
        EXPECT_EQ(conn.received_prefix().substr(0, cached.size()), cached);
    }
    EXPECT_EQ(conn.steals(), 1);
    if (c.slow_rate != 0) {
        // A slow reader has to make the path wait at least once, and its queue may exceed the
        // high-water mark by at most 256 KiB of data already on the way. An unbounded queue would
        // pass the byte checks but fail here.
        EXPECT_GT(conn.app_waits(), 0) << "the path was held back";
        EXPECT_LE(conn.peak_app_queue(), kPathQueueHighWater + (256u << 10));
    }
}

std::shared_ptr<p2ptest::StandInLocalConnection> CaseConnection(const BytesCase& c, std::uint32_t seed, bool framed)
{
    auto conn = std::make_shared<p2ptest::StandInLocalConnection>(seed, c.total, framed);
    if (c.cached) {
        // Bytes the application sent before it had a path. A framed path expects them as a frame
        // like the rest of its traffic; the punch path takes them bare.
        buffer first;
        if (framed)
            append_frame(first, 0x01, c.cached);
        else
            first.append(c.cached, std::strlen(c.cached));
        conn->first_cached.push_back(std::move(first));
    }
    if (c.block != 0)
        conn->block = c.block;
    if (c.slow_rate != 0)
        conn->start_slow_reader(c.slow_rate);
    // The connection is not attached to anything yet. The caller sets `send`, puts it into a task
    // and starts the pump on the loop.
    return conn;
}

// Joins the relay fixture with a parameter, so relay, device and echo server are started afresh
// for each case.
class PathMngRelayBytes : public PathMngRelayTest, public ::testing::WithParamInterface<BytesCase> {
protected:
    PathMngRelayBytes()
    {
        // The parameter is already available in the constructor, and this is the last moment to
        // choose the protocol set: SetUp hands it to the device process.
        if (std::string(GetParam().protocol) == "65000")
            device_protocols_ = 128;
    }
};

// The relay session's byte cases with the session owned by the relay manager.
TEST_P(PathMngRelayBytes, TheChosenRelayCarriesTheCase)
{
    const BytesCase& c = GetParam();
    const bool by_port = std::string(c.protocol) == "65000";
    // With "65000" the device is asked for a port instead of a numbered service, so the echo
    // server's port is given to the manager. The check on "selects" below expects that port, or 1
    // for the other cases.
    auto m = MakeTurn(0, c.protocol, by_port ? static_cast<std::uint32_t>(echo_->port()) : 0);
    m->start("test", 0);
    Reply(RelaySeq(), "ok", RelayReply({{relay_->port(), 0}}, false), "", "/iot/p2p/relay");
    ASSERT_TRUE(WaitReports(1, 10s));
    ASSERT_EQ(front_->reports()[0].status, notify_success) << front_->reports()[0].msg;
    auto conn = CaseConnection(c, 21, true);
    OnLoopDo([&] {
        conn->send = [m](buffer_queue&& q) { m->send_frame(std::move(q)); };
        task_info task;
        task.client = conn;
        task.conn_id = 7;
        task.ptcp_id = 9;
        m->start_business("test", task);
    });
    OnLoopDo([&] { conn->pump(); });
    // Cached bytes are part of the echo, so an 8 MiB case with an 18-byte request waits for
    // 8388608 + 18 bytes.
    const std::uint64_t expected = c.total + (c.cached ? std::strlen(c.cached) : 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() >= expected; }, 120s))
        << "sent " << conn->sent() << " received " << conn->received();
    // The wait ends when enough bytes are back. This pause lets surplus ones arrive, so that the
    // equality in ExpectEchoed() can catch duplicates.
    std::this_thread::sleep_for(100ms);
    ExpectEchoed(c, *conn);
    const Json::Value relay = relay_->stats();
    ASSERT_EQ(relay["selects"].size(), 1u);
    EXPECT_EQ(relay["selects"][0].asInt(), by_port ? echo_->port() : 1);
    EXPECT_EQ(front_->reports().size(), 1u) << "no failure on the way";
}

// The slow case reads 12 MiB at 6 MiB a second, about two seconds during which the sender must be
// held back. The last case is small because it is about where the connection ends up, not about
// volume.
const BytesCase kRelayBytes[] = {
    {"CachedRequestThenEightMiB", "http", 8ull << 20, 0, 0, "GET / HTTP/1.1\r\n\r\n"},
    {"SlowApplication", "http", 12ull << 20, 0, 6ull << 20, nullptr},
    {"Protocol65000ReachesTheRemotePort", "65000", 1000, 0, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, PathMngRelayBytes, ::testing::ValuesIn(kRelayBytes), CaseName);

// No constructor is needed here: the punch fixture starts the device with protocol 1, which suits
// all its cases.
class PathMngPunchBytes : public PathMngPunchTest, public ::testing::WithParamInterface<BytesCase> {};

// The punch session's channel byte cases with the session the punch manager chose.
TEST_P(PathMngPunchBytes, TheWinnersChannelCarriesTheCase)
{
    const BytesCase& c = GetParam();
    // One path can carry several channels, so the id is given both to the task and with each
    // send_frame(); the two have to agree for the bytes to reach this channel.
    constexpr std::uint64_t kConn = 5;
    auto m = MakeStun(false, 0, c.protocol);
    m->start("test", 0);
    ASSERT_TRUE(WaitSent("/iot/p2p/punch", 1));
    Reply(SeqOf("/iot/p2p/punch"), "ok", PunchReply(false));
    ASSERT_TRUE(WaitReports(1, 10s));
    ASSERT_EQ(front_->reports()[0].status, notify_success) << front_->reports()[0].msg;
    auto conn = CaseConnection(c, 23, false);
    OnLoopDo([&] {
        conn->send = [m](buffer_queue&& q) { m->send_frame(std::move(q), kConn); };
        task_info task;
        task.client = conn;
        task.conn_id = kConn;
        m->start_business("test", task, nullptr);
    });
    // The application's bytes go on once the channel took the first message.
    auto opened = [&] {
        // The first success report was for the path itself. The one waited for here is told apart
        // by the connection id and stands for the opened channel.
        for (const auto& r : front_->reports())
            if (r.conn_id == kConn && r.status == notify_success)
                return true;
        return false;
    };
    ASSERT_TRUE(p2ptest::WaitFor(opened, 10s));
    OnLoopDo([&] { conn->pump(); });
    const std::uint64_t expected = c.total + (c.cached ? std::strlen(c.cached) : 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return conn->received() >= expected; }, 120s))
        << "sent " << conn->sent() << " received " << conn->received();
    std::this_thread::sleep_for(100ms);
    ExpectEchoed(c, *conn);
    const Json::Value dev = device_->stats();
    ASSERT_EQ(dev["selects"].size(), 1u);
    EXPECT_EQ(dev["selects"][0].asInt(), 1);
    // Looks at all reports so far, since the path and the channel report separately and either
    // could have failed after its success.
    for (const auto& r : front_->reports())
        EXPECT_NE(r.status, notify_fail) << r.msg;
}

// The last case sets the block to the whole 3 MiB, so the application hands everything over in one
// send and the channel has to take it in pieces. The slow one reads 6 MiB at 4 MiB a second, about
// a second and a half.
const BytesCase kPunchBytes[] = {
    {"CachedBytesThenEightMiB", "http", 8ull << 20, 0, 0, "hello"},
    {"SlowApplication", "http", 6ull << 20, 0, 4ull << 20, nullptr},
    {"OneSendLargerThanTheEngineRing", "http", 3ull << 20, 3u << 20, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Cases, PathMngPunchBytes, ::testing::ValuesIn(kPunchBytes), CaseName);

} // namespace
