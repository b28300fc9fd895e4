// The fixture tool must agree with ffprobe on what a file holds, or every test built on
// it would check against the wrong frames.
#include <gtest/gtest.h>

#include <sstream>

#include "media_fixture.h"
#include "media_frames.h"

using namespace vqtest;

namespace {

struct ProbePacket {
    bool video;
    bool key;
    int size;
};

// Yields one entry per line ffprobe prints, in file order, so that an index here can be matched to
// the same index in the loaded frames.
std::vector<ProbePacket> ProbePackets(const std::string& path)
{
    int status = -1;
    const std::string out = RunCapture({"ffprobe", "-v", "error", "-show_packets", "-show_entries",
                                        "packet=codec_type,flags,size", "-of", "csv=p=0", path},
                                       &status);
    std::vector<ProbePacket> packets;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, size, flags;
        std::getline(fields, type, ',');
        // ffprobe prints the fields in its own order, not that of the request, so size comes
        // before flags: "video,1234,K__" becomes {true, true, 1234}.
        std::getline(fields, size, ',');
        std::getline(fields, flags, ',');
        packets.push_back({type == "video", flags.find('K') != std::string::npos, std::stoi(size)});
    }
    return packets;
}

// Pairs the names handed to the fixture maker with the codec codes the frame heads must then
// carry.
struct Case {
    const char* video;
    const char* audio;
    const char* ext;
    uint8_t videoCodec;
    uint8_t audioCodec;
};

class MediaFramesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MediaFramesTest, AgreesWithFfprobe)
{
    const Case c = GetParam();
    const std::string path = MediaFixture(c.video, c.audio, c.ext, 2);
    ASSERT_FALSE(path.empty());
    std::vector<MediaFrame> frames;
    std::string error;
    MediaFrameOptions options;
    options.startTimeUs = 1000000000000000ULL;
    ASSERT_TRUE(LoadMediaFrames(path, frames, &error, options)) << error;
    const std::vector<ProbePacket> packets = ProbePackets(path);
    // Fatal on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(frames.size(), packets.size());

    int keys = 0;
    uint64_t firstVideoTime = 0, lastVideoTime = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const VQFrameHead& h = frames[i].head();
        EXPECT_TRUE(vq_has_frame_magic(&h));
        EXPECT_EQ(h.FrameSize + 40u, frames[i].bytes.size());
        EXPECT_GE(h.Time, options.startTimeUs);
        if (packets[i].video) {
            EXPECT_EQ(h.FrameType, packets[i].key ? 'I' : 'P') << i;
            EXPECT_EQ(h.Codec, c.videoCodec);
            EXPECT_EQ(h.VideoHead.Width, 352);
            EXPECT_EQ(h.VideoHead.Height, 288);
            EXPECT_EQ(h.VideoHead.FrameRate, 25);
            EXPECT_GE(h.Time, lastVideoTime);
            // Zero stands for "no video frame yet", which works because real times start at
            // startTimeUs, far above zero.
            if (!firstVideoTime)
                firstVideoTime = h.Time;
            lastVideoTime = h.Time;
            keys += packets[i].key;
            // Only MJPEG payloads are compared with the packet size, since rewriting H.264 or
            // H.265 as Annex B can change the length.
            if (c.videoCodec != VQ_CODEC_MJPEG) {
                // Annex B: a start code opens the payload.
                const unsigned char* p = frames[i].payload();
                EXPECT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1));
            } else {
                EXPECT_EQ(static_cast<int>(h.FrameSize), packets[i].size);
            }
        } else {
            EXPECT_EQ(h.FrameType, 'A');
            EXPECT_EQ(h.Codec, c.audioCodec);
            EXPECT_EQ(h.AudioHead.SampleRate, 8000u);
            EXPECT_EQ(h.AudioHead.Channels, 1);
            // Must stop the test on zero, as the next check divides by PackLen to prove that the
            // frame holds whole packs.
            ASSERT_NE(h.AudioHead.PackLen, 0);
            EXPECT_EQ(h.FrameSize % h.AudioHead.PackLen, 0u);
        }
    }
    EXPECT_EQ(keys, c.videoCodec == VQ_CODEC_MJPEG ? 50 : 2); // H.26x: one key frame a second
    // Two seconds at 25 frames a second give 50 frames, so 49 gaps of 40000 us: 1960000 us from
    // first to last.
    EXPECT_EQ(lastVideoTime - firstVideoTime, 49 * 40000ULL);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaFramesTest,
                         ::testing::Values(Case{"h264", "alaw", "mkv", VQ_CODEC_H264, VQ_ACODEC_ALAW},
                                           Case{"h265", "mulaw", "mkv", VQ_CODEC_H265, VQ_ACODEC_ULAW},
                                           Case{"mjpeg", "g726_32", "mkv", VQ_CODEC_MJPEG, VQ_ACODEC_G726_32},
                                           Case{"h264", "g726_16", "mkv", VQ_CODEC_H264, VQ_ACODEC_G726_16},
                                           Case{"h264", "aac", "mkv", VQ_CODEC_H264, VQ_ACODEC_AAC}));

TEST(MediaFrames, AacGetsAdtsHeader)
{
    const std::string path = MediaFixture("none", "aac_16000", "mkv", 1);
    ASSERT_FALSE(path.empty());
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(LoadMediaFrames(path, frames));
    ASSERT_FALSE(frames.empty());
    for (const MediaFrame& f : frames) {
        // An ADTS header without a CRC takes 7 bytes; stopping here on less keeps the byte reads
        // below inside the payload.
        ASSERT_GE(f.head().FrameSize, 7u);
        EXPECT_EQ(f.payload()[0], 0xFF);
        // The mask keeps the last four sync bits and the two layer bits, which must be zero. It
        // ignores the MPEG version and CRC-absent bits, so 0xF1 and 0xF9 both pass.
        EXPECT_EQ(f.payload()[1] & 0xF6, 0xF0);
        EXPECT_EQ((f.payload()[2] >> 2) & 0xF, 8); // sampling index of 16000 Hz
        // The 13-bit frame length spans three bytes and counts the header too, hence the match
        // with FrameSize. For 300 the parts are 0, 37 and 4: 37 << 3 is 296, plus 4 gives 300.
        const unsigned len = ((f.payload()[3] & 3u) << 11) | (f.payload()[4] << 3) | (f.payload()[5] >> 5);
        EXPECT_EQ(len, f.head().FrameSize);
    }
}

// A failed load has to report false and also leave a reason in the error string.
TEST(MediaFrames, MissingFileFails)
{
    std::vector<MediaFrame> frames;
    std::string error;
    EXPECT_FALSE(LoadMediaFrames(FixtureDir() + "/no-such-file.mkv", frames, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
