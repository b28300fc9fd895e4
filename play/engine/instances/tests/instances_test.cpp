// The network-file instance (back-pressure on its feeder: -1 past 200 waiting frames,
// message 1 once decoding has taken the queue below 100) and the decode-only instance
// (every picture reaches the caller's render callback with the MD5 that ffmpeg's
// framemd5 gives for the source), with the information getters of the stream player.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instances/DecodePlay.h"
#include "decode/FFmpegDecoder.h"
#include "instances/NetFilePlay.h"
#include "PlayInstanceFactory.h"
#include "testing/SimClock.h"
#include "core/SysMMTimerMngr.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "stream_test_util.h"
#include "test_wait.h"

namespace {

using vqtest::MediaFrame;
using vqtest::MessageLog;

std::vector<MediaFrame> LoadFixture(const std::string& video, int seconds, const std::string& size)
{
    std::vector<MediaFrame> frames;
    std::string error;
    const std::string path = vqtest::MediaFixture(video, "none", "mkv", seconds, size);
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(vqtest::LoadMediaFrames(path, frames, &error)) << error;
    return frames;
}

int Feed(CNetStreamPlay& player, MediaFrame& f)
{
    return player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
}

struct QueueAtMessage {
    CNetStreamPlay* player = nullptr;
    std::vector<unsigned> messages;
    std::vector<uint64_t> queueCounts;
    static void Callback(unsigned message, void* user)
    {
        auto* self = static_cast<QueueAtMessage*>(user);
        self->messages.push_back(message);
        self->queueCounts.push_back(self->player->QueueCount());
    }
};

class Instances : public testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        CFFmpegDecoderBase::LoadDll(nullptr);
    }
};

TEST(InstanceKinds, FactoryBuildsEachKindWithItsSettings)
{
    struct Case {
        unsigned kind;
        bool realTime;
        uint64_t queueLimit;
    };
    for (const Case& c : {Case{VQPLAY_KIND_NET_FILE, false, 10000}, Case{VQPLAY_KIND_DECODE_ONLY, false, 10000},
                          Case{VQPLAY_KIND_NET_STREAM, true, 250}}) {
        CPlayInstance* instance = vq::CreatePlayInstanceOfKind(c.kind);
        ASSERT_NE(instance, nullptr) << c.kind;
        EXPECT_EQ(instance->Kind(), static_cast<int>(c.kind));
        auto* stream = dynamic_cast<CNetStreamPlay*>(instance);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->RealTime(), c.realTime) << c.kind;
        EXPECT_EQ(stream->QueueLimit(), c.queueLimit) << c.kind;
        delete instance;
    }
    for (unsigned kind : {VQPLAY_KIND_SYNC_GROUP, VQPLAY_KIND_THUMBNAIL}) {
        CPlayInstance* instance = vq::CreatePlayInstanceOfKind(kind);
        ASSERT_NE(instance, nullptr) << kind;
        EXPECT_EQ(instance->Kind(), static_cast<int>(kind));
        delete instance;
    }
}

TEST_F(Instances, NetworkFileRefusesPastTheMarkAndAsksForMoreBelowIt)
{
    std::vector<MediaFrame> frames = LoadFixture("h264", 10, "160x120");
    ASSERT_GE(frames.size(), 250u);
    frames.resize(250);

    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    CNetFilePlay player;
    QueueAtMessage got;
    got.player = &player;
    player.SetCallbackMessageEx(&QueueAtMessage::Callback, &got);
    player.SetRenderTarget(&target);
    player.StartPlay();

    // The decode task posted by the first frame waits in the runner: nothing is decoded.
    std::vector<int> results;
    for (MediaFrame& f : frames)
        results.push_back(Feed(player, f));
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i], i + 1 >= 202 ? -1 : 0) << "frame " << i + 1;
    EXPECT_EQ(player.QueueCount(), 250u) << "every frame is kept";
    EXPECT_EQ(player.GetNetPlayBufNum(), 250);
    EXPECT_TRUE(got.messages.empty());

    // Decoding takes the queue down; message 1 comes once, when fewer than 100 wait.
    int pictures = 0;
    for (int round = 0; round < 1000 && player.QueueCount() > 0; ++round) {
        runner.Drain();
        while (__VQ_PICTURE_S__* p = player.TakeDecodedPicture()) {
            ++pictures;
            ZKFreePicture(p);
        }
    }
    runner.Drain();
    EXPECT_EQ(player.QueueCount(), 0u);
    EXPECT_EQ(pictures + static_cast<int>(player.DecodedCount()), 250);
    ASSERT_EQ(got.messages, std::vector<unsigned>{VQPLAY_MSG_QUEUE_LOW_AGAIN});
    EXPECT_EQ(got.queueCounts[0], 99u);

    // Fed again after the message: frames are taken (0) until the mark is passed again.
    std::vector<MediaFrame> again = LoadFixture("h264", 10, "160x120");
    EXPECT_EQ(Feed(player, again[0]), 0);
    runner.Drain(); // the decode task it started
    player.StopPlay();
}

TEST_F(Instances, NetworkFileDecodesFourAheadUntilStoppedThenTwo)
{
    std::vector<MediaFrame> frames = LoadFixture("h264", 1, "160x120");
    ASSERT_GE(frames.size(), 10u);
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    vqtest::CountingTarget target;
    CNetFilePlay player;
    player.SetRenderTarget(&target);
    for (size_t expected : {4u, 2u}) {
        player.StartPlay();
        for (size_t i = 0; i < 10; ++i)
            Feed(player, frames[i]);
        runner.Drain();
        EXPECT_EQ(player.DecodedCount(), expected);
        player.StopPlay(); // Tidy: the queue limit stays, the decoded limit becomes 2
        EXPECT_EQ(player.QueueLimit(), 10000u);
    }
}

TEST_F(Instances, InputStatisticsAreKeptForNetworkStreamsOnly)
{
    vq::SimClock clock(1000000);
    vq::IClock* previous = vq::SetDefaultClock(&clock);
    std::vector<MediaFrame> frames = LoadFixture("h264", 2, "160x120");
    ASSERT_GE(frames.size(), 30u);
    struct Case {
        int kind;
        int frameRate;
    };
    for (const Case& c : {Case{VQPLAY_KIND_NET_STREAM, 27}, Case{VQPLAY_KIND_NET_FILE, 0},
                          Case{VQPLAY_KIND_DECODE_ONLY, 0}}) {
        std::unique_ptr<CPlayInstance> instance(vq::CreatePlayInstanceOfKind(c.kind));
        auto* player = dynamic_cast<CNetStreamPlay*>(instance.get());
        ASSERT_NE(player, nullptr);
        int64_t bytes = 0;
        for (size_t i = 0; i < 27; ++i) { // 27 frames 40 ms apart: the window closes after 1040 ms
            Feed(*player, frames[i]);
            bytes += frames[i].length();
            clock.Advance(40);
        }
        VQPlayFrameInfo info{-1, -1, -1, -1, -1, -1};
        ASSERT_EQ(player->GetNetFrameInfo(&info), 0);
        EXPECT_EQ(info.frameRate, c.frameRate) << c.kind;
        EXPECT_EQ(info.bitRate, c.frameRate ? static_cast<int>(bytes * 8 * 1000 / 1040) : 0) << c.kind;
        EXPECT_EQ(info.width, 0);
        EXPECT_EQ(info.height, 0);
        EXPECT_EQ(info.codec, 0);
        EXPECT_EQ(info.smart, 0);
        EXPECT_EQ(player->GetNetFrameInfo(nullptr), -1);
    }
    vq::SetDefaultClock(previous);
}

// Decode-only: pictures reach the render callback of the callback set, paced by their
// frame times on a simulated clock.
struct Rendered {
    std::mutex lock;
    std::vector<uint32_t> numbers;
    std::vector<std::string> sums;
    std::vector<int> reals;
    static int Callback(void* picture, void* user, int real)
    {
        auto* self = static_cast<Rendered*>(user);
        auto* p = static_cast<__VQ_PICTURE_S__*>(picture);
        std::lock_guard<std::mutex> guard(self->lock);
        // A redraw of the picture on screen is not a new picture.
        if (self->numbers.empty() || self->numbers.back() != p->head.FrameNo) {
            self->numbers.push_back(p->head.FrameNo);
            self->sums.push_back(vqtest::PictureMd5(p->dec));
            self->reals.push_back(real);
        }
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return sums.size();
    }
};

TEST_F(Instances, DecodeOnlyHandsEveryPictureToTheRenderCallbackAsFfmpegDecodesIt)
{
    const std::string path = vqtest::MediaFixture("h264", "none", "mkv", 2, "352x288");
    const std::vector<std::string> expected = vqtest::FfmpegFrameMd5(path, "yuv420p");
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(path, frames));
    ASSERT_EQ(expected.size(), frames.size());

    vq::SimClock clock(5000000);
    vq::IClock* previous = vq::SetDefaultClock(&clock);
    {
        CSysMMTimerMngr timers(clock, vq::DefaultTaskRunner());
        CDecodePlay player; // no window
        player.SetTimerManager(&timers);
        Rendered rendered;
        MessageLog messages;
        VQPlayManyCallbacks callbacks{};
        callbacks.render = &Rendered::Callback;
        callbacks.user = &rendered;
        ASSERT_EQ(player.RegisterManyCallbacks(&callbacks), 0);
        player.SetCallbackMessageEx(&MessageLog::Callback, &messages);
        ASSERT_EQ(player.StartPlay(), 0);
        for (MediaFrame& f : frames)
            ASSERT_EQ(Feed(player, f), 0);
        ASSERT_EQ(player.InputNetFrame(nullptr, 0), 0); // end of stream

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rendered.Count() < frames.size() && std::chrono::steady_clock::now() < deadline) {
            // The clock moves only while the next picture is decoded (or nothing is left to
            // decode), so that pictures are shown at their own times, never late.
            uint64_t due = 0;
            if ((player.DecodedCount() > 0 || player.QueueCount() == 0) && player.WaitingForTimer(&due)) {
                if (due > clock.NowMs())
                    clock.Advance(due - clock.NowMs());
                // The timer fires on its own thread: wait for it before looking again.
                vqtest::WaitUntil([&] {
                    uint64_t next = 0;
                    return !player.WaitingForTimer(&next) || next != due;
                }, 2000);
            }
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(rendered.Count(), frames.size());
        EXPECT_EQ(rendered.sums, expected);
        for (int real : rendered.reals)
            EXPECT_EQ(real, 1);
        EXPECT_TRUE(vqtest::WaitUntil([&] { return messages.Count(VQPLAY_MSG_END_OF_STREAM) >= 1; }, 10000));
        EXPECT_EQ(messages.Count(VQPLAY_MSG_FIRST_PICTURE_SHOWN), 1);

        // Output statistics of the pictures shown: 2 s of 25 pictures a second.
        VQPlayFrameInfo info{};
        ASSERT_EQ(player.GetFrameInfo(&info), 0);
        EXPECT_GE(info.frameRate, 25);
        EXPECT_LE(info.frameRate, 27);
        EXPECT_GT(info.bitRate, 0);
        EXPECT_EQ(info.width, 352);
        EXPECT_EQ(info.height, 288);
        EXPECT_EQ(info.codec, frames[0].head().Codec);
        EXPECT_EQ(player.GetFrameRate(0), info.frameRate);
        EXPECT_EQ(player.GetBitRate(0), info.bitRate);
        EXPECT_EQ(player.GetCurPlayedTime(), frames.back().head().Time);
        player.StopPlay();
        EXPECT_EQ(player.GetCurPlayedTime(), 0u);
    }
    vq::SetDefaultClock(previous);
}

} // namespace
