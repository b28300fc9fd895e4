// Live preview over the binary protocol through the C interface, against the simulated
// recorder, which cuts its frames itself from ffmpeg-made H.264, H.265 and A-law streams at the
// packet boundaries ffprobe reports: the payloads at the data callback equal ffmpeg's own
// per-packet MD5s in every protection mode (V0 packs, V1 frames clear and sealed), one
// device stream per distinct request, the late joiner's catch-up, the refusals and their
// codes, and the frame checks (lost frames, the large-picture notice, the gap mark).
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "preview_frame_log.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_preview/DevPreview.h"
#include "vq_preview/preview_frames.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::DevH265;
using vqnettest::DevSource;
using vqnettest::DevSources;
using vqnettest::FfmpegFrameMd5;
using vqnettest::Md5Hex;
using vqnettest::WaitUntil;

// What one subscriber received: the frames (vqnettest::PreviewFrameLog) and the status
// codes in order, with the position of each code among the frames.
struct Subscriber : vqnettest::PreviewFrameLog {
    // Both vectors grow together under the mutex inherited from the frame log, so entry i of
    // code_at belongs to entry i of codes.
    std::vector<unsigned> codes;
    std::vector<std::size_t> code_at; // frames received when the code came
    // Counts both callbacks. It is atomic because tests read it without the mutex: they copy it
    // once a stop has returned and compare again after a pause, so any difference means a late
    // callback.
    std::atomic<int> calls{0};

    static void OnData(void* frame, unsigned length, void* user)
    {
        // Request puts the Subscriber's address into user_data, so the object must stay alive
        // until the stop of its preview has returned.
        auto* s = static_cast<Subscriber*>(user);
        ++s->calls;
        s->Add(frame, length);
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* s = static_cast<Subscriber*>(user);
        ++s->calls;
        std::lock_guard<std::mutex> lock(s->mutex);
        s->codes.push_back(code);
        // Taken under the same lock as the code itself, so 0 means that the code came before the
        // first logged frame. The late joiner's test relies on this.
        s->code_at.push_back(s->types.size());
        s->cv.notify_all();
    }
    // Searches the whole history, so a code that has already arrived returns true at once, and
    // false means that ms passed without it. It cannot wait for a second occurrence; poll Count
    // for that.
    bool WaitCode(unsigned code, int ms = 15000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return std::find(codes.begin(), codes.end(), code) != codes.end(); });
    }
    int Count(unsigned code)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count(codes.begin(), codes.end(), code));
    }
};

// Collects the connection's own messages. It also receives preview codes when a preview is started
// without a message callback, as the short-record test does.
struct ConnFlag {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<unsigned> codes;
    static void OnMessage(unsigned code, void*, void* user)
    {
        auto* f = static_cast<ConnFlag*>(user);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->codes.push_back(code);
        f->cv.notify_all();
    }
};

// Fills a request the library accepts. The values 1, 2 and 3 differ on purpose: the mode test
// compares them with what the recorder saw, so two swapped fields would show. Two requests built
// with the same arguments for different subscribers count as identical for stream sharing.
VQNetPreviewParamV1 Request(Subscriber& s, unsigned channel = 0, bool auto_reconnect = false)
{
    VQNetPreviewParamV1 r{};
    r.channel = channel;
    r.stream_type = 1;
    r.content = 2;
    r.time_position = 3;
    // Zero is the value the start accepts; BadRequestsStartNothing sets 1 and gets a null handle.
    r.protocol = 0;
    r.auto_reconnect = auto_reconnect ? 1 : 0;
    r.data_callback = &Subscriber::OnData;
    r.message_callback = &Subscriber::OnMessage;
    r.user_data = &s;
    return r;
}

Json::Value Extra(const char* type, unsigned size, unsigned width = 0, unsigned height = 0)
{
    Json::Value e;
    e["type"] = type;
    e["size"] = size;
    e["width"] = width;
    e["height"] = height;
    return e;
}

// Each test calls Start itself, because the recorder's stream behaviour and login mode must be
// fixed before the connection is made. SetUp prepares only what all the tests share.
class NetDevPreview : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir));
        const vqnettest::DevMedia& media = DevSources();
        if (media.h264.empty() || media.alaw.empty() || DevH265().empty())
            GTEST_SKIP() << "ffmpeg could not make the media";
        // The timing is shared by the whole process. At 100 ms between attempts, the reconnect
        // test can see two refusals well inside its ten-second limit.
        vqnet::live_preview_timing().retry_after_fail_ms = 100;
        vqnet::live_preview_timing().retry_after_refusal_ms = 100;
    }
    void TearDown() override
    {
        // m_conn can be null here, after a skipped set-up or when the test has stopped the
        // connection itself. The connection ends before its recorder and the library do, the
        // reverse of the order in which they were started.
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        vqnettest::StopNetForHttp();
        // Assigning a default-constructed timing restores the normal delays; otherwise the short
        // retries would carry over into later tests in the same process.
        vqnet::live_preview_timing() = vqnet::preview_timing();
    }

    // The recorder with `live` as its stream behaviour, logged in with `announced` (-1:
    // a device without SRP-6 that scrambles its replies, -2: one that answers in clear).
    void Start(Json::Value live, int announced)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(announced);
        c["live"] = live;
        ASSERT_TRUE(m_rec.Start(c));
        VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        r.user_data = &m_flag;
        r.message_callback_ex = &ConnFlag::OnMessage;
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        // Start returns normally only after code 101 has arrived, so a test can open previews
        // straight away. A fatal assertion in a helper leaves just the helper, which is why the
        // tests still check the handle they get next.
        std::unique_lock<std::mutex> lock(m_flag.mutex);
        ASSERT_TRUE(m_flag.cv.wait_for(lock, 15s, [&] {
            return std::find(m_flag.codes.begin(), m_flag.codes.end(), 101u) != m_flag.codes.end();
        }));
    }

    std::vector<Json::Value> Notes(const std::string& note) { return vqnettest::WireNotes(m_rec, note); }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    ConnFlag m_flag;
    void* m_conn = nullptr;
};

// Describes what the recorder plays: one video source, one sound source and, if asked, seven
// made-up frames after them. The mode test counts on exactly seven, so adding or removing one here
// means changing the 7 there as well.
Json::Value StreamOf(bool with_extras, int interval_ms = 0, bool h265 = false)
{
    Json::Value live;
    live["sources"].append(h265 ? DevSource(DevH265(), "h265") : DevSource(DevSources().h264, "h264"));
    live["sources"].append(DevSource(DevSources().alaw, "alaw"));
    if (with_extras) {
        // Frames of one whole pack payload and one byte more, a 1080p and a large 2160p key
        // frame, then a second 2160p key frame that must not notify again.
        live["extra"].append(Extra("P", 8152));
        live["extra"].append(Extra("P", 8153));
        live["extra"].append(Extra("I", 3000, 1920, 1080));
        live["extra"].append(Extra("I", 5u * 1024 * 1024 + 3, 3840, 2160));
        live["extra"].append(Extra("P", 100));
        live["extra"].append(Extra("I", 2000, 3840, 2160));
        // In pack modes the last video frame is never completed. This small frame takes that
        // place, so the large key frame and the repeated 2160p one before it are still delivered
        // and checked.
        live["extra"].append(Extra("P", 60));
    }
    live["interval_ms"] = interval_ms;
    return live;
}

// One login mode together with the framing it leads to. In the listed cases only the value 4 gives
// V1 frames, and seal is set only there, since packs have no sealed form in these tests.
struct ModeCase {
    const char* name;
    int announced; // -1: plain login
    bool seal;
    bool packs;    // V0 packs (else V1 frames)
    bool h265 = false;
};

class NetDevPreviewModes : public NetDevPreview, public ::testing::WithParamInterface<ModeCase> {};

// The expected video list has two origins: ffmpeg's sums for the packets of the source file, then
// the recorder's own sums for the made-up frames, which ffmpeg never saw.
TEST_P(NetDevPreviewModes, PayloadsEqualFfmpegsPacketsFromTheFirstKeyFrame)
{
    const ModeCase& mc = GetParam();
    Json::Value live = StreamOf(true, 0, mc.h265);
    live["seal"] = mc.seal;
    Start(live, mc.announced);
    Subscriber s;
    VQNetPreviewParamV1 r = Request(s);
    void* handle = VQNetStartPreviewV1(m_conn, &r);
    ASSERT_NE(handle, nullptr);

    // Not const, unlike the sound list: the sums of the extra frames are appended below, and in
    // pack modes the last one is removed again.
    std::vector<std::string> video = FfmpegFrameMd5({"-i", mc.h265 ? DevH265() : DevSources().h264});
    const std::vector<std::string> sound = FfmpegFrameMd5({"-f", "alaw", "-ar", "8000", "-i", DevSources().alaw});
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(sound.empty());
    // The extra frames as the recorder sent them.
    ASSERT_TRUE(WaitUntil([&] { return !Notes("live end").empty(); }, 20000));
    // Read only after the end note, so the list is complete.
    std::vector<Json::Value> sent = Notes("live frame");
    const std::size_t total = sent.size();
    // The recorder notes one entry per frame of either kind. With 100 video packets and 50 sound
    // packets the total would be 157, and the extras would be entries 150 to 156. If this count
    // were off, the loop below would pick the wrong sums.
    ASSERT_EQ(total, video.size() + sound.size() + 7);
    for (std::size_t i = total - 7; i < total; ++i)
        video.push_back(sent[i]["md5"].asString());
    for (const Json::Value& e : sent)
        EXPECT_EQ(e["sealed"].asBool(), mc.seal && !mc.packs);
    // Packs: the last frame waits for the start of a next one that never comes.
    if (mc.packs)
        video.pop_back();
    // WaitFrames returns once enough frames are there; the pause after it lets a surplus or
    // duplicate frame arrive, which would then break the equality of the lists.
    ASSERT_TRUE(s.WaitFrames(video.size() + sound.size()));
    std::this_thread::sleep_for(100ms);
    // Video and sound are compared separately, so the order within each kind is checked but not
    // how the two interleave.
    EXPECT_EQ(s.Sums(true), video);
    EXPECT_EQ(s.Sums(false), sound);
    {
        // The inner scope releases the mutex before the calls to Count below. Count locks the same
        // non-recursive mutex, so holding it there would deadlock.
        std::lock_guard<std::mutex> lock(s.mutex);
        ASSERT_FALSE(s.types.empty());
        EXPECT_EQ(s.types.front(), 'I');
        EXPECT_NE(std::find(s.sizes.begin(), s.sizes.end(), 8152u), s.sizes.end());
        EXPECT_NE(std::find(s.sizes.begin(), s.sizes.end(), 8153u), s.sizes.end());
    }
    // Two 3840x2160 key frames were sent but one notice is due: the second has the same size as
    // the key frame before it, so nothing changed.
    EXPECT_EQ(s.Count(vqnet::kPreviewLargePicture), 1);
    EXPECT_EQ(s.Count(vqnet::kPreviewOpenStream), 1);
    EXPECT_EQ(s.Count(vqnet::kPreviewOpenSuccess), 1);
    EXPECT_EQ(s.Count(vqnet::kPreviewFrameArrive), 1);

    const std::vector<Json::Value> opens = Notes("live open");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]["stream_type"].asInt(), 1);
    EXPECT_EQ(opens[0]["content"].asInt(), 2);
    EXPECT_EQ(opens[0]["time_position"].asInt(), 3);
    EXPECT_EQ(opens[0]["zero"].asInt(), 0);
    EXPECT_EQ(opens[0]["login_value"].asUInt(), 0x37373737u);

    // The stop takes the handle's address and clears it. The call count is copied only afterwards,
    // so callbacks that ran while the stop was in progress are allowed and later ones are not.
    VQNetStopPreview(m_conn, &handle);
    EXPECT_EQ(handle, nullptr);
    const int calls = s.calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.calls, calls) << "a callback after the stop returned";
    // The opaque connection pointer is cast back to its class to read the count. Zero shows that
    // the subscriber was really removed and not merely silenced.
    EXPECT_EQ(static_cast<vqnet::DevConnection*>(m_conn)->preview_subscriber_count(), 0u);
}

// The trailing h265 flag defaults to false, so the first six cases use H.264. The two H.265 cases
// repeat one pack mode and one sealed frame mode. The names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, NetDevPreviewModes,
                         ::testing::Values(ModeCase{"NoSrp_Scrambled", -1, false, true},
                                           ModeCase{"NoSrp_Clear", -2, false, true},
                                           ModeCase{"Srp_Plain", 0, false, true},
                                           ModeCase{"Srp_Aes128", 2, false, true},
                                           ModeCase{"Srp_Aes256_Clear", 4, false, false},
                                           ModeCase{"Srp_Aes256_Sealed", 4, true, false},
                                           ModeCase{"H265_Srp_Aes128", 2, false, true, true},
                                           ModeCase{"H265_Srp_Aes256_Sealed", 4, true, false, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(NetDevPreview, IdenticalRequestsShareOneStreamAndTheLateJoinerStartsAtAKeyFrame)
{
    // The 15 ms interval and the repeats keep the stream running while others join and leave. With
    // an interval of 0 it could be over before the second request is made.
    Json::Value live = StreamOf(false, 15);
    live["repeat"] = 3;
    Start(live, 4);
    Subscriber first, late, other;
    VQNetPreviewParamV1 r1 = Request(first);
    void* h1 = VQNetStartPreviewV1(m_conn, &r1);
    ASSERT_NE(h1, nullptr);
    // Five frames prove that the stream is open and flowing, so the next identical request really
    // joins late and does not share the opening.
    ASSERT_TRUE(first.WaitFrames(5));

    VQNetPreviewParamV1 r2 = Request(late);
    void* h2 = VQNetStartPreviewV1(m_conn, &r2);
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(h2, h1);
    ASSERT_TRUE(late.WaitFrames(3));
    {
        std::lock_guard<std::mutex> lock(late.mutex);
        EXPECT_EQ(late.types.front(), 'I');
        // A joiner causes no open on the device, so its codes begin with the success code and not
        // with the open-stream code the first subscriber gets. The position 0 shows that the
        // arrival code precedes its first frame.
        ASSERT_GE(late.codes.size(), 2u);
        EXPECT_EQ(late.codes[0], vqnet::kPreviewOpenSuccess);
        EXPECT_EQ(late.codes[1], vqnet::kPreviewFrameArrive);
        EXPECT_EQ(late.code_at[1], 0u);
    }
    EXPECT_EQ(Notes("live open").size(), 1u);

    // One differing key field: a second device stream.
    VQNetPreviewParamV1 r3 = Request(other, 0, true);
    void* h3 = VQNetStartPreviewV1(m_conn, &r3);
    ASSERT_NE(h3, nullptr);
    ASSERT_TRUE(other.WaitFrames(1));
    EXPECT_EQ(Notes("live open").size(), 2u);
    EXPECT_EQ(static_cast<vqnet::DevConnection*>(m_conn)->preview_subscriber_count(), 3u);

    // The first of two leaves: the stream goes on for the other.
    VQNetStopPreview(m_conn, &h1);
    // Counted after the first stop has returned, so the three further frames must have come later.
    // If 40 were logged, the wait ends at 43, which the shared stream reaches only if it survived
    // the departure.
    const std::size_t had = late.Sums(true).size() + late.Sums(false).size();
    ASSERT_TRUE(late.WaitFrames(had + 3));
    VQNetStopPreview(m_conn, &h2);
    const int calls = late.calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(late.calls, calls);
    // The recorder saw the stream's socket close.
    EXPECT_TRUE(WaitUntil([&] { return !Notes("live end").empty(); }, 5000));
    VQNetStopPreview(m_conn, &h3);
    EXPECT_EQ(static_cast<vqnet::DevConnection*>(m_conn)->preview_subscriber_count(), 0u);
}

TEST_F(NetDevPreview, RefusalsGiveTheirCodes)
{
    struct Case {
        unsigned result;
        unsigned code; // 0: none beyond 203
    };
    // The index is also the channel number, so one login serves all the cases: channel 0 is
    // refused with 65 and must report 208, channel 2 with 68 and must report 308. Results 408 and
    // 50 share one code, and 7 has none of its own.
    const Case cases[] = {{65, 208}, {322, 306}, {68, 308}, {408, 309}, {50, 309}, {409, 323}, {7, 0}};
    Json::Value live = StreamOf(false);
    for (unsigned ch = 0; ch < std::size(cases); ++ch)
        live["results"][std::to_string(ch)] = cases[ch].result;
    Start(live, 4);
    for (unsigned ch = 0; ch < std::size(cases); ++ch) {
        SCOPED_TRACE(cases[ch].result);
        Subscriber s;
        VQNetPreviewParamV1 r = Request(s, ch);
        void* h = VQNetStartPreviewV1(m_conn, &r);
        // A refused open still yields a handle, because the refusal is reported later through the
        // message callback. The handle therefore has to be stopped like any other.
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(s.WaitCode(vqnet::kPreviewOpenFail));
        VQNetStopPreview(m_conn, &h);
        // The order matters: opening, then the specific cause if there is one, then the general
        // failure. Channel 0 expects three codes with 208 in the middle, the channel with result 7
        // just two.
        std::vector<unsigned> expected = {vqnet::kPreviewOpenStream};
        if (cases[ch].code)
            expected.push_back(cases[ch].code);
        expected.push_back(vqnet::kPreviewOpenFail);
        // Declared after the subscriber, so it is released before the subscriber and its mutex are
        // destroyed at the end of the round.
        std::lock_guard<std::mutex> lock(s.mutex);
        EXPECT_EQ(s.codes, expected);
        EXPECT_TRUE(s.types.empty());
    }
}

TEST_F(NetDevPreview, AutoReconnectRetriesARefusedOpenUntilTheStop)
{
    Json::Value live = StreamOf(false);
    live["result"] = 68;
    Start(live, 0);
    Subscriber s;
    VQNetPreviewParamV1 r = Request(s, 0, true);
    void* h = VQNetStartPreviewV1(m_conn, &r);
    ASSERT_NE(h, nullptr);
    // The second failure code can only come from a second attempt, so reaching two proves the
    // retry. WaitCode would be satisfied by the first one.
    ASSERT_TRUE(WaitUntil([&] { return s.Count(vqnet::kPreviewOpenFail) >= 2; }, 10000));
    VQNetStopPreview(m_conn, &h);
    const int calls = s.calls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.calls, calls);
    // The cause code comes before the failure code in each attempt, so at least two failures imply
    // at least two of these.
    EXPECT_GE(s.Count(vqnet::kPreviewNoBandwidth), 2);
}

TEST_F(NetDevPreview, PacksThatChangeTheirFramesSlotSizeAreDroppedAndTheStreamGoesOn)
{
    // Before the stream, two frames whose pack 16 (then 46) comes in 8192-byte slots
    // after a first pack that announced 47 slots of 1400 bytes.
    Json::Value live = StreamOf(false);
    // The announced frame holds 47 * 1400 = 65800 bytes, while 16 slots of 8192 bytes are already
    // 131072. A pack placed by its own slot size would land far outside that frame. Counted from
    // zero, 46 is the last index of the 47.
    live["hostile_packs"].append(16);
    live["hostile_packs"].append(46);
    Start(live, 0);
    Subscriber s;
    VQNetPreviewParamV1 r = Request(s);
    void* h = VQNetStartPreviewV1(m_conn, &r);
    ASSERT_NE(h, nullptr);
    // Waiting for the end of the stream makes sure that the odd packs have been sent before
    // anything is compared.
    ASSERT_TRUE(WaitUntil([&] { return !Notes("live end").empty(); }, 20000));
    EXPECT_EQ(Notes("live hostile packs").size(), 2u);
    std::vector<std::string> video = FfmpegFrameMd5({"-i", DevSources().h264});
    const std::vector<std::string> sound = FfmpegFrameMd5({"-f", "alaw", "-ar", "8000", "-i", DevSources().alaw});
    ASSERT_FALSE(video.empty());
    // The last frame waits for the start of a next one that never comes.
    video.pop_back();
    ASSERT_TRUE(s.WaitFrames(video.size() + sound.size()));
    // Equality covers both halves of the rule: no part of the dropped frames reached the callback,
    // and no genuine frame was lost along with them.
    EXPECT_EQ(s.Sums(true), video);
    EXPECT_EQ(s.Sums(false), sound);
    VQNetStopPreview(m_conn, &h);
}

TEST_F(NetDevPreview, BadRequestsStartNothing)
{
    Start(StreamOf(false), 0);
    Subscriber s;
    VQNetPreviewParamV1 udp = Request(s);
    udp.protocol = 1;
    EXPECT_EQ(VQNetStartPreviewV1(m_conn, &udp), nullptr);
    EXPECT_EQ(VQNetStartPreviewV1(nullptr, &udp), nullptr);
    EXPECT_EQ(VQNetStartPreviewV1(m_conn, nullptr), nullptr);
    EXPECT_EQ(VQNetStartPreview(m_conn, nullptr), nullptr);
    void* none = nullptr;
    // Stopping a handle that is already null, or passing no handle address, has to return without
    // effect.
    VQNetStopPreview(m_conn, &none);
    VQNetStopPreview(m_conn, nullptr);
    // Gives a stream that was started by mistake time to reach the recorder before the log is
    // checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Notes("live open").empty());
    EXPECT_EQ(s.calls, 0);
}

// A global counter, because user_data in the short-record test points to the connection's flag and
// leaves no room for a frame log.
std::atomic<int> g_shortFrames{0};
void OnShortFrame(void*, unsigned, void*)
{
    ++g_shortFrames;
}

TEST_F(NetDevPreview, ShortRecordsGetFramesAndTheConnectionsMessages)
{
    Start(StreamOf(false), 4);
    g_shortFrames = 0;
    VQNetPreviewParam r{};
    r.channel = 0;
    r.data_callback = &OnShortFrame;
    // The connection was given the same pointer as its user data, so ConnFlag::OnMessage finds its
    // object whichever of the two is handed to it.
    r.user_data = &m_flag; // no message callback: the connection's callback gets the codes
    void* h = VQNetStartPreview(m_conn, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(WaitUntil([] { return g_shortFrames >= 3; }, 15000));
    {
        // The scope frees the mutex before the stop. The message callback needs it, so a stop that
        // waited for a running callback could otherwise hang.
        std::unique_lock<std::mutex> lock(m_flag.mutex);
        EXPECT_TRUE(m_flag.cv.wait_for(lock, 5s, [&] {
            return std::find(m_flag.codes.begin(), m_flag.codes.end(), 209u) != m_flag.codes.end();
        }));
        // Checked without waiting: 202 must already have been recorded by the time 209 is there.
        EXPECT_NE(std::find(m_flag.codes.begin(), m_flag.codes.end(), 202u), m_flag.codes.end());
    }
    VQNetStopPreview(m_conn, &h);
}

TEST_F(NetDevPreview, ConnectionStopEndsItsPreviews)
{
    Start(StreamOf(false, 10), 2);
    Subscriber a, b;
    VQNetPreviewParamV1 ra = Request(a);
    VQNetPreviewParamV1 rb = Request(b, 1);
    // The handles are dropped on purpose, so that stopping the connection is the only thing that
    // can end these two streams on different channels.
    ASSERT_NE(VQNetStartPreviewV1(m_conn, &ra), nullptr);
    ASSERT_NE(VQNetStartPreviewV1(m_conn, &rb), nullptr);
    ASSERT_TRUE(a.WaitFrames(2));
    ASSERT_TRUE(b.WaitFrames(2));
    // Stopped here and not left to TearDown, which runs after the test body, when both subscribers
    // are already destroyed.
    VQNetConnectionStop(&m_conn);
    EXPECT_EQ(m_conn, nullptr);
    const int calls = a.calls + b.calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(a.calls + b.calls, calls);
}

TEST_F(NetDevPreview, StopsAtAnyMomentWhileFramesFlow)
{
    // Stops that land in the connect, the open exchange, the wait for the first frame and
    // the receive loop: each returns, and nothing is called after it returned.
    Json::Value live = StreamOf(false, 2);
    live["repeat"] = 50;
    Start(live, 4);
    for (int round = 0, rounds = vqnettest::StopRounds(30); round < rounds; ++round) {
        SCOPED_TRACE(round);
        Subscriber s;
        // Even rounds ask for automatic reconnection and odd ones do not, so the stops meet both
        // kinds of request.
        VQNetPreviewParamV1 r = Request(s, 0, round % 2 == 0);
        void* h = VQNetStartPreviewV1(m_conn, &r);
        ASSERT_NE(h, nullptr);
        // The delays run 0, 7, 14 up to 56 ms, then round 9 gives 63 % 60 = 3 and the pattern
        // shifts. As 7 and 60 share no factor, no delay repeats within 60 rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds((round * 7) % 60));
        VQNetStopPreview(m_conn, &h);
        const int calls = s.calls;
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(s.calls, calls);
    }
    EXPECT_EQ(static_cast<vqnet::DevConnection*>(m_conn)->preview_subscriber_count(), 0u);
    // The device stream still opens and flows afterwards.
    Subscriber last;
    VQNetPreviewParamV1 r = Request(last);
    void* h = VQNetStartPreviewV1(m_conn, &r);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(last.WaitFrames(5));
    VQNetStopPreview(m_conn, &h);
}

// ---- frame checks, without a device ----

std::vector<std::uint8_t> Frame(char type, std::uint32_t number, std::uint16_t width = 0, std::uint16_t height = 0)
{
    // Numbers are stored low byte first: width 3840 (0x0F00) becomes 00 0F and height 2160
    // (0x0870) becomes 70 08. Only two bytes of the frame number are written, so keep the numbers
    // below 65536.
    std::vector<std::uint8_t> f(48, 0);
    std::memcpy(f.data(), "ZKFm", 4);
    f[4] = static_cast<std::uint8_t>(type);
    f[8] = static_cast<std::uint8_t>(number);
    f[9] = static_cast<std::uint8_t>(number >> 8);
    f[12] = 8;
    f[32] = static_cast<std::uint8_t>(width);
    f[33] = static_cast<std::uint8_t>(width >> 8);
    f[34] = static_cast<std::uint8_t>(height);
    f[35] = static_cast<std::uint8_t>(height >> 8);
    return f;
}

TEST(NetPreviewFrames, LossTrackingAndTheLargePictureNotice)
{
    std::uint32_t key_size = 0;
    // The tracker works on the caller's key_size, so the last picture size can be read from that
    // variable at the end of the test.
    vqnet::preview_frame_tracker t(key_size);
    struct Step {
        std::vector<std::uint8_t> frame;
        bool deliver, lost, large;
    };
    // Still marked as a key frame, so the steps after it also show that a frame without the magic
    // leaves the tracker's state alone.
    std::vector<std::uint8_t> bad = Frame('I', 1);
    bad[3] = 'e';
    // All the steps run through one tracker, so their order matters. Number 8 after 6 is a gap; 9
    // follows 8 directly but stays lost until key frame 10. Sound frame 3 in between is neither
    // measured against the video numbers nor marked lost.
    const Step steps[] = {
        {Frame('P', 1), true, true, false},             // before any key frame
        {bad, false, false, false},                      // no magic
        {Frame('I', 5, 1920, 1080), true, false, false}, // first size: stored, not large
        {Frame('P', 6), true, false, false},
        {Frame('P', 8), true, true, false},              // a gap
        {Frame('P', 9), true, true, false},              // lost until the next key frame
        {Frame('A', 3), true, false, false},
        {Frame('I', 10, 3840, 2160), true, false, true}, // changed to 2160p: notice
        {Frame('P', 11), true, false, false},
        {Frame('I', 12, 3840, 2160), true, false, false}, // same size: no second notice
        {Frame('I', 13, 1920, 1080), true, false, false},
        {Frame('I', 14, 4096, 2160), true, false, true},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const vqnet::preview_frame_verdict v = t.examine(steps[i].frame.data(), steps[i].frame.size());
        EXPECT_EQ(v.deliver, steps[i].deliver);
        EXPECT_EQ(v.lost, steps[i].lost);
        EXPECT_EQ(v.large_picture, steps[i].large);
    }
    // The stored size is the pixel count, here 8847360. Returning to 1920x1080 also changed it but
    // gave no notice, so a notice needs both a change and a large picture.
    EXPECT_EQ(key_size, 4096u * 2160u);
    // The magic is correct, so the length of 39 bytes alone must cause the refusal.
    std::vector<std::uint8_t> shortFrame(39, 0);
    std::memcpy(shortFrame.data(), "ZKFm", 4);
    EXPECT_FALSE(t.examine(shortFrame.data(), shortFrame.size()).deliver);
}

TEST(NetPreviewFrames, KeyFrameBeforeAGapIsMarked)
{
    struct Case {
        char next_type;
        std::uint32_t next_no;
        bool marked;
    };
    // The key frame has number 10. Next number 12 leaves out 11 and is marked, 11 follows directly
    // and is not, and a P frame is never marked here even at 20.
    const Case cases[] = {{'V', 12, true}, {'V', 11, false}, {'P', 20, false}, {'V', 30, true}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> key = Frame('I', 10);
        const std::vector<std::uint8_t> next = Frame(c.next_type, c.next_no);
        vqnet::mark_key_frame_before_gap(key.data(), 10, next.data(), next.size());
        // The mark is bit 0 of byte 7. Frame leaves that byte zero, so a set bit can only come
        // from the call.
        EXPECT_EQ((key[7] & 1) != 0, c.marked) << c.next_type << c.next_no;
    }
    std::vector<std::uint8_t> key = Frame('I', 10);
    // With its full length this V frame, numbered 20, would cause a mark, so only the stated
    // length prevents it. The temporary lives until the call has ended, so the pointer is valid.
    vqnet::mark_key_frame_before_gap(key.data(), 10, Frame('V', 20).data(), 39); // too short for a header
    EXPECT_EQ(key[7], 0);
}

} // namespace
