// Conversion of a record file into another container: ffprobe reads the result with the
// source's timing, the progress steps follow the source size, and a stop or a failed write
// ends as a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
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
// sample table, so the conversion ends as a failure and leaves no file other programs
// would misread.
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
    const std::string target = m_dir.file("loud.mp4");
    ASSERT_EQ(play.PlayConvertFileStart(source.c_str(), target.c_str(), &progress, &Progress::Callback), 0);
    ASSERT_TRUE(progress.WaitForEnd());
    EXPECT_EQ(play.PlayConvertFileStop(), 0);
    const std::vector<int> codes = progress.Codes();
    EXPECT_EQ(codes.back(), VQPLAY_CONVERT_FAILED);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 100), 0);
    EXPECT_FALSE(std::ifstream(target).good()) << "no file that misreads is left";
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
// B-frames; 25 and 30000/1001 frames a second; plain and fragmented MP4, AVI, and an AVI
// this library wrote), converted: other programs read the result with the source's timing
// (the container's duration, both frame rates, and in MP4 every packet's presentation
// time, or, from a source whose packets carry no presentation times, every picture's
// time as ffmpeg shows it), and our own reader hands out the source's frame times.
struct TimingCase {
    const char* name;
    const char* rate;
    std::vector<std::string> encoder;
    const char* target;
    // "mp4", "fragmented" (an MP4 of fragments), "avi" (ffmpeg's), "our_avi" (the mp4
    // converted to AVI by this library) or "our_vq" (ffmpeg's AVI converted to the private
    // container by this library).
    const char* source = "mp4";
};

void PrintTo(const TimingCase& c, std::ostream* out) { *out << c.name; }

int ConvertAndWait(const std::string& source, const std::string& target)
{
    CLocalFilePlay play;
    Progress progress;
    if (play.PlayConvertFileStart(source.c_str(), target.c_str(), &progress, &Progress::Callback) != 0)
        return -2;
    const bool ended = progress.WaitForEnd();
    play.PlayConvertFileStop();
    return ended ? progress.Codes().back() : -2;
}

// The source of a case, made by ffmpeg (and converted by this library for "our_avi" and
// "our_vq"), and the file other programs read for its timing (ffmpeg's AVI for "our_vq",
// which they cannot read).
struct TimingSourceFiles {
    std::string file;
    std::string probed;
};

TimingSourceFiles TimingSource(const TimingCase& c, const vqtest::TempDir& dir)
{
    const std::string kind = c.source;
    std::vector<std::string> args{"-f", "lavfi", "-i", std::string("testsrc2=size=320x240:duration=4:rate=") + c.rate};
    args.insert(args.end(), c.encoder.begin(), c.encoder.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-fflags", "+bitexact"});
    if (kind == "fragmented")
        args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov"});
    const std::string ext = kind == "avi" || kind == "our_vq" ? ".avi" : ".mp4";
    const std::string made = vqtest::FfmpegFixture(std::string("convert_timing_") + c.name + ext, args);
    if (made.empty() || (kind != "our_avi" && kind != "our_vq"))
        return {made, made};
    const std::string ours = dir.file(kind == "our_avi" ? "ours.avi" : "ours.vq");
    if (ConvertAndWait(made, ours) != 100)
        return {};
    return {ours, kind == "our_vq" ? made : ours};
}

class LocalConvertTiming : public ::testing::TestWithParam<TimingCase> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

TEST_P(LocalConvertTiming, OtherProgramsReadTheSourcesTiming)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const TimingCase& c = GetParam();
    vqtest::TempDir dir;
    const TimingSourceFiles files = TimingSource(c, dir);
    const std::string& source = files.file;
    ASSERT_FALSE(source.empty());

    const std::string target = dir.file(std::string("converted.") + c.target);
    ASSERT_EQ(ConvertAndWait(source, target), 100);

    vqtest::VideoTiming want, got;
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(files.probed, &want));
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(target, &got));
    const std::string kind = c.source;
    if (std::string(c.target) == "avi" || kind != "mp4") {
        // AVI holds no presentation times, and an MP4 of fragments starts its pictures
        // where its first one is shown: the pictures' times as ffmpeg shows them, from
        // the first, are compared instead of the packets'.
        want.packetTimes.assign(want.packetTimes.size(), "");
        got.packetTimes.assign(got.packetTimes.size(), "");
    }
    EXPECT_EQ(got, want);
    if (std::string(c.target) == "mp4") {
        std::vector<long long> wantShown, gotShown;
        ASSERT_TRUE(vqtest::FfprobePictureTimes(files.probed, &wantShown));
        ASSERT_TRUE(vqtest::FfprobePictureTimes(target, &gotShown));
        ASSERT_FALSE(wantShown.empty());
        // ffmpeg gives the last pictures of an AVI, which come out of the decoder after
        // the last packet, no time: those are counted.
        EXPECT_EQ(FfprobeFrameCount(target), FfprobeFrameCount(files.probed));
        if (kind != "fragmented")
            gotShown.resize(std::min(gotShown.size(), wantShown.size()));
        EXPECT_EQ(vqtest::TimeDifferences(vqtest::TimesFromFirst(gotShown), vqtest::TimesFromFirst(wantShown)), "");
    }

    // Our own reader: the source's frames, with their times, in the same order.
    const std::vector<MediaFrame> sourceFrames = vqtest::ReadRecording(source);
    const std::vector<MediaFrame> back = vqtest::ReadRecording(target);
    ASSERT_EQ(back.size(), sourceFrames.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].head().Time, sourceFrames[i].head().Time) << i;
        EXPECT_EQ(back[i].head().FrameType, sourceFrames[i].head().FrameType) << i;
    }
}

const std::vector<std::string> kX264{"-c:v", "libx264", "-g", "50"};
const std::vector<std::string> kX265{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                     "keyint=50:bframes=4:log-level=error"};

INSTANTIATE_TEST_SUITE_P(
    Sources, LocalConvertTiming,
    ::testing::Values(
        TimingCase{"h264_bframes_mp4", "25", kX264, "mp4"},
        TimingCase{"h264_mp4", "25", {"-c:v", "libx264", "-g", "50", "-bf", "0"}, "mp4"},
        TimingCase{"h265_bframes_mp4", "25", kX265, "mp4"},
        TimingCase{"h264_ntsc_bframes_mp4", "30000/1001", {"-c:v", "libx264", "-g", "60"}, "mp4"},
        TimingCase{"h264_bframes_avi", "25", kX264, "avi"},
        TimingCase{"h264_ntsc_avi", "30000/1001", {"-c:v", "libx264", "-g", "60", "-bf", "0"}, "avi"},
        TimingCase{"h264_bframes_fragmented", "25", kX264, "mp4", "fragmented"},
        TimingCase{"h265_bframes_fragmented", "25", kX265, "mp4", "fragmented"},
        TimingCase{"h264_bframes_ffmpeg_avi", "25", kX264, "mp4", "avi"},
        // ffmpeg's AVI writer names no H.265 code of its own.
        TimingCase{"h265_bframes_ffmpeg_avi", "25", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                                     "keyint=50:bframes=4:log-level=error", "-tag:v", "HEVC"},
                   "mp4", "avi"},
        TimingCase{"h264_bframes_our_avi", "25", kX264, "mp4", "our_avi"},
        TimingCase{"h265_bframes_our_avi", "25", kX265, "mp4", "our_avi"},
        TimingCase{"h264_bframes_our_vq", "25", kX264, "mp4", "our_vq"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each track starts where it started in the source, and a sound track lasts what its
// samples last: sources whose sound starts after the video or before it (MP4s made by
// ffmpeg, read by other programs), converted to MP4 or AVI, are read with the same start of
// each stream, the same sound packet times from the video's start, and the same sound
// length; our own reader gives the frames back at their source times. An AVI times its
// sound in whole frames from its stream's start field: there the start may be off by half
// a sound frame.
struct TrackCase {
    const char* name;
    std::vector<std::string> inputs; // ffmpeg's input arguments, the video's first
    const char* sound;               // the sound encoder
};

void PrintTo(const TrackCase& c, std::ostream* out) { *out << c.name; }

class LocalConvertTracks : public ::testing::TestWithParam<std::tuple<TrackCase, const char*>> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

// Seconds in a text of ffprobe as microseconds.
long long Us(const std::string& text)
{
    return text.empty() || text == "N/A" ? -1 : std::llround(std::stod(text) * 1e6);
}

constexpr long long kOneMs = 1000;

void ExpectNear(const std::vector<long long>& got, const std::vector<long long>& want, long long tolerance)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_LE(std::llabs(got[i] - want[i]), tolerance) << i << ": " << got[i] << " for " << want[i];
}

// The sound's packet times from the video's start.
std::vector<long long> SoundFromVideoStart(const vqtest::StreamTiming& video, const vqtest::StreamTiming& sound)
{
    std::vector<long long> times;
    for (long long t : sound.packetTimes)
        times.push_back(t - vqtest::StreamFirstTime(video));
    return times;
}

// How much later the sound starts than the video.
long long SoundAfterVideo(const vqtest::StreamTiming& video, const vqtest::StreamTiming& sound)
{
    return vqtest::StreamFirstTime(sound) - vqtest::StreamFirstTime(video);
}

TEST_P(LocalConvertTracks, EachTrackStartsWhereItStartedInTheSource)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const TrackCase& c = std::get<0>(GetParam());
    const std::string ext = std::get<1>(GetParam());
    std::vector<std::string> args = c.inputs;
    args.insert(args.end(), {"-c:v", "libx264", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", c.sound, "-fflags",
                             "+bitexact"});
    const std::string source = vqtest::FfmpegFixture(std::string("convert_tracks_") + c.name + ".mp4", args);
    ASSERT_FALSE(source.empty());
    vqtest::TempDir dir;
    const std::string target = dir.file("converted." + ext);
    ASSERT_EQ(ConvertAndWait(source, target), 100);
    // AAC frames of 1,024 samples at 8,000 a second.
    const long long soundFrame = 1024 * 1000000LL / 8000;
    const long long tolerance = ext == "avi" ? soundFrame / 2 : kOneMs;

    vqtest::StreamTiming wantVideo, wantSound, gotVideo, gotSound;
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(source, "v:0", &wantVideo));
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(source, "a:0", &wantSound));
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "v:0", &gotVideo));
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "a:0", &gotSound));
    EXPECT_NEAR(SoundAfterVideo(gotVideo, gotSound), SoundAfterVideo(wantVideo, wantSound), tolerance);
    // The source's last AAC frame says how many of its samples count, which a frame record
    // does not carry; nor can an AVI cut its first frame's encoder delay.
    EXPECT_NEAR(Us(gotSound.duration), Us(wantSound.duration), ext == "avi" ? 2 * soundFrame : soundFrame);
    ExpectNear(SoundFromVideoStart(gotVideo, gotSound), SoundFromVideoStart(wantVideo, wantSound), tolerance);

    // Our own reader: the first sound shown (after what the source's edit cuts) as far from
    // the first picture as the source's streams start.
    const std::vector<MediaFrame> back = vqtest::ReadRecording(target);
    auto first = [&](bool sound) {
        for (const MediaFrame& f : back)
            if ((f.head().FrameType == VQ_FRAME_A) == sound && !(f.head().Flags & VQ_FRAME_FLAG_REFERENCE_ONLY))
                return static_cast<long long>(f.head().Time);
        return -1LL;
    };
    ASSERT_GE(first(true), 0);
    ASSERT_GE(first(false), 0);
    EXPECT_NEAR(first(true) - first(false), Us(wantSound.start) - Us(wantVideo.start), kOneMs);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LocalConvertTracks,
    ::testing::Combine(::testing::Values(
        TrackCase{"sound_after_video",
                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-itsoffset", "0.872", "-f",
                   "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=3"},
                  "aac"},
        TrackCase{"video_after_sound",
                  {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=8000:duration=4", "-vf", "setpts=PTS+0.52/TB"},
                  "aac"}),
        ::testing::Values("mp4", "avi")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

// The private container: its G.711 sound (packs of 320 samples, the last of 128)
// starts with the video, or 1 s after it; the converted MP4's or AVI's sound starts as late
// (an AVI's within half a 40 ms pack: its start field counts packs) and lasts exactly what
// its samples last, and our own reader gives every target's frames back at their times
// (the private container stores each frame's time).
TEST(LocalConvertPrivate, SoundKeepsItsStartAndItsLength)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    VQPlayInitPlayLib(0, 0, nullptr);
    const std::string media = vqtest::MediaFixture("h264", "alaw", "mkv", 4);
    ASSERT_FALSE(media.empty());
    const std::vector<MediaFrame> all = FixtureFrames(media);
    ASSERT_FALSE(all.empty());
    const uint64_t videoStart = all.front().head().Time;
    for (uint64_t late : {uint64_t(0), uint64_t(1000000)}) {
        SCOPED_TRACE(late);
        std::vector<MediaFrame> frames;
        for (const MediaFrame& f : all)
            if (f.head().FrameType != VQ_FRAME_A || f.head().Time >= videoStart + late)
                frames.push_back(f);
        // The last pack holds 128 samples.
        auto last = std::find_if(frames.rbegin(), frames.rend(),
                                 [](const MediaFrame& f) { return f.head().FrameType == VQ_FRAME_A; });
        ASSERT_NE(last, frames.rend());
        ASSERT_GT(last->head().FrameSize, 128u);
        last->head().FrameSize = 128;
        last->head().AudioHead.PackLen = 128;
        last->bytes.resize(VQ_FRAME_HEAD_SIZE + 128);
        uint64_t soundBytes = 0, soundStart = 0;
        for (const MediaFrame& f : frames)
            if (f.head().FrameType == VQ_FRAME_A) {
                soundStart = soundBytes ? soundStart : f.head().Time;
                soundBytes += f.head().FrameSize;
            }
        vqtest::TempDir dir;
        const std::string source = dir.file("source.vq");
        ASSERT_TRUE(WriteRecording(source, frames));
        for (const std::string ext : {"mp4", "avi", "vy"}) {
            SCOPED_TRACE(ext);
            const std::string target = dir.file("converted." + ext);
            ASSERT_EQ(ConvertAndWait(source, target), 100);
            const std::vector<MediaFrame> back = vqtest::ReadRecording(target);
            auto first = [&](bool sound) {
                for (const MediaFrame& f : back)
                    if ((f.head().FrameType == VQ_FRAME_A) == sound)
                        return static_cast<long long>(f.head().Time);
                return -1LL;
            };
            ASSERT_GE(first(true), 0);
            ASSERT_GE(first(false), 0);
            EXPECT_NEAR(first(true) - first(false), static_cast<long long>(soundStart - videoStart), kOneMs);
            if (ext == "vy")
                continue; // no other program reads it
            vqtest::StreamTiming video, sound;
            ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "v:0", &video));
            ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "a:0", &sound));
            EXPECT_NEAR(SoundAfterVideo(video, sound), static_cast<long long>(soundStart - videoStart),
                        ext == "avi" ? 20 * kOneMs : kOneMs);
            // One byte a sample at 8,000 samples a second (ffprobe gives an AVI's G.711
            // stream no length).
            if (ext == "mp4")
                EXPECT_NEAR(Us(sound.duration), static_cast<long long>(soundBytes * 1000000 / 8000), kOneMs);
        }
    }
}

// Frame records one after another, each padded to 8 bytes, as a source a writer did not
// touch.
void WriteFrameRecords(const std::string& path, const std::vector<MediaFrame>& frames)
{
    std::vector<uint8_t> bytes;
    for (const MediaFrame& f : frames) {
        bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
        bytes.resize((bytes.size() + 7) / 8 * 8);
    }
    WriteBytes(path, bytes);
}

// A source that starts at a key picture of an open group of pictures (frame records from
// there, its leading pictures kept, as a device's recording cut there holds them) converts
// into an MP4 or an AVI without the leading pictures that cannot be decoded: other programs
// read as many packets as pictures shown after the key picture, and decode them without a
// complaint.
class LocalConvertOpenGop : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

TEST_P(LocalConvertOpenGop, LeavesOutTheLeadingPicturesItCannotDecode)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const std::string media = vqtest::OpenGopH265Fixture();
    ASSERT_FALSE(media.empty());
    constexpr uint64_t kStart = 1700000000000000ULL;
    std::vector<MediaFrame> frames = FixtureFrames(media, kStart);
    ASSERT_FALSE(frames.empty());
    // From the second key picture on (the private writer starts at it).
    frames.erase(frames.begin());
    while (!frames.empty() && frames.front().head().FrameType != VQ_FRAME_I)
        frames.erase(frames.begin());
    ASSERT_FALSE(frames.empty());
    const long long keyUs = static_cast<long long>(frames.front().head().Time - kStart);
    vqtest::TempDir dir;
    const std::string source = dir.file("open_gop.frames");
    WriteFrameRecords(source, frames);
    const std::string target = dir.file(std::string("open_gop.") + GetParam());
    ASSERT_EQ(ConvertAndWait(source, target), 100);

    std::vector<long long> shown;
    ASSERT_TRUE(vqtest::FfprobePictureTimes(media, &shown));
    const size_t after =
        static_cast<size_t>(std::count_if(shown.begin(), shown.end(), [&](long long t) { return t >= keyUs; }));
    ASSERT_LT(after, frames.size()) << "the source holds leading pictures";
    vqtest::StreamTiming packets;
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "v:0", &packets));
    EXPECT_EQ(packets.packetTimes.size(), after);
    EXPECT_EQ(vqtest::FfmpegDecodeComplaints(target), "");
}

INSTANTIATE_TEST_SUITE_P(Targets, LocalConvertOpenGop, ::testing::Values("mp4", "avi"),
                         [](const auto& info) { return std::string(info.param); });

// Sound a source holds before its first key picture reaches an MP4 target, which starts
// its video that much later: what lies within a minute before the key picture, and of that
// at most the latest 8 MiB (sound frames as large as a frame allows, as anyone may write).
struct EarlySoundCase {
    const char* name;
    uint32_t bytes;      // of each sound frame (A-law: one byte a sample at 8 kHz)
    uint64_t everyUs;    // between two sound frames
    uint64_t fromUs;     // the first one, before the key picture
    size_t wantKept;     // the sound frames the target holds before the key picture
    long long wantFirstBeforeUs; // the first of them, before the key picture
};

void PrintTo(const EarlySoundCase& c, std::ostream* out) { *out << c.name; }

class LocalConvertEarlySound : public ::testing::TestWithParam<EarlySoundCase> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

TEST_P(LocalConvertEarlySound, IsKeptWithinItsBounds)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const EarlySoundCase& c = GetParam();
    const std::vector<MediaFrame> video = FixtureFrames(vqtest::MediaFixture("h264", "none", "mkv", 2));
    ASSERT_FALSE(video.empty());
    const uint64_t key = video.front().head().Time;
    std::vector<MediaFrame> frames;
    for (uint64_t before = c.fromUs; before > 0; before -= std::min(before, c.everyUs)) {
        MediaFrame sound = vqtest::MakeFrame('A', VQ_ACODEC_ALAW, key - before, std::vector<unsigned char>(c.bytes, 0xD5));
        sound.head().AudioHead.SampleRate = 8000;
        sound.head().AudioHead.Channels = 1;
        sound.head().AudioHead.BitsPerSample = 16;
        sound.head().AudioHead.PackLen = uint16_t(c.bytes);
        frames.push_back(sound);
    }
    frames.insert(frames.end(), video.begin(), video.end());
    // Frame records (a writer would leave out the sound before the key picture).
    vqtest::TempDir dir;
    const std::string source = dir.file("early.frames");
    WriteFrameRecords(source, frames);
    const std::string target = dir.file("early.mp4");
    ASSERT_EQ(ConvertAndWait(source, target), 100);

    vqtest::StreamTiming videoTiming, sound;
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "v:0", &videoTiming));
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "a:0", &sound));
    ASSERT_EQ(sound.packetTimes.size(), c.wantKept);
    // The first sound kept starts the movie; the video starts as long after it as in the source.
    EXPECT_NEAR(Us(videoTiming.start) - Us(sound.start), c.wantFirstBeforeUs, kOneMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalConvertEarlySound,
    ::testing::Values(
        // Every 100 ms from 2 s before: all 20 kept.
        EarlySoundCase{"two_seconds", 800, 100000, 2000000, 20, 2000000},
        // From 70 s before: the last minute, 600 frames (60.0 s .. 0.1 s before).
        EarlySoundCase{"beyond_a_minute", 800, 100000, 70000000, 600, 60000000},
        // Frame records of 65,040 bytes from 20 s before: the latest 8 MiB, 128 of them.
        EarlySoundCase{"beyond_8_mib", 65000, 100000, 20000000, 128, 12800000}),
    [](const auto& info) { return std::string(info.param.name); });

// An MP4 cut without re-encoding (ffmpeg -ss 3.3 -c copy): its edit list leaves out the
// pictures before 3.3 s that the pictures after it need. The converted file plays as the
// source does: the same pictures at the same times, the same duration.
class LocalConvertEdit : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
};

TEST_P(LocalConvertEdit, ACutSourcePlaysAsTheSourceDoes)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const std::string codec = GetParam();
    std::vector<std::string> encoder =
        codec == "h264" ? std::vector<std::string>{"-c:v", "libx264", "-g", "50"}
                        : std::vector<std::string>{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                                   "keyint=50:bframes=4:log-level=error"};
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10",
                                  "-f", "lavfi", "-i", "sine=frequency=440:duration=10"};
    args.insert(args.end(), encoder.begin(), encoder.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-fflags", "+bitexact"});
    const std::string whole = vqtest::FfmpegFixture("convert_edit_whole_" + codec + ".mp4", args);
    ASSERT_FALSE(whole.empty());
    const std::string source =
        vqtest::FfmpegFixture("convert_edit_cut_" + codec + ".mp4", {"-ss", "3.3", "-i", whole, "-c", "copy"});
    ASSERT_FALSE(source.empty());
    vqtest::TempDir dir;
    const std::string target = dir.file("converted.mp4");
    ASSERT_EQ(ConvertAndWait(source, target), 100);

    std::vector<long long> want, got;
    ASSERT_TRUE(vqtest::FfprobePictureTimes(source, &want));
    ASSERT_TRUE(vqtest::FfprobePictureTimes(target, &got));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(vqtest::TimeDifferences(got, want), "");
    vqtest::StreamTiming wantVideo, gotVideo;
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(source, "v:0", &wantVideo));
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(target, "v:0", &gotVideo));
    // The source's edit ends between two pictures (3.3 s + 6.7 s): within a picture.
    constexpr long long kPicture = 40 * kOneMs;
    EXPECT_NEAR(Us(gotVideo.duration), Us(wantVideo.duration), kPicture);
    EXPECT_EQ(gotVideo.start, wantVideo.start);
    vqtest::VideoTiming wantFile, gotFile;
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(source, &wantFile));
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(target, &gotFile));
    EXPECT_NEAR(Us(gotFile.duration), Us(wantFile.duration), kPicture);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LocalConvertEdit, ::testing::Values("h264", "h265"));

} // namespace
