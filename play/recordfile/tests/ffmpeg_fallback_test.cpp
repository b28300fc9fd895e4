// Files other programs made reach both containers' fallback readers through one FFmpeg
// input with one codec table: an AVI with PCM or G.726 sound gives the same frames
// whether the AVI or the MP4 record file opens it.
#include "avi_test_helpers.h"
#include "VQMP4RecordFile.h"

using namespace avitest;

namespace {

std::vector<MediaFrame> ReadThroughMp4(const std::string& path)
{
    CVQMP4RecordFile f;
    if (f.Open(path.c_str(), true, nullptr, false, nullptr, false, 0, nullptr, 0) != 0) {
        ADD_FAILURE() << "the MP4 record file cannot open " << path;
        return {};
    }
    std::vector<MediaFrame> frames;
    std::vector<unsigned char> buffer(VQ_FRAME_BUFFER_CAPACITY);
    for (int i = 0; i < 100000; ++i) {
        int size = static_cast<int>(buffer.size());
        if (f.ReadFrame(buffer.data(), size) != VQ_RF_OK)
            break;
        frames.push_back(MediaFrame{std::vector<unsigned char>(buffer.begin(), buffer.begin() + size)});
    }
    return frames;
}

struct SoundCase {
    const char* audio;
    uint8_t codec;
};

class FallbackSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(FallbackSound, BothContainersHandOutTheSameFrames)
{
    FfmpegReady ready;
    const SoundCase c = GetParam();
    const std::string path = vqtest::MediaFixture("mjpeg", c.audio, "avi");
    ASSERT_FALSE(path.empty());
    bool fallback = false;
    const std::vector<MediaFrame> avi = ReadFile(path, &fallback);
    ASSERT_TRUE(fallback);
    // The AVI reader starts at the first key frame; every MJPEG picture is one.
    const std::vector<MediaFrame> mp4 = FromFirstKey(ReadThroughMp4(path));

    size_t sound = 0;
    for (const MediaFrame& m : avi)
        if (m.head().FrameType == VQ_FRAME_A) {
            ++sound;
            EXPECT_EQ(m.head().Codec, c.codec);
        }
    EXPECT_GT(sound, 0u);
    ASSERT_EQ(mp4.size(), avi.size());
    for (size_t i = 0; i < avi.size(); ++i)
        EXPECT_EQ(mp4[i].bytes, avi[i].bytes) << "frame " << i << " type " << avi[i].head().FrameType;
}

INSTANTIATE_TEST_SUITE_P(Codecs, FallbackSound,
                         ::testing::Values(SoundCase{"pcm", VQ_ACODEC_PCM}, SoundCase{"g726_32", VQ_ACODEC_G726_32},
                                           SoundCase{"g726_16", VQ_ACODEC_G726_16}),
                         [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.audio); });

} // namespace
