// Conversion of a record file into another container: ffprobe reads the result with the
// source's timing, the progress steps follow the source size, and a stop or a failed write
// ends as a failure.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "local/LocalFilePlay.h"
#include "VQPlay.h"
#include "local_test_util.h"

namespace {

using namespace vqlocaltest;

struct Progress {
    std::mutex lock;
    std::vector<int> codes;
    std::function<void(int)> onCode;

    static int Callback(int code, void* user)
    {
        auto* p = static_cast<Progress*>(user);
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> guard(p->lock);
            p->codes.push_back(code);
            hook = p->onCode;
        }
        if (hook)
            hook(code);
        return 0;
    }
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return codes;
    }
    bool WaitForEnd(int ms = 30000)
    {
        return WaitUntil(
            [&] {
                const std::vector<int> c = Codes();
                return !c.empty() && (c.back() == 100 || c.back() < 0);
            },
            ms);
    }
};

void ExpectProgressSteps(const std::vector<int>& codes)
{
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), 0);
    EXPECT_EQ(codes.back(), 100);
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i] % 10, 0) << i;
        if (i > 0)
            EXPECT_GT(codes[i], codes[i - 1]) << i;
    }
}

class LocalConvert : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        m_media = vqtest::MediaFixture("h264", "none", "mkv", 2);
        ASSERT_FALSE(m_media.empty());
        m_frames = FixtureFrames(m_media);
        ASSERT_FALSE(m_frames.empty());
        m_source = m_dir.file("source.vq");
        ASSERT_TRUE(WriteRecording(m_source, m_frames));
    }

    vqtest::TempDir m_dir;
    std::string m_media;
    std::vector<MediaFrame> m_frames;
    std::string m_source;
};

TEST_F(LocalConvert, PrivateRecordingToMp4AndAviKeepsFramesAndTimes)
{
    const int frames = FfprobeFrameCount(m_media);
    ASSERT_EQ(frames, VideoFrameCount(m_frames));
    const long long sourceSpan =
        static_cast<long long>(m_frames.back().head().Time - m_frames.front().head().Time);
    for (const char* ext : {"mp4", "avi"}) {
        SCOPED_TRACE(ext);
        const std::string target = m_dir.file(std::string("target.") + ext);
        VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
        ASSERT_NE(play, nullptr);
        Progress progress;
        ASSERT_EQ(VQPlayConvertFileStart(play, m_source.c_str(), target.c_str(), &progress, &Progress::Callback), 0);
        ASSERT_TRUE(progress.WaitForEnd());
        EXPECT_EQ(VQPlayConvertFileStop(play), 0);
        EXPECT_EQ(VQPlayDestroyPlayInstance(play), 0);
        ExpectProgressSteps(progress.Codes());

        EXPECT_EQ(FfprobeFrameCount(target), frames);
        long long span = 0;
        ASSERT_TRUE(vqtest::FfprobeVideoSpan(target, &span));
        EXPECT_LE(std::llabs(span - sourceSpan), 1000000LL / 25) << "span " << span << ", source " << sourceSpan;
    }
}

TEST_F(LocalConvert, ProgressFollowsEachTenthOfTheSourceSize)
{
    // 25 frame records of 40 bytes: a 1,000-byte source whose every 100 bytes are a step.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 25; ++i) {
        MediaFrame f = vqtest::MakeFrame('I', 2, 1700000000000000ULL + static_cast<uint64_t>(i) * 40000, {});
        f.head().FrameNo = static_cast<uint32_t>(i);
        bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
    }
    ASSERT_EQ(bytes.size(), 1000u);
    const std::string source = m_dir.file("tiny.frames");
    WriteBytes(source, bytes);
    CLocalFilePlay play;
    Progress progress;
    const std::string target = m_dir.file("tiny.vq");
    ASSERT_EQ(play.PlayConvertFileStart(source.c_str(), target.c_str(), &progress, &Progress::Callback), 0);
    ASSERT_TRUE(progress.WaitForEnd());
    EXPECT_EQ(play.PlayConvertFileStop(), 0);
    EXPECT_EQ(progress.Codes(), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

TEST_F(LocalConvert, StopEndsAsAFailureWithout100)
{
    CLocalFilePlay play;
    Progress progress;
    std::thread stopper;
    progress.onCode = [&](int code) {
        if (code == 0 && !stopper.joinable()) {
            stopper = std::thread([&] { play.PlayConvertFileStop(); });
            // Holds the conversion until the stop request is surely made.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    const std::string target = m_dir.file("stopped.mp4");
    ASSERT_EQ(play.PlayConvertFileStart(m_source.c_str(), target.c_str(), &progress, &Progress::Callback), 0);
    ASSERT_TRUE(progress.WaitForEnd());
    stopper.join();
    const std::vector<int> codes = progress.Codes();
    EXPECT_EQ(codes.back(), -1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 100), 0);
    EXPECT_FALSE(play.HasFile()) << "the source is closed";
    // The instance can convert again afterwards.
    Progress again;
    ASSERT_EQ(play.PlayConvertFileStart(m_source.c_str(), m_dir.file("again.avi").c_str(), &again,
                                        &Progress::Callback),
              0);
    ASSERT_TRUE(again.WaitForEnd());
    EXPECT_EQ(again.Codes().back(), 100);
    EXPECT_EQ(play.PlayConvertFileStop(), 0);
}

TEST_F(LocalConvert, FailedWritesEndAsAFailure)
{
    // The target may not grow beyond 20 KB: writes into it fail.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 20 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CLocalFilePlay play;
    Progress progress;
    const std::string target = m_dir.file("full.mp4");
    const int started = play.PlayConvertFileStart(m_source.c_str(), target.c_str(), &progress, &Progress::Callback);
    const bool ended = started == 0 && progress.WaitForEnd();
    play.PlayConvertFileStop();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(ended);
    const std::vector<int> codes = progress.Codes();
    EXPECT_EQ(codes.back(), -1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 100), 0);
}

// Sound whose frames claim a rate of 4 GHz: its 2 s between two frames do not fit an MP4
// sample table, so the conversion ends as a failure instead of leaving a file other
// programs would misread.
TEST_F(LocalConvert, TimesTheTargetCannotHoldEndAsAFailure)
{
    std::vector<MediaFrame> frames = m_frames;
    const uint64_t start = frames.front().head().Time;
    for (uint64_t at : {uint64_t(0), uint64_t(2000000)}) {
        MediaFrame sound = vqtest::MakeFrame('A', VQ_ACODEC_ALAW, start + at, std::vector<unsigned char>(320, 0xD5));
        sound.head().AudioHead.SampleRate = 0xFFFFFFFFu;
        sound.head().AudioHead.Channels = 1;
        sound.head().AudioHead.BitsPerSample = 16;
        sound.head().AudioHead.PackLen = 320;
        frames.insert(at ? frames.end() : frames.begin() + 1, sound);
    }
    const std::string source = m_dir.file("loud.vq");
    ASSERT_TRUE(WriteRecording(source, frames));
    CLocalFilePlay play;
    Progress progress;
    ASSERT_EQ(play.PlayConvertFileStart(source.c_str(), m_dir.file("loud.mp4").c_str(), &progress,
                                        &Progress::Callback),
              0);
    ASSERT_TRUE(progress.WaitForEnd());
    EXPECT_EQ(play.PlayConvertFileStop(), 0);
    const std::vector<int> codes = progress.Codes();
    EXPECT_EQ(codes.back(), -1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 100), 0);
}

TEST_F(LocalConvert, StartRefusesWhatCannotBeConverted)
{
    CLocalFilePlay play;
    Progress progress;
    const std::string target = m_dir.file("t.mp4");
    EXPECT_EQ(play.PlayConvertFileStart(m_source.c_str(), target.c_str(), &progress, nullptr), -1);
    EXPECT_EQ(play.PlayConvertFileStart("", target.c_str(), &progress, &Progress::Callback), -1);
    EXPECT_EQ(play.PlayConvertFileStart(m_source.c_str(), "", &progress, &Progress::Callback), -1);
    EXPECT_EQ(play.PlayConvertFileStart(nullptr, target.c_str(), &progress, &Progress::Callback), -1);
    EXPECT_EQ(play.PlayConvertFileStart(m_dir.file("none.vq").c_str(), target.c_str(), &progress,
                                        &Progress::Callback),
              -1);
    EXPECT_EQ(play.PlayConvertFileStart(m_source.c_str(), "nodot", &progress,
                                        &Progress::Callback),
              -1);
    EXPECT_FALSE(play.HasFile()) << "the source is closed again";
    EXPECT_EQ(play.PlayConvertFileStart(m_source.c_str(), m_dir.file("no/such/folder/t.mp4").c_str(), &progress,
                                        &Progress::Callback),
              -1);
    EXPECT_FALSE(play.HasFile());
    EXPECT_TRUE(progress.Codes().empty());
    EXPECT_EQ(play.PlayConvertFileStop(), 0);
}

// Files other programs wrote (libx264 and libx265 with their B-frame defaults, and without
// B-frames; 25 and 30000/1001 frames a second), converted: other programs read the result
// with the source's timing (the container's duration, both frame rates, and in MP4 every
// packet's presentation time), and our own reader hands out the source's frame times.
struct TimingCase {
    const char* name;
    const char* rate;
    std::vector<std::string> encoder;
    const char* target;
};

void PrintTo(const TimingCase& c, std::ostream* out) { *out << c.name; }

class LocalConvertTiming : public ::testing::TestWithParam<TimingCase> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

TEST_P(LocalConvertTiming, OtherProgramsReadTheSourcesTiming)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const TimingCase& c = GetParam();
    std::vector<std::string> args{"-f", "lavfi", "-i", std::string("testsrc2=size=320x240:duration=4:rate=") + c.rate};
    args.insert(args.end(), c.encoder.begin(), c.encoder.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-fflags", "+bitexact"});
    const std::string source = vqtest::FfmpegFixture(std::string("convert_timing_") + c.name + ".mp4", args);
    ASSERT_FALSE(source.empty());

    vqtest::TempDir dir;
    const std::string target = dir.file(std::string("converted.") + c.target);
    CLocalFilePlay play;
    Progress progress;
    ASSERT_EQ(play.PlayConvertFileStart(source.c_str(), target.c_str(), &progress, &Progress::Callback), 0);
    ASSERT_TRUE(progress.WaitForEnd());
    EXPECT_EQ(play.PlayConvertFileStop(), 0);
    ASSERT_EQ(progress.Codes().back(), 100);

    vqtest::VideoTiming want, got;
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(source, &want));
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(target, &got));
    if (std::string(c.target) == "avi") {
        // AVI holds no presentation times: only the packets are counted.
        want.packetTimes.assign(want.packetTimes.size(), "");
        got.packetTimes.assign(got.packetTimes.size(), "");
    }
    EXPECT_EQ(got, want);

    // Our own reader: the source's frames, with their times, in the same order.
    const std::vector<MediaFrame> sourceFrames = vqtest::ReadRecording(source);
    const std::vector<MediaFrame> back = vqtest::ReadRecording(target);
    ASSERT_EQ(back.size(), sourceFrames.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].head().Time, sourceFrames[i].head().Time) << i;
        EXPECT_EQ(back[i].head().FrameType, sourceFrames[i].head().FrameType) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LocalConvertTiming,
    ::testing::Values(
        TimingCase{"h264_bframes_mp4", "25", {"-c:v", "libx264", "-g", "50"}, "mp4"},
        TimingCase{"h264_mp4", "25", {"-c:v", "libx264", "-g", "50", "-bf", "0"}, "mp4"},
        TimingCase{"h265_bframes_mp4", "25",
                   {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "keyint=50:bframes=4:log-level=error"},
                   "mp4"},
        TimingCase{"h264_ntsc_bframes_mp4", "30000/1001", {"-c:v", "libx264", "-g", "60"}, "mp4"},
        TimingCase{"h264_bframes_avi", "25", {"-c:v", "libx264", "-g", "50"}, "avi"},
        TimingCase{"h264_ntsc_avi", "30000/1001", {"-c:v", "libx264", "-g", "60", "-bf", "0"}, "avi"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
