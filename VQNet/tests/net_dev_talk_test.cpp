// Two-way talk through the C interface against the simulated recorder, which logs every
// frame it receives and echoes it: A-law and µ-law frames of an ffmpeg-made 440 Hz sine
// reach a binary device (V0 packs, V1 frames sealed after a sealed acceptance) and an
// HTTP-API device (stream frames with sealed prefixes) byte for byte, and the echo,
// decoded by ffmpeg, keeps an SNR of 35 dB or more against the sine. Also the talk
// request by the caller's flags, half-duplex heartbeats without delivered frames, the
// busy device, frames dropped before the acceptance and when malformed, and the end: one
// 350, then one (null, 0), nothing after the stop.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "simrec_process.h"
#include "talk_audio_fixture.h"
#include "vq_conn/DevConnection.h"
#include "vq_talk/DevDualtalk.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

constexpr double kSeconds = 2.0;
constexpr std::uint32_t kLoginValue = 0x37373737;

// What the caller saw, in order: frames, codes and the (null, 0) end call.
struct Talker {
    struct Event {
        enum Kind { frame, code, end } kind;
        unsigned value = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::atomic<int> calls{0};

    static void OnData(const char* frame, unsigned length, void* user)
    {
        auto* t = static_cast<Talker*>(user);
        ++t->calls;
        Event e{frame ? Event::frame : Event::end};
        if (frame)
            e.bytes.assign(frame, frame + length);
        else
            e.value = length;
        std::lock_guard<std::mutex> lock(t->mutex);
        t->events.push_back(std::move(e));
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* t = static_cast<Talker*>(user);
        ++t->calls;
        Event e{Event::code};
        e.value = code;
        std::lock_guard<std::mutex> lock(t->mutex);
        t->events.push_back(std::move(e));
    }
    std::vector<Event> Copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::size_t Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::frame; }));
    }
    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::end; });
    }
    // The payloads of the delivered frames numbered from 1, joined in order (a device's
    // greeting is numbered 0).
    std::string Payloads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const Event& e : events)
            if (e.kind == Event::frame && e.bytes.size() >= 40 && (e.bytes[8] | e.bytes[9] | e.bytes[10] | e.bytes[11]))
                out.append(reinterpret_cast<const char*>(e.bytes.data()) + 40, e.bytes.size() - 40);
        return out;
    }
    // Codes and the end call, in order ("350", "end", ...).
    std::vector<std::string> Ends()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const Event& e : events) {
            if (e.kind == Event::code)
                out.push_back(std::to_string(e.value));
            else if (e.kind == Event::end)
                out.push_back("end:" + std::to_string(e.value));
        }
        return out;
    }
};

VQNetDualtalkParam Request(Talker& t)
{
    VQNetDualtalkParam p{};
    p.data_callback = &Talker::OnData;
    p.message_callback = &Talker::OnMessage;
    p.user_data = &t;
    return p;
}

// Hands `frame` in until the talk takes it (the acceptance may still be on its way).
bool SendWhenEstablished(void* talk, const std::vector<std::uint8_t>& frame)
{
    return WaitUntil(
        [&] { return VQNetSendDualtalkData(talk, frame.data(), static_cast<unsigned>(frame.size())) == 1; }, 20000);
}

class NetDevTalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        vqnet::talk_timing().session_step_ms = 100;
    }
    void TearDown() override
    {
        for (void*& h : m_handles)
            VQNetStopDualtalk(&h);
        VQNetConnectionStop(&m_conn);
        m_http.StopJobs();
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        vqnet::talk_timing() = vqnet::dualtalk_timing();
    }

    // A binary recorder announcing `announced` (-1: scrambling without SRP-6), logged in.
    void StartBinary(const Json::Value& talk, int announced)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        c["talk"] = talk;
        ASSERT_TRUE(m_rec.Start(c));
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));
    }
    // An HTTP-API recorder whose stream side echoes talk, with the session attached.
    void StartHttp(const char* frame_seal)
    {
        Json::Value streams;
        streams["talk_echo"] = true;
        streams["frame_seal"] = frame_seal;
        // The job talks once the device's first frame arrived.
        streams["talk_greeting"] = 160;
        streams["source_path"] = vqtest::MediaFixture("h264", "none", "h264", 2, "320x240");
        ASSERT_TRUE(m_rec.StartHttp(vqnettest::HttpStreamRecorderConfig(streams)));
        vqnettest::AttachHttpSession(m_http, m_rec.port(), "[127.0.0.1:talk]");
        vqnettest::SetLoggedIn(m_http);
    }

    void* Talk(void* conn, const VQNetDualtalkParam& p)
    {
        void* h = VQNetStartDualtalk(conn, &p);
        if (h)
            m_handles.push_back(h);
        return h;
    }
    void StopTalk(void* h)
    {
        for (void*& x : m_handles)
            if (x == h)
                VQNetStopDualtalk(&x);
    }
    Talker& NewTalker()
    {
        m_talkers.emplace_back();
        return m_talkers.back();
    }
    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }

    // Sends every frame once the talk took the first; true when each was taken.
    static bool SendAll(void* h, const std::vector<std::vector<std::uint8_t>>& frames)
    {
        if (frames.empty() || !SendWhenEstablished(h, frames[0]))
            return false;
        for (std::size_t i = 1; i < frames.size(); ++i) {
            if (VQNetSendDualtalkData(h, frames[i].data(), static_cast<unsigned>(frames[i].size())) != 1)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    std::list<Talker> m_talkers;
    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    void* m_conn = nullptr;
    vqnet::DevConnection m_http;
    std::vector<void*> m_handles;
};

// ---- the round trip ----

struct RoundTripCase {
    const char* name;
    const char* codec; // ffmpeg's raw format
    int announced;     // -1: V0 packs; 4: V1 frames sealed; 0 (HTTP): see `http`
    bool http;
    const char* frame_seal; // the HTTP recorder's sealing of its echo
    bool frames_sealed;     // V1: the acceptance asks for sealed frames
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetDevTalkRoundTrip : public NetDevTalk, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(NetDevTalkRoundTrip, EchoKeepsTheSineAndTheRecorderGetsEveryByte)
{
    const RoundTripCase& rc = GetParam();
    const std::string encoded = vqnettest::EncodedSine(rc.codec, kSeconds);
    const std::vector<std::int16_t> reference = vqnettest::ReferenceSine(kSeconds);
    if (encoded.empty() || reference.empty())
        GTEST_SKIP() << "ffmpeg could not make the sine";
    const auto frames = vqnettest::TalkFrames(encoded, std::string(rc.codec) == "alaw" ? 1 : 2);

    void* conn;
    if (rc.http) {
        StartHttp(rc.frame_seal);
        conn = &m_http;
    } else {
        Json::Value talk(Json::objectValue);
        talk["frames_sealed"] = rc.frames_sealed;
        StartBinary(talk, rc.announced);
        conn = m_conn;
    }
    Talker& t = NewTalker();
    void* h = Talk(conn, Request(t));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(SendAll(h, frames));
    const std::size_t greeting = rc.http ? 1 : 0;
    ASSERT_TRUE(WaitUntil([&] { return t.Frames() >= frames.size() + greeting; }, 20000)) << t.Frames();

    // What the recorder received, byte for byte and in order.
    std::vector<std::string> received;
    if (rc.http) {
        for (const Json::Value& e : m_rec.WireLog())
            if (e.isMember("payload_hex"))
                received.push_back(e["payload_hex"].asString());
        ASSERT_EQ(received.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(received[i], vqnettest::ToHex(frames[i].data(), frames[i].size())) << i;
    } else {
        const auto notes = Notes("talk frame");
        ASSERT_EQ(notes.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(notes[i]["header"].asString() + notes[i]["payload"].asString(),
                      vqnettest::ToHex(frames[i].data(), frames[i].size()))
                << i;
            EXPECT_EQ(notes[i]["sealed"].asBool(), rc.announced == 4 && rc.frames_sealed) << i;
        }
    }

    // The echo at the data callback, decoded by ffmpeg, against the sine.
    const std::vector<std::int16_t> decoded = vqnettest::DecodeSamples(rc.codec, t.Payloads(), m_dir.file("echo.raw"));
    EXPECT_EQ(decoded.size(), reference.size());
    const double snr = vqnettest::SnrDb(reference, decoded);
    EXPECT_GE(snr, 35.0);
    RecordProperty("snr_db", std::to_string(snr));

    StopTalk(h);
    const int calls = t.calls;
    const auto ends = t.Ends();
    EXPECT_EQ(ends, (std::vector<std::string>{"350", "end:0"}));
    ASSERT_FALSE(t.Copy().empty());
    EXPECT_EQ(t.Copy().back().kind, Talker::Event::end) << "(null, 0) is the last call";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(t.calls.load(), calls) << "nothing after the stop";
}

INSTANTIATE_TEST_SUITE_P(Roads, NetDevTalkRoundTrip,
                         ::testing::Values(RoundTripCase{"alaw_v0_packs", "alaw", -1, false, nullptr, false},
                                           RoundTripCase{"mulaw_v0_packs", "mulaw", -1, false, nullptr, false},
                                           RoundTripCase{"alaw_v1_sealed", "alaw", 4, false, nullptr, true},
                                           RoundTripCase{"mulaw_v1_sealed", "mulaw", 4, false, nullptr, true},
                                           RoundTripCase{"alaw_v1_clear", "alaw", 4, false, nullptr, false},
                                           RoundTripCase{"alaw_http_prefix", "alaw", 0, true, "prefix", false},
                                           RoundTripCase{"mulaw_http_whole", "mulaw", 0, true, "whole", false}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

// ---- the request by the caller's flags ----

TEST_F(NetDevTalk, RequestByFlags)
{
    StartBinary(Json::Value(Json::objectValue), 4);
    struct Row {
        const char* name;
        bool channel_talk, duplex, analog;
        std::uint32_t channel;
        int main;
        std::string body; // hex
    };
    const std::string id = "37373737";
    const Row rows[] = {
        {"device", false, false, false, 0, 141, id},
        {"half duplex channel 3", true, false, false, 3, 142, "10000000" + id + "03000000" + "00000000"},
        {"duplex channel 5", true, true, false, 5, 143, "10000000" + id + "05000000" + "00000000"},
        {"analog wins", true, false, true, 2, 145, "10000000" + id + "02000000" + "00000000"},
    };
    std::size_t n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Talker& t = NewTalker();
        VQNetDualtalkParam p = Request(t);
        p.channel_talk = row.channel_talk;
        p.duplex = row.duplex;
        p.analog_channel = row.analog;
        p.channel = row.channel;
        void* h = Talk(m_conn, p);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Notes("talk open").size() > n; }, 20000));
        const Json::Value open = Notes("talk open")[n++];
        EXPECT_EQ(open["main"].asInt(), row.main);
        EXPECT_EQ(open["sub"].asInt(), 0);
        EXPECT_EQ(open["body_hex"].asString(), row.body);
        StopTalk(h);
        EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
    }
    // The pure function agrees for the login id it was given.
    VQNetDualtalkParam p{};
    EXPECT_EQ(vqnet::build_talk_request(p, kLoginValue).body.size(), 4u);
}

// ---- half duplex ----

class NetDevTalkHalf : public NetDevTalk, public ::testing::WithParamInterface<int> {};

TEST_P(NetDevTalkHalf, HeartbeatsAndNoDeliveredFrames)
{
    vqnet::talk_timing().heartbeat_ms = 300;
    StartBinary(Json::Value(Json::objectValue), GetParam());
    const std::string encoded = vqnettest::EncodedSine("alaw", 0.4);
    ASSERT_FALSE(encoded.empty());
    const auto frames = vqnettest::TalkFrames(encoded, 1);
    Talker& t = NewTalker();
    VQNetDualtalkParam p = Request(t);
    p.channel_talk = 1;
    p.channel = 3;
    void* h = Talk(m_conn, p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(SendAll(h, frames));
    ASSERT_TRUE(WaitUntil([&] { return Notes("talk frame").size() >= frames.size(); }, 20000));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Notes("talk heartbeat").size() >= 4; }, 20000));
    const auto spent = std::chrono::steady_clock::now() - start;
    // Four beats 300 ms apart take roughly a second, never a burst.
    EXPECT_GE(spent, 600ms);
    // Arrival times carry the loaded machine's delays: one late beat shortens the next
    // gap, but a burst (gaps of a few ms) stays far below a third of the period, and the
    // beats together keep their pace.
    const auto beats = Notes("talk heartbeat");
    for (std::size_t i = 1; i < beats.size(); ++i)
        EXPECT_GE(beats[i]["t"].asDouble() - beats[i - 1]["t"].asDouble(), 0.1) << i;
    EXPECT_GE(beats.back()["t"].asDouble() - beats.front()["t"].asDouble(), 0.25 * static_cast<double>(beats.size() - 1));
    EXPECT_EQ(t.Frames(), 0u) << "received frames are not delivered in half duplex";
    StopTalk(h);
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
}

INSTANTIATE_TEST_SUITE_P(Framings, NetDevTalkHalf, ::testing::Values(-1, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 4 ? "v1" : "v0"; });

TEST_F(NetDevTalk, DuplexSendsNoHeartbeat)
{
    vqnet::talk_timing().heartbeat_ms = 200;
    StartBinary(Json::Value(Json::objectValue), 4);
    Talker& t = NewTalker();
    VQNetDualtalkParam p = Request(t);
    p.channel_talk = 1;
    p.duplex = 1;
    void* h = Talk(m_conn, p);
    ASSERT_NE(h, nullptr);
    const auto frames = vqnettest::TalkFrames(std::string(320, '\x55'), 1);
    ASSERT_TRUE(SendAll(h, frames));
    ASSERT_TRUE(WaitUntil([&] { return t.Frames() == 1; }, 20000));
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(Notes("talk heartbeat").empty());
}

// ---- refusals and ends ----

TEST_F(NetDevTalk, BusyDeviceGivesBusyThen350ThenTheEndCall)
{
    Json::Value talk;
    talk["results"].append(20);
    StartBinary(talk, 4);
    Talker& t = NewTalker();
    void* h = Talk(m_conn, Request(t));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{std::to_string(0xE1010001u), "350", "end:0"}));
    const auto frame = vqnettest::TalkFrames(std::string(160, '\x11'), 1);
    EXPECT_EQ(VQNetSendDualtalkData(h, frame[0].data(), static_cast<unsigned>(frame[0].size())), 0);
    const int calls = t.calls;
    StopTalk(h);
    EXPECT_EQ(t.calls.load(), calls) << "a job runs one talk: its stop adds nothing";
}

TEST_F(NetDevTalk, RefusalGives350Alone)
{
    Json::Value talk;
    talk["results"].append(7);
    StartBinary(talk, -1);
    Talker& t = NewTalker();
    void* h = Talk(m_conn, Request(t));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000));
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
}

TEST_F(NetDevTalk, FramesBeforeTheAcceptanceAndMalformedFramesAreDropped)
{
    Json::Value talk;
    talk["open_delay_ms"] = 800;
    StartBinary(talk, 4);
    Talker& t = NewTalker();
    void* h = Talk(m_conn, Request(t));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return !Notes("talk open").empty(); }, 20000));
    const auto early = vqnettest::TalkFrames(std::string(320, '\x22'), 1);
    EXPECT_EQ(VQNetSendDualtalkData(h, early[0].data(), static_cast<unsigned>(early[0].size())), 0);

    const auto late = vqnettest::TalkFrames(std::string(320, '\x33'), 1);
    ASSERT_TRUE(SendWhenEstablished(h, late[0]));
    // Shorter than a header, or a payload size past the length: dropped.
    EXPECT_EQ(VQNetSendDualtalkData(h, late[0].data(), 39), 0);
    EXPECT_EQ(VQNetSendDualtalkData(h, late[0].data(), static_cast<unsigned>(late[0].size() - 1)), 0);
    EXPECT_EQ(VQNetSendDualtalkData(h, nullptr, 100), 0);
    EXPECT_EQ(VQNetSendDualtalkData(nullptr, late[0].data(), static_cast<unsigned>(late[0].size())), 0);
    // A longer block carries one frame: the bytes past it are not sent.
    std::vector<std::uint8_t> padded = late[0];
    padded.resize(padded.size() + 10, 0xEE);
    EXPECT_EQ(VQNetSendDualtalkData(h, padded.data(), static_cast<unsigned>(padded.size())), 1);
    ASSERT_TRUE(WaitUntil([&] { return t.Frames() >= 2; }, 20000));
    const auto notes = Notes("talk frame");
    ASSERT_EQ(notes.size(), 2u);
    for (const Json::Value& n : notes)
        EXPECT_EQ(n["payload"].asString(), std::string(640, '3'));
}

TEST_F(NetDevTalk, LostLinkEndsWith350AndTheEndCall)
{
    Json::Value talk;
    talk["close_after"] = 1;
    StartBinary(talk, -1);
    Talker& t = NewTalker();
    void* h = Talk(m_conn, Request(t));
    ASSERT_NE(h, nullptr);
    const auto frames = vqnettest::TalkFrames(std::string(320, '\x44'), 1);
    ASSERT_TRUE(SendWhenEstablished(h, frames[0]));
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000));
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
    const int calls = t.calls;
    StopTalk(h);
    EXPECT_EQ(t.calls.load(), calls);
}

class NetDevTalkHostile : public NetDevTalk, public ::testing::WithParamInterface<const char*> {};

TEST_P(NetDevTalkHostile, EchoOutOfRangeEndsInOrder)
{
    const std::string bad = GetParam();
    Json::Value talk;
    talk["bad_echo"] = bad;
    StartBinary(talk, bad.rfind("v1", 0) == 0 ? 4 : -1);
    Talker& t = NewTalker();
    void* h = Talk(m_conn, Request(t));
    ASSERT_NE(h, nullptr);
    const auto frames = vqnettest::TalkFrames(std::string(320, '\x44'), 1);
    ASSERT_TRUE(SendWhenEstablished(h, frames[0]));
    ASSERT_TRUE(WaitUntil([&] { return !Notes("talk frame").empty(); }, 20000));
    // Either the stream ends at once, or the unit is dropped (or half read) and it goes on.
    WaitUntil([&] { return t.Ended(); }, 1000);
    StopTalk(h);
    EXPECT_EQ(t.Frames(), 0u);
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
}

INSTANTIATE_TEST_SUITE_P(Units, NetDevTalkHostile,
                         ::testing::Values("pack_8193", "pack_cut", "pack_number", "v1_frame_past", "v1_huge",
                                           "v1_tampered"));

TEST_F(NetDevTalk, ConnectionStopEndsTheTalkFirst)
{
    StartBinary(Json::Value(Json::objectValue), 4);
    Talker& t = NewTalker();
    void* h = Talk(m_conn, Request(t));
    ASSERT_NE(h, nullptr);
    const auto frames = vqnettest::TalkFrames(std::string(320, '\x12'), 1);
    ASSERT_TRUE(SendWhenEstablished(h, frames[0]));
    VQNetConnectionStop(&m_conn);
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
    const int calls = t.calls;
    // A microphone still running hands frames in after the connection is gone: refused,
    // without touching the freed connection (the sanitizer builds see any touch).
    EXPECT_EQ(VQNetSendDualtalkData(h, frames[0].data(), static_cast<unsigned>(frames[0].size())), 0);
    StopTalk(h); // the handle stays valid for its own stop, which only frees it
    EXPECT_EQ(t.calls.load(), calls);
}

TEST_F(NetDevTalk, NeverLoggedInSendsNothingAndStopsAtOnce)
{
    vqnet::DevConnection idle;
    Talker& t = NewTalker();
    VQNetDualtalkParam p = Request(t);
    void* h = VQNetStartDualtalk(&idle, &p);
    ASSERT_NE(h, nullptr);
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    VQNetStopDualtalk(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(t.calls.load(), 0);
    EXPECT_EQ(VQNetStartDualtalk(nullptr, &p), nullptr);
    EXPECT_EQ(VQNetStartDualtalk(&idle, nullptr), nullptr);
    VQNetStopDualtalk(nullptr);
}

TEST_F(NetDevTalk, QuietRequestWithoutCallbackKeepsTheConnectionsOut)
{
    Json::Value talk;
    talk["results"].append(20);
    StartBinary(talk, 4);
    Talker& t = NewTalker();
    VQNetDualtalkParam p = Request(t);
    p.message_callback = nullptr;
    // The connection's callback gets the talk's user data; here the connection has none,
    // so a quiet request is what shows: nothing reaches the connection's callback and the
    // end call still comes.
    p.quiet = &t;
    void* h = Talk(m_conn, p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000));
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"end:0"}));
}

// ---- HTTP API ----

TEST_F(NetDevTalk, HttpStopGivesOne350ThenTheEndCall)
{
    StartHttp("prefix");
    Talker& t = NewTalker();
    VQNetDualtalkParam p = Request(t);
    p.speaker_channel = 1;
    p.channel = 4;
    void* h = Talk(&m_http, p);
    ASSERT_NE(h, nullptr);
    const auto frames = vqnettest::TalkFrames(std::string(320, '\x66'), 1);
    ASSERT_TRUE(SendWhenEstablished(h, frames[0]));
    ASSERT_TRUE(WaitUntil([&] { return t.Frames() == 2; }, 20000)) << "the greeting and the echo";
    // The stream's request went to the channel, as a speaker channel.
    bool found = false;
    for (const Json::Value& e : m_rec.WireLog()) {
        if (!e.isMember("body_json") || !e["body_json"].isMember("check_id") || !e["body_json"].isMember("seq"))
            continue;
        if (e["body_json"].isMember("speaker_channel")) {
            found = true;
            EXPECT_EQ(e["body_json"]["channel"].asInt(), 4);
        }
    }
    EXPECT_TRUE(found);
    StopTalk(h);
    EXPECT_EQ(t.Ends(), (std::vector<std::string>{"350", "end:0"}));
}

} // namespace
