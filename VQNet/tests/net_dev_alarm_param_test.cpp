// The alarm-parameter channel through the C interface against the simulated recorder: the
// opening request's body, message 1, parameter texts byte for byte both ways (a main code
// other than 283 is not delivered, a text before the opening is not sent), heartbeats, a
// silent device closed after four unanswered heartbeats and reopened at once, a refused
// opening tried again after the pause, and stops that return at once.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "net_http_fixture.h"
#include "simrec_process.h"
#include "vq_alarm/CAlarmParamInfo.h"
#include "vq_conn/DevConnection.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

// The channel reports while the test thread polls, so the callbacks and the two readers share one
// mutex. The readers return copies, which lets a test compare them without holding the lock.
struct Receiver {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<unsigned> codes;
    std::vector<std::chrono::steady_clock::time_point> code_times;

    static void OnData(const char* body, unsigned length, void* user)
    {
        auto* r = static_cast<Receiver*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        // Pointer and length rather than a C string: a zero byte inside the body would stay in the
        // copy and show in a byte-for-byte comparison.
        r->texts.emplace_back(body, length);
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* r = static_cast<Receiver*>(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->codes.push_back(code);
        r->code_times.push_back(std::chrono::steady_clock::now());
    }
    std::vector<unsigned> Codes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
};

std::string Hex(const std::string& s)
{
    return vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

class NetDevAlarmParam : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        // These times are shared by the whole process, not held per connection. A test that needs
        // other values sets them before Start, and TearDown puts the defaults back so that none
        // leak into the next test.
        vqnet::alarm_param_times().receive_seconds = 1;
    }
    // Teardown goes from the inside out: the job, then the connection that carries it, then the
    // recorder, then the library. Both handles may be null here, as when a test has stopped the
    // job itself.
    void TearDown() override
    {
        VQNetStopAlarmParamInfo(&m_job);
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        vqnet::alarm_param_times() = vqnet::alarm_param_timing();
    }
    // `login_type` other than 0: the connection goes by device id (type 3 reaches the
    // recorder by the id text as an address, with no id server and no agent).
    void Start(const Json::Value& alarm, int announced, unsigned login_type = 0)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        c["alarm_param"] = alarm;
        // The recorder takes its whole behaviour from this configuration, so `alarm` has to be
        // complete before Start is called.
        ASSERT_TRUE(m_rec.Start(c));
        VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        r.login_type = login_type;
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        // The job is started only on a connection that is logged in, so the openings a test counts
        // are not mixed up with a login still under way.
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));
        VQNetAlarmParamInfoParam p{};
        p.data_callback = &Receiver::OnData;
        p.message_callback = &Receiver::OnMessage;
        p.user_data = &m_r;
        m_job = VQNetStartAlarmParamInfo(m_conn, &p);
        ASSERT_NE(m_job, nullptr);
    }
    // Returns the library's own result: 1 for a text that went out, 0 for one it turned down.
    int Send(const std::string& text)
    {
        VQNetAlarmParamJson j{};
        j.param = text.data();
        j.param_size = static_cast<int>(text.size());
        return VQNetSendAlarmParamJson(m_job, &j);
    }
    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    void* m_conn = nullptr;
    void* m_job = nullptr;
    Receiver m_r;
};

class NetDevAlarmParamModes : public NetDevAlarmParam, public ::testing::WithParamInterface<int> {};

TEST_P(NetDevAlarmParamModes, TextsTravelByteForByteBothWays)
{
    // The letter c after the two UTF-8 bytes is written as \x63 because a hex escape takes in
    // every hex digit that follows; a plain c would become part of \xbc.
    const std::string from_device = "{\"Alarm\":{\"zone\":\"K\xc3\xbc\x63he\",\"on\":true}}";
    Json::Value alarm;
    alarm["echo"] = true;
    Json::Value other;
    // This text is a well-formed "{}" and goes out before the 283 one. Once the 283 text has
    // arrived, the missing first text can only be due to its main code, not to timing or a bad
    // body.
    other["main"] = 40;
    other["body_hex"] = "7b7d";
    alarm["after_open"].append(other);
    Json::Value text;
    text["main"] = 283;
    text["body_hex"] = Hex(from_device);
    alarm["after_open"].append(text);
    Start(alarm, GetParam());

    ASSERT_TRUE(WaitUntil([&] { return m_r.Texts().size() == 1; }, 20000));
    EXPECT_EQ(m_r.Codes(), (std::vector<unsigned>{1}));
    EXPECT_EQ(m_r.Texts()[0], from_device) << "main code 40 is not delivered, 283 is, byte for byte";

    const auto opens = Notes("alarm param open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["size"].asInt(), 264);
    EXPECT_EQ(opens[0]["length_field"].asUInt(), 264u);
    EXPECT_EQ(opens[0]["login_value"].asUInt(), 0x37373737u);
    EXPECT_TRUE(opens[0]["rest_zero"].asBool());

    const std::string to_device = "{\n\t\"Set\" : \"\xe6\x97\xa5\\u0000\"\n}";
    ASSERT_EQ(Send(to_device), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_r.Texts().size() == 2; }, 20000));
    const auto sent = Notes("alarm param text");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["hex"].asString(), Hex(to_device));
    EXPECT_EQ(m_r.Texts()[1], to_device);

    // The codes are compared without a wait, so message 2 has to be delivered before the stop
    // returns. The stop also clears the caller's handle.
    VQNetStopAlarmParamInfo(&m_job);
    EXPECT_EQ(m_job, nullptr);
    EXPECT_EQ(m_r.Codes(), (std::vector<unsigned>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Protection, NetDevAlarmParamModes, ::testing::Values(-1, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 4 ? "aes_gcm" : "scramble"; });

// How a long text leaves: on a connection by device id without an id-server address, a
// message over 102400 bytes (head and body) goes in pieces of 1024 bytes with 5 ms after
// each, so its arrival takes at least half a second; otherwise in one send. Either way
// it arrives whole, and its echo comes back whole.
struct PiecesCase {
    const char* name;
    unsigned login_type;
    std::size_t text_size;
    // Whether the arrival is expected to be spread out by the pauses.
    bool pieces;
};

class NetDevAlarmParamPieces : public NetDevAlarmParam, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(NetDevAlarmParamPieces, LongTextsArriveWhole)
{
    const PiecesCase& pc = GetParam();
    Json::Value alarm;
    alarm["echo"] = true;
    Start(alarm, -1, pc.login_type);
    // Message 1 marks the channel as open; a text sent earlier would be turned down with 0.
    ASSERT_TRUE(WaitUntil([&] { return m_r.Codes().size() == 1; }, 20000));
    std::string text = "{\"Set\":\"";
    // Fills up to two bytes short of the size, leaving room for the closing quote and brace. The
    // alphabet repeats every 26 letters and 1024 is not a multiple of 26, so neighbouring pieces
    // differ and a swap of two would show.
    for (std::size_t i = 0; text.size() < pc.text_size - 2; ++i)
        text.push_back(static_cast<char>('a' + i % 26));
    text += "\"}";
    ASSERT_EQ(text.size(), pc.text_size);
    ASSERT_EQ(Send(text), 1);
    ASSERT_TRUE(WaitUntil([&] { return m_r.Texts().size() == 1; }, 20000));
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing texts of 100,000
    // characters and more.
    EXPECT_TRUE(m_r.Texts()[0] == text) << "the echo came back whole";
    const auto sent = Notes("alarm param text");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["size"].asUInt64(), pc.text_size);
    EXPECT_TRUE(sent[0]["hex"].asString() == Hex(text)) << "the recorder got the text byte for byte";
    const double span = sent[0]["span"].asDouble();
    if (pc.pieces) {
        // 101 pieces with a 5 ms pause after each but the last.
        EXPECT_GE(span, 0.45);
        // TCP may join several pieces into one receive, so the bound lies far below the number of
        // pieces.
        EXPECT_GE(sent[0]["receives"].asInt(), 10);
    } else {
        // Kept below the 0.45 s asked of the paced case, so the two outcomes cannot overlap.
        EXPECT_LT(span, 0.4);
    }
    RecordProperty("arrival_s", std::to_string(span));
    RecordProperty("receives", sent[0]["receives"].asInt());
}

// The 16 is the message head. The first case makes 102385 + 16 = 102401 bytes, one over the limit,
// and the second exactly 102400, which still goes in one send. The third is far larger but logs in
// by address, so size alone does not lead to pieces.
INSTANTIATE_TEST_SUITE_P(
    Logins, NetDevAlarmParamPieces,
    ::testing::Values(PiecesCase{"id_login_over_the_threshold", 3, 102400 - 16 + 1, true},
                      PiecesCase{"id_login_at_the_threshold", 3, 102400 - 16, false},
                      PiecesCase{"address_login", 0, 300000, false}),
    [](const ::testing::TestParamInfo<PiecesCase>& i) { return std::string(i.param.name); });

TEST_F(NetDevAlarmParam, HeartbeatsKeepTheChannel)
{
    vqnet::alarm_param_times().heartbeat_ms = 300;
    Start(Json::Value(Json::objectValue), 4);
    // Six is more than the four unanswered heartbeats that would close the channel, so reaching it
    // on a single opening shows that the answers are counted. The gap checked below is 0.2 s, not
    // 0.3 s, to allow for jitter.
    ASSERT_TRUE(WaitUntil([&] { return Notes("alarm param heartbeat").size() >= 6; }, 20000));
    const auto beats = Notes("alarm param heartbeat");
    for (std::size_t i = 1; i < beats.size(); ++i)
        EXPECT_GE(beats[i]["t"].asDouble() - beats[i - 1]["t"].asDouble(), 0.2) << i;
    EXPECT_EQ(Notes("alarm param open").size(), 1u) << "answered heartbeats keep the channel";
    EXPECT_EQ(m_r.Codes(), (std::vector<unsigned>{1}));
}

TEST_F(NetDevAlarmParam, FourUnansweredHeartbeatsCloseAndReopenAtOnce)
{
    vqnet::alarm_param_times().heartbeat_ms = 250;
    Json::Value alarm;
    alarm["silent"] = true;
    Start(alarm, -1);
    ASSERT_TRUE(WaitUntil([&] { return Notes("alarm param open").size() >= 2; }, 20000));
    const auto codes = m_r.Codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 1u);
    EXPECT_EQ(codes[1], 2u);
    const auto opens = Notes("alarm param open");
    const auto beats = Notes("alarm param heartbeat");
    // Heartbeats of the reopened channel may already be in the notes, so only those earlier than
    // the second opening count.
    std::size_t before = 0;
    for (const Json::Value& b : beats)
        before += b["t"].asDouble() < opens[1]["t"].asDouble() ? 1 : 0;
    EXPECT_GE(before, 4u);
    // The reopening follows the close at once, not after the refusal pause.
    EXPECT_LT(opens[1]["t"].asDouble() - beats[3]["t"].asDouble(), 3.0);
}

TEST_F(NetDevAlarmParam, RefusedOpeningWaitsThenTriesAgain)
{
    vqnet::alarm_param_times().reopen_wait_ms = 1500;
    Json::Value alarm;
    // The results are used in order: the first opening is refused with 5, the second accepted with
    // 0.
    alarm["results"].append(5);
    alarm["results"].append(0);
    Start(alarm, 4);
    ASSERT_TRUE(WaitUntil([&] { return !Notes("alarm param open").empty(); }, 20000));
    // Long enough for a stray message to show, yet well inside the 1500 ms pause, so the Send
    // below still meets a channel that is not open.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(m_r.Codes().empty()) << "a refusal sends no message";
    EXPECT_EQ(Send("{}"), 0) << "a text before the opening is not sent";
    ASSERT_TRUE(WaitUntil([&] { return m_r.Codes().size() == 1; }, 20000));
    const auto opens = Notes("alarm param open");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_GE(opens[1]["t"].asDouble() - opens[0]["t"].asDouble(), 1.3);
    // The text turned down during the pause was not kept back and sent once the channel opened.
    EXPECT_TRUE(Notes("alarm param text").empty());
}

TEST_F(NetDevAlarmParam, StopDuringTheRefusalPauseReturnsAtOnce)
{
    Json::Value alarm;
    alarm["results"].append(5);
    Start(alarm, -1);
    ASSERT_TRUE(WaitUntil([&] { return !Notes("alarm param open").empty(); }, 20000));
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    VQNetStopAlarmParamInfo(&m_job);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Unlike a stop on an open channel, this one gives no message 2, since no opening ever
    // succeeded.
    EXPECT_TRUE(m_r.Codes().empty());
}

TEST_F(NetDevAlarmParam, RefusedArguments)
{
    Start(Json::Value(Json::objectValue), 4);
    // With the channel open, each 0 below comes from the argument itself and not from a missing
    // opening.
    ASSERT_TRUE(WaitUntil([&] { return m_r.Codes().size() == 1; }, 20000));
    std::string big(vqnet::kAlarmParamTextMax + 1, 'x');
    EXPECT_EQ(Send(big), 0) << "over 16 MiB";
    EXPECT_EQ(Send(""), 0);
    // Zeroed, so it has a null text pointer and size 0.
    VQNetAlarmParamJson none{};
    EXPECT_EQ(VQNetSendAlarmParamJson(m_job, &none), 0);
    EXPECT_EQ(VQNetSendAlarmParamJson(m_job, nullptr), 0);
    EXPECT_EQ(VQNetSendAlarmParamJson(nullptr, &none), 0);
    VQNetAlarmParamInfoParam p{};
    EXPECT_EQ(VQNetStartAlarmParamInfo(m_conn, &p), nullptr) << "the data callback is required";
    EXPECT_EQ(VQNetStartAlarmParamInfo(nullptr, &p), nullptr);
    VQNetStopAlarmParamInfo(nullptr);
    // Gives a text that was sent after all the time to reach the recorder before its absence is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Notes("alarm param text").empty());
}

} // namespace
