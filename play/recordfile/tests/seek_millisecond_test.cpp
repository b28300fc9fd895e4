// A seek lands on the key frame at or before the asked time measured to the millisecond,
// in every container the player reads: MP4 from other programs (plain, with B-frames, and
// fragmented), AVI from other programs, and the private container, MP4 and AVI this
// system writes. The files have key frames off whole seconds (29.97 frames a second with
// a key frame every 60, 25 frames a second with one every 37) and AAC sound between the
// pictures; the key frames are those ffprobe lists, and every key frame is asked for just
// before, at, just after and between.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "VQMP4RecordFile.h"
#include "avi_test_helpers.h"
#include "media_fixture.h"
#include "media_frames.h"

namespace {

using avitest::FfmpegReady;

constexpr uint64_t kStartUs = 1700000000000000ULL;
constexpr uint64_t kMs = 1000;

struct Source {
    const char* name;
    const char* rate;
    int gop;
    int bframes;
};

// ffmpeg's command for a 7-second source with AAC sound, before the output file.
std::vector<std::string> SourceArgs(const Source& s, const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     std::string("testsrc2=size=160x120:duration=7:rate=") + s.rate,
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=7",
                                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                     "-g", std::to_string(s.gop), "-keyint_min", std::to_string(s.gop),
                                     "-sc_threshold", "0", "-bf", std::to_string(s.bframes), "-c:a", "aac"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The time of the first video frame read after seeking to `time`, or 0 when none comes.
uint64_t LandingAfterSeek(CBaseRecordFile& file, uint64_t time)
{
    if (file.SeekByTime(time) != VQ_RF_OK)
        return 0;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (int i = 0; i < 10000; ++i) {
        int size = int(buf.size());
        if (file.ReadFrame(buf.data(), size) != VQ_RF_OK)
            return 0;
        const auto* head = reinterpret_cast<const VQFrameHead*>(buf.data());
        if (vq_is_video_frame(head->FrameType))
            return head->Time;
    }
    return 0;
}

// Asked times around every key frame (relative to the file's start) with the key frame each
// must land on: 1 ms before a key frame lands on the one before it.
struct Ask {
    uint64_t at;
    uint64_t lands;
};

std::vector<Ask> AskTable(const std::vector<unsigned long long>& keys, uint64_t end)
{
    std::vector<Ask> table;
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t before = i == 0 ? keys[0] : keys[i - 1];
        if (keys[i] >= kMs)
            table.push_back({keys[i] - kMs, before});
        table.push_back({keys[i], keys[i]});
        table.push_back({keys[i] + kMs, keys[i]});
        const uint64_t next = i + 1 < keys.size() ? keys[i + 1] : end;
        table.push_back({keys[i] + (next - keys[i]) / 2, keys[i]});
        if (next > keys[i] + kMs)
            table.push_back({next - kMs, keys[i]});
    }
    return table;
}

void ExpectLandings(CBaseRecordFile& file, const std::vector<unsigned long long>& keys, uint64_t start)
{
    ASSERT_GE(keys.size(), 3u);
    ASSERT_NE(keys[1] % 1000000, 0u) << "the fixture's key frames must lie off whole seconds";
    std::ostringstream wrong;
    int failures = 0;
    for (const Ask& a : AskTable(keys, keys.back() + 2000000)) {
        const uint64_t landed = LandingAfterSeek(file, start + a.at);
        // A reader rounds a time between two microseconds to the nearer one.
        if (landed + 1 < start + a.lands || landed > start + a.lands) {
            ++failures;
            wrong << "\n  asked " << a.at << " us: landed " << (landed >= start ? landed - start : landed)
                  << ", key frame at or before it " << a.lands;
        }
    }
    EXPECT_EQ(failures, 0) << wrong.str();
}

class SeekMillisecond : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg tools missing";
    }
    std::string Fixture(const char* container, const std::vector<std::string>& extra)
    {
        const Source& s = GetParam();
        return vqtest::FfmpegFixture(std::string("seek_ms_") + s.name + "_" + container, SourceArgs(s, extra));
    }
};

// Files of other programs, read through the FFmpeg-based reader (plain MP4, AVI) or the
// fragment reader (fragmented MP4): times from the file's start.
TEST_P(SeekMillisecond, OtherProgramsFilesLandOnTheKeyFrameAtOrBeforeTheTime)
{
    FfmpegReady ready;
    struct Kind {
        const char* container;
        std::vector<std::string> extra;
        bool bframes; // reads presentation times of B-frame streams
    } kinds[] = {
        {"plain.mp4", {}, true},
        {"fragmented.mp4", {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"}, false},
        {"ffmpeg.avi", {}, false},
    };
    for (const Kind& k : kinds) {
        if (GetParam().bframes && !k.bframes)
            continue;
        SCOPED_TRACE(k.container);
        const std::string path = Fixture(k.container, k.extra);
        ASSERT_FALSE(path.empty());
        std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
        ASSERT_TRUE(file);
        ASSERT_EQ(file->Open(path.c_str(), true, nullptr, false, nullptr, false, 0, nullptr, 0), VQ_RF_OK);
        ExpectLandings(*file, vqtest::FfprobeKeyTimes(path), 0);
        file->Close();
    }
}

class SeekMillisecondOwn : public SeekMillisecond {};

// The same pictures written by this system into each of its containers, at a start time
// of their own: they land where the source's key frames lie.
TEST_P(SeekMillisecondOwn, OwnFilesLandOnTheKeyFrameAtOrBeforeTheTime)
{
    FfmpegReady ready;
    const std::string source = Fixture("plain.mp4", {});
    ASSERT_FALSE(source.empty());
    std::vector<vqtest::MediaFrame> frames;
    vqtest::MediaFrameOptions options;
    options.startTimeUs = kStartUs;
    ASSERT_TRUE(vqtest::LoadMediaFrames(source, frames, nullptr, options));
    vqtest::TempDir dir;
    for (const char* name : {"own.vqr", "own.mp4", "own.avi"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        {
            std::unique_ptr<CBaseRecordFile> out(CreateRecordFileByName(path.c_str()));
            ASSERT_TRUE(out);
            ASSERT_EQ(out->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), VQ_RF_OK);
            for (vqtest::MediaFrame& f : frames) {
                std::vector<unsigned char> copy = f.bytes;
                int size = int(copy.size());
                ASSERT_GE(out->WriteFrame(copy.data(), size, nullptr), 0);
            }
            ASSERT_EQ(out->Close(), VQ_RF_OK);
        }
        std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
        ASSERT_EQ(file->Open(path.c_str(), true, nullptr, false, nullptr, false, 0, nullptr, 0), VQ_RF_OK);
        ExpectLandings(*file, vqtest::FfprobeKeyTimes(source), kStartUs);
        file->Close();
    }
}

std::string SourceName(const ::testing::TestParamInfo<Source>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Sources, SeekMillisecond,
                         ::testing::Values(Source{"2997_gop60", "30000/1001", 60, 0}, Source{"25_gop37", "25", 37, 0},
                                           Source{"2997_gop60_bframes", "30000/1001", 60, 2}),
                         SourceName);
// Written from the sources without B-frames.
INSTANTIATE_TEST_SUITE_P(Sources, SeekMillisecondOwn,
                         ::testing::Values(Source{"2997_gop60", "30000/1001", 60, 0}, Source{"25_gop37", "25", 37, 0}),
                         SourceName);

} // namespace
