// Remote playback over the binary protocol through the C interface, against the simulated
// recorder, which cuts its frames itself from ffmpeg-made H.264 and A-law streams at the
// packet boundaries ffprobe reports and plays them on request: the payloads at the data
// callback equal ffmpeg's own per-packet MD5s in every protection mode (V0 packs, V1
// frames clear and sealed), frames flow only on request, a refused frame holds the stream
// once, the control codes reach the recorder as their table says, no-data and end
// notices end with (null, 0), a lost link reopens at the last key or video frame, the
// refusals end the job or not, and the receive time-out ladder.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_peer_process.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevConnection.h"
#include "vq_record_play/DevRecordPlay.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::DevSource;
using vqnettest::DevSources;
using vqnettest::FfmpegFrameMd5;
using vqnettest::Md5Hex;
using vqnettest::WaitUntil;

// One callback as the player saw it: a frame, a zero-length marker (its code), the (null,
// 0) end call, or a status code.
struct Event {
    enum Kind { frame, marker, end, code } kind;
    char type = 0;
    std::uint32_t value = 0; // marker code or status code
    std::string md5;
    std::uint32_t size = 0;
    std::uint8_t head[8] = {};
};

// Records the callbacks of one playback in arrival order. The library calls in on its own threads
// while the test polls, so `events` is touched only under `mutex`, while the two counters are
// atomic and can be read without it.
struct Player {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
    std::atomic<int> refuse{0}; // frames still to refuse (-1: every one)
    std::atomic<int> calls{0};

    // Sorts each data call by pointer and length, in this order: a non-null pointer with length 0
    // is a marker, a non-null one with a length is a frame, and a null pointer leaves the preset
    // `end`. The return value is the player's answer: 1 takes the data, 0 refuses it.
    static int OnData(const void* data, unsigned length, void* user)
    {
        auto* p = static_cast<Player*>(user);
        // Counted on entry, before the event is stored, so that the checks after a stop notice a
        // late call whatever it carries.
        ++p->calls;
        Event e{Event::end};
        const auto* b = static_cast<const std::uint8_t*>(data);
        if (b && length == 0) {
            e.kind = Event::marker;
            // The length is 0, yet the pointer leads to a header: its first 8 bytes are kept as
            // the head and the code is read from the 4 bytes at offset 8.
            e.value = vqnet::load_u32(b + 8);
            std::memcpy(e.head, b, 8);
        } else if (b) {
            e.kind = Event::frame;
            e.type = static_cast<char>(b[4]);
            // A frame starts with a 40-byte header whose byte 4 is the type letter. Size and MD5
            // cover only what follows, because ffmpeg's packet sums know nothing of the header.
            // The subtraction is unsigned and relies on a length of at least 40.
            e.size = length - 40;
            e.md5 = Md5Hex(b + 40, length - 40);
        }
        int answer = 1;
        if (e.kind == Event::frame) {
            // Only frames use up a refusal; markers and the end call are answered with 1. With
            // `refuse` at 1 the first frame is refused and the second taken, while -1 is never
            // counted down and so refuses them all.
            const int r = p->refuse.load();
            if (r < 0) {
                answer = 0;
            } else if (r > 0) {
                --p->refuse;
                answer = 0;
            }
        }
        // Taken only now, so that the MD5 work above does not hold up a test thread that is
        // polling the events.
        std::lock_guard<std::mutex> lock(p->mutex);
        p->events.push_back(e);
        p->cv.notify_all();
        return answer;
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* p = static_cast<Player*>(user);
        ++p->calls;
        Event e{Event::code};
        e.value = code;
        std::lock_guard<std::mutex> lock(p->mutex);
        p->events.push_back(e);
        p->cv.notify_all();
    }
    // Refused frames count too: they were delivered and recorded before the answer went back. The
    // hold tests depend on this.
    std::size_t Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::frame; }));
    }
    // Looks at status codes only. A marker's value is kept in the same field, so without the check
    // of the kind a marker with value 1 could be mistaken for a status code.
    int Count(unsigned code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
            return e.kind == Event::code && e.value == code;
        }));
    }
    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.kind == Event::end; });
    }
    // Every type other than 'A' counts as video: with `video` true the comparison keeps I, P and V
    // frames, with false only the 'A' ones. Arrival order is kept, so comparing with ffmpeg's list
    // also proves the order within each stream.
    std::vector<std::string> Sums(bool video)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const Event& e : events)
            if (e.kind == Event::frame && (e.type == 'A') != video)
                out.push_back(e.md5);
        return out;
    }
    std::vector<Event> Copy()
    {
        // Returns a snapshot, so a test can walk the events without holding the lock while
        // callbacks may still come in.
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// The default day, 2024-03-01, is the one the hand-written timed frames use, so those tests need
// to give only the time of day.
DateTime Time(int h, int m, int s, int day = 1, int month = 3, int year = 2024)
{
    DateTime t{};
    t.year = static_cast<std::uint16_t>(year);
    t.month = static_cast<std::uint8_t>(month);
    t.day = static_cast<std::uint8_t>(day);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(m);
    t.second = static_cast<std::uint8_t>(s);
    return t;
}

// A request with recognisable values in its fields, which the mode test looks for again in the
// recorder's note of the open. The rest starts as zero, so markers and status gate are off unless
// a test sets them. `user_data` holds the player's address, so the player must outlive the
// playback.
VQNetRecordPlayParamV2 Request(Player& p, unsigned control = 0)
{
    VQNetRecordPlayParamV2 r{};
    r.channel = 3;
    r.record_type = 0x11;
    // The day of the recorder's media frames.
    r.begin_time = Time(0, 0, 0, 14, 11, 2023);
    r.end_time = Time(23, 59, 59, 14, 11, 2023);
    r.data_callback = &Player::OnData;
    r.message_callback = &Player::OnMessage;
    r.user_data = &p;
    r.stream_type = 1;
    r.control = static_cast<std::uint8_t>(control);
    r.open_value = 0xA5A51234u;
    r.extended_types[0] = 7;
    r.extended_types[3] = 9;
    return r;
}

// Real media, video and sound, handed out `per_request` frames at a time: with 4, one request
// brings four frames and the recorder then waits for the next.
Json::Value MediaPlayback(int per_request)
{
    Json::Value pb;
    pb["sources"].append(DevSource(DevSources().h264, "h264"));
    pb["sources"].append(DevSource(DevSources().alaw, "alaw"));
    pb["per_request"] = per_request;
    return pb;
}

// A made-up frame for tests that care about type, time or count and not about the payload. The
// recorder gets the time as text and answers in the same form in its notes, so the tests can
// compare strings.
Json::Value TimedFrame(const char* type, const char* time, int size = 300)
{
    Json::Value f;
    f["type"] = type;
    f["time"] = time;
    f["size"] = size;
    return f;
}

class NetDevPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        if (DevSources().h264.empty() || DevSources().alaw.empty())
            GTEST_SKIP() << "ffmpeg could not make the media";
        // Shortens the pause before another open, so that tests with refused opens or a lost link
        // take fractions of a second. The timing is shared by the whole process, which is why
        // TearDown puts the defaults back.
        vqnet::remote_play_timing().retry_after_fail_ms = 100;
    }
    void TearDown() override
    {
        // Goes from the inside out: playbacks, their connection, the recorder, then the library.
        // Runs after a failed or skipped test as well, so handles may already be null here, as
        // those stopped by a test are.
        for (void*& h : m_handles)
            VQNetStopRecordPlay(&h);
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        vqnet::remote_play_timing() = vqnet::record_play_timing();
    }

    // The recorder with `playback` as its behaviour, logged in with `announced` (-1: a
    // device without SRP-6 that scrambles its replies).
    void Start(Json::Value playback, int announced)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        c["playback"] = playback;
        ASSERT_TRUE(m_rec.Start(c));
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        // The tests start from a finished login, so a playback goes straight to its open instead
        // of first reporting the wait for the login.
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 15000));
    }

    void* Play(const VQNetRecordPlayParamV2& r)
    {
        void* h = VQNetStartRecordPlayV2(m_conn, &r);
        // Only real handles are remembered; TearDown stops whatever a test leaves running, for
        // instance when an assertion ends it early.
        if (h)
            m_handles.push_back(h);
        return h;
    }
    void StopPlay(void* h)
    {
        // Passes the address of the stored handle and not of the parameter. The stop sets that
        // handle to null, so TearDown does not stop the same playback a second time.
        for (void*& x : m_handles)
            if (x == h)
                VQNetStopRecordPlay(&x);
    }

    // Notes pile up for as long as a recorder runs, so a test with several playbacks on one
    // recorder compares with an earlier count or filters by connection.
    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }

    std::size_t OnConn(const std::string& note, const Json::Value& conn)
    {
        // Counts the notes of a single connection, which keeps the messages of a retry or of a
        // later playback out of the sum.
        std::size_t n = 0;
        for (const Json::Value& e : Notes(note))
            n += e["conn"] == conn ? 1 : 0;
        return n;
    }

    // Asks for more from this thread until the stream ends (or `limit` ms pass).
    bool PlayToEnd(void* h, Player& p, int limit = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        while (std::chrono::steady_clock::now() < end) {
            if (p.Ended())
                return true;
            VQNetReqRecordData(h);
            std::this_thread::sleep_for(5ms);
        }
        // Looks once more, since the end may have come during the last sleep before the limit.
        return p.Ended();
    }

    // Players outlive every playback, also when an assertion ends a test early.
    Player& NewPlayer()
    {
        m_players.emplace_back();
        return m_players.back();
    }

    // A list, because adding a player must not move the earlier ones: the library holds their
    // addresses as user data, and a Player with its mutex could not be moved anyway.
    std::list<Player> m_players;
    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    void* m_conn = nullptr;
    std::vector<void*> m_handles;
};

// One protection mode. `announced` goes to the recorder's login set-up, `seal` asks it for sealed
// frames, and `packs` marks the modes that travel as V0 packs, where no frame is expected to be
// noted as sealed.
struct ModeCase {
    const char* name;
    int announced;
    bool seal;
    bool packs;
};

class NetDevPlaybackModes : public NetDevPlayback, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(NetDevPlaybackModes, FramesFlowOnRequestAndEqualFfmpegsPackets)
{
    const ModeCase& mc = GetParam();
    Json::Value pb = MediaPlayback(4);
    pb["seal"] = mc.seal;
    Start(pb, mc.announced);
    Player& p = NewPlayer();
    VQNetRecordPlayParamV2 r = Request(p);
    void* h = Play(r);
    ASSERT_NE(h, nullptr);

    // The request sent at the open brings one batch; nothing more flows without another.
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 4; }, 15000));
    // Gives an unasked second batch time to show up. Without the pause the count of exactly 4
    // would pass merely because it was read early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(p.Frames(), 4u);
    EXPECT_EQ(Notes("playback request").size(), 1u);
    EXPECT_EQ(Notes("playback frame").size(), 4u);

    ASSERT_TRUE(PlayToEnd(h, p));
    std::vector<std::string> video = FfmpegFrameMd5({"-i", DevSources().h264});
    // Raw A-law has no header to tell its format, so ffmpeg has to be given the format and the
    // 8000 Hz rate; the H.264 stream is recognised by itself.
    const std::vector<std::string> sound = FfmpegFrameMd5({"-f", "alaw", "-ar", "8000", "-i", DevSources().alaw});
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(sound.empty());
    EXPECT_EQ(p.Sums(true), video);
    EXPECT_EQ(p.Sums(false), sound);
    for (const Json::Value& e : Notes("playback frame"))
        EXPECT_EQ(e["sealed"].asBool(), mc.seal && !mc.packs);

    const std::vector<Event> ev = p.Copy();
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.back().kind, Event::end) << "(null, 0) comes last";
    // Once each for the whole playback, however many requests PlayToEnd sent: the codes follow the
    // state of the stream, not the batches.
    EXPECT_EQ(p.Count(vqnet::kPlayOpenStream), 1);
    EXPECT_EQ(p.Count(vqnet::kPlayOpenSuccess), 1);
    EXPECT_EQ(p.Count(vqnet::kPlayFrameArrive), 1);
    EXPECT_EQ(p.Count(vqnet::kPlayRecordEnd), 1);

    // Compares the open with Request's values field by field. As they differ from one another, a
    // field written at the wrong place shows up here, and extended types 0 and 3 check the
    // position inside the array.
    const std::vector<Json::Value> opens = Notes("playback open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["main"].asInt(), 121);
    EXPECT_EQ(opens[0]["login_value"].asUInt(), 0x37373737u);
    EXPECT_EQ(opens[0]["channel"].asUInt(), 3u);
    EXPECT_EQ(opens[0]["record_type"].asUInt(), 0x11u);
    EXPECT_EQ(opens[0]["begin"].asString(), "2023-11-14 00:00:00");
    EXPECT_EQ(opens[0]["end"].asString(), "2023-11-14 23:59:59");
    EXPECT_EQ(opens[0]["stream_type"].asInt(), 1);
    EXPECT_TRUE(opens[0]["zero"].asBool());
    EXPECT_EQ(opens[0]["value"].asUInt(), 0xA5A51234u);
    EXPECT_EQ(opens[0]["ext"][0].asUInt(), 7u);
    EXPECT_EQ(opens[0]["ext"][3].asUInt(), 9u);

    StopPlay(h);
    // Read after the stop has returned. A callback that still ran from here on would touch a
    // player its owner may already have released.
    const int calls = p.calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p.calls, calls) << "a callback after the stop returned";
}

// The last argument turns the case name into the test's suffix. GoogleTest wants these names
// unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Modes, NetDevPlaybackModes,
                         ::testing::Values(ModeCase{"NoSrp_Scrambled", -1, false, true},
                                           ModeCase{"Srp_Aes128", 2, false, true},
                                           ModeCase{"Srp_Aes256_Clear", 4, false, false},
                                           ModeCase{"Srp_Aes256_Sealed", 4, true, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(NetDevPlayback, ARefusedFrameHoldsTheStreamOnce)
{
    // Three frames to a request and all of them refused, so one batch brings three refusals. A
    // hold for each would show as three notes instead of one.
    Start(MediaPlayback(3), 4);
    Player& p = NewPlayer();
    p.refuse = -1;
    void* h = Play(Request(p));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 3; }, 15000));
    ASSERT_TRUE(WaitUntil([&] { return Notes("playback hold").size() >= 1; }, 5000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Notes("playback hold").size(), 1u) << "three refusals, one hold";
    // The next request re-arms it: one more hold for the next batch.
    VQNetReqRecordData(h);
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 6; }, 15000));
    ASSERT_TRUE(WaitUntil([&] { return Notes("playback hold").size() >= 2; }, 5000));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Notes("playback hold").size(), 2u);
    // One request from the open and one from the test. Each brought three frames and one hold,
    // which gives 6 frames, 2 holds and 2 requests.
    EXPECT_EQ(Notes("playback request").size(), 2u);
}

TEST_F(NetDevPlayback, ControlCodesReachTheRecorderAsTheirTableSays)
{
    // Picks codes at both edges of each range: 1 and 9 are sent as they are, 20 and 26 are sent
    // with a body, while 0, 10, 19 and 27 lie outside and send nothing. For 20 the open begins at
    // midnight of the requested day, and the real span, 09:30:15 to 11:00:00, travels in the
    // control's 16 bytes.
    struct Case {
        unsigned control;
        int sub;           // -1: no control message
        bool body;         // the reverse form carries the request's times
        const char* begin; // the open's begin time
    };
    const Case cases[] = {
        {0, -1, false, "2024-03-01 09:30:15"},  {1, 1, false, "2024-03-01 09:30:15"},
        {9, 9, false, "2024-03-01 09:30:15"},   {10, -1, false, "2024-03-01 09:30:15"},
        {19, -1, false, "2024-03-01 09:30:15"}, {20, 20, true, "2024-03-01 00:00:00"},
        {26, 26, true, "2024-03-01 00:00:00"},  {27, -1, false, "2024-03-01 09:30:15"},
    };
    Json::Value pb = MediaPlayback(2);
    Start(pb, 4);
    // Running totals, because all cases share one recorder whose notes are not cleared: each case
    // must add exactly one open, and one control note or none.
    std::size_t opens = 0, controls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        Player& p = NewPlayer();
        VQNetRecordPlayParamV2 r = Request(p, c.control);
        r.begin_time = Time(9, 30, 15);
        r.end_time = Time(11, 0, 0);
        void* h = Play(r);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return p.Count(vqnet::kPlayOpenSuccess) == 1; }, 15000));
        // On a loaded machine the first request was once seen to take more than 5 s; the
        // bound only has to catch a request that never comes.
        ASSERT_TRUE(WaitUntil([&] { return Notes("playback request").size() > opens; }, 20000));
        // Time for a control message that should not come, so that the unchanged count below means
        // something.
        std::this_thread::sleep_for(200ms);
        StopPlay(h);
        const std::vector<Json::Value> open = Notes("playback open");
        ASSERT_EQ(open.size(), opens + 1);
        EXPECT_EQ(open.back()["begin"].asString(), c.begin);
        opens = open.size();
        const std::vector<Json::Value> ctl = Notes("playback control");
        if (c.sub < 0) {
            EXPECT_EQ(ctl.size(), controls);
            continue;
        }
        ASSERT_EQ(ctl.size(), controls + 1);
        controls = ctl.size();
        EXPECT_EQ(ctl.back()["code"].asInt(), c.sub);
        EXPECT_EQ(ctl.back()["body_len"].asInt(), c.body ? 16 : 0);
        if (c.body) {
            EXPECT_EQ(ctl.back()["begin"].asString(), "2024-03-01 09:30:15");
            EXPECT_EQ(ctl.back()["end"].asString(), "2024-03-01 11:00:00");
        }
    }
    EXPECT_EQ(std::string(vqnet::get_playback_control_msg(0)), "normal");
    EXPECT_EQ(std::string(vqnet::get_playback_control_msg(9)), "I skip 8");
    // 15 lies in the gap between the forward and reverse codes and has a text of its own, unlike
    // 27, which is past the table's end.
    EXPECT_EQ(std::string(vqnet::get_playback_control_msg(15)), "empty");
    EXPECT_EQ(std::string(vqnet::get_playback_control_msg(20)), "reverse I continuous");
    EXPECT_EQ(std::string(vqnet::get_playback_control_msg(26)), "reverse I skip 6");
    EXPECT_EQ(std::string(vqnet::get_playback_control_msg(27)), "err msg");
}

TEST_F(NetDevPlayback, NoDataAndEndNoticesCloseWithNullZero)
{
    struct Case {
        const char* name;
        int announced;
        const char* end;
        bool frames;
        unsigned code;
        bool zero_marker; // the code-1 marker before (null, 0): no frame in this open
    };
    const Case cases[] = {
        {"no data before any frame, V1", 4, "nodata", false, vqnet::kPlayNoData, true},
        {"no data before any frame, packs", -1, "nodata", false, vqnet::kPlayNoData, true},
        {"end after frames, V1", 4, "end", true, vqnet::kPlayRecordEnd, false},
        {"end after frames, packs", -1, "end", true, vqnet::kPlayRecordEnd, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value pb;
        if (c.frames) {
            pb["frames"].append(TimedFrame("I", "2024-03-01 10:00:00", 9000));
            pb["frames"].append(TimedFrame("P", "2024-03-01 10:00:01"));
        } else {
            // An explicit empty array: the recorder is told that there are no frames, rather than
            // being given no list at all.
            pb["frames"] = Json::Value(Json::arrayValue);
        }
        pb["end"] = c.end;
        // More than the two frames there are, so the request sent at the open is enough to reach
        // the end and the test need not ask again.
        pb["per_request"] = 5;
        Start(pb, c.announced);
        Player& p = NewPlayer();
        void* h = Play(Request(p));
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return p.Ended(); }, 15000));
        std::this_thread::sleep_for(100ms);
        std::vector<Event> data;
        // Leaves out the status codes, so that what remains is the exact sequence at the data
        // callback: marker and end without frames, or two frames and end.
        for (const Event& e : p.Copy())
            if (e.kind != Event::code)
                data.push_back(e);
        ASSERT_FALSE(data.empty());
        EXPECT_EQ(data.back().kind, Event::end);
        EXPECT_EQ(p.Count(c.code), 1);
        if (c.zero_marker) {
            ASSERT_EQ(data.size(), 2u);
            EXPECT_EQ(data[0].kind, Event::marker);
            EXPECT_EQ(data[0].value, 1u);
            // With no frame to take a header from, the marker's first 8 bytes are zero. A marker
            // ahead of a first frame carries that frame's head instead, as FirstFrameMarkers
            // checks.
            const std::uint8_t zero[8] = {};
            EXPECT_EQ(std::memcmp(data[0].head, zero, 8), 0);
        } else {
            ASSERT_EQ(data.size(), 3u);
            EXPECT_EQ(data[0].kind, Event::frame);
            EXPECT_EQ(data[1].kind, Event::frame);
        }
        // The end state drops requests: nothing more is asked of the device.
        const std::size_t asked = Notes("playback request").size();
        VQNetReqRecordData(h);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(Notes("playback request").size(), asked);
        StopPlay(h);
        // The cases differ in how the device logs in, so each needs a recorder and a connection of
        // its own. The stop sets `m_conn` to null, ready for the next Start.
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
    }
}

TEST_F(NetDevPlayback, FirstFrameMarkers)
{
    struct Case {
        bool a, b;
        std::uint32_t code;
    };
    // The first flag alone gives code 0 and the second alone code 1. With both set there is still
    // a single marker, and the first flag wins with code 0.
    for (const Case& c : {Case{true, false, 0}, Case{false, true, 1}, Case{true, true, 0}}) {
        Json::Value pb;
        pb["frames"].append(TimedFrame("I", "2024-03-01 10:00:00"));
        pb["per_request"] = 1;
        pb["end"] = "none";
        Start(pb, 4);
        Player& p = NewPlayer();
        VQNetRecordPlayParamV2 r = Request(p);
        r.marker_a = c.a;
        r.marker_b = c.b;
        void* h = Play(r);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return p.Frames() == 1; }, 15000));
        std::vector<Event> data;
        for (const Event& e : p.Copy())
            if (e.kind != Event::code)
                data.push_back(e);
        // Exactly the marker and then the frame. No end call joins them, as the recorder is told
        // to send no end notice.
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(data[0].kind, Event::marker);
        EXPECT_EQ(data[0].value, c.code);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data[0].head), 5), "ZKFmI");
        StopPlay(h);
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
    }
}

TEST_F(NetDevPlayback, ALostLinkReopensAtTheLastVideoFrameInUtc)
{
    Json::Value pb;
    pb["frames"].append(TimedFrame("I", "2024-03-01 10:00:04", 9000));
    pb["frames"].append(TimedFrame("V", "2024-03-01 10:00:05"));
    pb["frames"].append(TimedFrame("P", "2024-03-01 10:00:06"));
    pb["frames"].append(TimedFrame("A", "2024-03-01 10:00:06"));
    pb["frames"].append(TimedFrame("P", "2024-03-01 10:00:07"));
    pb["per_request"] = 10;
    pb["drop_after"] = 4;
    pb["end"] = "end";
    Start(pb, 4);
    Player& p = NewPlayer();
    VQNetRecordPlayParamV2 r = Request(p);
    r.begin_time = Time(10, 0, 0);
    void* h = Play(r);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return Notes("playback open").size() >= 2; }, 15000));
    const std::vector<Json::Value> opens = Notes("playback open");
    EXPECT_EQ(opens[0]["begin"].asString(), "2024-03-01 10:00:00");
    EXPECT_EQ(opens[1]["begin"].asString(), "2024-03-01 10:00:05");
    // The recorder notes the second open before our side has heard its answer.
    ASSERT_TRUE(WaitUntil([&] { return p.Count(vqnet::kPlayOpenSuccess) >= 2; }, 15000));
    EXPECT_EQ(p.Count(vqnet::kPlayClosed), 1);
    EXPECT_EQ(p.Count(vqnet::kPlayOpenSuccess), 2);
    // The reopened stream plays on to its end.
    ASSERT_TRUE(WaitUntil([&] { return p.Ended(); }, 15000));
}

TEST_F(NetDevPlayback, TooManyPlaybacksRetriesARefusalEndsTheJob)
{
    Json::Value pb = MediaPlayback(2);
    // One result for each open in turn. Both 69s are reported as too many playbacks and followed
    // by another try; the 50 is reported as no authority and ends the job. That makes three failed
    // opens, two of the first kind and one of the second.
    pb["results"].append(69);
    pb["results"].append(69);
    pb["results"].append(50);
    Start(pb, 4);
    Player& p = NewPlayer();
    void* h = Play(Request(p));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return p.Count(vqnet::kPlayNoAuth) == 1; }, 15000));
    // Six times the 100 ms retry pause, long enough for a fourth open to appear if the refusal had
    // not ended the job.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(p.Count(vqnet::kPlayOverMaxPlayback), 2);
    EXPECT_EQ(p.Count(vqnet::kPlayNoAuth), 1);
    EXPECT_EQ(p.Count(vqnet::kPlayOpenFail), 3);
    EXPECT_EQ(Notes("playback open").size(), 3u) << "no open after the refusal";
    EXPECT_EQ(p.Frames(), 0u);
    StopPlay(h);
}

TEST_F(NetDevPlayback, TheReceiveTimeoutLadder)
{
    // Every step of the ladder is one silence of this length, so the times measured below are
    // roughly the number of silences in seconds.
    vqnet::remote_play_timing().receive_seconds = 1;
    // One frame, then silence.
    Json::Value pb;
    pb["frames"].append(TimedFrame("I", "2024-03-01 10:00:00"));
    pb["per_request"] = 1;
    pb["end"] = "none";
    Start(pb, 4);

    // The request sent at the open is re-sent after one silence; the second ends the loop.
    Player& silent = NewPlayer();
    Json::Value set;
    set["set"]["playback"] = pb;
    set["set"]["playback"]["silent"] = true;
    // Changes the behaviour of the running recorder, so the next playback meets it without a new
    // login.
    ASSERT_TRUE(m_rec.Control(set));
    const auto t0 = std::chrono::steady_clock::now();
    void* h1 = Play(Request(silent));
    ASSERT_NE(h1, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return silent.Count(vqnet::kPlayClosed) >= 1; }, 10000));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Two silences of 1 s make about 2 s. The lower bound shows that the loop did not give up
    // after the first, the upper one that it did not go on for several more.
    EXPECT_GE(took, 1.8);
    EXPECT_LT(took, 4.0);
    // Counted on the attempt's own connection: the next attempt may have begun.
    const Json::Value first = Notes("playback open").front()["conn"];
    // The request from the open and its one repeat. While a request is pending, silence leads to a
    // repeat and not to a keep-alive, hence the 0 below.
    EXPECT_EQ(OnConn("playback request", first), 2u);
    EXPECT_EQ(OnConn("playback keepalive", first), 0u);
    StopPlay(h1);

    // With no request pending (the frame was refused: one hold) keep-alives go out and the
    // loop waits on; a later request is re-sent twice and the third silence ends the loop.
    set["set"]["playback"]["silent"] = false;
    ASSERT_TRUE(m_rec.Control(set));
    Player& held = NewPlayer();
    held.refuse = 1;
    void* h2 = Play(Request(held));
    ASSERT_NE(h2, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return held.Frames() == 1; }, 10000));
    const Json::Value second = Notes("playback open").back()["conn"];
    const std::size_t requests = OnConn("playback request", second);
    // Spans about three silences, and at least two keep-alives are asked for, which leaves room
    // for a wait that was already running when the sleep began.
    std::this_thread::sleep_for(3500ms);
    EXPECT_GE(OnConn("playback keepalive", second), 2u);
    EXPECT_EQ(held.Count(vqnet::kPlayClosed), 0);
    const auto t1 = std::chrono::steady_clock::now();
    VQNetReqRecordData(h2);
    ASSERT_TRUE(WaitUntil([&] { return held.Count(vqnet::kPlayClosed) >= 1; }, 10000));
    const double ladder = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    // Three silences take about 3 s, but the request may arrive in the middle of a wait that has
    // already started, so the first one can be shorter.
    EXPECT_GE(ladder, 2.0);
    EXPECT_LT(ladder, 5.0);
    // The new request and its two repeats, on top of those counted before the pause.
    EXPECT_EQ(OnConn("playback request", second), requests + 3);
    StopPlay(h2);
}

TEST_F(NetDevPlayback, AnUnaskedRepositioningIsTakenAsAnswered)
{
    Json::Value pb = MediaPlayback(6);
    // The notice comes after the second frame of a batch of six, so reaching 6 frames shows that
    // the rest of the batch got past it, and 12 that a later request is still served.
    pb["unasked_repos_after"] = 2;
    Start(pb, 4);
    Player& p = NewPlayer();
    void* h = Play(Request(p));
    ASSERT_NE(h, nullptr);
    // The stream goes on past the notice, and requests work as before.
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 6; }, 15000));
    VQNetReqRecordData(h);
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 12; }, 15000));
    EXPECT_EQ(Notes("playback notice").size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    StopPlay(h);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "nothing waits for a requester";
}

TEST_F(NetDevPlayback, TheStatusGateHoldsCodesUntilTheStop)
{
    Start(MediaPlayback(2), 4);
    Player& p = NewPlayer();
    VQNetRecordPlayParamV2 r = Request(p);
    r.status_gate = 1;
    void* h = Play(r);
    ASSERT_NE(h, nullptr);
    // Frames are not gated: they arrive as usual, which proves that the stream is open although
    // the codes for it are still missing below.
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 2; }, 15000));
    EXPECT_EQ(p.Count(vqnet::kPlayOpenSuccess), 0);
    EXPECT_EQ(p.Count(vqnet::kPlayFrameArrive), 0);
    StopPlay(h);
    EXPECT_EQ(p.Count(vqnet::kPlayClosed), 1) << "the closing code comes once the stop was asked";
}

TEST_F(NetDevPlayback, TheConnectionsStopEndsThePlaybackFirst)
{
    Start(MediaPlayback(3), 4);
    Player& p = NewPlayer();
    void* h = Play(Request(p));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return p.Frames() >= 3; }, 15000));
    std::atomic<bool> asking{true};
    std::thread asker([&] {
        // Keeps asking right through the connection's stop, so that requests meet a playback that
        // is ending or has ended.
        while (asking) {
            VQNetReqRecordData(h);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    VQNetConnectionStop(&m_conn);
    // A check that lets the test go on: a fatal one would leave the scope with the thread still
    // joinable, and its destructor would then terminate the process.
    EXPECT_EQ(m_conn, nullptr);
    const int calls = p.calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p.calls, calls) << "a callback after the connection's stop returned";
    asking = false;
    // Joined before StopPlay, since that call frees the handle the thread is using.
    asker.join();
    // The handle stays valid for its own stop, which then only frees it.
    StopPlay(h);
}

// A stop in every phase, with frames flowing where there are any: nothing is left
// running, nothing is touched after the stop returns (run under the sanitizers).
TEST_F(NetDevPlayback, AStopInEveryPhase)
{
    vqnet::remote_play_timing().retry_after_fail_ms = 20;
    Json::Value pb = MediaPlayback(8);
    pb["end"] = "none";
    Start(pb, 4);
    // A connection that never logs in (nothing listens on its port).
    VQNetConnectionParamV1 lost = vqnettest::BinaryConnectionRequest(m_rec);
    lost.port = static_cast<std::uint16_t>(vqnettest::FreePort());
    void* waiting = VQNetConnectionStartV1(&lost);
    ASSERT_NE(waiting, nullptr);
    struct Phase {
        const char* name;
        int delay_ms;   // before the stop
        bool asking;    // a thread asks for more all the while
        int open_delay; // the recorder's pause before it answers the open
        bool login_wait;
    };
    // The delay decides where the stop lands. In the open exchange it comes 30 to 57 ms after the
    // start while the recorder holds its answer for 400 ms, so the playback is still waiting for
    // it.
    const Phase phases[] = {
        {"login wait", 30, true, 0, true},   {"open exchange", 30, false, 400, false},
        {"connect", 1, false, 0, false},     {"receive", 80, true, 0, false},
        {"busy send queue", 40, true, 0, false},
    };
    for (const Phase& ph : phases) {
        SCOPED_TRACE(ph.name);
        Json::Value set;
        set["set"]["playback"] = pb;
        set["set"]["playback"]["open_delay_ms"] = ph.open_delay;
        ASSERT_TRUE(m_rec.Control(set));
        for (int round = 0, rounds = vqnettest::StopRounds(10); round < rounds; ++round) {
            Player& p = NewPlayer();
            const VQNetRecordPlayParamV2 r = Request(p);
            // Started directly and not through Play, because each round stops its own handle and
            // must see it become null.
            void* h = VQNetStartRecordPlayV2(ph.login_wait ? waiting : m_conn, &r);
            ASSERT_NE(h, nullptr);
            std::atomic<bool> asking{ph.asking};
            std::thread asker([&] {
                while (asking) {
                    VQNetReqRecordData(h);
                    std::this_thread::sleep_for(1ms);
                }
            });
            // Shifts the stop by 3 ms from round to round, from 0 to 27 ms, and then starts over.
            // The connect phase is thus stopped after 1, 4, 7 and up to 28 ms, instead of at the
            // same instant each time.
            std::this_thread::sleep_for(std::chrono::milliseconds(ph.delay_ms + (round % 10) * 3));
            asking = false;
            // The thread reads `h` by reference and the stop writes null to it, so the thread has
            // to be gone first.
            asker.join();
            VQNetStopRecordPlay(&h);
            EXPECT_EQ(h, nullptr);
            const int calls = p.calls;
            std::this_thread::sleep_for(5ms);
            EXPECT_EQ(p.calls, calls);
            // On the connection that never logs in, the playback must have reported its wait and
            // must not have got as far as opening a stream.
            if (ph.login_wait) {
                EXPECT_GE(p.Count(vqnet::kPlayWaitLogin), 1);
                EXPECT_EQ(p.Count(vqnet::kPlayOpenStream), 0);
            }
        }
    }
    // This connection is not the fixture's, so TearDown does not know of it. All its playbacks
    // have been stopped by now.
    VQNetConnectionStop(&waiting);
}

} // namespace
