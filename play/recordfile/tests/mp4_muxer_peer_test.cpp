// MP4 files written by mp4_muxer, checked by the ffmpeg tools: codecs, sizes, frame
// counts, decoded pictures and sound, clean remuxing, and G.726 -> A-law conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "mp4_test_util.h"

namespace {

using namespace mp4test;

bool HaveTools()
{
    return vqtest::HaveProgram("ffmpeg") && vqtest::HaveProgram("ffprobe");
}

std::map<std::string, std::string> StreamInfo(const std::string& path, const std::string& select)
{
    int st = -1;
    const std::string out = vqtest::RunCapture({"ffprobe", "-v", "error", "-select_streams", select, "-count_packets",
                                                "-show_entries",
                                                "stream=codec_name,width,height,nb_read_packets,sample_rate",
                                                "-of", "default=noprint_wrappers=1", path},
                                               &st);
    std::map<std::string, std::string> kv;
    for (const std::string& line : Lines(out)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

std::string FrameMd5(const std::string& path, const std::string& map)
{
    int st = -1;
    std::string out = vqtest::RunCapture(
        {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path, "-map", map, "-f", "framemd5", "-"}, &st);
    return st == 0 ? out : std::string("ffmpeg failed");
}

int AlawToLinear(uint8_t a)
{
    a ^= 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    t += seg ? 0x108 : 8;
    if (seg > 1)
        t <<= seg - 1;
    return (a & 0x80) ? t : -t;
}

// Signal-to-difference ratio of two A-law streams in dB.
double AlawSnrDb(const std::string& ref, const std::string& test)
{
    double signal = 0, noise = 0;
    for (size_t i = 0; i < ref.size() && i < test.size(); ++i) {
        const double r = AlawToLinear(uint8_t(ref[i])), t = AlawToLinear(uint8_t(test[i]));
        signal += r * r;
        noise += (r - t) * (r - t);
    }
    return noise == 0 ? 1000.0 : 10.0 * std::log10(signal / noise);
}

// The size and hash columns of a framemd5 listing, without the times.
std::vector<std::string> Hashes(const std::string& framemd5)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(framemd5)) {
        const size_t comma = line.rfind(',');
        const size_t before = comma == std::string::npos ? 0 : line.rfind(',', comma - 1);
        if (before != std::string::npos)
            out.push_back(line.substr(before));
    }
    return out;
}

struct PeerCase {
    const char* video;
    const char* audio;
    const char* wantVideo;
    const char* wantAudio;
};

class MuxerPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(MuxerPeer, FfmpegReadsWhatWeWrite)
{
    if (!HaveTools())
        GTEST_SKIP() << "ffmpeg tools missing";
    const PeerCase c = GetParam();
    const std::string src = vqtest::MediaFixture(c.video, c.audio, "mkv", 2);
    ASSERT_FALSE(src.empty());
    std::vector<vqtest::MediaFrame> frames;
    std::string err;
    ASSERT_TRUE(vqtest::LoadMediaFrames(src, frames, &err)) << err;
    size_t videoFrames = 0, audioFrames = 0;
    for (const auto& f : frames)
        (f.head().FrameType == 'A' ? audioFrames : videoFrames)++;

    vqtest::TempDir dir;
    const std::string ours = dir.file("ours.mp4");
    ASSERT_TRUE(Mux(ours, frames));

    auto v = StreamInfo(ours, "v:0");
    EXPECT_EQ(v["codec_name"], c.wantVideo);
    EXPECT_EQ(v["width"], "352");
    EXPECT_EQ(v["height"], "288");
    EXPECT_EQ(v["nb_read_packets"], std::to_string(videoFrames));
    auto a = StreamInfo(ours, "a:0");
    EXPECT_EQ(a["codec_name"], c.wantAudio);
    EXPECT_EQ(a["sample_rate"], "8000");

    const bool aac = std::string(c.audio) == "aac";
    if (aac) {
        // The source's AAC priming shifts its start; our tracks both start at zero, so
        // only the pictures are compared here.
        EXPECT_EQ(Hashes(FrameMd5(ours, "0:v")), Hashes(FrameMd5(src, "0:v")));
        EXPECT_EQ(Hashes(FrameMd5(ours, "0:a")).size(), audioFrames);
    } else {
        // Decoded pictures are those of the source, frame for frame, with the same times.
        EXPECT_EQ(FrameMd5(ours, "0:v"), FrameMd5(src, "0:v"));
    }

    if (std::string(c.audio) == "alaw") {
        EXPECT_EQ(FrameMd5(ours, "0:a"), FrameMd5(src, "0:a"));
    } else if (!aac) {
        // G.726 arrives as A-law: one A-law byte per G.726 code word, and the same sound
        // as ffmpeg's own conversion (our decoder is spandsp's, whose last bits differ from
        // ffmpeg's, so the two agree in signal, not in every byte).
        int s1 = -1, s2 = -1;
        const std::string want = vqtest::RunCapture(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", src, "-map", "0:a", "-c:a", "pcm_alaw", "-f", "alaw", "-"}, &s1);
        const std::string got = vqtest::RunCapture(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", ours, "-map", "0:a", "-c", "copy", "-f", "alaw", "-"}, &s2);
        ASSERT_EQ(s1, 0);
        ASSERT_EQ(s2, 0);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size());
        EXPECT_GT(AlawSnrDb(want, got), 30.0);
    }

    // Stream copy of our file raises no timestamp complaint.
    int st = -1;
    const std::string log = RunMerged({"ffmpeg", "-nostdin", "-v", "warning", "-i", ours, "-c", "copy", "-y",
                                       dir.file(std::string(c.audio) == "aac" ? "remux.mp4" : "remux.mov")},
                                      &st);
    EXPECT_EQ(st, 0) << log;
    EXPECT_EQ(log.find("DTS"), std::string::npos) << log;
    EXPECT_EQ(log.find("timestamp"), std::string::npos) << log;
    EXPECT_EQ(log.find("onotonic"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Codecs, MuxerPeer,
                         ::testing::Values(PeerCase{"h264", "alaw", "h264", "pcm_alaw"},
                                           PeerCase{"h265", "g726_32", "hevc", "pcm_alaw"},
                                           PeerCase{"mjpeg", "alaw", "mjpeg", "pcm_alaw"},
                                           PeerCase{"h264", "aac", "h264", "aac"}),
                         [](const auto& info) { return std::string(info.param.video) + "_" + info.param.audio; });

} // namespace
