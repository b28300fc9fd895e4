// The picture at a position asked for while the same instance plays: play goes on as if
// nothing was asked, showing every picture once, in order (played on the simulated clock
// of the render pacing), and reaching the end of the file; asked between play's steps or
// from several threads at once. A 10-second file with AAC sound, in an
// MP4 and an AVI of ffmpeg's and in the private container: the reader keeps a few seconds
// ahead of play, so that reading goes on for most of play.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQPlay.h"
#include "local/LocalFilePlay.h"
#include "local_test_util.h"
#include "sim_clock_play.h"

namespace {

using namespace vqlocaltest;

constexpr int kSeconds = 10;
constexpr int kFps = 25;
struct Shown {
    std::mutex mutex;
    std::vector<uint64_t> times; // second header time of each new picture drawn
    size_t shownAtEnd = 0;
    bool ended = false;

    static int OnRender(void* picture, void* user, int real)
    {
        auto* self = static_cast<Shown*>(user);
        const auto* p = static_cast<const __VQ_PICTURE_S__*>(picture);
        if (!real)
            return 0;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->times.empty() || self->times.back() != p->head.Time2) // a redraw is not a new picture
            self->times.push_back(p->head.Time2);
        return 0;
    }
    static void OnPicture(const VQPlayPictureRecord*, void*) {}
    static void OnMessage(unsigned message, void* user)
    {
        auto* self = static_cast<Shown*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (message == VQPLAY_MSG_END_OF_STREAM && !self->ended) {
            self->ended = true;
            self->shownAtEnd = self->times.size();
        }
    }
    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
};

enum class Kind { Mp4, Avi, Private };

struct PlayCase {
    const char* name;
    Kind kind;
};

class LocalPictureDuringPlay : public ::testing::TestWithParam<PlayCase>, public vqtest::SimClockPlay {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        const std::string mp4 = vqtest::FfmpegFixture(
            "picture_during_play_10s_aac.mp4",
            {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=10", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
             "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        ASSERT_FALSE(mp4.empty());
        switch (GetParam().kind) {
        case Kind::Mp4:
            m_path = mp4;
            break;
        case Kind::Avi:
            m_path = vqtest::FfmpegFixture("picture_during_play_10s_aac.avi", {"-i", mp4, "-map", "0", "-c", "copy"});
            break;
        case Kind::Private:
            m_path = m_dir.file("picture_during_play.vq");
            ASSERT_TRUE(WriteRecording(m_path, FixtureFrames(mp4)));
            break;
        }
        ASSERT_FALSE(m_path.empty());
        ASSERT_EQ(FfprobeFrameCount(mp4), kSeconds * kFps);
        ASSERT_EQ(m_play.OpenPlayFile(m_path.c_str(), nullptr, 0), 0);
        uint64_t end = 0;
        ASSERT_EQ(m_play.GetPlayFileTimeRange(m_begin, end), 0);
        ASSERT_GT(end, m_begin);
        BindObserver(m_play, m_shown);
        ASSERT_EQ(m_play.StartPlay(), 0);
        m_startMs = clock.NowMs();
    }

    void TearDown() override
    {
        if (m_path.empty())
            return;
        WhileDraining([&] { m_play.StopPlay(); });
        m_play.ClosePlayFile();
    }

    // Plays on the simulated clock until `ms` after the start.
    void PlayUntil(uint64_t ms) { RunOnClock(m_play, 20000, [] { return false; }, m_startMs + ms); }

    // The picture at `seconds` after the file's begin: 0 with one picture handed out.
    int PictureAt(double seconds)
    {
        ImageRun run;
        IMAGE_INFO info{&ImageRun::Allocate, &ImageRun::Complete, 0, &run, &run};
        const int rc = m_play.GetPosImage(m_begin + uint64_t(seconds * 1e6), nullptr, &info);
        return rc == 0 && run.completions == 1 && run.width == 160 && run.height == 120 ? 0 : -1;
    }

    // Every picture of the file shown once, in order (the times its own reader gives
    // them), and all before the end message.
    void ExpectEveryPictureOnceInOrder()
    {
        std::vector<uint64_t> expected;
        for (const MediaFrame& f : vqtest::ReadRecording(m_path)) {
            if (vq_is_video_frame(f.head().FrameType))
                expected.push_back(f.head().Time2);
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(expected.size(), size_t(kSeconds * kFps));
        RunOnClock(m_play, 40000, [&] { return m_shown.Ended(); });
        ASSERT_TRUE(m_shown.Ended()) << "no end message";
        std::lock_guard<std::mutex> lock(m_shown.mutex);
        EXPECT_EQ(m_shown.shownAtEnd, expected.size()) << "pictures shown before message 11";
        EXPECT_EQ(m_shown.times, expected);
    }

    vqtest::TempDir m_dir;
    std::string m_path;
    uint64_t m_begin = 0;
    uint64_t m_startMs = 0;
    Shown m_shown;
    CLocalFilePlay m_play;
};

// A later and an earlier picture asked for mid-play, as the player's preview on its bar
// does, and a picture file of a record file: each is handed out and play goes on where it
// stood.
TEST_P(LocalPictureDuringPlay, LaterAndEarlierPicturesLeavePlayAlone)
{
    PlayUntil(3000);
    {
        std::lock_guard<std::mutex> lock(m_shown.mutex);
        ASSERT_GE(m_shown.times.size(), size_t(2 * kFps)) << "play has not got going";
    }
    EXPECT_EQ(PictureAt(8.5), 0);
    PlayUntil(5700);
    EXPECT_EQ(PictureAt(1.5), 0);
    // The first picture of a file named in the call, here the one playing.
    const std::string picture = m_dir.file("first.png");
    VQFILE_INFOEx file{m_path.c_str(), picture.c_str()};
    EXPECT_EQ(m_play.CreatePicbylocalFile(&file), 0);
    ExpectEveryPictureOnceInOrder();
}

// Calls from several threads at once while play reads and decodes on its own.
TEST_P(LocalPictureDuringPlay, PicturesFromSeveralThreadsAtOnceLeavePlayAlone)
{
    PlayUntil(2000);
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (PictureAt(0.5 + ((t * 5 + i) * 37 % 90) / 10.0) != 0)
                    ++failures;
            }
        });
    }
    std::thread joiner([&] {
        for (std::thread& c : callers)
            c.join();
        done = true;
    });
    // Play goes on meanwhile: its reader and decoder run here.
    RunOnClock(m_play, 20000, [&] { return done.load(); }, m_startMs + 6000);
    joiner.join();
    EXPECT_EQ(failures.load(), 0);
    ExpectEveryPictureOnceInOrder();
}

INSTANTIATE_TEST_SUITE_P(Containers, LocalPictureDuringPlay,
                         ::testing::Values(PlayCase{"mp4", Kind::Mp4}, PlayCase{"avi", Kind::Avi},
                                           PlayCase{"private", Kind::Private}),
                         [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.name); });

} // namespace
