// The connection state machine on a shortened tick, with the address resolution replaced
// by the test: phases and their limits, retries, attempts, path-mode messages, the
// device-information record, and the reply handling of the HTTP API login as a table.
#include <gtest/gtest.h>

#include <json/json.h>

#include <future>
#include <regex>
#include <thread>

#include "net_http_fixture.h"
#include "net_login_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/conn_http_or_https.h"
#include "vq_conn/media_request.h"
#include "vq_conn/session_conn_impl.h"

namespace {

using vqnettest::LoginCalls;
using vqnettest::LoginEvent;
using vqnettest::OnIo;

// The state machine with a resolution that only counts what it is asked.
class TestSession : public vqnet::session_conn {
public:
    using session_conn::session_conn;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> redirects{0};
    // Unlike the atomic counters above, which a test may poll from its own thread, these two
    // fields are plain. They are written on the io thread, so a test has to read them inside OnIo.
    std::string protocol;
    unsigned port = 0;

protected:
    // Nothing is answered here, so the machine stays in its resolution phase until the test calls
    // on_success itself or the phase runs out of ticks.
    void start_resolution() override { ++starts; }
    void stop_resolution() override { ++stops; }
    // Returning true tells the caller that the redirect was taken over. The test then expects the
    // login to go on without a second start_resolution.
    bool redirect_resolution(const std::string& p, unsigned n) override
    {
        ++redirects;
        protocol = p;
        port = n;
        return true;
    }
};

// Owns one recorder, one connection record and one session per test. The session lives on the io
// thread, so its calls go through OnIo, which returns after the job has run; that is why the
// lambdas may capture locals by reference.
class NetLoginState : public ::testing::Test {
protected:
    // The log switches are globals shared by the whole test program. TearDown sets them back to
    // false, including the two that a single test turns on, so no test inherits them.
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        gEnableLoginStatus = true;
        m_conn.running = true;
        m_conn.log_tag = "dev";
    }
    // The order matters: the session is stopped on the io thread while that thread still runs,
    // then released, and the network is shut down last. A test that has already reset m_session
    // skips the OnIo call.
    void TearDown() override
    {
        if (m_session)
            OnIo([&] { m_session->stop(); });
        m_session.reset();
        m_rec.Stop();
        gEnableLoginStatus = false;
        gEnableHttpStatus = false;
        gEnableFrameData = false;
        vqnettest::StopNetForHttp();
    }

    // Builds the session with a 5 ms tick, so phases measured in ticks pass in milliseconds. The
    // tweak runs after the defaults and after the callbacks are filled in, so it can override
    // either. The tick period is set before start() within the same io job, so no tick can run at
    // the old period. With start false the test drives the machine by direct calls.
    void Make(const std::function<void(vqnet::dev_login_info&)>& tweak = {}, bool start = true)
    {
        vqnet::dev_login_info info;
        info.ip_or_id = "127.0.0.1";
        info.user = "admin";
        info.password = "secret";
        info.log_dev = "[dev]";
        m_calls.Fill(info);
        if (tweak)
            tweak(info);
        ASSERT_TRUE(OnIo([&] {
            m_session = std::make_shared<TestSession>(&m_conn, vqnettest::NetIo(), "{}", std::move(info));
            m_session->tick_period = std::chrono::milliseconds(5);
            if (start)
                m_session->start();
        }));
    }

    vqnet::ip_info Address(const std::string& protocol, unsigned port = 80)
    {
        vqnet::ip_info i;
        i.host = "127.0.0.1";
        i.port = port;
        i.protocol = protocol;
        return i;
    }

    // Counts over all events recorded so far, so a test that compares counts around a step must
    // clear the events or allow for the earlier ones.
    int Count(unsigned code) { return LoginCalls::Count(m_calls.Events(), code); }
    // Reads the whole log on each call. The directory belongs to the fixture object, which gtest
    // builds anew for each test, so occurrences from other tests are not counted.
    std::string Log() { return vqnettest::ReadFile(m_dir.file("net.log")); }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    vqnet::DevConnection m_conn;
    LoginCalls m_calls;
    // Declared last and therefore destroyed first: the session was given a raw pointer to m_conn
    // and callbacks made by m_calls, and both must outlive it.
    std::shared_ptr<TestSession> m_session;
};

TEST_F(NetLoginState, ResolutionThatNeverAnswersTimesOutAndStartsAgain)
{
    Make();
    // start() ran inside Make's io job, so the first resolution has been asked for by the time
    // Make returns.
    EXPECT_EQ(m_session->starts, 1);
    ASSERT_TRUE(m_calls.WaitCode(2));
    EXPECT_NE(Log().find("session_conn:on_fail, msg:p2p_time_out"), std::string::npos);
    // Reconnect on: after the retry phase the resolution starts again.
    ASSERT_TRUE(m_calls.WaitFor([&](const std::vector<LoginEvent>&) { return m_session->starts >= 2; }));
}

TEST_F(NetLoginState, BadResolutionResultsAreRefused)
{
    // With reconnect off, a refused result is not followed by a retry that could add its own
    // message 2 to the count below.
    Make([](vqnet::dev_login_info& i) { i.reconnect = false; });
    // Each record breaks one rule: the protocol must be a concrete one and not "auto", the port
    // must not be 0, and neither protocol nor host may be empty.
    const vqnet::ip_info bad[] = {Address("auto"), Address("http", 0), Address(""), [&] {
                                      vqnet::ip_info i = Address("http");
                                      i.host.clear();
                                      return i;
                                  }()};
    for (const vqnet::ip_info& i : bad)
        ASSERT_TRUE(OnIo([&] { m_session->on_success("x", i, false); }));
    // One message 2 and one log line for each of the four records: a refusal does not silence the
    // next one.
    EXPECT_EQ(Count(2), 4);
    EXPECT_EQ(vqnettest::Occurrences(Log(), "on_fail, msg:on_success parameter error"), 4);
    // A missing holder and a holder without an HTTP connection both pass; what counts is that no
    // login was begun with a refused address.
    EXPECT_FALSE(m_session->holder() && m_session->holder()->http());
}

TEST_F(NetLoginState, LoginThatNeverCompletesTimesOutAndStaysDownWithoutReconnect)
{
    Make([](vqnet::dev_login_info& i) { i.reconnect = false; });
    // "none" passes the parameter check but leads to no login that completes, so the machine
    // enters its connect phase and can leave it only by the time limit.
    ASSERT_TRUE(OnIo([&] { m_session->on_success("x", Address("none"), false); }));
    EXPECT_EQ(Count(156), 1); // found without the agent
    ASSERT_TRUE(m_calls.WaitCode(2));
    EXPECT_NE(Log().find("on_fail, msg:conn_time_out"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // 60 ticks
    // A retry during the wait would show as a second message 2 or a second start, and the state
    // would have moved on from 2.
    EXPECT_EQ(Count(2), 1);
    EXPECT_EQ(m_session->starts, 1);
    EXPECT_EQ(m_session->state(), 2);
}

TEST_F(NetLoginState, SixthAttemptRestartsTheResolution)
{
    Make();
    // The address is handed over once. The machine keeps it for its retries, and asks for a new
    // resolution only after the attempts are used up.
    ASSERT_TRUE(OnIo([&] { m_session->on_success("x", Address("none"), false); }));
    ASSERT_TRUE(m_calls.WaitFor([&](const std::vector<LoginEvent>&) { return m_session->starts >= 2; },
                                std::chrono::seconds(15)));
    const std::string log = Log();
    // The first attempt and five retries each time out, which makes six lines. The restart is
    // logged once, and it raises starts from 1 to 2.
    EXPECT_EQ(vqnettest::Occurrences(log, "on_fail, msg:conn_time_out"), 6);
    EXPECT_EQ(vqnettest::Occurrences(log, "on_fail, msg:connect 5 times failed, restart p2p"), 1);
    EXPECT_LT(log.find("connect 5 times failed"), log.rfind("conn_time_out") + 100000);
}

TEST_F(NetLoginState, PathModeMessagesGoOncePerModeAndExpireWithoutListener)
{
    // The machine is not started, so no tick and no timeout can add messages between the calls
    // below.
    Make({}, false);
    int job = 0;
    ASSERT_TRUE(OnIo([&] {
        // The empty first argument means there is no key fetcher to notify, so path messages for
        // port 555 reach the login callbacks that m_calls records.
        m_session->register_p2p_mode_listen({}, &job, 555, vqnet::class_info::login_connection);
        m_session->on_vq_p2p_msg(555, 1, "eu,us", "eu");
        m_session->on_vq_p2p_msg(555, 1, "eu,us", "eu");
        m_session->on_vq_p2p_msg(555, 2, "", "");
        m_session->on_vq_p2p_msg(555, 9, "", "");
    }));
    std::vector<unsigned> codes = m_calls.MessageCodes();
    // Four calls give three codes, because the repeated mode 1 is dropped. The unlisted mode 9 is
    // still reported and does not end the connection: running stays true.
    EXPECT_EQ(codes, (std::vector<unsigned>{122, 127, 157}));
    const std::vector<LoginEvent> ev = m_calls.Events();
    EXPECT_EQ(ev[0].mode_record_size, 144u);
    // The message carries the full region list from the third argument, not the single region "eu"
    // from the fourth.
    EXPECT_EQ(ev[0].region, "eu,us");
    EXPECT_TRUE(m_conn.running);

    // A message for a port nobody listens on waits at most 5 ticks.
    m_calls.Clear();
    // Waiting messages age by ticks, and ticks need start(). The message is queued first so that
    // it is already waiting when they begin.
    ASSERT_TRUE(OnIo([&] {
        m_session->on_vq_p2p_msg(777, 0, "", "");
        m_session->start();
    }));
    // Five ticks of 5 ms are 25 ms, so after 200 ms the message has expired with a wide margin,
    // even on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // 40 ticks
    int job2 = 0;
    ASSERT_TRUE(OnIo([&] { m_session->register_p2p_mode_listen({}, &job2, 777, vqnet::class_info::login_connection); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 121 is the code watched for mode 0. Had the old message still been waiting, this late
    // registration would have delivered it.
    EXPECT_EQ(Count(121), 0);
    // Registration from another thread is posted and waited for.
    m_session->unregister_p2p_mode_listen(&job2);
    // The listener was removed by its job pointer, so the same port has no receiver again and the
    // new message must stay silent.
    ASSERT_TRUE(OnIo([&] { m_session->on_vq_p2p_msg(777, 0, "", ""); }));
    EXPECT_EQ(Count(121), 0);
}

// Records the notifications in a plain vector without a lock. That works because the test triggers
// them on the io thread and reads the vector after OnIo has returned.
class CountingFetcher : public vqnet::GetPrivateKey {
public:
    void notify_p2p_mode(void* job, vqnet::class_info kind, int mode, const std::string& regions,
                         const std::string&) override
    {
        calls.push_back({job, static_cast<int>(kind), mode, regions});
    }
    struct call {
        void* job;
        int kind;
        int mode;
        std::string regions;
    };
    std::vector<call> calls;
};

// A listener with a fetcher differs from the login connection in two ways: a repeated mode is
// passed on again, so two equal messages give two calls, and nothing goes to the login callbacks.
TEST_F(NetLoginState, KeyFetchListenersHearEveryChange)
{
    Make({}, false);
    auto fetcher = std::make_shared<CountingFetcher>();
    int job = 0;
    ASSERT_TRUE(OnIo([&] {
        m_session->register_p2p_mode_listen(fetcher, &job, 600, vqnet::class_info::preview);
        m_session->on_vq_p2p_msg(600, 0, "r", "");
        m_session->on_vq_p2p_msg(600, 0, "r", "");
    }));
    ASSERT_EQ(fetcher->calls.size(), 2u);
    // The job pointer comes back unchanged, so a fetcher can tell which of its jobs is meant. Kind
    // 2 is the integer value of class_info::preview.
    EXPECT_EQ(fetcher->calls[0].job, &job);
    EXPECT_EQ(fetcher->calls[0].kind, 2);
    EXPECT_TRUE(m_calls.MessageCodes().empty());
}

TEST_F(NetLoginState, BinaryLoginKeepsItsRecord)
{
    Make({}, false);
    // Each byte holds its own offset modulo 256, so a copied byte shows where it came from. Bytes
    // 160 to 163 are then overwritten with the login value, which the session is expected to read
    // from that offset.
    std::vector<std::uint8_t> reply(300);
    for (std::size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<std::uint8_t>(i);
    const std::uint32_t value = 0x5A5A0001;
    std::memcpy(reply.data() + 160, &value, 4);
    std::vector<char> out(400, 0);
    bool got = true;
    // Before a login there is no record to hand out, so the call answers false. Starting got at
    // true makes sure that the false comes from the call.
    ASSERT_TRUE(OnIo([&] { got = m_session->GetDevInfoEx(out.data(), 400); }));
    EXPECT_FALSE(got) << "not logged in";
    ASSERT_TRUE(OnIo([&] {
        m_session->LoginStatusFunc(101, reply.data(), reply.size(), vqnet::VQ_PROTECT_SCRAMBLE);
        // Asks for 100 of the 300 stored bytes. Byte 99 must arrive, and byte 100 must keep the
        // zero it was created with, or the caller's buffer would be overrun.
        got = m_session->GetDevInfoEx(out.data(), 100);
    }));
    EXPECT_TRUE(got);
    EXPECT_EQ(static_cast<unsigned char>(out[99]), 99u);
    EXPECT_EQ(out[100], 0) << "min(stored, asked)";
    // The order is part of the check: 157 is reported before 101 announces the login.
    EXPECT_EQ(m_calls.MessageCodes(), (std::vector<unsigned>{157, 101}));
    EXPECT_TRUE(m_conn.logged_in);
    {
        // The login record is shared between threads, so it is read under the connection's mutex.
        std::lock_guard<std::mutex> lock(m_conn.mutex);
        EXPECT_EQ(static_cast<std::uint32_t>(m_conn.login_info.login_value), value);
        EXPECT_EQ(m_conn.login_info.mode_flag, 2);
        // The two crypto_mode fields use different numbering: for the same scramble login the one
        // in login_info is 1 and the one on the connection is 2.
        EXPECT_EQ(m_conn.login_info.crypto_mode, 1);
        EXPECT_EQ(m_conn.crypto_mode, 2u);
    }
    // A reply over 2048 bytes keeps the previous record.
    std::vector<std::uint8_t> big(2049, 0xEE);
    ASSERT_TRUE(OnIo([&] {
        m_session->LoginStatusFunc(101, big.data(), big.size(), vqnet::VQ_PROTECT_AES256_GCM);
        got = m_session->GetDevInfoEx(out.data(), 400);
    }));
    EXPECT_EQ(static_cast<unsigned char>(out[299]), 299u & 0xFF);
    // Here 400 bytes are asked for and 300 are stored, so the copy ends at the stored size.
    // Together with the earlier request for 100, both sides of the minimum are covered.
    EXPECT_EQ(out[300], 0);
    // Alarm reports reach the raw-data callback only while logged in.
    vqnet::MsgHeadWrap head;
    // The sub value of the head becomes the event code, which is why the test counts code 77.
    head.sub = 77;
    head.size = 3;
    const std::uint8_t body[3] = {'a', 'b', 'c'};
    ASSERT_TRUE(OnIo([&] { m_session->ProcessAlarmReport(head, body); }));
    ASSERT_EQ(Count(77), 1);
    // The loss and the second report run in one io job, so nothing can come between them. The
    // count stays at 1 because the report arrives after the login has ended.
    ASSERT_TRUE(OnIo([&] {
        m_session->LoginStatusFunc(2, boost::system::error_code(), "lost", nullptr);
        m_session->ProcessAlarmReport(head, body);
    }));
    EXPECT_EQ(Count(77), 1);
    EXPECT_FALSE(m_conn.logged_in);
    EXPECT_EQ(m_conn.login_event.WaitEvent(0), 0);
}

TEST_F(NetLoginState, RequestsWithoutMediaConnectionAnswerAtOnce)
{
    Make({}, false);
    auto promise = std::make_shared<std::promise<unsigned>>();
    std::future<unsigned> result = promise->get_future();
    // Starts at true so that the false expected below has to come from get_private_key.
    bool key = true;
    ASSERT_TRUE(OnIo([&] {
        m_session->_QuerySet(promise, nullptr, 0, 1, 0, vqnet::reply_destination());
        m_session->_RemoteTestStop(1, nullptr);
        key = m_session->get_private_key(1);
    }));
    // Waiting with a limit first turns an unanswered request into a failed test, where get() alone
    // would block for good. The answer without a media connection is 0.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    EXPECT_FALSE(key);
    m_session->SetCheckEven("{\"ext_data\":{}}"); // from this thread: posted, no effect without a login
    // An empty job queued behind the posted SetCheckEven: when it returns, the posted call has run
    // while the session still exists.
    ASSERT_TRUE(OnIo([] {}));
}

// The release runs the state machine's stop before the io thread ends: its login
// connection is gone and its resolution stopped (a machine merely left behind by the
// ended loop would still hold both).
TEST_F(NetLoginState, ReleaseStopsTheStateMachine)
{
    Make();
    ASSERT_TRUE(OnIo([&] { m_session->on_success("x", Address("none"), false); }));
    bool holding = false;
    int stops = 0;
    // Both values are taken before the release, because resolution may already have been stopped
    // earlier in the login. A stop by the release then shows as a count above this one.
    ASSERT_TRUE(OnIo([&] {
        holding = m_session->holder() != nullptr;
        stops = m_session->stops;
    }));
    ASSERT_TRUE(holding);
    // After this there is no io thread to hand jobs to, so the session is examined directly from
    // the test thread.
    vqnettest::ResetNetLibrary();
    EXPECT_EQ(m_session->holder(), nullptr);
    EXPECT_GT(m_session->stops.load(), stops);
    EXPECT_FALSE(m_conn.logged_in);
    int job = 0;
    // From a foreign thread this call normally posts a job and waits for it. With the loop gone it
    // must return instead of waiting for a job that will not run.
    m_session->register_p2p_mode_listen({}, &job, 1, vqnet::class_info::preview); // fails at once
    // Released here so that TearDown finds no session and does not try to stop it through OnIo.
    m_session.reset();
}

// --- the HTTP reply entry as a table

struct ReplyCase {
    const char* name;
    int status;
    const char* body;
    vqnet::conn_stage stage;
    // Decides what a login_range reply without http_api_version means: with the check on it gives
    // 158 and false, with the check off the login goes on with 65504. A null "data" passes even
    // with the check on, without any event.
    bool version_check;
    int message;      // 0: none
    // The return value of LoginStatusFunc. It is false for each status other than 200 in the
    // table, and also for a 200 whose body cannot be used at that stage.
    bool answer;
    // Compared for events of the message kind alone; the test skips it for the others, such as
    // 65504.
    bool message_has_body;
};

class NetLoginReply : public NetLoginState, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(NetLoginReply, MapsStatusAndBody)
{
    const ReplyCase& c = GetParam();
    Make([&](vqnet::dev_login_info& i) { i.enable_http_api_version_check = c.version_check; }, false);
    // Set to the opposite of the expected value, so a call that did not assign it would fail the
    // comparison.
    bool answer = !c.answer;
    bool sw = false;
    ASSERT_TRUE(OnIo([&] {
        answer = m_session->LoginStatusFunc(c.status, c.body, c.stage, std::string("sid=1"), std::string("tok"), sw);
    }));
    EXPECT_EQ(answer, c.answer);
    const std::vector<LoginEvent> ev = m_calls.Events();
    if (c.message == 0) {
        EXPECT_TRUE(ev.empty()) << ev.size();
        return;
    }
    // One reply gives at most one event: a row that names a message allows no second one beside
    // it.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, static_cast<unsigned>(c.message));
    if (ev[0].kind == LoginEvent::message) {
        EXPECT_EQ(ev[0].has_data, c.message_has_body);
        if (c.message_has_body)
            EXPECT_EQ(ev[0].text, c.body);
    }
}

using vqnet::conn_stage;
// For status 400 the error_code in the body picks the message. An unknown code, a code of the
// wrong type, a missing code and a body that is not JSON all fall back to 155, so a malformed
// reply still ends the login with a message. 401 and 404 have their own codes whatever the body,
// while 500 and a 307 fed in directly share 105. An empty body is reported as no data.
INSTANTIATE_TEST_SUITE_P(
    Replies, NetLoginReply,
    ::testing::Values(
        ReplyCase{"unauthorized", 401, "", conn_stage::login_first, false, 104, false, false},
        ReplyCase{"not_found", 404, "nf", conn_stage::device_info, false, 161, false, true},
        ReplyCase{"server_error", 500, "{}", conn_stage::device_info, false, 105, false, true},
        ReplyCase{"redirect", 307, "", conn_stage::login_first, false, 105, false, false},
        ReplyCase{"blocked", 400, R"({"error_code":"login_failed_or_block"})", conn_stage::login_first, false, 153, false, true},
        ReplyCase{"illegal", 400, R"({"error_code":"illegal_param"})", conn_stage::login_first, false, 155, false, true},
        ReplyCase{"verify", 400, R"({"error_code":"verify_failed"})", conn_stage::login_first, false, 104, false, true},
        ReplyCase{"have_login", 400, R"({"error_code":"have_login"})", conn_stage::login_first, false, 159, false, true},
        ReplyCase{"black_ip", 400, R"({"error_code":"black_ip"})", conn_stage::login_first, false, 162, false, true},
        ReplyCase{"reboot", 400, R"({"error_code":"device_reboot"})", conn_stage::login_first, false, 163, false, true},
        ReplyCase{"double", 400, R"({"error_code":"need_double_check"})", conn_stage::login_first, false, 164, false, true},
        ReplyCase{"unknown_code", 400, R"({"error_code":"other"})", conn_stage::login_first, false, 155, false, true},
        ReplyCase{"code_wrong_type", 400, R"({"error_code":5})", conn_stage::login_first, false, 155, false, true},
        ReplyCase{"no_code", 400, "{}", conn_stage::login_first, false, 155, false, true},
        ReplyCase{"bad_400", 400, "<html>", conn_stage::login_first, false, 155, false, true},
        ReplyCase{"range_unparsable", 200, "{", conn_stage::login_range, false, 0, false, false},
        ReplyCase{"range_no_data", 200, R"({"data":null})", conn_stage::login_range, true, 0, true, false},
        ReplyCase{"range_first_login", 200, R"({"data":{"first_login_flag":true}})", conn_stage::login_range, true, 154, false, true},
        ReplyCase{"range_no_version", 200, R"({"data":{"password_enc":true}})", conn_stage::login_range, true, 158, false, true},
        ReplyCase{"range_null_version", 200, R"({"data":{"http_api_version":null}})", conn_stage::login_range, true, 158, false, true},
        ReplyCase{"range_version", 200, R"({"data":{"http_api_version":"1"}})", conn_stage::login_range, true, 65504, true, false},
        ReplyCase{"range_unchecked", 200, R"({"data":{}})", conn_stage::login_range, false, 65504, true, false},
        ReplyCase{"login", 200, "{}", conn_stage::login_first, false, 0, true, false},
        ReplyCase{"device_unparsable", 200, "[", conn_stage::device_info, false, 0, false, false},
        ReplyCase{"device_no_data", 200, "{}", conn_stage::device_info, false, 0, true, false},
        ReplyCase{"channel_unparsable", 200, "x", conn_stage::channel_info, false, 0, false, false},
        ReplyCase{"event_check", 200, R"({"data":{}})", conn_stage::event_check, false, 65502, true, false},
        ReplyCase{"heart_beat", 200, "", conn_stage::heart_beat, false, 0, true, false},
        ReplyCase{"private_key", 200, "k", conn_stage::private_key, false, 0, true, false}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(NetLoginState, LoginRangeTextAndSwitchDevice)
{
    Make([](vqnet::dev_login_info& i) {
        // The two address pairs differ on purpose, so that the checks below can tell which one
        // ends up under which name in the JSON text.
        i.port = 80;
        i.real_ip_or_id = "127.0.0.9";
        i.real_port = 443;
        i.protocol = "https";
    }, false);
    // Carries state between the calls: the device_info reply sets it, and event_check reads it.
    // The order of the calls therefore matters.
    bool sw = false;
    const std::string range = R"({"data":{"http_api_version":"1"}})";
    ASSERT_TRUE(OnIo([&] {
        m_session->LoginStatusFunc(200, range, conn_stage::login_range, "", "", sw);
        // bits 40-43 of dev_type equal to 7: a switch device
        m_session->LoginStatusFunc(200, R"({"data":{"dev_type":7696581394432}})", conn_stage::device_info, "", "", sw);
        // The same reply with the flag unset gives 65502 in the table above; with the flag set it
        // gives 65503.
        m_session->LoginStatusFunc(200, "{}", conn_stage::event_check, "", "", sw);
    }));
    EXPECT_TRUE(sw);
    const std::vector<LoginEvent> ev = m_calls.Events();
    // The device_info reply reports nothing by itself, so the two events belong to login_range and
    // event_check.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].code, 65503u);
    Json::Value v;
    std::istringstream in(ev[0].text);
    Json::CharReaderBuilder b;
    std::string errs;
    ASSERT_TRUE(Json::parseFromStream(b, in, &v, &errs));
    // The names cross over: the address the login was asked for (ip_or_id, port) is written as
    // real_ip_or_id and real_port, and the one held in real_ip_or_id and real_port is written as
    // ip and port.
    EXPECT_EQ(v["info"]["real_ip_or_id"].asString(), "127.0.0.1");
    EXPECT_EQ(v["info"]["real_port"].asUInt(), 80u);
    EXPECT_EQ(v["info"]["ip"].asString(), "127.0.0.9");
    EXPECT_EQ(v["info"]["port"].asUInt(), 443u);
    EXPECT_EQ(v["info"]["protocol"].asString(), "https");
    EXPECT_EQ(v["info"]["is_https"].asInt(), 1);
    // The reply is embedded as an unparsed string, so the receiver gets it character for
    // character.
    EXPECT_EQ(v["info"]["login_range_info"].asString(), range);
}

// A 307 from the agent's address hands the new protocol and port to the running resolution.
struct RedirectCase {
    const char* name;
    const char* location;
    const char* protocol;
    unsigned port;
    // When set, the login is expected to end with message 3, and the protocol and port of the row
    // are not looked at.
    bool fails;
};

class NetLoginRedirect : public NetLoginState, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(NetLoginRedirect, FromTheAgent)
{
    const RedirectCase& c = GetParam();
    Json::Value cfg;
    cfg["location"] = c.location;
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    Make([](vqnet::dev_login_info& i) { i.reconnect = false; });
    // The host equals the ip_or_id set in Make, which is what makes this recorder count as the
    // agent. The port is the one the recorder really listens on.
    vqnet::ip_info at = Address("http", static_cast<unsigned>(m_rec.port()));
    ASSERT_TRUE(OnIo([&] { m_session->on_success("x", at, false); }));
    if (c.fails) {
        ASSERT_TRUE(m_calls.WaitCode(3));
        // A refused target ends the login; it does not fall back to a new resolution.
        EXPECT_EQ(m_session->starts, 1);
        return;
    }
    ASSERT_TRUE(m_calls.WaitFor([&](const std::vector<LoginEvent>&) { return m_session->redirects >= 1; }));
    EXPECT_EQ(m_session->starts, 1) << "the resolution goes on, never started again from the login text";
    std::string protocol;
    unsigned port = 1;
    // The wait above watches the atomic counter, which rises before the two fields are written.
    // Reading them in an io job places the read after the whole redirect call.
    ASSERT_TRUE(OnIo([&] {
        protocol = m_session->protocol;
        port = m_session->port;
    }));
    EXPECT_EQ(protocol, c.protocol);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(Count(3), 0);
}

// The rows mark the limits of the port: a missing one becomes the scheme's default (443 for
// https), 65535 is accepted, and 0, 65536 and 99999 are refused, as is a text that is no URL.
INSTANTIATE_TEST_SUITE_P(Redirects, NetLoginRedirect,
                         ::testing::Values(RedirectCase{"http_port", "http://10.0.0.1:8080/x", "http", 8080, false},
                                           RedirectCase{"https_default", "https://10.0.0.1/", "https", 443, false},
                                           RedirectCase{"highest_port", "http://10.0.0.1:65535/x", "http", 65535, false},
                                           RedirectCase{"port_zero", "http://10.0.0.1:0/x", "", 0, true},
                                           RedirectCase{"port_past_range", "http://127.0.0.1:99999/", "", 0, true},
                                           RedirectCase{"port_just_past_range", "https://10.0.0.1:65536/", "", 0, true},
                                           RedirectCase{"not_a_url", "::not a url::", "", 0, true}),
                         [](const ::testing::TestParamInfo<RedirectCase>& info) { return std::string(info.param.name); });

// The traces a login run writes with the HTTP and frame-data switches on, as one table:
// the agent's 307 names its address, the login record its creation and its end, and the
// parameter-reply walk its steps.
TEST_F(NetLoginState, TraceLinesOfALoginRun)
{
    gEnableHttpStatus = true;
    gEnableFrameData = true;
    Json::Value cfg;
    cfg["location"] = "http://10.0.0.1:8080/x";
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    Make([](vqnet::dev_login_info& i) { i.reconnect = false; });
    const vqnet::ip_info at = Address("http", static_cast<unsigned>(m_rec.port()));
    ASSERT_TRUE(OnIo([&] { m_session->on_success("x", at, false); }));
    ASSERT_TRUE(m_calls.WaitFor([&](const std::vector<LoginEvent>&) { return m_session->redirects >= 1; }));
    ASSERT_TRUE(OnIo([&] { m_session->stop(); }));
    // The record may be destroyed some time after stop() returns, so the log is polled for up to
    // 100 times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && Log().find("destroy session_conn_impl") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // A parameter reply of an 8-byte record and a list of one 8-byte element, then one
    // without a list.
    const std::uint8_t listed[] = {24, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 12, 0, 0, 0,
                                   8,  0, 0, 0, 8, 0, 0, 0, 5, 6, 7, 8};
    std::uint8_t out[8] = {};
    // The first word, 24, counts the bytes after it. The record fills bytes 4 to 11 and begins
    // with its own size, 8. The word at 12 gives a list length of 12, so the list runs from 16 to
    // 28, the end of the buffer, as the pos and posEnd trace shows.
    EXPECT_EQ(vqnet::ParseRspData(listed, sizeof listed, 1, out, 8, 8, [](const std::uint8_t*, std::size_t) {}), 1);
    const std::uint8_t alone[] = {8, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4};
    // An expected list element size of 0 and no callback select the form without a list, where the
    // first word, 8, covers just the record.
    EXPECT_EQ(vqnet::ParseRspData(alone, sizeof alone, 1, out, 8, 0, nullptr), 1);
    gEnableFrameData = false;

    const std::string log = Log();
    struct Line {
        const char* what;
        const char* pattern;
    };
    // Each pattern is searched in the whole log, so the order of the lines is not checked. The
    // closing bracket in the last pattern keeps it from matching the line with asterisks that a
    // reply with a list writes.
    const Line lines[] = {
        {"the agent's redirect with its address",
         R"(===\[ip:null, this:0x[0-9a-f]+\]: 307, redirect:http://10\.0\.0\.1:8080/x, port:8080, protocol:http\n)"},
        {"the login record made", R"(===\[ip:null, this:(0x[0-9a-f]+)\]: create session_conn_impl\n)"},
        {"the login record ended", R"(===\[ip:null, this:0x[0-9a-f]+\]: destroy session_conn_impl\n)"},
        {"the reply's sizes", R"(---get paramters paramSize=8 listParamSize=8\n)"},
        {"the list's place", R"(---get paramters pos=16 posEnd=28\n)"},
        {"the list's element", R"(---get paramters count=1 rspListElementSize=8 rspListParamSize=8\n)"},
        {"a reply with a list", R"(\*\*\*\*\*get paramters true\n)"},
        {"a reply without a list", R"(\] ---get paramters true\n)"},
    };
    for (const Line& l : lines)
        EXPECT_TRUE(std::regex_search(log, std::regex(l.pattern))) << l.what << "\n" << log.substr(0, 4000);
    // The record that was made is the one that ended.
    std::smatch made;
    // Captures the address from the creation line and looks for the same one in the destroy line,
    // since the patterns above would also accept two different records.
    ASSERT_TRUE(std::regex_search(log, made, std::regex(R"(this:(0x[0-9a-f]+)\]: create session_conn_impl)")));
    EXPECT_NE(log.find("this:" + made[1].str() + "]: destroy session_conn_impl"), std::string::npos);
}

// A 307 from any other address is a failed reply: the login ends in 105 and 3, and the
// address is not looked for again.
TEST_F(NetLoginState, RedirectFromAnotherAddressFails)
{
    Json::Value cfg;
    cfg["address"] = "127.0.0.2";
    cfg["location"] = "http://10.0.0.1:8080/x";
    ASSERT_TRUE(m_rec.StartHttp(cfg));
    Make([](vqnet::dev_login_info& i) { i.reconnect = false; });
    vqnet::ip_info at = Address("http", static_cast<unsigned>(m_rec.port()));
    at.host = m_rec.address();
    ASSERT_TRUE(OnIo([&] { m_session->on_success("x", at, false); }));
    ASSERT_TRUE(m_calls.WaitCode(3));
    // 40 ticks in which a wrongly restarted resolution would raise starts above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Count(105), 1);
    EXPECT_EQ(m_session->starts, 1);
    EXPECT_FALSE(m_conn.logged_in);
}

} // namespace
