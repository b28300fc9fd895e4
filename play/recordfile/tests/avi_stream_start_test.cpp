// Where each stream of a written AVI starts: the stream headers' start fields place a
// stream that starts later than the other as other programs read it (ffprobe's packet
// times), within their clocks' reach; clocks further apart than a minute do not agree, and
// both streams then start at the file's start. Our own reader gives every frame its time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "avi_test_helpers.h"

namespace {

using avitest::MediaFrame;

constexpr long long kPackUs = 40000; // 320 A-law samples at 8,000 a second

// A G.711 pack as devices send it: its 4-byte head, then 320 samples.
MediaFrame Pack(uint64_t time)
{
    std::vector<unsigned char> payload{0x00, 0x01, 0xA0, 0x00};
    payload.resize(4 + 320, 0xD5);
    MediaFrame f = vqtest::MakeFrame('A', VQ_ACODEC_ALAW, time, payload);
    f.head().AudioHead.SampleRate = 8000;
    f.head().AudioHead.Channels = 1;
    f.head().AudioHead.BitsPerSample = 16;
    f.head().AudioHead.PackLen = uint16_t(payload.size());
    return f;
}

struct StartCase {
    const char* name;
    uint64_t soundFromKey;  // added to the key picture's time (wraps: sound before it)
    long long wantSoundUs;  // where other programs read each stream's first packet
    long long wantVideoUs;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class AviStreamStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AviStreamStart, OtherProgramsPlaceEachStreamAtItsStart)
{
    if (!vqtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is needed";
    const StartCase& c = GetParam();
    const std::vector<MediaFrame> video = avitest::FromFirstKey(avitest::LoadFixture("h264", "none"));
    ASSERT_FALSE(video.empty());
    const uint64_t key = video.front().head().Time;
    // The key picture, then the sound (handed over after it, as a conversion hands over
    // the sound before its first key picture), then the other pictures.
    std::vector<MediaFrame> frames{video.front()};
    for (int i = 0; i < 10; ++i)
        frames.push_back(Pack(key + c.soundFromKey + uint64_t(i) * kPackUs));
    frames.insert(frames.end(), video.begin() + 1, video.end());
    vqtest::TempDir dir;
    const std::string path = dir.file("start.avi");
    for (int rc : avitest::WriteAll(path, frames))
        ASSERT_EQ(rc, 0);

    vqtest::StreamTiming sound, pictures;
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(path, "a:0", &sound));
    ASSERT_TRUE(vqtest::FfprobeStreamTiming(path, "v:0", &pictures));
    EXPECT_EQ(vqtest::StreamFirstTime(sound), c.wantSoundUs);
    EXPECT_EQ(vqtest::StreamFirstTime(pictures), c.wantVideoUs);
    ASSERT_EQ(sound.packetTimes.size(), 10u);
    for (size_t i = 0; i < sound.packetTimes.size(); ++i)
        EXPECT_EQ(sound.packetTimes[i], c.wantSoundUs + static_cast<long long>(i) * kPackUs) << i;

    // The stream headers' start fields themselves (ffmpeg ignores one it finds too large;
    // other programs may not): both streams count 40 ms units here.
    const std::vector<unsigned char> bytes = avitest::Slurp(path);
    std::map<std::string, uint32_t> starts;
    for (size_t at = 12; at + 64 <= std::min<size_t>(bytes.size(), 2048); ++at)
        if (avitest::TagAt(bytes, at) == "strh")
            starts[avitest::TagAt(bytes, at + 8)] = avitest::U32At(bytes, at + 8 + 28);
    EXPECT_EQ(starts["vids"], uint32_t(c.wantVideoUs / 40000));
    EXPECT_EQ(starts["auds"], uint32_t(c.wantSoundUs / kPackUs));

    // Our reader: every frame at its own time.
    const std::vector<MediaFrame> back = avitest::ReadFile(path);
    ASSERT_EQ(back.size(), frames.size());
    std::vector<uint64_t> want, got;
    for (const MediaFrame& f : frames)
        want.push_back(f.head().Time);
    for (const MediaFrame& f : back)
        got.push_back(f.head().Time);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AviStreamStart,
    ::testing::Values(StartCase{"sound_late", 480000, 480000, 0},
                      StartCase{"sound_early", uint64_t(-480000), 0, 480000},
                      StartCase{"sound_with_video", 0, 0, 0},
                      // Within a minute: kept; beyond: the clocks do not agree.
                      StartCase{"sound_59_s_late", 59000000, 59000000, 0},
                      StartCase{"sound_61_s_late", 61000000, 0, 0},
                      StartCase{"sound_61_s_early", uint64_t(-61000000), 0, 0},
                      // Times anyone may set: a clock at 0, or at the far end of the range.
                      StartCase{"sound_clock_at_zero", 0 - 1700000000000000ULL, 0, 0},
                      StartCase{"sound_clock_at_the_end", uint64_t(INT64_MAX), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
