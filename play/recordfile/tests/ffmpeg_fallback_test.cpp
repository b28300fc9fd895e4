// Files other programs made reach both containers' fallback readers through one reader:
// an AVI with PCM or G.726 sound gives the same frames whether the AVI or the MP4 record
// file opens it, and an H.264 or H.265 MP4 gives the same frames as its copy in AVI.
#include "avi_test_helpers.h"
#include "VQMP4RecordFile.h"
#include "mp4/decode_mp4.h"

#include <algorithm>

#include <fstream>

// Named one by one: the whole namespace would also reach the files compiled after this one
// in a group, where its Slurp meets the private container helpers' own.
using avitest::FfmpegReady;
using avitest::FromFirstKey;
using avitest::MediaFrame;
using avitest::ReadFile;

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

// The video payloads from frame `from` on, as one elementary stream file.
void WriteVideo(const std::vector<MediaFrame>& frames, size_t from, const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t i = from; i < frames.size(); ++i)
        if (frames[i].head().FrameType != VQ_FRAME_A)
            out.write(reinterpret_cast<const char*>(frames[i].payload()), frames[i].head().FrameSize);
}

struct VideoCase {
    const char* video;
    const char* raw; // extension of the elementary stream
};

class FallbackVideo : public ::testing::TestWithParam<VideoCase> {};

// Another program's MP4 keeps its units length-prefixed and its parameter sets only in
// the decoder configuration; ffmpeg's copy of it into AVI keeps both so. Each container
// hands out start-code frames whose every key frame decodes on its own: the stream cut at
// the second key frame decodes, in ffmpeg, to the file's own pictures from there.
TEST_P(FallbackVideo, Mp4AndItsAviCopyHandOutTheSameSelfContainedFrames)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    FfmpegReady ready;
    const VideoCase c = GetParam();
    const std::string mp4 = vqtest::MediaFixture(c.video, "aac_16000", "mp4", 2, "176x144");
    ASSERT_FALSE(mp4.empty());
    vqtest::TempDir dir;
    const std::string avi = dir.file("copy.avi");
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-c", "copy", "-f", "avi", avi}, &status);
    ASSERT_EQ(status, 0);

    bool fallback = false;
    const std::vector<MediaFrame> fromAvi = ReadFile(avi, &fallback);
    ASSERT_TRUE(fallback);
    const std::vector<MediaFrame> fromMp4 = FromFirstKey(ReadThroughMp4(mp4));
    ASSERT_FALSE(fromMp4.empty());
    EXPECT_EQ(fromMp4[0].head().FrameType, VQ_FRAME_I);

    // The same video frames, byte for byte, header included; only the times may differ,
    // as ffmpeg's copy into AVI shifts them (the other tests hold them to ffprobe's).
    std::vector<MediaFrame> videoAvi, videoMp4;
    for (const auto& [from, to] : {std::make_pair(&fromAvi, &videoAvi), std::make_pair(&fromMp4, &videoMp4)})
        for (MediaFrame m : *from)
            if (m.head().FrameType != VQ_FRAME_A) {
                m.head().Time = m.head().Time2 = 0;
                to->push_back(std::move(m));
            }
    ASSERT_EQ(videoAvi.size(), videoMp4.size());
    for (size_t i = 0; i < videoAvi.size(); ++i) {
        EXPECT_EQ(videoAvi[i].bytes, videoMp4[i].bytes) << "video frame " << i;
        const unsigned char* p = videoAvi[i].payload();
        EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) << "start-code form, frame " << i;
    }

    const std::vector<std::string> pictures = vqtest::PictureSums(mp4);
    ASSERT_GT(pictures.size(), 30u);
    for (const std::vector<MediaFrame>* frames : {&fromAvi, &fromMp4}) {
        size_t secondKey = 0, keys = 0, videoBefore = 0, video = 0;
        for (size_t i = 0; i < frames->size(); ++i) {
            const char type = (*frames)[i].head().FrameType;
            if (type == VQ_FRAME_I && ++keys == 2) {
                secondKey = i;
                videoBefore = video;
            }
            video += type != VQ_FRAME_A;
        }
        ASSERT_EQ(keys, 2u) << "two seconds, one key frame a second";
        const std::string whole = dir.file(std::string("whole.") + c.raw);
        const std::string tail = dir.file(std::string("tail.") + c.raw);
        WriteVideo(*frames, 0, whole);
        WriteVideo(*frames, secondKey, tail);
        EXPECT_EQ(vqtest::PictureSums(whole), pictures);
        EXPECT_EQ(vqtest::PictureSums(tail),
                  std::vector<std::string>(pictures.begin() + static_cast<long>(videoBefore), pictures.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FallbackVideo,
                         ::testing::Values(VideoCase{"h264", "h264"}, VideoCase{"h265", "hevc"}),
                         [](const ::testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.video); });

} // namespace

namespace {

// The video times of the frames a fallback reader hands out, in reading order.
std::vector<uint64_t> FallbackVideoTimes(const std::string& path)
{
    decode_mp4 reader;
    if (!reader.open(path)) {
        ADD_FAILURE() << "the fallback reader cannot open " << path;
        return {};
    }
    std::vector<uint64_t> times;
    for (int i = 0; i < 100000; ++i) {
        const std::shared_ptr<std::vector<uint8_t>> f = reader.read();
        if (!f)
            break;
        const auto* head = reinterpret_cast<const VQFrameHead*>(f->data());
        if (head->FrameType != VQ_FRAME_A)
            times.push_back(head->Time2);
    }
    reader.close();
    return times;
}

} // namespace

// Frames of an MP4 with B-frames come in decoding order with their presentation times,
// which the decoder's reordering puts back in order; a file whose composition offsets
// are beyond any reordering (46 hours here) gives its decoding times instead.
TEST(FallbackTimes, BFramesCarryPresentationTimesUntilTheOffsetsCannotBeTrusted)
{
    if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("python3"))
        GTEST_SKIP() << "ffmpeg and python3 are needed";
    FfmpegReady ready;
    vqtest::TempDir dir;
    const std::string plain = dir.file("bframes.mp4");
    const std::string fragmented = dir.file("fragmented.mp4");
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=1",
                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", plain},
                       &status);
    ASSERT_EQ(status, 0);
    vqtest::RunCapture({"ffmpeg", "-nostdin", "-v", "error", "-i", plain, "-c", "copy", "-movflags",
                        "frag_keyframe+empty_moov", fragmented},
                       &status);
    ASSERT_EQ(status, 0);
    vqtest::RunCapture({"python3", std::string(VQ_SOURCE_DIR) + "/play/recordfile/fuzz/mp4_hostile_offsets.py",
                        fragmented, dir.file("hostile")},
                       &status);
    ASSERT_EQ(status, 0);

    std::vector<uint64_t> each40ms;
    for (uint64_t i = 0; i < 25; ++i)
        each40ms.push_back(i * 40000);

    std::vector<uint64_t> times = FallbackVideoTimes(plain);
    EXPECT_FALSE(std::is_sorted(times.begin(), times.end())) << "presentation times in decoding order";
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, each40ms);

    EXPECT_EQ(FallbackVideoTimes(dir.file("hostile_huge.mp4")), each40ms);
}
