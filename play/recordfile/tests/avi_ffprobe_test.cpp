// Our AVI files as other programs see them: ffprobe names the codec, size, frame count
// and sound format we wrote, and ffmpeg decodes the whole file without a complaint.
#include "avi_test_helpers.h"

using namespace avitest;
using vqtest::TempDir;

namespace {

// The two fixture names choose the recording to load. codecName is the name ffprobe is expected to
// print, and label the four-character tag in the file, so the h265 fixture must show up as
// codec_name=hevc and codec_tag_string=HEVC.
struct ProbeCase {
    const char* video;
    const char* audio;
    const char* codecName;
    const char* label;
};

class AviFfprobe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(AviFfprobe, AcceptsOurFile)
{
    const ProbeCase c = GetParam();
    // The frames are cut to start at the first key frame because the writer drops whatever
    // precedes it, and the counts below must match what is stored.
    const std::vector<MediaFrame> frames = FromFirstKey(LoadFixture(c.video, c.audio));
    ASSERT_FALSE(frames.empty());
    TempDir dir;
    const std::string path = dir.file("ours.avi");
    WriteAll(path, frames);
    // One packet is expected per frame. That holds for sound as long as a fixture's sound frame
    // carries a single pack, since the writer makes a chunk of every pack.
    size_t videoFrames = 0, soundFrames = 0;
    for (const MediaFrame& m : frames)
        (m.head().FrameType == VQ_FRAME_A ? soundFrames : videoFrames)++;

    const std::string video = ProbeStream(path, "v:0", "codec_name,codec_tag_string,width,height,nb_read_packets");
    EXPECT_NE(video.find(std::string("codec_name=") + c.codecName), std::string::npos) << video;
    EXPECT_NE(video.find(std::string("codec_tag_string=") + c.label), std::string::npos) << video;
    EXPECT_NE(video.find("width=352"), std::string::npos) << video;
    EXPECT_NE(video.find("height=288"), std::string::npos) << video;
    EXPECT_NE(video.find("nb_read_packets=" + std::to_string(videoFrames)), std::string::npos) << video;

    // The "none" case writes no sound stream, so there is no a:0 to probe.
    if (std::string(c.audio) == "alaw") {
        const std::string sound = ProbeStream(path, "a:0", "codec_name,sample_rate,channels,nb_read_packets");
        EXPECT_NE(sound.find("codec_name=pcm_alaw"), std::string::npos) << sound;
        EXPECT_NE(sound.find("sample_rate=8000"), std::string::npos) << sound;
        EXPECT_NE(sound.find("channels=1"), std::string::npos) << sound;
        EXPECT_NE(sound.find("nb_read_packets=" + std::to_string(soundFrames)), std::string::npos) << sound;
    }

    // Starting at -1 makes the check below fail if the helper leaves the status unset.
    int status = -1;
    const std::string complaints = DecodeComplaints(path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(complaints, "") << "ffmpeg -v error said:\n" << complaints;
}

INSTANTIATE_TEST_SUITE_P(Codecs, AviFfprobe,
                         ::testing::Values(ProbeCase{"h264", "alaw", "h264", "H264"},
                                           ProbeCase{"h265", "alaw", "hevc", "HEVC"},
                                           ProbeCase{"mjpeg", "alaw", "mjpeg", "MJPG"},
                                           ProbeCase{"h264", "none", "h264", "H264"}),
                         [](const auto& info) {
                             // Test names may hold letters, digits and underscores. The sound part
                             // keeps the two h264 cases apart, as h264_alaw and h264_none.
                             return std::string(info.param.video) + "_" + info.param.audio;
                         });

} // namespace
