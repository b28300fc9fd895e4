// Local recording inside the stream player: what lands in each container (read back with
// ffprobe, ffmpeg and our own reader), splitting and switching at key frames, the begin
// and end reports, and the failures that must not pass as success.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <json/json.h>

#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "record/RecordNaming.h"
#include "decode/StandardFrame.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "record_test_util.h"
#include "stream_test_util.h"

namespace {

using vqtest::MediaFrame;
using vqtest::MessageLog;
using vqtest::Reports;
using vqtest::SyntheticVideo;

constexpr uint64_t kSecond = 1000000;
constexpr size_t kKiB = 1024;

int Feed(CNetStreamPlay& player, MediaFrame& f)
{
    return player.InputNetFrame(reinterpret_cast<__VQ_FRAME_S__*>(f.bytes.data()), f.length());
}

// One second of synthetic stream: an I frame of 300 KiB and four P frames of 100 KiB.
std::vector<MediaFrame> Gop(int second, uint32_t* number)
{
    std::vector<MediaFrame> gop;
    const uint64_t base = vqtest::kStartUs + static_cast<uint64_t>(second) * kSecond;
    gop.push_back(SyntheticVideo('I', ++*number, base, 300 * kKiB));
    for (int i = 1; i <= 4; ++i)
        gop.push_back(SyntheticVideo('P', ++*number, base + i * 200000, 100 * kKiB));
    return gop;
}

class RecordStream : public testing::Test {
protected:
    void SetUp() override
    {
        CFFmpegDecoderBase::LoadDll(nullptr);
        player.SetCallbackMessageEx(&MessageLog::Callback, &messages);
        VQPlayManyCallbacks callbacks{};
        callbacks.recordNotify = &Reports::Callback;
        callbacks.recordNotifyUser = &reports;
        player.RegisterManyCallbacks(&callbacks);
    }

    void FeedGops(int from, int to)
    {
        for (int s = from; s < to; ++s)
            for (MediaFrame& f : Gop(s, &number))
                ASSERT_EQ(Feed(player, f), 0);
    }

    int StartEx(const std::string& path, int splitMiB, const char* pictureTemplate = nullptr)
    {
        VQFILE_INFO_EX info{};
        info.path = path.c_str();
        info.pictureTemplate = pictureTemplate;
        info.splitSizeMiB = splitMiB;
        return player.StartlocalrecordFileEx(&info);
    }

    int Start(const std::string& path, int atOutput = 0, const char* pictureTemplate = nullptr)
    {
        VQFILE_INFO info{};
        info.path = path.c_str();
        info.pictureTemplate = pictureTemplate;
        info.recordAtOutput = atOutput;
        return player.StartlocalrecordFile(&info);
    }

    int Switch(const std::string& path)
    {
        _SwitchRecordFileParam_ param{};
        param.path = path.c_str();
        return player.SwitchRecordFile(&param);
    }

    int Stop()
    {
        uint64_t begin = 0, end = 0;
        return player.StopLocalRecord(begin, end);
    }

    vqtest::TempDir dir;
    MessageLog messages;
    Reports reports;
    uint32_t number = 0;
    CNetStreamPlay player;
};

// A live H.264 stream joined in the middle of a group of pictures: every container holds
// exactly the frames from the next key frame on, that key frame once, and decodes to
// ffmpeg's own pictures of the source from there.
TEST_F(RecordStream, EveryContainerHoldsTheFramesFromTheFirstKeyFrameOn)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "no ffmpeg";
    const std::string source = vqtest::MediaFixture("h264", "none", "mkv", 3);
    ASSERT_FALSE(source.empty());
    std::vector<MediaFrame> frames;
    std::string error;
    ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames, &error)) << error;
    ASSERT_EQ(frames.size(), 75u);
    ASSERT_EQ(frames[25].head().FrameType, VQ_FRAME_I);
    const std::vector<std::string> sourceSums = vqtest::FfmpegFrameMd5(source, "yuv420p");
    ASSERT_EQ(sourceSums.size(), 75u);
    const std::vector<std::string> expectedSums(sourceSums.begin() + 25, sourceSums.end());

    for (const char* ext : {"vy", "avi", "mp4"}) {
        SCOPED_TRACE(ext);
        CNetStreamPlay live;
        Reports liveReports;
        VQPlayManyCallbacks callbacks{};
        callbacks.recordNotify = &Reports::Callback;
        callbacks.recordNotifyUser = &liveReports;
        live.RegisterManyCallbacks(&callbacks);
        const std::string path = dir.file(std::string("live.") + ext);
        VQFILE_INFO info{};
        info.path = path.c_str();
        ASSERT_EQ(live.StartlocalrecordFile(&info), 0);
        for (size_t i = 10; i < frames.size(); ++i)
            ASSERT_EQ(Feed(live, frames[i]), 0) << i;
        EXPECT_EQ(live.QueueCount(), 0u); // no window: recorded, not queued
        uint64_t begin = 0, end = 0;
        ASSERT_EQ(live.StopLocalRecord(begin, end), 0);
        EXPECT_EQ(begin, frames[25].head().Time);
        EXPECT_EQ(liveReports.Count("record begin"), 1);
        EXPECT_EQ(liveReports.Count("record end"), 1);

        if (std::string(ext) == "vy") {
            const std::vector<MediaFrame> back = vqtest::ReadRecording(path);
            ASSERT_EQ(back.size(), 50u);
            // Stored with every start code 4 bytes long, as the stream player queues them.
            for (size_t i = 0; i < back.size(); ++i) {
                MediaFrame in = frames[25 + i];
                std::vector<uint8_t> normal(in.bytes.size() * 2 + 64);
                const __VQ_FRAME_S__* n = convert_to_standard_frame(
                    normal.data(), normal.size(), reinterpret_cast<__VQ_FRAME_S__*>(in.bytes.data()), true);
                ASSERT_NE(n, nullptr);
                ASSERT_EQ(back[i].head().FrameType, n->frame_head.FrameType) << i;
                ASSERT_EQ(back[i].head().Time, n->frame_head.Time) << i;
                ASSERT_EQ(back[i].head().FrameSize, n->frame_head.FrameSize) << i;
                ASSERT_EQ(std::memcmp(back[i].payload(), reinterpret_cast<const uint8_t*>(n) + VQ_FRAME_HEAD_SIZE,
                                      n->frame_head.FrameSize), 0) << i;
            }
            EXPECT_EQ(end, frames[50].head().Time); // the private index ends at its last key frame
        } else {
            const std::vector<std::string> flags = vqtest::ProbePacketFlags(path);
            ASSERT_EQ(flags.size(), 50u);
            EXPECT_EQ(flags[0][0], 'K');
            EXPECT_EQ(vqtest::FfmpegFrameMd5(path, "yuv420p"), expectedSums);
            EXPECT_EQ(end, frames.back().head().Time);
        }
    }
}

// A live stream whose pictures are coded out of order (libx264's B-frame defaults), frames
// in decoding order with their presentation times: the MP4 recording has the source's
// timing as other programs read it, every packet's presentation time included.
// A recording of reordered pictures (B-frames) keeps their times whatever the source gives
// the frames: presentation times (MP4) or decoding times only (AVI, the source of a
// recording while an AVI plays). Other programs read the recording's pictures at the
// source's times, and an MP4 source's packets at theirs.
struct ReorderedCase {
    const char* name;
    std::vector<std::string> encoder;
    const char* ext;
};

void PrintTo(const ReorderedCase& c, std::ostream* out) { *out << c.name; }

class RecordReordered : public RecordStream, public testing::WithParamInterface<ReorderedCase> {};

TEST_P(RecordReordered, KeepsThePicturesTimes)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "no ffmpeg";
    const ReorderedCase& c = GetParam();
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3"};
    args.insert(args.end(), c.encoder.begin(), c.encoder.end());
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-fflags", "+bitexact"});
    const std::string source = vqtest::FfmpegFixture(std::string("record_") + c.name + "." + c.ext, args);
    ASSERT_FALSE(source.empty());
    std::vector<MediaFrame> frames;
    std::string error;
    ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames, &error)) << error;
    ASSERT_EQ(frames.size(), 75u);
    const std::string path = dir.file("bframes.mp4");
    ASSERT_EQ(Start(path), 0);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Feed(player, f), 0);
    ASSERT_EQ(Stop(), 0);

    vqtest::VideoTiming want, got;
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(source, &want));
    ASSERT_TRUE(vqtest::FfprobeVideoTiming(path, &got));
    if (std::string(c.ext) != "mp4") {
        want.packetTimes.assign(want.packetTimes.size(), "");
        got.packetTimes.assign(got.packetTimes.size(), "");
    }
    EXPECT_EQ(got, want);
    // The same pictures; ffmpeg gives the last pictures of an AVI, which come out of the
    // decoder after the last packet, no time: those are only counted.
    EXPECT_EQ(vqtest::PictureSums(path), vqtest::PictureSums(source));
    std::vector<long long> wantShown, gotShown;
    ASSERT_TRUE(vqtest::FfprobePictureTimes(source, &wantShown));
    ASSERT_TRUE(vqtest::FfprobePictureTimes(path, &gotShown));
    ASSERT_FALSE(wantShown.empty());
    gotShown.resize(std::min(gotShown.size(), wantShown.size()));
    EXPECT_EQ(vqtest::TimeDifferences(vqtest::TimesFromFirst(gotShown), vqtest::TimesFromFirst(wantShown)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RecordReordered,
    testing::Values(ReorderedCase{"bframes_h264", {"-c:v", "libx264", "-g", "25"}, "mp4"},
                    ReorderedCase{"bframes_h264", {"-c:v", "libx264", "-g", "25"}, "avi"},
                    // ffmpeg's AVI writer names no H.265 code of its own.
                    ReorderedCase{"bframes_h265",
                                  {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                                   "keyint=25:bframes=4:log-level=error", "-tag:v", "HEVC"},
                                  "avi"}),
    [](const auto& info) { return std::string(info.param.name) + "_" + info.param.ext; });

// A recording started in an open group of pictures (x265's open GOP), into every
// container: it starts at the next key picture, leaves out the leading pictures that refer
// to the group before it (they cannot be decoded), and every picture it keeps decodes and
// is shown at its source time less the time of that key picture (ffmpeg reads the MP4 and
// the AVI; our own reader gives the private file's frames back).
class RecordOpenGop : public RecordStream, public testing::WithParamInterface<const char*> {};

TEST_P(RecordOpenGop, KeepsOnlyDecodablePicturesAtTheirSourceTimes)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "no ffmpeg";
    const std::string ext = GetParam();
    const std::string source = vqtest::OpenGopH265Fixture();
    ASSERT_FALSE(source.empty());
    std::vector<MediaFrame> frames;
    std::string error;
    vqtest::MediaFrameOptions options;
    ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames, &error, options)) << error;
    // The recording starts at 1 s.
    size_t i = 0;
    while (i < frames.size() && frames[i].head().Time < options.startTimeUs + kSecond)
        ++i;
    const std::string path = dir.file("open_gop." + ext);
    ASSERT_EQ(Start(path), 0);
    long long keyUs = -1;
    for (; i < frames.size(); ++i) {
        if (keyUs < 0 && frames[i].head().FrameType == VQ_FRAME_I)
            keyUs = static_cast<long long>(frames[i].head().Time - options.startTimeUs);
        ASSERT_EQ(Feed(player, frames[i]), 0);
    }
    ASSERT_EQ(Stop(), 0);
    ASSERT_GT(keyUs, 0);

    std::vector<long long> sourceShown;
    ASSERT_TRUE(vqtest::FfprobePictureTimes(source, &sourceShown));
    std::vector<long long> want;
    for (long long t : sourceShown)
        if (t >= keyUs)
            want.push_back(t - keyUs);
    ASSERT_FALSE(want.empty());
    ASSERT_LT(want.size() + 4, sourceShown.size()) << "the source has leading pictures before its second key picture";

    if (ext == "vy") {
        // Our own reader: every video frame kept, in decoding order, at its source time.
        const std::vector<MediaFrame> back = vqtest::ReadRecording(path, &error);
        ASSERT_FALSE(back.empty()) << error;
        std::vector<long long> got;
        std::string stream;
        for (const MediaFrame& f : back) {
            if (!vq_is_video_frame(f.head().FrameType))
                continue;
            got.push_back(static_cast<long long>(f.head().Time - options.startTimeUs) - keyUs);
            stream.append(reinterpret_cast<const char*>(f.payload()), f.head().FrameSize);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(vqtest::TimeDifferences(got, want), "");
        // The kept frames as one H.265 stream decode without a complaint.
        const std::string raw = dir.file("open_gop.hevc");
        std::ofstream(raw, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
        EXPECT_EQ(vqtest::FfmpegDecodeComplaints(raw), "");
        return;
    }
    const size_t kept = want.size();
    std::vector<long long> gotShown;
    ASSERT_TRUE(vqtest::FfprobePictureTimes(path, &gotShown));
    if (ext == "avi") {
        // An AVI carries no presentation times: ffmpeg shows its pictures from the first
        // one's, and gives the last ones, which leave the decoder after the last packet,
        // none.
        gotShown = vqtest::TimesFromFirst(gotShown);
        ASSERT_GE(gotShown.size() + 4, want.size());
        want.resize(std::min(want.size(), gotShown.size()));
    }
    EXPECT_EQ(vqtest::TimeDifferences(gotShown, want), "");
    // Every packet of the recording is a picture that is shown, and decodes.
    vqtest::StreamTiming packets;
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(path, "v:0", &packets));
    EXPECT_EQ(packets.packetTimes.size(), kept);
    EXPECT_EQ(vqtest::FfmpegDecodeComplaints(path), "");
}

INSTANTIATE_TEST_SUITE_P(Targets, RecordOpenGop, testing::Values("mp4", "avi", "vy"),
                         [](const auto& info) { return std::string(info.param); });

// A recording of a source whose sound starts 0.872 s after its video, into an MP4 or an
// AVI: the recording's sound starts as late, and every sound packet keeps its time from the
// video's start (an AVI's within half an AAC frame of 128 ms: its stream start field counts
// whole frames).
class RecordLateSound : public RecordStream, public testing::WithParamInterface<const char*> {};

TEST_P(RecordLateSound, StartsAsLateInTheRecording)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "no ffmpeg";
    const std::string ext = GetParam();
    const std::string source = vqtest::FfmpegFixture(
        "record_sound_after_video.mp4",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-itsoffset", "0.872", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=8000:duration=2", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-fflags", "+bitexact"});
    ASSERT_FALSE(source.empty());
    std::vector<MediaFrame> frames;
    std::string error;
    ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames, &error)) << error;
    const std::string path = dir.file("late_sound." + ext);
    ASSERT_EQ(Start(path), 0);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Feed(player, f), 0);
    ASSERT_EQ(Stop(), 0);

    auto soundFromVideo = [](const std::string& file) {
        vqtest::StreamTiming video, sound;
        std::vector<long long> times;
        if (!vqtest::FfprobeStreamTiming(file, "v:0", &video) || !vqtest::FfprobeStreamTiming(file, "a:0", &sound))
            return times;
        const long long start = vqtest::StreamFirstTime(video);
        times.push_back(vqtest::StreamFirstTime(sound) - start);
        for (long long t : sound.packetTimes)
            times.push_back(t - start);
        return times;
    };
    const std::vector<long long> want = soundFromVideo(source), got = soundFromVideo(path);
    ASSERT_FALSE(want.empty());
    EXPECT_GT(want.front(), 700000) << "the source's sound starts late";
    const long long tolerance = ext == "avi" ? 1024 * kSecond / 8000 / 2 : 1000;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_LE(std::llabs(got[i] - want[i]), tolerance) << i << ": " << got[i] << " for " << want[i];
}

INSTANTIATE_TEST_SUITE_P(Targets, RecordLateSound, testing::Values("mp4", "avi"),
                         [](const auto& info) { return std::string(info.param); });

// The begin and end reports: compact JSON objects with the file name, the frame times in
// UTC and the computer's times in local time.
TEST_F(RecordStream, BeginAndEndReportsCarryTheFileAndItsTimes)
{
    const std::string path = dir.file("report.vy");
    const std::string before = vq::WallTimeText(static_cast<uint64_t>(std::time(nullptr)));
    ASSERT_EQ(StartEx(path, 0), 0);
    const std::string after = vq::WallTimeText(static_cast<uint64_t>(std::time(nullptr)));
    ASSERT_EQ(reports.texts.size(), 1u);
    Json::Value begin;
    ASSERT_TRUE(Json::Reader().parse(reports.texts[0], begin));
    const Json::Value& b = begin["record begin"];
    EXPECT_EQ(b["file name"].asString(), path);
    EXPECT_EQ(b["frame begin time"].asString(), "");
    EXPECT_EQ(b["frame end time"].asString(), "");
    EXPECT_TRUE(b["pc begin time"].asString() == before || b["pc begin time"].asString() == after);
    EXPECT_EQ(b["pc end time"].asString(), "");
    EXPECT_EQ(begin.size(), 1u);
    EXPECT_EQ(b.size(), 5u);

    FeedGops(0, 3);
    uint64_t first = 0, last = 0;
    ASSERT_EQ(player.StopLocalRecord(first, last), 0);
    EXPECT_EQ(first, vqtest::kStartUs);
    EXPECT_EQ(last, vqtest::kStartUs + 2 * kSecond);
    ASSERT_EQ(reports.texts.size(), 2u);
    const std::string& text = reports.texts[1];
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(": "), std::string::npos);
    Json::Value end;
    ASSERT_TRUE(Json::Reader().parse(text, end));
    const Json::Value& e = end["record end"];
    EXPECT_EQ(e["file name"].asString(), path);
    EXPECT_EQ(e["frame begin time"].asString(), "2023-11-14 22:13:20");
    EXPECT_EQ(e["frame end time"].asString(), "2023-11-14 22:13:22");
    EXPECT_FALSE(e["pc begin time"].asString().empty());
    EXPECT_FALSE(e["pc end time"].asString().empty());
    EXPECT_TRUE(messages.got.empty());
}

// Split by size without a stamp in the name: each new file is named after the UTC time
// of the key frame that starts it and opens there; the old file ends with that frame.
TEST_F(RecordStream, SplitBySizeAppendsTheKeyFrameTime)
{
    const std::string path = dir.file("clip.vy");
    ASSERT_EQ(StartEx(path, 1), 0);
    FeedGops(0, 5);
    ASSERT_EQ(Stop(), 0);

    const std::string second = dir.file("clip_2023-11-14-22-13-22.vy");
    const std::string third = dir.file("clip_2023-11-14-22-13-22_2023-11-14-22-13-24.vy");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(path)), "IPPPPIPPPPI");
    const std::vector<MediaFrame> two = vqtest::ReadRecording(second);
    EXPECT_EQ(vqtest::Types(two), "IPPPPIPPPPI");
    ASSERT_FALSE(two.empty());
    EXPECT_EQ(two[0].head().Time, vqtest::kStartUs + 2 * kSecond);
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(third)), "IPPPP");
    EXPECT_EQ(reports.Count("record begin"), 3);
    EXPECT_EQ(reports.Count("record end"), 3);
    EXPECT_TRUE(messages.got.empty());
}

// Split by size with a local-time stamp in the name: the stamp becomes the time now.
TEST_F(RecordStream, SplitBySizeReplacesALocalStampWithTheTimeNow)
{
    const std::string path = dir.file("clip_20240131235959.vy");
    ASSERT_EQ(StartEx(path, 1), 0);
    FeedGops(0, 2);
    const time_t before = std::time(nullptr);
    FeedGops(2, 3); // its key frame starts the second file
    const time_t after = std::time(nullptr);
    ASSERT_EQ(Stop(), 0);

    auto stamped = [&](time_t t) {
        struct tm local {};
        localtime_r(&t, &local);
        char name[64];
        std::snprintf(name, sizeof name, "clip_%04d%02d%02d%02d%02d%02d.vy", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        return dir.file(name);
    };
    std::vector<MediaFrame> second = vqtest::ReadRecording(stamped(before));
    if (second.empty())
        second = vqtest::ReadRecording(stamped(after));
    EXPECT_EQ(vqtest::Types(second), "IPPPP");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(path)), "IPPPPIPPPPI");
}

// A switch waits for the next key frame; a second request meanwhile is refused.
TEST_F(RecordStream, SwitchHappensAtTheNextKeyFrame)
{
    const std::string a = dir.file("a.vy"), b = dir.file("b.avi"), c = dir.file("c.vy");
    ASSERT_EQ(StartEx(a, 0), 0);
    std::vector<MediaFrame> gop0 = Gop(0, &number);
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(Feed(player, gop0[i]), 0);
    EXPECT_EQ(Switch(b), 0);
    EXPECT_EQ(Switch(c), -1);
    for (size_t i = 3; i < gop0.size(); ++i)
        ASSERT_EQ(Feed(player, gop0[i]), 0);
    EXPECT_EQ(Switch(c), -1); // still waiting for a key frame
    FeedGops(1, 2);
    EXPECT_EQ(Switch(c), 0); // the switch to b is done
    FeedGops(2, 3);
    ASSERT_EQ(Stop(), 0);

    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(a)), "IPPPP");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(b)), "IPPPP");
    const std::vector<MediaFrame> third = vqtest::ReadRecording(c);
    EXPECT_EQ(vqtest::Types(third), "IPPPP");
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third[0].head().Time, vqtest::kStartUs + 2 * kSecond);
    EXPECT_EQ(reports.Count("record begin"), 3);
    EXPECT_EQ(reports.Count("record end"), 3);
}

// A new file that cannot be made (a switch into a folder that cannot exist, a split whose
// name cannot be opened) sends 31 and the old file goes on.
TEST_F(RecordStream, ANewFileThatCannotBeOpenedSends31AndTheOldFileGoesOn)
{
    const std::string blocker = dir.file("plain.txt");
    std::ofstream(blocker) << "not a folder";
    const std::string a = dir.file("a.vy");
    ASSERT_EQ(StartEx(a, 0), 0);
    ASSERT_EQ(Switch(blocker + "/b.vy"), 0);
    FeedGops(0, 2);
    EXPECT_EQ(messages.Count(VQPLAY_MSG_RECORD_FILE_OPEN_FAILED), 2); // tried at each key frame
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(a)), "IPPPPIPPPP");
    EXPECT_EQ(reports.Count("record begin"), 1);
    EXPECT_EQ(reports.Count("record end"), 1);
    EXPECT_EQ(messages.Count(VQPLAY_MSG_RECORD_WRITE_FAILED), 0);
}

// A split whose folder went away sends 31 at each due key frame; the old file goes on.
TEST_F(RecordStream, ASplitThatCannotOpenItsFileSends31AndTheOldFileGoesOn)
{
    const std::string folder = dir.file("sub"), moved = dir.file("moved");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(StartEx(folder + "/clip.vy", 1), 0);
    ASSERT_EQ(rename(folder.c_str(), moved.c_str()), 0); // the open file moves along
    FeedGops(0, 4);
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(messages.Count(VQPLAY_MSG_RECORD_FILE_OPEN_FAILED), 2); // at the key frames of seconds 2 and 3
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(moved + "/clip.vy")), "IPPPPIPPPPIPPPPIPPPP");
    EXPECT_EQ(reports.Count("record begin"), 1);
    EXPECT_EQ(reports.Count("record end"), 1);
}

// A split never opens a name that is in use: it waits for a key frame whose name is free.
TEST_F(RecordStream, ASplitNeverOverwritesAnExistingFile)
{
    const std::string taken = dir.file("clip_2023-11-14-22-13-22.vy");
    std::ofstream(taken) << "keep";
    ASSERT_EQ(StartEx(dir.file("clip.vy"), 1), 0);
    FeedGops(0, 4);
    ASSERT_EQ(Stop(), 0);
    std::ifstream in(taken);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(dir.file("clip.vy"))), "IPPPPIPPPPIPPPPI");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(dir.file("clip_2023-11-14-22-13-23.vy"))), "IPPPP");
    EXPECT_TRUE(messages.got.empty());
}

// A start that cannot open its file returns -1, reports nothing and records nothing.
TEST_F(RecordStream, StartFailuresLeaveTheInstanceNotRecording)
{
    const std::string blocker = dir.file("plain.txt");
    std::ofstream(blocker) << "not a folder";
    // Relative, so that no '.' in the test folder's own path counts: the container
    // is chosen by the last '.' of the whole path.
    const std::string noExtension = "noext";
    const std::string cases[] = {noExtension, blocker + "/x.vy", blocker + "/x.mp4", "/proc/x.avi"};
    for (const std::string& path : cases) {
        EXPECT_EQ(StartEx(path, 0), -1) << path;
        EXPECT_EQ(Start(path), -1) << path;
    }
    EXPECT_EQ(player.StartlocalrecordFile(nullptr), -1);
    EXPECT_EQ(player.StartlocalrecordFileEx(nullptr), -1);
    EXPECT_TRUE(reports.texts.empty());
    EXPECT_EQ(access(noExtension.c_str(), F_OK), -1);
    // Not recording: frames without a window are queued as usual.
    FeedGops(0, 1);
    EXPECT_EQ(player.QueueCount(), 5u);
    EXPECT_EQ(Stop(), 0);
}

// A device that refuses every write (/dev/full behind a recording name): each refused
// frame sends 32, completing the file fails, and no end is reported.
TEST_F(RecordStream, AFullDeviceSends32AndNothingIsReportedDone)
{
    for (const char* name : {"full.vy", "full.avi", "full.mp4"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
        messages.got.clear();
        reports.texts.clear();
        if (StartEx(path, 0) != 0) {
            // Only a writer that writes at its start may fail there (the start failure above).
            EXPECT_NE(std::string(name), "full.vy");
            continue;
        }
        FeedGops(0, 2);
        uint64_t begin = 1, end = 1;
        EXPECT_EQ(player.StopLocalRecord(begin, end), -1);
        EXPECT_GE(messages.Count(VQPLAY_MSG_RECORD_WRITE_FAILED), 1);
        EXPECT_EQ(reports.Count("record end"), 0);
    }
}

// Starting again while a recording runs changes nothing: the running file, its split size
// and names go on.
TEST_F(RecordStream, StartWhileRecordingKeepsTheRunningRecording)
{
    const std::string a = dir.file("a.vy"), b = dir.file("b.vy");
    ASSERT_EQ(StartEx(a, 1), 0);
    FeedGops(0, 1);
    EXPECT_EQ(Start(b), 0);
    EXPECT_EQ(StartEx(b, 0), 0);
    FeedGops(1, 3);
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(access(b.c_str(), F_OK), -1);
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(a)), "IPPPPIPPPPI");
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(dir.file("a_2023-11-14-22-13-22.vy"))), "IPPPP");
    EXPECT_EQ(reports.Count("record begin"), 2);
}

// A key frame of 3 MiB with short start codes is larger than the recorder's scratch
// buffer: it is normalised into a buffer of its own and stored whole.
TEST_F(RecordStream, AThreeMebibyteKeyFrameIsRecordedWhole)
{
    std::vector<unsigned char> payload(3 * 1024 * 1024, 0x22);
    for (size_t at = 0; at + 4 < payload.size(); at += 4096) {
        payload[at] = payload[at + 1] = 0;
        payload[at + 2] = 1; // a 3-byte start code
        payload[at + 3] = at == 0 ? 0x65 : 0x01;
    }
    MediaFrame key = vqtest::MakeFrame('I', 2, vqtest::kStartUs, payload);
    key.head().FrameNo = 1;
    MediaFrame p = SyntheticVideo('P', 2, vqtest::kStartUs + 40000, 1000);

    std::vector<uint8_t> expected(key.bytes.size() + 4096);
    const __VQ_FRAME_S__* normal = convert_to_standard_frame(
        expected.data(), expected.size(), reinterpret_cast<__VQ_FRAME_S__*>(key.bytes.data()), false);
    ASSERT_NE(normal, nullptr);
    const uint32_t normalSize = normal->frame_head.FrameSize;
    ASSERT_EQ(normalSize, payload.size() + 768); // one byte more for each of the 768 codes

    const std::string path = dir.file("big.vy");
    ASSERT_EQ(StartEx(path, 0), 0);
    ASSERT_EQ(Feed(player, key), 0);
    ASSERT_EQ(Feed(player, p), 0);
    ASSERT_EQ(Stop(), 0);
    const std::vector<MediaFrame> back = vqtest::ReadRecording(path);
    ASSERT_EQ(vqtest::Types(back), "IP");
    ASSERT_EQ(back[0].head().FrameSize, normalSize);
    EXPECT_EQ(std::memcmp(back[0].payload(), expected.data() + VQ_FRAME_HEAD_SIZE, normalSize), 0);
    EXPECT_TRUE(messages.got.empty());
}

// Without a window, a start records the frames already queued and empties the queue.
TEST_F(RecordStream, StartWithoutWindowRecordsTheQueuedFramesAndEmptiesTheQueue)
{
    FeedGops(0, 1);
    ASSERT_EQ(player.QueueCount(), 5u);
    const std::string path = dir.file("queued.vy");
    ASSERT_EQ(Start(path), 0);
    EXPECT_EQ(player.QueueCount(), 0u);
    FeedGops(1, 2);
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(path)), "IPPPPIPPPP");
}

// With a window the queued frames are recorded at the start and still decoded; recording
// at the output takes frames only when decoding takes them from the queue.
TEST_F(RecordStream, WithAWindowFramesAreRecordedAtTheInputOrAtTheOutput)
{
    vqtest::ManualRunner runner;
    vqtest::ScopedRunner scoped(&runner);
    for (int atOutput : {0, 1}) {
        SCOPED_TRACE(atOutput);
        vqtest::CountingTarget target;
        CNetStreamPlay shown;
        shown.SetRenderTarget(&target);
        shown.StartPlay();
        number = 0;
        for (MediaFrame& f : Gop(0, &number))
            ASSERT_EQ(Feed(shown, f), 0);
        const std::string path = dir.file(atOutput ? "out.vy" : "in.vy");
        VQFILE_INFO info{};
        info.path = path.c_str();
        info.recordAtOutput = atOutput;
        ASSERT_EQ(shown.StartlocalrecordFile(&info), 0);
        EXPECT_EQ(shown.QueueCount(), 5u); // kept for decoding
        for (MediaFrame& f : Gop(1, &number))
            ASSERT_EQ(Feed(shown, f), 0);
        uint64_t begin = 0, end = 0;
        if (atOutput) {
            // Nothing has left the queue yet: the writer never saw a frame.
            ASSERT_EQ(shown.StopLocalRecord(begin, end), 0);
            EXPECT_EQ(begin, 0u);
            ASSERT_EQ(shown.StartlocalrecordFile(&info), 0);
        }
        runner.Drain(); // decoding takes the frames (and records them at the output)
        for (int i = 0; i < 20; ++i) {
            if (__VQ_PICTURE_S__* p = shown.TakeDecodedPicture())
                ZKFreePicture(p);
            runner.Drain();
        }
        EXPECT_EQ(shown.QueueCount(), 0u);
        ASSERT_EQ(shown.StopLocalRecord(begin, end), 0);
        EXPECT_EQ(begin, vqtest::kStartUs);
        EXPECT_EQ(vqtest::Types(vqtest::ReadRecording(path)), "IPPPPIPPPP");
        shown.StopPlay();
    }
}

// With a picture template, the first key frame of the file is also saved as a picture.
TEST_F(RecordStream, TheFirstKeyFrameIsSavedAsThePictureTemplateSays)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "no ffmpeg";
    const std::string source = vqtest::MediaFixture("h264", "none", "mkv", 1);
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames));
    const std::string path = dir.file("shot.mp4");
    const std::string picture = dir.file("first.png");
    ASSERT_EQ(StartEx(path, 0, picture.c_str()), 0);
    for (MediaFrame& f : frames)
        ASSERT_EQ(Feed(player, f), 0);
    ASSERT_EQ(Stop(), 0);
    EXPECT_EQ(vqtest::ProbeVideo(picture), "png,352,288");
    EXPECT_EQ(vqtest::ProbePacketFlags(path).size(), frames.size());
}

// A recording that crosses midnight (UTC) calls the cross-day callback with 0.
TEST_F(RecordStream, CrossingMidnightCallsTheCrossDayCallback)
{
    struct CrossDay {
        std::vector<unsigned> values;
        static void Callback(unsigned value, void* user) { static_cast<CrossDay*>(user)->values.push_back(value); }
    } crossDay;
    player.SetCrossDayCallbackMessageEx(&CrossDay::Callback, &crossDay);
    const uint64_t midnight = 1700006400ULL * kSecond; // 2023-11-15 00:00:00 UTC
    ASSERT_EQ(StartEx(dir.file("night.vy"), 0), 0);
    for (int s = -12; s < 12; ++s) {
        MediaFrame f = SyntheticVideo('I', ++number, midnight + static_cast<int64_t>(s) * 1000000, 100);
        ASSERT_EQ(Feed(player, f), 0);
    }
    ASSERT_EQ(Stop(), 0);
    ASSERT_EQ(crossDay.values.size(), 1u);
    EXPECT_EQ(crossDay.values[0], 0u);
}

} // namespace
