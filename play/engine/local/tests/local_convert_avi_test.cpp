// Conversion into AVI as other programs read it: AAC sound they decode whole (or none),
// a variable-rate source that keeps its length, a fractional rate kept as its fraction,
// and a frame no container can carry failing the conversion instead of an empty file
// reported done.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "local/LocalFilePlay.h"
#include "VQPlay.h"
#include "local_test_util.h"
#include "toolkit/vq_bitstream.h"

namespace {

using namespace vqlocaltest;

// Converts and returns the conversion's end code (100 done, -1 failed; -2 when none came).
int Convert(const std::string& source, const std::string& target)
{
    struct End {
        std::promise<int> code;
        static int Callback(int code, void* user)
        {
            if (code == VQPLAY_CONVERT_DONE || code < 0)
                static_cast<End*>(user)->code.set_value(code);
            return 0;
        }
    } end;
    std::future<int> code = end.code.get_future();
    CLocalFilePlay play;
    if (play.PlayConvertFileStart(source.c_str(), target.c_str(), &end, &End::Callback) != 0)
        return -2;
    const bool ended = code.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    play.PlayConvertFileStop();
    return ended ? code.get() : -2;
}

std::string Probe(const std::string& path, const std::string& select, const std::string& entry)
{
    std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-select_streams", select, "-show_entries",
                                          entry, "-of", "default=nw=1:nk=1", path});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::vector<double> VideoPacketTimes(const std::string& path)
{
    const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "packet=pts_time,dts_time", "-of", "csv=p=0", path});
    std::vector<double> times;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.find(',');
        std::string pts = line.substr(0, comma), dts = comma == std::string::npos ? "" : line.substr(comma + 1);
        const std::string& t = pts.empty() || pts == "N/A" ? dts : pts;
        if (!t.empty() && t != "N/A")
            times.push_back(std::stod(t));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The sound frames a file keeps: those from its first key frame on.
std::vector<MediaFrame> SoundFrames(const std::vector<MediaFrame>& frames)
{
    std::vector<MediaFrame> out;
    bool keySeen = false;
    for (const MediaFrame& f : frames) {
        keySeen = keySeen || f.head().FrameType == VQ_FRAME_I;
        if (keySeen && f.head().FrameType == VQ_FRAME_A)
            out.push_back(f);
    }
    return out;
}

class LocalConvertAvi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    vqtest::TempDir m_dir;
};

// AAC from every source kind (an ffmpeg MP4, an ffmpeg AVI, our private container), mono
// and stereo, at several rates: ffmpeg reads the sound as AAC and decodes it whole,
// without a complaint, and our reader hands back the source's frames.
struct AacCase {
    const char* name;
    const char* container; // of the ffmpeg source
    const char* sound;     // ffmpeg's sine source
    bool privateCopy;      // converted through a private recording of the source's frames
};

void PrintTo(const AacCase& c, std::ostream* out) { *out << c.name; }

class LocalConvertAviAac : public LocalConvertAvi, public ::testing::WithParamInterface<AacCase> {};

TEST_P(LocalConvertAviAac, OtherProgramsDecodeTheSoundWhole)
{
    const AacCase& c = GetParam();
    const std::string media = vqtest::FfmpegFixture(
        std::string("convert_aac_") + c.name + "." + c.container,
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=4:rate=25", "-f", "lavfi", "-i", c.sound, "-shortest",
         "-c:v", "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k"});
    ASSERT_FALSE(media.empty());
    std::string source = media;
    if (c.privateCopy) {
        source = m_dir.file("source.vq");
        ASSERT_TRUE(WriteRecording(source, FixtureFrames(media)));
    }
    const std::string target = m_dir.file("converted.avi");
    ASSERT_EQ(Convert(source, target), VQPLAY_CONVERT_DONE);

    EXPECT_EQ(Probe(target, "a:0", "stream=codec_name"), "aac");
    EXPECT_EQ(vqtest::FfmpegDecodeComplaints(target), "");
    const long long want = vqtest::FfmpegDecodedSamples(media), got = vqtest::FfmpegDecodedSamples(target);
    ASSERT_GT(want, 0);
    EXPECT_LE(std::llabs(got - want), 1024) << "decoded " << got << " samples of " << want;

    // Our reader: every sound frame of the source from its first key frame on, with its
    // ADTS header, in order, behind the sound before that frame that the conversion keeps
    // (the AVI's sound starts where the source's does).
    const std::vector<MediaFrame> in = SoundFrames(vqtest::ReadRecording(source));
    const std::vector<MediaFrame> back = SoundFrames(vqtest::ReadRecording(target));
    ASSERT_FALSE(in.empty());
    ASSERT_GE(back.size(), in.size());
    const size_t early = back.size() - in.size();
    EXPECT_LE(early, 1u) << "the source's sound starts with its video";
    for (size_t i = 0; i < early; ++i)
        EXPECT_LE(back[i].head().Time, in.front().head().Time) << i;
    for (size_t i = 0; i < in.size(); ++i) {
        const MediaFrame& got = back[early + i];
        EXPECT_EQ(got.head().Codec, VQ_ACODEC_AAC) << i;
        EXPECT_EQ(got.head().Time, in[i].head().Time) << i;
        EXPECT_EQ(got.bytes.size(), in[i].bytes.size()) << i;
        EXPECT_TRUE(std::equal(got.bytes.begin() + VQ_FRAME_HEAD_SIZE, got.bytes.end(),
                               in[i].bytes.begin() + VQ_FRAME_HEAD_SIZE))
            << "payload of sound frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LocalConvertAviAac,
    ::testing::Values(AacCase{"mp4_mono_16k", "mp4", "sine=frequency=440:sample_rate=16000:duration=4", false},
                      AacCase{"mp4_stereo_48k", "mp4", "sine=frequency=300:sample_rate=48000:duration=4,pan=stereo|c0=c0|c1=c0", false},
                      AacCase{"avi_mono_44k", "avi", "sine=frequency=440:sample_rate=44100:duration=4", false},
                      AacCase{"private_mono_8k", "mp4", "sine=frequency=440:sample_rate=8000:duration=4", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Sound AVI cannot carry as its frames come (AAC frames without ADTS headers, FLAC, a codec
// number no table knows) is left out with one line: the file plays its pictures, and no
// stream other programs cannot decode is written.
TEST_F(LocalConvertAvi, SoundAviCannotCarryIsLeftOut)
{
    const std::string media = vqtest::MediaFixture("h264", "none", "mkv", 2);
    ASSERT_FALSE(media.empty());
    const std::vector<MediaFrame> frames = FixtureFrames(media);
    ASSERT_FALSE(frames.empty());
    for (uint8_t codec : {uint8_t(VQ_ACODEC_AAC), uint8_t(VQ_ACODEC_FLAC), uint8_t(9)}) {
        SCOPED_TRACE(int(codec));
        std::vector<MediaFrame> withSound;
        for (const MediaFrame& picture : frames) {
            withSound.push_back(picture);
            MediaFrame sound = vqtest::MakeFrame('A', codec, picture.head().Time, std::vector<unsigned char>(64, 0x21));
            sound.head().AudioHead = {8000, 1, 16, 64};
            withSound.push_back(sound);
        }
        const std::string source = m_dir.file("odd_sound.vq");
        ASSERT_TRUE(WriteRecording(source, withSound));
        const std::string target = m_dir.file("odd_sound.avi");
        ASSERT_EQ(Convert(source, target), VQPLAY_CONVERT_DONE);
        EXPECT_EQ(Probe(target, "a", "stream=codec_name"), "") << "no sound stream";
        EXPECT_EQ(vqtest::FfmpegDecodeComplaints(target), "");
        EXPECT_EQ(FfprobeFrameCount(target), VideoFrameCount(frames));
    }
}

// A variable-rate source (pictures dropped from a 30/1 stream, with and without B-frames,
// and with times that jitter by up to 8 ms) keeps its length: every other program reads
// the source's duration within a frame, and each picture at its source time within a
// frame; our reader gives the source's times.
TEST_F(LocalConvertAvi, VariableRateSourceKeepsItsLength)
{
    const std::string drop = "select='not(between(mod(n\\,30)\\,10\\,16))*not(between(n\\,200\\,215))'";
    const struct {
        const char* name;
        std::string filter;
        const char* bframes;
    } cases[] = {{"bf0", drop, "0"},
                 {"bf3", drop, "3"},
                 {"jitter", drop + ",settb=1/90000,setpts='PTS+random(0)*0.008/TB'", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = vqtest::FfmpegFixture(
            std::string("convert_vfr_") + c.name + ".mp4",
            {"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=10:rate=30", "-vf", c.filter, "-fps_mode", "vfr",
             "-enc_time_base", "1/90000", "-c:v", "libx264", "-g", "30", "-bf", c.bframes, "-pix_fmt", "yuv420p"});
        ASSERT_FALSE(source.empty());
        const std::string target = m_dir.file("vfr.avi");
        ASSERT_EQ(Convert(source, target), VQPLAY_CONVERT_DONE);

        const double frame = 1.0 / 30;
        EXPECT_EQ(Probe(target, "v:0", "stream=r_frame_rate"), "30/1");
        const double want = std::stod(Probe(source, "v:0", "format=duration"));
        const double got = std::stod(Probe(target, "v:0", "format=duration"));
        EXPECT_LE(std::fabs(got - want), frame) << "duration " << got << " for " << want;

        const std::vector<double> in = VideoPacketTimes(source), out = VideoPacketTimes(target);
        ASSERT_EQ(out.size(), in.size());
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_LE(std::fabs((out[i] - out[0]) - (in[i] - in[0])), frame) << "picture " << i;
        EXPECT_EQ(vqtest::FfmpegDecodeComplaints(target), "");
        EXPECT_EQ(vqtest::RunCapture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", target}),
                  std::to_string(in.size()) + "\n")
            << "pictures decoded";

        const std::vector<MediaFrame> a = vqtest::ReadRecording(source), b = vqtest::ReadRecording(target);
        ASSERT_EQ(b.size(), a.size());
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(b[i].head().Time, a[i].head().Time) << i;
    }
}

// The rate as its fraction, from MP4 and AVI sources: ffprobe reads the source's rate and
// its duration within a frame.
struct RateCase {
    const char* name;
    const char* rate;     // ffmpeg's
    const char* expected; // ffprobe's r_frame_rate of the converted file
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class LocalConvertAviRate : public LocalConvertAvi, public ::testing::WithParamInterface<RateCase> {};

TEST_P(LocalConvertAviRate, TheRateStaysItsFraction)
{
    const RateCase& c = GetParam();
    for (const char* container : {"mp4", "avi"}) {
        SCOPED_TRACE(container);
        const std::string source = vqtest::FfmpegFixture(
            std::string("convert_rate_") + c.name + "." + container,
            {"-f", "lavfi", "-i", std::string("testsrc2=size=160x120:duration=4:rate=") + c.rate, "-c:v", "libx264",
             "-g", "12", "-bf", "0", "-pix_fmt", "yuv420p"});
        ASSERT_FALSE(source.empty());
        const std::string target = m_dir.file("rate.avi");
        ASSERT_EQ(Convert(source, target), VQPLAY_CONVERT_DONE);
        EXPECT_EQ(Probe(target, "v:0", "stream=r_frame_rate"), c.expected);
        const std::string expected = c.expected;
        const double fps = std::stod(expected.substr(0, expected.find('/'))) /
                           std::stod(expected.substr(expected.find('/') + 1));
        const double want = std::stod(Probe(source, "v:0", "format=duration"));
        const double got = std::stod(Probe(target, "v:0", "format=duration"));
        EXPECT_LE(std::fabs(got - want), 1 / fps) << "duration " << got << " for " << want;
        EXPECT_EQ(FfprobeFrameCount(target), FfprobeFrameCount(source));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, LocalConvertAviRate,
                         ::testing::Values(RateCase{"r25", "25", "25/1"}, RateCase{"r30", "30", "30/1"},
                                           RateCase{"ntsc30", "30000/1001", "30000/1001"},
                                           RateCase{"r12_5", "25/2", "25/2"}, RateCase{"r7_5", "15/2", "15/2"},
                                           RateCase{"r15", "15", "15/1"},
                                           RateCase{"ntsc24", "24000/1001", "24000/1001"}),
                         [](const auto& info) { return std::string(info.param.name); });

// H.264 frames whose payload holds no start code: length-prefixed units (an MP4 sample
// copied as it is) are carried in start-code form; bytes with no unit in them (as the AVI
// fuzzer's seeds hold) fail the conversion instead of an empty file reported done.
TEST_F(LocalConvertAvi, FramesWithoutStartCodes)
{
    const std::string media = vqtest::MediaFixture("h264", "none", "mkv", 2);
    ASSERT_FALSE(media.empty());
    std::vector<MediaFrame> prefixed = FixtureFrames(media);
    ASSERT_FALSE(prefixed.empty());
    for (MediaFrame& f : prefixed)
        ASSERT_EQ(vq_write_annexb_to_mp4(f.bytes.data() + VQ_FRAME_HEAD_SIZE, int(f.head().FrameSize)), 0);
    const std::string lengths = m_dir.file("lengths.vq");
    ASSERT_TRUE(WriteRecording(lengths, prefixed));
    for (const char* ext : {"mp4", "avi"}) {
        SCOPED_TRACE(ext);
        const std::string target = m_dir.file(std::string("lengths.") + ext);
        ASSERT_EQ(Convert(lengths, target), VQPLAY_CONVERT_DONE);
        EXPECT_EQ(FfprobeFrameCount(target), VideoFrameCount(prefixed));
        EXPECT_EQ(vqtest::FfmpegDecodeComplaints(target), "");
        EXPECT_EQ(vqtest::ReadRecording(target).size(), prefixed.size());
    }

    std::vector<MediaFrame> bare;
    for (int i = 0; i < 6; ++i)
        bare.push_back(vqtest::MakeFrame(i % 4 ? 'P' : 'I', VQ_CODEC_H264, 1700000000000000ULL + i * 40000ULL,
                                         std::vector<unsigned char>(17 + i, 0x5A)));
    const std::string plain = m_dir.file("bare.vq");
    ASSERT_TRUE(WriteRecording(plain, bare));
    for (const char* ext : {"mp4", "avi"}) {
        SCOPED_TRACE(ext);
        EXPECT_EQ(Convert(plain, m_dir.file(std::string("bare.") + ext)), VQPLAY_CONVERT_FAILED);
    }
}

} // namespace
