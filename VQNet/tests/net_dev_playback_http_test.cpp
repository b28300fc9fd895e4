// Remote playback of an HTTP-API device: the stream key from the recorder's HTTP side, the
// remote-playback client of the stream interface against its stream side on the same
// port. The request bodies as the recorder's Python json reads them (the backward time
// window, the record-type list cut after its last non-zero entry, the stream names), the
// frames with sealed prefixes equal ffmpeg's own per-packet MD5s, and after a lost link
// the stream continues from the last key frame without handing any frame out twice.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "VQNetStream.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_record_play/DevRecordPlay.h"
#include "vq_stream/remote_playback_client.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::FfmpegFrameMd5;
using vqnettest::Md5Hex;
using vqnettest::WaitUntil;
using vqnettest::kDevKey;
using vqnettest::kDevKeyId;

// Collects what one playback hands out, so that a test can compare it later. The static functions
// get the sink back through the user pointer, and each takes the mutex because the test thread
// polls the same fields while the playback is running.
struct Sink {
    std::mutex mutex;
    std::vector<std::string> sums;
    std::vector<std::uint32_t> numbers;
    std::vector<unsigned> codes;
    std::vector<std::string> texts;
    int notices = 0;
    bool ended = false;

    // Tells three kinds of call apart by the arguments alone: a null pointer marks the end of the
    // stream, a non-null pointer with length zero is a notice, and anything else is a frame. The
    // null check has to come first, since the frame branch reads through the pointer.
    static int OnData(const void* data, unsigned length, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (!p) {
            s->ended = true;
        } else if (length == 0) {
            ++s->notices;
        } else {
            // A frame begins with a 40-byte header that holds the frame number in the four bytes
            // from offset 8. It is copied out with memcpy because the buffer is not known to be
            // aligned for a 32-bit read.
            std::uint32_t n = 0;
            std::memcpy(&n, p + 8, 4);
            s->numbers.push_back(n);
            // Only the bytes after the header are hashed, so the sum can be compared with an MD5
            // that ffmpeg computes for the bare packet.
            s->sums.push_back(Md5Hex(p + 40, length - 40));
        }
        return 1;
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->codes.push_back(code);
    }
    static void OnText(const char* json, void* user)
    {
        auto* s = static_cast<Sink*>(user);
        std::lock_guard<std::mutex> lock(s->mutex);
        // A null text is stored as an empty string, because building a std::string from a null
        // pointer is undefined. The call is still counted that way.
        s->texts.emplace_back(json ? json : "");
    }
    // Takes the lock itself, so it must not be called by code that already holds the sink's mutex:
    // std::mutex is not recursive.
    std::size_t Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sums.size();
    }
};

DateTime HttpTime(int y, int mo, int d, int h, int mi, int s)
{
    // Value initialisation zeroes whatever the six assignments below do not set.
    DateTime t{};
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint8_t>(mo);
    t.day = static_cast<std::uint8_t>(d);
    t.hour = static_cast<std::uint8_t>(h);
    t.minute = static_cast<std::uint8_t>(mi);
    t.second = static_cast<std::uint8_t>(s);
    return t;
}

class NetDevPlaybackHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        // Shortens the session step for these tests. The timing object is shared by the whole
        // process, so TearDown has to put it back.
        vqnet::remote_play_timing().session_step_ms = 100;
    }
    void TearDown() override
    {
        // Playbacks are stopped first, while the connection, the recorder and the library they use
        // are still up. The loop variable is a reference to the stored pointer, so the stop can
        // clear the entry in the vector itself.
        for (void*& h : m_handles)
            VQNetStopRecordPlay(&h);
        m_conn.StopJobs();
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        // Restores the whole timing object, which also undoes the shorter retry pause that one
        // test sets. The two log switches below are globals as well and would otherwise leak into
        // later tests.
        vqnet::remote_play_timing() = vqnet::record_play_timing();
        gEnableRecordPlayStatus = false;
        gEnableNetErr = false;
    }

    // The recorder's HTTP and stream sides; `key_delay` holds the key's answer (seconds).
    void Start(const Json::Value& streams, double key_delay = 0)
    {
        // The caller's settings go in first; the delay and the default media are added only
        // afterwards, so a source_path chosen by a test is kept.
        Json::Value c = vqnettest::HttpStreamRecorderConfig(streams);
        if (key_delay > 0)
            c["delay"]["/API/Web/Get_Private_Key"] = key_delay;
        // Frames cut from the cached fixture: the recorder starts without encoding any.
        if (!c["mptg"].isMember("source_path"))
            c["mptg"]["source_path"] = vqtest::MediaFixture("h264", "none", "h264", 2, "320x240");
        ASSERT_TRUE(m_rec.StartHttp(c));
        // The port is known only once the recorder has started, so the connection is attached
        // after StartHttp. It is marked as logged in without a real login taking place.
        vqnettest::AttachHttpSession(m_conn, m_rec.port(), "[127.0.0.1:playback]");
        vqnettest::SetLoggedIn(m_conn);
    }

    // References returned here stay valid while later sinks are added, because a std::list does
    // not move its elements. Request() stores the address of the sink in user_data, so a vector
    // that reallocates would leave running playbacks with a dangling pointer.
    Sink& NewSink()
    {
        m_sinks.emplace_back();
        return m_sinks.back();
    }

    // Builds a plain forward request whose begin is the time of the recorder's first frame,
    // 22:13:20, with the original window equal to the requested one. Tests change single fields
    // afterwards. The sink must outlive the playback.
    VQNetRecordPlayParamV2 Request(Sink& s)
    {
        VQNetRecordPlayParamV2 r{};
        r.channel = 2;
        r.record_type = 5;
        // The recorder's frames start at 2023-11-14 22:13:20 UTC.
        r.begin_time = HttpTime(2023, 11, 14, 22, 13, 20);
        r.end_time = HttpTime(2023, 11, 14, 23, 0, 0);
        r.original_begin_time = r.begin_time;
        r.original_end_time = r.end_time;
        r.data_callback = &Sink::OnData;
        r.message_callback = &Sink::OnMessage;
        r.status_callback = &Sink::OnText;
        r.user_data = &s;
        return r;
    }

    // Remembers the handle so that TearDown stops the playback even when an assertion leaves the
    // test early. A failed start returns null and is not stored.
    void* Play(const VQNetRecordPlayParamV2& r)
    {
        void* h = VQNetStartRecordPlayV2(&m_conn, &r);
        if (h)
            m_handles.push_back(h);
        return h;
    }

    // The bodies of the playback requests (type 2) as the recorder's json read them.
    std::vector<Json::Value> PlayBodies()
    {
        std::vector<Json::Value> out;
        for (const Json::Value& e : m_rec.WireLog()) {
            if (!e.isMember("body_json") || e["head"].asString().find("\"msg_type\" : 2") == std::string::npos)
                continue;
            out.push_back(e["body_json"]);
        }
        return out;
    }

    // Splits the key requests by whether the log entry carries the client_closed mark. The stop
    // test relies on a closed request adding an entry of its own while the first one stays: in its
    // third round it expects three entries of each kind.
    std::vector<Json::Value> KeyRequests(bool closed)
    {
        std::vector<Json::Value> out;
        for (const Json::Value& r : m_rec.WireLog())
            if (r["target"].asString() == "/API/Web/Get_Private_Key" && r.isMember("client_closed") == closed)
                out.push_back(r);
        return out;
    }

    // Members are destroyed in reverse order, so the sinks go last, after the connection and the
    // recorder whose activity can still lead to callbacks into them.
    std::list<Sink> m_sinks;
    std::vector<void*> m_handles;
    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    vqnet::DevConnection m_conn;
};

TEST_F(NetDevPlaybackHttp, RequestBodiesAsTheRecorderReadsThem)
{
    // One row gives the request fields that vary and, from start_time on, the values expected in
    // the body the recorder reads.
    struct Case {
        const char* name;
        unsigned control;
        DateTime begin, first_begin;
        std::uint32_t ex[4];
        std::uint8_t stream_type;
        const char* start_time;
        const char* end_time;
        const char* start_date;
        int speed;
        std::vector<unsigned> ex_sent;
        const char* mode;
    };
    // Controls 20 and 21 run backward and become speeds -1 and -2, while control 3 stays 3.
    // Backward, the window ends at the requested begin and starts at the original begin: 10:00 and
    // 08:00 give 08:00:00 to 10:00:00. Without an original begin it starts at 00:00:00. Types {0,
    // 5, 0, 0} shrink to {0, 5}, and an all-zero list keeps a single 0.
    const Case cases[] = {
        {"backward from 10:00 to the first begin 08:00", 20, HttpTime(2024, 3, 1, 10, 0, 0),
         HttpTime(2024, 3, 1, 8, 0, 0),
         {0, 5, 0, 0}, 0, "08:00:00", "10:00:00", "03/01/2024", -1, {0, 5}, "Mainstream"},
        {"backward without a first begin starts the day", 21, HttpTime(2024, 3, 1, 10, 0, 0), DateTime{},
         {0, 0, 0, 0}, 6, "00:00:00", "10:00:00", "03/01/2024", -2, {0}, "Fourthstream"},
        {"forward", 3, HttpTime(2024, 3, 2, 9, 8, 7), HttpTime(2024, 3, 1, 8, 0, 0), {1, 2, 3, 4}, 9, "09:08:07",
         "11:00:00", "03/02/2024", 3, {1, 2, 3, 4}, "Substream"},
    };
    Json::Value streams;
    streams["auto_frames"] = 0;
    Start(streams);
    // The recorder's log grows over all the cases, so a new request is recognised by the count
    // rising above the number already seen.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink& s = NewSink();
        VQNetRecordPlayParamV2 r = Request(s);
        r.control = static_cast<std::uint8_t>(c.control);
        r.begin_time = c.begin;
        // The end is set to 11:00:00 on the same day in each case. Only the forward row expects it
        // in the body; in the backward rows an 11:00:00 would show that the wrong field had been
        // used as the end.
        r.end_time = c.begin;
        r.end_time.hour = 11;
        r.end_time.minute = r.end_time.second = 0;
        r.original_begin_time = c.first_begin;
        r.stream_type = c.stream_type;
        std::memcpy(r.extended_types, c.ex, sizeof c.ex);
        r.dst_flag = 1;
        // The request holds only pointers into this string and the next one, so both are kept
        // alive until the playback is stopped at the end of the pass.
        const std::string arr = "[3, 7]";
        r.record_type_array = arr.c_str();
        const std::string extra = "{\"pos_search_detail\": {\"x\": 1}}";
        r.extra_json = extra.c_str();
        void* h = Play(r);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return PlayBodies().size() > seen; }, 15000));
        const Json::Value body = PlayBodies().back();
        // Counted again after the body was read, so that a further request logged meanwhile is not
        // taken for the next case's.
        seen = PlayBodies().size();
        EXPECT_EQ(body["channel"].asInt(), 2);
        EXPECT_EQ(body["stream_mode"].asString(), c.mode);
        EXPECT_EQ(body["need_frame_num"].asInt(), 200);
        EXPECT_EQ(body["play_speed"].asInt(), c.speed);
        EXPECT_EQ(body["record_type"].asUInt(), 5u);
        EXPECT_EQ(body["start_date"].asString(), c.start_date);
        EXPECT_EQ(body["end_date"].asString(), c.start_date);
        EXPECT_EQ(body["start_time"].asString(), c.start_time);
        EXPECT_EQ(body["end_time"].asString(), c.end_time);
        ASSERT_TRUE(body["record_type_ex"].isArray());
        std::vector<unsigned> ex;
        for (const Json::Value& v : body["record_type_ex"])
            ex.push_back(v.asUInt());
        EXPECT_EQ(ex, c.ex_sent);
        EXPECT_EQ(body["dst_flag"].asInt(), 1);
        // The list was passed as text but must arrive as a real JSON array, and the members of the
        // extra JSON must appear at the top level of the body.
        EXPECT_EQ(body["rec_type_arr"].size(), 2u);
        EXPECT_EQ(body["rec_type_arr"][1].asInt(), 7);
        EXPECT_EQ(body["pos_search_detail"]["x"].asInt(), 1);
        // The playback is stopped before the next case starts; a repeated request from it could
        // otherwise be mistaken for the new one. Matching by reference clears the stored handle
        // too.
        for (void*& x : m_handles)
            if (x == h)
                VQNetStopRecordPlay(&x);
    }
}

TEST_F(NetDevPlaybackHttp, TheClientsOwnRules)
{
    // Through the stream interface itself: a stream name outside the mapping, a play
    // speed outside the table, a time text without its separators.
    Json::Value streams;
    streams["auto_frames"] = 0;
    Start(streams);
    Sink& s = NewSink();
    // Starts a playback directly on the stream interface, passing the key in the JSON, so neither
    // the key fetch nor the translation of the request structure takes part.
    const auto start = [&](const char* stream_type, int speed, const char* begin) {
        Json::Value v;
        v["id"] = kDevKeyId;
        v["key"] = kDevKey;
        v["ip"] = "127.0.0.1";
        v["media port"] = m_rec.port();
        v["version"] = "v0";
        v["channel"] = 1;
        v["stream type"] = stream_type;
        v["begin time"] = begin;
        v["end time"] = "2024-03-01 11:00:00";
        v["original begin time"] = "0000-00-00 00:00:00";
        v["original end time"] = "0000-00-00 00:00:00";
        v["speed control"] = speed;
        v["request frame count"] = 10;
        const std::string text = v.toStyledString();
        vq_net_stream_param p{};
        p.json = text.c_str();
        // Adapts the sink's int result to the bool this interface expects. The lambda captures
        // nothing, which is what lets it convert to a plain function pointer.
        p.data_callback = [](const char* d, unsigned n, void* u) { return Sink::OnData(d, n, u) != 0; };
        p.user = &s;
        return vq_net_start_remote_playback(&p);
    };
    EXPECT_EQ(start("", 0, "2024-03-01 10:00"), nullptr) << "a time text without its seconds";
    // An empty stream type falls back to Mainstream, and speed 12 is sent on unchanged although
    // the message table has no entry for it.
    void* h = start("", 12, "2024-03-01 10:00:00");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return PlayBodies().size() == 1; }, 15000));
    const Json::Value body = PlayBodies().back();
    EXPECT_EQ(body["stream_mode"].asString(), "Mainstream");
    EXPECT_EQ(body["play_speed"].asInt(), 12);
    // Neither optional field was given, so the body must leave them out altogether instead of
    // sending empty ones.
    EXPECT_FALSE(body.isMember("pos_search_detail"));
    EXPECT_FALSE(body.isMember("rec_type_arr"));
    // This handle did not come from Play(), so TearDown does not know it and it has to be stopped
    // here.
    EXPECT_EQ(vq_net_stop_playback(h), 0);
    EXPECT_EQ(std::string(vq::http_get_playback_control_msg(12)), "err msg");
    EXPECT_EQ(std::string(vq::http_get_playback_control_msg(-7)), "reverse I skip 6");
    EXPECT_EQ(std::string(vq::http_get_playback_control_msg(10)), "unknown");
}

TEST_F(NetDevPlaybackHttp, FramesWithSealedPrefixesEqualFfmpegsPackets)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 2, "320x240");
    if (source.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    // ffmpeg lists one MD5 per packet of the same file the recorder plays, which gives a reference
    // that does not depend on the code under test.
    const std::vector<std::string> reference = FfmpegFrameMd5({"-i", source});
    ASSERT_FALSE(reference.empty());
    Json::Value streams;
    streams["source_path"] = source;
    // Far above the number of frames in a two-second clip, so the count does not cut the playback
    // short and the end comes from the media.
    streams["auto_frames"] = 100000;
    streams["frame_seal"] = "prefix";
    streams["after_frames"] = "end7";
    Start(streams);
    // Every line of the playback is logged: the stream key must not be among them.
    gEnableRecordPlayStatus = true;
    gEnableNetErr = true;
    Sink& s = NewSink();
    void* h = Play(Request(s));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.ended;
    }, 30000));
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Comparing the whole vectors checks content, order and count together: a missing, extra
        // or wrongly opened frame makes them differ.
        EXPECT_EQ(s.sums, reference);
        EXPECT_GE(s.notices, 1); // the first-frame notice
    }
    // The playback is stopped before the log is read, and outside the block above, so the sink's
    // mutex is not held during the stop.
    for (void*& x : m_handles)
        VQNetStopRecordPlay(&x);
    const std::string log = m_dir.file("net.log");
    // These two positive checks give the zero counts below their meaning: an empty or missing log
    // would pass those just as well.
    EXPECT_GT(vqnettest::CountIn(log, "<packer_json_body>, playback_ch_2"), 0) << "the log was written";
    EXPECT_GT(vqnettest::CountIn(log, "get private_key success"), 0);
    EXPECT_EQ(vqnettest::CountIn(log, kDevKey), 0) << "stream keys never reach the log";
    // Searching for the first 32 characters also catches a key that was logged cut short.
    EXPECT_EQ(vqnettest::CountIn(log, std::string(kDevKey, 32)), 0) << "nor a part of one";
}

TEST_F(NetDevPlaybackHttp, AfterALostLinkNoFrameComesTwice)
{
    const std::string source = vqtest::MediaFixture("h264", "none", "h264", 4, "320x240");
    if (source.empty())
        GTEST_SKIP() << "ffmpeg could not make the media";
    const std::vector<std::string> reference = FfmpegFrameMd5({"-i", source});
    ASSERT_GT(reference.size(), 60u);
    Json::Value streams;
    streams["source_path"] = source;
    streams["auto_frames"] = 100000;
    streams["frame_seal"] = "prefix";
    streams["after_frames"] = "end7";
    // The link drops after the key frame at one second, so the resumed session starts there and
    // the recorder sends again frames that were already handed out. The client has to drop these,
    // which is what the test checks.
    streams["playback_drop_after"] = 37; // past the first second
    Start(streams);
    Sink& s = NewSink();
    void* h = Play(Request(s));
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.ended;
    }, 30000));
    const std::vector<Json::Value> bodies = PlayBodies();
    // At least two requests prove that the link really was lost and that a second session
    // followed.
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["start_time"].asString(), "22:13:20");
    // The second session starts at the last key frame's whole second.
    EXPECT_EQ(bodies.back()["start_time"].asString(), "22:13:21");
    std::lock_guard<std::mutex> lock(s.mutex);
    // Every frame handed out is the source's next one: none twice, in order.
    std::size_t at = 0;
    for (const std::string& sum : s.sums) {
        // Each search begins one past the previous match. If a frame matched index 36, the next
        // search starts at 37, so a repeat of frame 36 is not found there and fails the test.
        const auto it = std::find(reference.begin() + static_cast<std::ptrdiff_t>(at), reference.end(), sum);
        ASSERT_NE(it, reference.end()) << "a frame out of order or twice";
        at = static_cast<std::size_t>(it - reference.begin()) + 1;
    }
    // The frame numbers must rise strictly across the reconnect too, which catches a repeat
    // independently of the MD5 sums.
    for (std::size_t i = 1; i < s.numbers.size(); ++i)
        EXPECT_LT(s.numbers[i - 1], s.numbers[i]);
    // The last frame handed out is the last of the source, so the resumed session ran through to
    // the end.
    EXPECT_EQ(s.sums.back(), reference.back());
}

// A stop while the stream key is being fetched (the recorder holds its answer): the stop
// returns at once without waiting for the answer, the recorder sees the request closed,
// no stream is asked for and nothing is called after the stop returned.
TEST_F(NetDevPlaybackHttp, AStopDuringTheKeyFetchReturnsAtOnce)
{
    Json::Value streams;
    streams["auto_frames"] = 0;
    // The key's answer is held for 20 seconds, far longer than the 2 seconds allowed for the stop,
    // so a stop that waited for it could not pass.
    Start(streams, 20);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Sink& s = NewSink();
        const VQNetRecordPlayParamV2 r = Request(s);
        // Started without Play(), so the local handle is the only copy and the check below can see
        // the stop set it to null.
        void* h = VQNetStartRecordPlayV2(&m_conn, &r);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return KeyRequests(false).size() == static_cast<std::size_t>(round) + 1; }, 5000));
        // The rounds stop 0, 30 and 60 ms after the request was seen, to hit the fetch at
        // different moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 30));
        const auto stopped = std::chrono::steady_clock::now();
        VQNetStopRecordPlay(&h);
        EXPECT_EQ(h, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s) << "the stop did not wait for the key";
        std::size_t calls;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Status calls made before the stop are allowed, so their number is recorded instead
            // of being expected to be zero. Frames are not allowed, as no stream was opened.
            calls = s.codes.size() + s.texts.size() + s.sums.size() + static_cast<std::size_t>(s.notices);
            EXPECT_TRUE(s.sums.empty());
        }
        // Besides checking the closed request, this wait gives a late callback time to show up
        // before the counts are compared again.
        EXPECT_TRUE(WaitUntil([&] { return KeyRequests(true).size() == static_cast<std::size_t>(round) + 1; }, 3000))
            << "the recorder saw the key request closed";
        std::lock_guard<std::mutex> lock(s.mutex);
        EXPECT_EQ(s.codes.size() + s.texts.size() + s.sums.size() + static_cast<std::size_t>(s.notices), calls)
            << "a callback after the stop returned";
    }
    EXPECT_TRUE(PlayBodies().empty()) << "no stream was asked for";
}

// A stream that cannot start: the caller's record-type list, nested as deep as the JSON
// reader takes, makes a session text one level deeper that the stream interface cannot
// read back. Each attempt ends with 300 and no stream; the next one follows the pause;
// nothing asserts and the stop returns.
TEST_F(NetDevPlaybackHttp, AStreamThatCannotStartEndsTheAttempt)
{
    // Shortens the pause between attempts so that three of them fit well into the 10-second wait.
    // TearDown restores it.
    vqnet::remote_play_timing().retry_after_fail_ms = 50;
    Json::Value streams;
    streams["auto_frames"] = 0;
    Start(streams);
    // 1000 levels is the deepest that JsonCpp's reader accepts by default. The list alone can be
    // read, but as a member of the session object it sits at level 1001.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    Sink& s = NewSink();
    VQNetRecordPlayParamV2 r = Request(s);
    r.record_type_array = deep.c_str();
    void* h = Play(r);
    ASSERT_NE(h, nullptr);
    // Counts the closing codes under the lock. Three of them show that the playback keeps trying
    // after a failure instead of giving up.
    const auto closed = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return std::count(s.codes.begin(), s.codes.end(), static_cast<unsigned>(vqnet::kPlayClosed));
    };
    ASSERT_TRUE(WaitUntil([&] { return closed() >= 3; }, 10000));
    EXPECT_GE(KeyRequests(false).size(), 3u) << "each attempt fetched a key";
    EXPECT_TRUE(PlayBodies().empty()) << "no stream was asked for";
    // Stopped before the lock below is taken: a callback still running needs the same mutex, and a
    // stop waiting for it would hang.
    for (void*& x : m_handles)
        VQNetStopRecordPlay(&x);
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_TRUE(s.sums.empty());
}

// A record-type list nested deeper than the reader takes cannot be read: it is left out
// of the request (the playback goes on without it) instead of ending the process.
TEST_F(NetDevPlaybackHttp, ARecordTypeListTooDeepToReadIsLeftOut)
{
    Json::Value streams;
    streams["auto_frames"] = 0;
    Start(streams);
    // One level more than in the test before, so here the list itself cannot be read and is
    // dropped before it reaches the session text.
    const std::string deeper = std::string(1001, '[') + std::string(1001, ']');
    Sink& s = NewSink();
    VQNetRecordPlayParamV2 r = Request(s);
    r.record_type_array = deeper.c_str();
    void* h = Play(r);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return PlayBodies().size() == 1; }, 15000));
    // The request still goes out with its normal start time; only the unreadable list is absent.
    EXPECT_FALSE(PlayBodies()[0].isMember("rec_type_arr"));
    EXPECT_EQ(PlayBodies()[0]["start_time"].asString(), "22:13:20");
}

} // namespace
