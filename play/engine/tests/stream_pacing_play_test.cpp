// Decoded pictures of a real H.264 stream go through the stream player's pacing and
// render part on the simulated clock: the timer manager's timeline sleeps on that clock,
// render and decode runs wait in a runner the test drains, so every picture is shown at
// an exact, repeatable moment. The play modes are checked the same way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "testing/SimClock.h"
#include "core/SysMMTimerMngr.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "sim_clock_play.h"
#include "stream_test_util.h"

namespace {

using vqtest::MediaFrame;

// A stream player as a file instance would set it up: paced by the mode, not real time.
class PacedPlayer : public CNetStreamPlay {
public:
    explicit PacedPlayer(int kind)
    {
        m_nKind = kind;
        if (kind != VQPLAY_KIND_NET_STREAM)
            m_bRealTime = false;
    }
    bool KeyOnly() const { return m_bKeyOnly; }
    bool Reverse() const { return m_bReverse; }
    void SetKeyOnly(bool on) { m_bKeyOnly = on; }
};

struct Shown {
    uint64_t atMs; // simulated clock when drawn
    uint64_t time; // the picture's second header time
    int width;
    int real;
    char type;
    uint64_t bytes; // the record as queued: header and payload
    bool othersPending; // another task (a decode) was waiting in the runner while it was drawn
};

struct Observed {
    std::mutex mutex;
    vq::SimClock* clock = nullptr;
    vqtest::ManualRunner* pool = nullptr;
    std::vector<Shown> shown; // each picture once, at the moment it was first drawn
    int draws = 0;
    std::vector<unsigned> messages;

    static int OnRender(void* picture, void* user, int real)
    {
        auto* self = static_cast<Observed*>(user);
        const auto* p = static_cast<const __VQ_PICTURE_S__*>(picture);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->draws;
        // A redraw of the picture on screen (a re-check, a pause) is not a new picture.
        if (real && !self->shown.empty() && self->shown.back().real && self->shown.back().time == p->head.Time2)
            return 0;
        self->shown.push_back({self->clock->NowMs(), p->head.Time2, p->dec.width, real, static_cast<char>(p->head.FrameType),
                               p->head.FrameSize + uint64_t{VQ_FRAME_HEAD_SIZE}, self->pool && !self->pool->Idle()});
        return 0;
    }
    static void OnPicture(const VQPlayPictureRecord*, void*) {}
    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Observed*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->messages.push_back(message);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return shown.size();
    }
    int MessageCount(unsigned m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (unsigned g : messages)
            n += g == m;
        return n;
    }
};

class StreamPacing : public testing::Test, public vqtest::SimClockPlay {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
        observed.clock = &clock;
        observed.pool = &pool;
    }

    std::vector<MediaFrame> Frames(int seconds, int fps)
    {
        const std::string path = vqtest::MediaFixture("h264", "none", "mkv", seconds, "320x240", fps);
        std::vector<MediaFrame> frames;
        std::string error;
        EXPECT_TRUE(vqtest::LoadMediaFrames(path, frames, &error)) << error;
        return frames;
    }

    void Bind(PacedPlayer& player) { BindObserver(player, observed); }

    static int Input(CNetStreamPlay& player, MediaFrame& f)
    {
        return player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
    }

    // Runs the instance until `count` pictures were drawn or nothing is left to do: due
    // timers are reached by moving the clock exactly to their time. Bounded in steps.
    void RunUntilShown(PacedPlayer& player, size_t count, uint64_t untilMs = UINT64_MAX)
    {
        RunOnClock(player, 5000, [&] { return observed.Count() >= count; }, untilMs);
    }

    // Stops the player when the test ends, also after a failed assertion.
    struct StopOnExit {
        StreamPacing* fixture;
        PacedPlayer* player;
        ~StopOnExit()
        {
            fixture->WhileDraining([this] { player->StopPlay(); });
        }
    };

    std::vector<uint64_t> Gaps(size_t from)
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        std::vector<uint64_t> gaps;
        for (size_t i = from + 1; i < observed.shown.size(); ++i)
            gaps.push_back(observed.shown[i].atMs - observed.shown[i - 1].atMs);
        return gaps;
    }

    Observed observed;
};

TEST_F(StreamPacing, TwentyFivePicturesAreShownAtTheirExactTimes)
{
    std::vector<MediaFrame> frames = Frames(1, 25);
    ASSERT_EQ(frames.size(), 25u);
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    const uint64_t start = clock.NowMs();
    ASSERT_EQ(player.StartPlay(), 0);
    RunUntilShown(player, 25);

    ASSERT_EQ(observed.Count(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(observed.shown[i].atMs, start + 40 * i);
        EXPECT_EQ(observed.shown[i].time, frames[i].head().Time2);
        EXPECT_EQ(observed.shown[i].real, 1);
    }
    EXPECT_EQ(observed.MessageCount(VQPLAY_MSG_FIRST_PICTURE_SHOWN), 1);
}

TEST_F(StreamPacing, TheDecoderRefillsThePictureTakenOnlyAfterItIsDrawn)
{
    // A decode started when the picture is taken would run next to its draw and share the
    // cores with it. Once the decoded pictures are at their limit, every timed picture is
    // drawn with nothing else waiting to run, and the refill still keeps every picture on
    // time.
    std::vector<MediaFrame> frames = Frames(1, 25);
    ASSERT_EQ(frames.size(), 25u);
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    const uint64_t start = clock.NowMs();
    ASSERT_EQ(player.StartPlay(), 0);
    RunUntilShown(player, 25);

    ASSERT_EQ(observed.Count(), 25u);
    for (size_t i = 4; i < 25; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(observed.shown[i].othersPending);
        EXPECT_EQ(observed.shown[i].atMs, start + 40 * i);
    }
}

TEST_F(StreamPacing, OutputStatisticsCountEachPictureOnceAWindow)
{
    std::vector<MediaFrame> frames = Frames(2, 25);
    ASSERT_EQ(frames.size(), 50u);
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    ASSERT_EQ(player.StartPlay(), 0);
    RunUntilShown(player, 26);
    VQPlayFrameInfo early{};
    ASSERT_EQ(player.GetFrameInfo(&early), 0);
    EXPECT_EQ(early.frameRate, 0) << "the first window has not ended at 1000 ms";
    RunUntilShown(player, 27);
    // The picture at 1040 ms ends the window the first picture began: 27 pictures.
    VQPlayFrameInfo stats{};
    ASSERT_EQ(player.GetFrameInfo(&stats), 0);
    uint64_t bytes = 0;
    for (size_t i = 0; i < 27; ++i)
        bytes += observed.shown[i].bytes;
    EXPECT_EQ(stats.frameRate, 27);
    EXPECT_EQ(stats.bitRate, static_cast<int>(bytes * 8 * 1000 / 1040));
    EXPECT_EQ(stats.width, 320);
    EXPECT_EQ(stats.height, 240);
    EXPECT_EQ(stats.codec, frames[0].head().Codec);
    EXPECT_EQ(stats.smart, 0);
}

struct ModeCase {
    const char* name;
    int mode;
    uint64_t gapMs; // between pictures once the clock restarted for the mode
};

TEST_F(StreamPacing, SlowAndFastModesScaleTheSpacing)
{
    const ModeCase cases[] = {
        {"play", 1, 40}, {"slow 1/2", 4, 80}, {"slow 1/16", 7, 640}, {"fast 4", 17, 10}, {"fast 2", 16, 20},
    };
    const std::vector<MediaFrame> source = Frames(1, 25);
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        observed.shown.clear();
        std::vector<MediaFrame> frames = source;
        PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
        StopOnExit stop{this, &player};
        Bind(player);
        for (MediaFrame& f : frames)
            ASSERT_EQ(Input(player, f), 0);
        ASSERT_EQ(player.StartPlay(), 0);
        ASSERT_EQ(player.SetPlayMode(c.mode, 1), 0);
        EXPECT_EQ(player.GetPlayMode(), c.mode);
        RunUntilShown(player, 8);
        ASSERT_EQ(observed.Count(), 8u);
        // The clock restarts at the first picture after the mode changed.
        for (uint64_t gap : Gaps(2))
            EXPECT_EQ(gap, c.gapMs);
    }
}

TEST_F(StreamPacing, NetworkStreamIgnoresTheModeAndFollowsItsCushion)
{
    std::vector<MediaFrame> frames = Frames(1, 25);
    PacedPlayer player(VQPLAY_KIND_NET_STREAM);
    StopOnExit stop{this, &player};
    ASSERT_EQ(player.SetCushionRange(1, 200), 0);
    Bind(player);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    ASSERT_EQ(player.StartPlay(), 0);
    ASSERT_EQ(player.SetPlayMode(4, 1), 0);
    RunUntilShown(player, 6);
    ASSERT_EQ(observed.Count(), 6u);
    // Far more than the 200 ms cushion waits beyond each picture: 95 % of 40 ms.
    for (uint64_t gap : Gaps(2))
        EXPECT_EQ(gap, 38u);
}

TEST_F(StreamPacing, StepShowsOnePictureAndPauses)
{
    std::vector<MediaFrame> frames = Frames(1, 25);
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    ASSERT_EQ(player.StartPlay(), 0);
    RunUntilShown(player, 3);
    ASSERT_EQ(player.SetPlayMode(3, 0), 0);
    const size_t before = observed.Count();
    const int drawsBefore = observed.draws;
    RunUntilShown(player, before + 1, clock.NowMs() + 2000);
    // Paused: the picture on screen is redrawn, no later one is taken.
    EXPECT_EQ(observed.Count(), before);
    EXPECT_GT(observed.draws, drawsBefore);
    const uint64_t onScreen = observed.shown.back().time;

    ASSERT_EQ(player.SetPlayMode(48, 0), 0);
    const size_t stepFrom = observed.Count();
    RunUntilShown(player, stepFrom + 1);
    EXPECT_EQ(player.GetPlayMode(), 3);
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        ASSERT_GT(observed.shown.size(), stepFrom);
        EXPECT_GT(observed.shown[stepFrom].time, onScreen);
    }
    const uint64_t stepped = observed.shown.back().time;
    RunUntilShown(player, observed.Count() + 5, clock.NowMs() + 1000);
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        EXPECT_EQ(observed.shown.back().time, stepped) << "one step only";
    }
    ASSERT_EQ(player.SetPlayMode(1, 0), 0);
    RunUntilShown(player, 25 + 10);
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        EXPECT_EQ(observed.shown.back().time, frames.back().head().Time2) << "play goes on to the end";
    }
}

TEST_F(StreamPacing, KeyOnlyFollowsTheModeAndSurvivesARestart)
{
    std::vector<MediaFrame> frames = Frames(4, 5); // a key frame every 5 frames
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    ASSERT_EQ(player.StartPlay(), 0);
    struct Step {
        int mode, option;
        bool keyOnly;
    } steps[] = {{17, 0, true}, {16, 0, false}, {18, 2, true}, {17, 2, false}, {20, 1, false}, {19, 0, true}};
    for (const Step& s : steps) {
        ASSERT_EQ(player.SetPlayMode(s.mode, s.option), 0);
        EXPECT_EQ(player.KeyOnly(), s.keyOnly) << "mode " << s.mode << " option " << s.option;
    }
    ASSERT_EQ(player.SetPlayMode(17, 0), 0);
    ASSERT_TRUE(player.KeyOnly());
    WhileDraining([&] { EXPECT_EQ(player.SetPlayMode(2, 0), 0); });
    EXPECT_EQ(player.GetPlayMode(), 17) << "restart keeps the mode";
    EXPECT_TRUE(player.KeyOnly()) << "and key-only play";
    EXPECT_FALSE(player.Reverse());

    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    RunUntilShown(player, 4);
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        ASSERT_EQ(observed.shown.size(), 4u);
        for (const Shown& s : observed.shown)
            EXPECT_EQ(s.type, 'I') << "P frames are skipped";
    }
    WhileDraining([&] { EXPECT_EQ(player.SetPlayMode(50, 0), 0); });
    EXPECT_TRUE(player.Reverse()) << "reverse restart";
    EXPECT_EQ(player.GetPlayMode(), 17);
}

TEST_F(StreamPacing, BlackModeRefusesInputAndDrawsBlackEvery30Ms)
{
    std::vector<MediaFrame> frames = Frames(1, 25);
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    ASSERT_EQ(player.StartPlay(), 0);
    WhileDraining([&] { EXPECT_EQ(player.SetPlayMode(49, 0), 0); });
    EXPECT_EQ(player.GetPlayMode(), 49);
    EXPECT_EQ(Input(player, frames[0]), 0);
    EXPECT_EQ(player.QueueCount(), 0u) << "input dropped while black";
    RunUntilShown(player, 5);
    ASSERT_EQ(observed.Count(), 5u);
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        for (const Shown& s : observed.shown) {
            EXPECT_EQ(s.width, 32);
            EXPECT_EQ(s.real, 0);
        }
    }
    for (uint64_t gap : Gaps(0))
        EXPECT_EQ(gap, 30u);
    EXPECT_EQ(observed.MessageCount(VQPLAY_MSG_FIRST_PICTURE_SHOWN), 1);

    ASSERT_EQ(player.SetPlayMode(1, 0), 0);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Input(player, f), 0);
    RunUntilShown(player, 5 + 25);
    std::lock_guard<std::mutex> lock(observed.mutex);
    EXPECT_EQ(observed.shown.back().time, frames.back().head().Time2) << "input and pictures come back";
    EXPECT_EQ(observed.shown.back().width, 320);
}

TEST_F(StreamPacing, FirstPictureMessageComesAgainAfterControlFrame2)
{
    std::vector<MediaFrame> frames = Frames(1, 25);
    PacedPlayer player(VQPLAY_KIND_LOCAL_FILE);
    StopOnExit stop{this, &player};
    Bind(player);
    for (size_t i = 0; i < 10; ++i)
        ASSERT_EQ(Input(player, frames[i]), 0);
    ASSERT_EQ(player.StartPlay(), 0);
    RunUntilShown(player, 10);
    EXPECT_EQ(observed.MessageCount(VQPLAY_MSG_FIRST_PICTURE_SHOWN), 1);

    MediaFrame control = vqtest::MakeFrame('I', 2, 0, {});
    control.head().FrameNo = 2;
    ASSERT_EQ(Input(player, control), 0);
    for (size_t i = 10; i < frames.size(); ++i)
        ASSERT_EQ(Input(player, frames[i]), 0);
    RunUntilShown(player, 25);
    EXPECT_EQ(observed.MessageCount(VQPLAY_MSG_FIRST_PICTURE_SHOWN), 2);
}

} // namespace
