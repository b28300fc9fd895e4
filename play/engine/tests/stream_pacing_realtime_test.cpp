// On the real clock and the real worker pool: a 25 fps stream's pictures are drawn close
// to their due times. A smoke test with loose bounds; exact times are checked on the
// simulated clock elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

class FilePacedPlayer : public CNetStreamPlay {
public:
    FilePacedPlayer()
    {
        m_nKind = VQPLAY_KIND_LOCAL_FILE;
        m_bRealTime = false;
    }
};

struct Draws {
    std::mutex mutex;
    std::vector<int64_t> atUs; // each new picture, steady clock
    uint64_t lastTime = 0;
    static int OnRender(void* picture, void* user, int)
    {
        auto* self = static_cast<Draws*>(user);
        const auto* p = static_cast<const __VQ_PICTURE_S__*>(picture);
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        std::lock_guard<std::mutex> lock(self->mutex);
        if (p->head.Time2 != self->lastTime) {
            self->lastTime = p->head.Time2;
            self->atUs.push_back(now);
        }
        return 0;
    }
    static void OnPicture(const VQPlayPictureRecord*, void*) {}
};

TEST(StreamPacingRealClock, PicturesOf25FpsAreDrawnOnTime)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    CFFmpegDecoderBase::LoadDll(nullptr);
    std::vector<vqtest::MediaFrame> frames;
    std::string error;
    ASSERT_TRUE(vqtest::LoadMediaFrames(vqtest::MediaFixture("h264", "none", "mkv", 4, "640x360", 25), frames, &error))
        << error;
    ASSERT_EQ(frames.size(), 100u);

    Draws draws;
    FilePacedPlayer player;
    PictureCallbackParam param{&Draws::OnPicture, nullptr, nullptr, 0};
    ASSERT_EQ(player.RegisterPictureCallback(&param), 0);
    VQPlayManyCallbacks callbacks{};
    callbacks.user = &draws;
    callbacks.render = &Draws::OnRender;
    ASSERT_EQ(player.RegisterManyCallbacks(&callbacks), 0);
    for (vqtest::MediaFrame& f : frames)
        ASSERT_EQ(player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length()), 0);
    ASSERT_EQ(player.StartPlay(), 0);
    for (int i = 0; i < 100; ++i) { // at most 10 s
        {
            std::lock_guard<std::mutex> lock(draws.mutex);
            if (draws.atUs.size() == frames.size())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    player.StopPlay();

    std::lock_guard<std::mutex> lock(draws.mutex);
    ASSERT_EQ(draws.atUs.size(), frames.size());
    // The first picture is drawn once its decode ends, after the clock started at it, so
    // the schedule is measured from the earliest of the later pictures.
    int64_t base = INT64_MAX;
    for (size_t i = 1; i < draws.atUs.size(); ++i)
        base = std::min(base, draws.atUs[i] - static_cast<int64_t>(i) * 40000);
    std::vector<int64_t> lateness;
    for (size_t i = 1; i < draws.atUs.size(); ++i)
        lateness.push_back(draws.atUs[i] - static_cast<int64_t>(i) * 40000 - base);
    std::sort(lateness.begin(), lateness.end());
    const int64_t p95 = lateness[lateness.size() * 95 / 100];
    RecordProperty("p95_lateness_us", static_cast<int>(p95));
    EXPECT_LE(p95, 5000) << "95th percentile lateness (µs)";
    EXPECT_LE(lateness.back(), 100000) << "no picture more than 100 ms late";
}

} // namespace
