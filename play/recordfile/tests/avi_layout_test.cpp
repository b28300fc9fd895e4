// The bytes our AVI writer lays down, field by field, for small hand-made recordings.
#include "avi_test_helpers.h"

#include "avilib.h"

using namespace avitest;
using vqtest::MakeFrame;
using vqtest::TempDir;

namespace {

constexpr uint64_t kLayoutT0 = 1700000000000000ULL; // 2023-11-14 22:13:20 UTC

MediaFrame VideoFrame(char type, uint8_t codec, uint64_t time, size_t payload, uint8_t seed = 1)
{
    std::vector<unsigned char> data(payload);
    for (size_t i = 0; i < payload; ++i)
        data[i] = static_cast<unsigned char>(seed + i * 7);
    MediaFrame f = MakeFrame(type, codec, time, data);
    f.head().VideoHead.Width = 352;
    f.head().VideoHead.Height = 288;
    f.head().VideoHead.FrameRate = 25;
    f.head().FrameNo = 77;
    return f;
}

MediaFrame SoundFrame(uint8_t codec, uint64_t time, uint16_t packLen, int packs)
{
    std::vector<unsigned char> data(static_cast<size_t>(packLen) * packs);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + 5);
    MediaFrame f = MakeFrame('A', codec, time, data);
    f.head().AudioHead.SampleRate = 8000;
    f.head().AudioHead.Channels = 1;
    f.head().AudioHead.BitsPerSample = 16;
    f.head().AudioHead.PackLen = packLen;
    return f;
}

TEST(AviLayout, OneKeyFrameOfAThousandBytes)
{
    TempDir dir;
    const std::string path = dir.file("one.avi");
    Spit(path, std::vector<unsigned char>(10000, 0xEE)); // an older, longer file is replaced
    const MediaFrame frame = VideoFrame('I', VQ_CODEC_H264, kLayoutT0, 1000);
    ASSERT_EQ(WriteAll(path, {frame}), std::vector<int>{0});
    const auto b = Slurp(path);

    // 2048 header + (8 + 1040 + 40) chunk + idx1 (8 + 16) + time table (8 + 8).
    ASSERT_EQ(b.size(), 2048u + 1088u + 24u + 16u);
    EXPECT_EQ(TagAt(b, 0), "RIFF");
    EXPECT_EQ(U32At(b, 4), b.size() - 8);
    EXPECT_EQ(TagAt(b, 8), "AVI ");
    EXPECT_EQ(TagAt(b, 12), "LIST");
    EXPECT_EQ(U32At(b, 16), 192u);
    EXPECT_EQ(TagAt(b, 20), "hdrl");

    // avih
    EXPECT_EQ(TagAt(b, 24), "avih");
    EXPECT_EQ(U32At(b, 28), 56u);
    EXPECT_EQ(U32At(b, 32), 40000u); // microseconds per frame at 25 fps
    EXPECT_EQ(U32At(b, 36), 10000000u);
    EXPECT_EQ(U32At(b, 40), 0u);
    const unsigned char closedFlags[4] = {0x30, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(b.data() + 44, closedFlags, 4), 0);
    EXPECT_EQ(U32At(b, 48), 1u); // frames
    EXPECT_EQ(U32At(b, 56), 1u); // streams
    EXPECT_EQ(U32At(b, 64), 352u);
    EXPECT_EQ(U32At(b, 68), 288u);

    // video strl
    EXPECT_EQ(TagAt(b, 88), "LIST");
    EXPECT_EQ(U32At(b, 92), 116u);
    EXPECT_EQ(TagAt(b, 96), "strl");
    EXPECT_EQ(TagAt(b, 100), "strh");
    EXPECT_EQ(U32At(b, 104), 56u);
    EXPECT_EQ(TagAt(b, 108), "vids");
    EXPECT_EQ(TagAt(b, 112), "H264");
    EXPECT_EQ(U32At(b, 116), 1u);
    EXPECT_EQ(U32At(b, 128), 40000u); // scale
    EXPECT_EQ(U32At(b, 132), 1000000u); // rate
    EXPECT_EQ(U32At(b, 140), 1u); // length
    EXPECT_EQ(U32At(b, 152), 0xFFFFFFFFu);
    EXPECT_EQ(TagAt(b, 164), "strf");
    EXPECT_EQ(U32At(b, 168), 40u);
    EXPECT_EQ(U32At(b, 172), 40u);
    EXPECT_EQ(U32At(b, 176), 352u);
    EXPECT_EQ(U32At(b, 180), 288u);
    EXPECT_EQ(U16At(b, 184), 1u);
    EXPECT_EQ(U16At(b, 186), 12u);
    EXPECT_EQ(TagAt(b, 188), "H264");
    EXPECT_EQ(U32At(b, 192), 352u * 288u * 4u);

    // padding and the movi list
    EXPECT_EQ(TagAt(b, 212), "JUNK");
    EXPECT_EQ(U32At(b, 216), 2028u - 212u);
    EXPECT_EQ(U32At(b, 224), 0u); // last - first time in seconds
    EXPECT_EQ(TagAt(b, 2036), "LIST");
    EXPECT_EQ(U32At(b, 2040), 2048u + 1088u - 2044u);
    EXPECT_EQ(TagAt(b, 2044), "movi");

    // the chunk: payload, the header, the header again
    EXPECT_EQ(TagAt(b, 2048), "00db");
    EXPECT_EQ(U32At(b, 2052), 1040u);
    EXPECT_EQ(std::memcmp(b.data() + 2056, frame.payload(), 1000), 0);
    EXPECT_EQ(std::memcmp(b.data() + 3056, frame.bytes.data(), 40), 0);
    EXPECT_EQ(std::memcmp(b.data() + 3096, frame.bytes.data(), 40), 0);

    // index and time table
    EXPECT_EQ(TagAt(b, 3136), "idx1");
    EXPECT_EQ(U32At(b, 3140), 16u);
    EXPECT_EQ(TagAt(b, 3144), "00db");
    EXPECT_EQ(U32At(b, 3148), 16u);
    EXPECT_EQ(U32At(b, 3152), 2048u);
    EXPECT_EQ(U32At(b, 3156), 1040u);
    EXPECT_EQ(TagAt(b, 3160), "JUNK");
    EXPECT_EQ(U32At(b, 3164), 8u);
    EXPECT_EQ(U64At(b, 3168), kLayoutT0);
}

TEST(AviLayout, SoundPacksBecomeChunksWithFortyEightByteRecords)
{
    TempDir dir;
    const std::string path = dir.file("sound.avi");
    const MediaFrame key = VideoFrame('I', VQ_CODEC_H264, kLayoutT0, 10);
    const MediaFrame sound = SoundFrame(VQ_ACODEC_ALAW, kLayoutT0 + 40000, 164, 2); // FrameSize 328
    ASSERT_EQ(WriteAll(path, {key, sound}), (std::vector<int>{0, 0}));
    const auto b = Slurp(path);

    EXPECT_EQ(U32At(b, 16), 300u); // hdrl with the sound stream
    EXPECT_EQ(U32At(b, 56), 2u);   // streams
    EXPECT_EQ(TagAt(b, 212), "LIST");
    EXPECT_EQ(U32At(b, 216), 100u);
    EXPECT_EQ(TagAt(b, 232), "auds");
    EXPECT_EQ(U32At(b, 252), 160u);      // scale = block size
    EXPECT_EQ(U32At(b, 256), 8000u);     // rate = bit rate / 8
    EXPECT_EQ(U32At(b, 264), 2u);        // length = 320 bytes / 160
    EXPECT_EQ(U32At(b, 272), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(b, 276), 160u);      // sample size
    EXPECT_EQ(TagAt(b, 296), "strf");
    EXPECT_EQ(U16At(b, 304), 6u);        // A-law
    EXPECT_EQ(U16At(b, 306), 1u);        // channels
    EXPECT_EQ(U32At(b, 308), 8000u);     // sample rate
    EXPECT_EQ(U32At(b, 312), 8000u);     // bytes per second: 64,000 bit/s
    EXPECT_EQ(U16At(b, 316), 160u);      // block
    EXPECT_EQ(U16At(b, 318), 8u);        // bits
    EXPECT_EQ(TagAt(b, 320), "JUNK");
    EXPECT_EQ(U32At(b, 324), 2028u - 320u);

    // video chunk (8 + 50 + 40), then two sound chunks of 8 + 160 + 48 bytes
    const size_t s1 = 2048 + 8 + 50 + 40;
    for (size_t at : {s1, s1 + 216}) {
        EXPECT_EQ(TagAt(b, at), "01wb");
        EXPECT_EQ(U32At(b, at + 4), 160u);
    }
    // first pack: bytes 4..163 of the payload as data; the record keeps the pack head
    EXPECT_EQ(std::memcmp(b.data() + s1 + 8, sound.payload() + 4, 160), 0);
    const size_t rec = s1 + 8 + 160;
    EXPECT_EQ(TagAt(b, rec), "ZKFm");
    EXPECT_EQ(U32At(b, rec + 12), 164u); // FrameSize replaced by PackLen
    EXPECT_EQ(std::memcmp(b.data() + rec + 40, sound.payload(), 4), 0);
    EXPECT_EQ(U32At(b, rec + 44), 0u);
    // second pack
    EXPECT_EQ(std::memcmp(b.data() + s1 + 216 + 8, sound.payload() + 164 + 4, 160), 0);
    EXPECT_EQ(std::memcmp(b.data() + s1 + 216 + 8 + 160 + 40, sound.payload() + 164, 4), 0);
}

TEST(AviLayout, CompressorFollowsTheCodec)
{
    const struct {
        uint8_t codec;
        const char* label;
    } cases[] = {{1, "H264"}, {2, "H264"}, {9, "H264"}, {7, "HEVC"}, {8, "HEVC"},
                 {10, "HEVC"}, {4, "MJPG"}, {5, "MJPG"}, {3, "H264"}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("c.avi");
        WriteAll(path, {VideoFrame('I', c.codec, kLayoutT0, 16)});
        const auto b = Slurp(path);
        EXPECT_EQ(TagAt(b, 112), c.label) << int(c.codec);
        EXPECT_EQ(TagAt(b, 188), c.label) << int(c.codec);
    }
}

TEST(AviLayout, OddChunksArePaddedAndKeyFlagsFollowTheFrameType)
{
    TempDir dir;
    const std::string path = dir.file("odd.avi");
    WriteAll(path, {VideoFrame('I', 2, kLayoutT0, 3), VideoFrame('P', 2, kLayoutT0 + 40000, 5),
                    VideoFrame('V', 2, kLayoutT0 + 80000, 4)});
    const auto b = Slurp(path);
    // D = 43: 8 + 43 + 40 + 1 pad
    EXPECT_EQ(TagAt(b, 2048), "00db");
    EXPECT_EQ(b.at(2048 + 8 + 43 + 40), 0);
    const size_t p = 2048 + 92;
    EXPECT_EQ(TagAt(b, p), "00dc");
    EXPECT_EQ(U32At(b, p + 4), 45u);
    const size_t v = p + 8 + 45 + 40 + 1;
    EXPECT_EQ(TagAt(b, v), "00dc"); // V frames are not key chunks; readers learn them from the record
    const size_t idx = v + 8 + 44 + 40;
    EXPECT_EQ(TagAt(b, idx), "idx1");
    EXPECT_EQ(U32At(b, idx + 8 + 4), 16u);
    EXPECT_EQ(U32At(b, idx + 24 + 4), 0u);
    EXPECT_EQ(U32At(b, idx + 24 + 8), p);
    EXPECT_EQ(U32At(b, idx + 40 + 8), v);
}

TEST(AviLayout, HeaderDuringWritingCarriesTheWritingFlags)
{
    TempDir dir;
    const std::string path = dir.file("open.avi");
    avi_t* avi = AVI_open_output_file(path.c_str());
    ASSERT_NE(avi, nullptr);
    AVI_set_video(avi, 64, 48, "H264", 12, 25);
    const MediaFrame f = VideoFrame('I', 2, kLayoutT0, 10);
    std::vector<unsigned char> data(f.bytes.begin() + 40, f.bytes.end());
    data.insert(data.end(), f.bytes.begin(), f.bytes.begin() + 40);
    ASSERT_EQ(AVI_write_frame(avi, data.data(), static_cast<long>(data.size()), 1, f.bytes.data(), 40), 0);
    const auto b = Slurp(path);
    const unsigned char writingFlags[4] = {0x20, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(b.data() + 44, writingFlags, 4), 0);
    EXPECT_EQ(b.size(), 2048u + 8 + 50 + 40);
    EXPECT_EQ(AVI_bytes_remain(avi), 2000000000LL - static_cast<long long>(b.size()) - 8 - 16);
    EXPECT_EQ(AVI_dup_frame(avi), 0);
    EXPECT_EQ(AVI_close(avi), 0);
    const auto closed = Slurp(path);
    EXPECT_EQ(U32At(closed, 48), 2u); // the duplicate counts as a frame
}

// The header's frame rate is the frames' own: where a whole number of microseconds makes a
// frame, in microseconds over a second; else frames over one second; and 1001 form when
// the frames' times run 0.1 % slower than their header's rate. Times in decoding order of
// reordered pictures count by their span.
struct RateCase {
    const char* name;
    uint8_t frameRate;                 // the frame headers' rate
    std::vector<uint64_t> timesUs;     // after kLayoutT0, in writing order
    uint32_t usPerFrame, scale, rate;  // avih, then strh
};

void PrintTo(const RateCase& c, std::ostream* out) { *out << c.name; }

class AviRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(AviRate, HeaderCarriesTheStreamsRate)
{
    const RateCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("rate.avi");
    std::vector<MediaFrame> frames;
    for (uint64_t t : c.timesUs) {
        frames.push_back(VideoFrame(frames.empty() ? 'I' : 'P', VQ_CODEC_H264, kLayoutT0 + t, 10));
        frames.back().head().VideoHead.FrameRate = c.frameRate;
    }
    ASSERT_EQ(WriteAll(path, frames), std::vector<int>(frames.size(), 0));
    const auto b = Slurp(path);
    EXPECT_EQ(U32At(b, 32), c.usPerFrame);
    EXPECT_EQ(U32At(b, 128), c.scale);
    EXPECT_EQ(U32At(b, 132), c.rate);
}

// `count` frames `stepNs` nanoseconds apart, at whole microseconds.
std::vector<uint64_t> Steps(int count, uint64_t stepNs)
{
    std::vector<uint64_t> out;
    for (int i = 0; i < count; ++i)
        out.push_back((uint64_t(i) * stepNs + 500) / 1000);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AviRate,
    ::testing::Values(RateCase{"whole_25", 25, Steps(50, 40000000), 40000, 40000, 1000000},
                      RateCase{"whole_30", 30, Steps(60, 33333333), 33333, 1, 30},
                      RateCase{"ntsc_30", 30, Steps(60, 33366667), 33367, 1001, 30000},
                      RateCase{"ntsc_24", 24, Steps(48, 41708333), 41708, 1001, 24000},
                      // I P B B at 30000/1001: presentation times, in decoding order.
                      RateCase{"ntsc_reordered", 30, {0, 100100, 33367, 66733, 200200, 133467, 166833}, 33367,
                               1001, 30000},
                      // A recording that paused: its header's rate stays.
                      RateCase{"paused_30", 30, {0, 33333, 66667, 5066667}, 33333, 1, 30},
                      RateCase{"one_frame_30", 30, {0}, 33333, 1, 30}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
