// Damaged and hostile AVI files: every case ends in an error code or a shorter read,
// never in a crash or an over-read (run this under the address sanitizer too). A reader
// stops at the first frame it cannot hand out.
#include "avi_test_helpers.h"

#include <functional>

#include "avilib.h"

using namespace avitest;
using vqtest::MakeFrame;
using vqtest::TempDir;

namespace {

constexpr uint64_t kBadInT0 = 1700000000000000ULL;

// I (100 bytes), A (one 164-byte pack), P (101), P (102): chunks at fixed places.
constexpr size_t kChunkI = 2048;  // 8 + 140 + 40
// The sum beside each constant is that chunk's own length and leads to the next constant: 2048 +
// 188 = 2236, then 2236 + 216 = 2452.
constexpr size_t kChunkA = 2236;  // 8 + 160 + 48
// 8 + 141 + 40 is 189, an odd number, so one pad byte follows: RIFF chunks start at even offsets.
constexpr size_t kChunkP1 = 2452; // 8 + 141 + 40 + 1
constexpr size_t kChunkP2 = 2642; // 8 + 142 + 40
constexpr size_t kIdx1 = 2832;    // 8 + 4 x 16
constexpr size_t kTimes = 2904;   // 8 + 3 x 8

// Writes the four frames with our own writer and returns the file's bytes for the tests to damage.
// The picture sizes differ, so each chunk can be told by its length, and the odd 101 brings in the
// pad byte.
std::vector<unsigned char> SmallFile(const TempDir& dir)
{
    auto video = [](char type, uint64_t t, size_t n) {
        MediaFrame f = MakeFrame(type, VQ_CODEC_H264, t, std::vector<unsigned char>(n, 0x11));
        f.head().VideoHead = {64, 48, 25, 0, 0};
        return f;
    };
    MediaFrame sound = MakeFrame('A', VQ_ACODEC_ALAW, kBadInT0 + 1, std::vector<unsigned char>(164, 0x22));
    sound.head().AudioHead = {8000, 1, 16, 164};
    const std::string path = dir.file("small.avi");
    WriteAll(path,
             {video('I', kBadInT0, 100), sound, video('P', kBadInT0 + 40000, 101), video('P', kBadInT0 + 80000, 102)});
    return Slurp(path);
}

// The result of opening and the number of frames read after it, which is 0 when the open failed.
struct Outcome {
    int open;
    size_t frames;
};

// The time range and the first seek are there to run that code on damaged data, so their results
// are ignored. The seek to 0 goes back to the start, so that the count covers the whole file: 4
// for an intact one.
Outcome OpenAndRead(const std::string& path)
{
    CVQAVIRecordFile f;
    const int open = OpenForRead(f, path);
    if (open != 0)
        return {open, 0};
    unsigned long long b = 0, e = 0;
    f.GetTimeRange(b, e);
    f.SeekByTime(kBadInT0 + 50000);
    f.SeekByTime(0);
    return {0, ReadAll(f, 100).size()};
}

// The other tests damage bytes at these offsets. If the writer's layout changes, this test shows
// that the offsets are out of date, not the reader.
TEST(AviBadInput, SmallFileHasTheExpectedLayout)
{
    TempDir dir;
    const auto b = SmallFile(dir);
    ASSERT_EQ(b.size(), kTimes + 32);
    EXPECT_EQ(TagAt(b, kChunkI), "00db");
    EXPECT_EQ(TagAt(b, kChunkA), "01wb");
    EXPECT_EQ(TagAt(b, kChunkP1), "00dc");
    EXPECT_EQ(TagAt(b, kChunkP2), "00dc");
    EXPECT_EQ(TagAt(b, kIdx1), "idx1");
    EXPECT_EQ(TagAt(b, kTimes), "JUNK");
}

TEST(AviBadInput, DamagedFilesGiveErrorsNotCrashes)
{
    const struct {
        const char* what;
        std::function<void(std::vector<unsigned char>&)> damage;
        Outcome want;
    } cases[] = {
        {"intact", [](auto&) {}, {0, 4}},
        {"idx1 longer than the file", [](auto& b) { PutU32At(b, kIdx1 + 4, 0x7FFFFFF0u); }, {-1, 0}},
        {"idx1 length not a multiple of 16", [](auto& b) { PutU32At(b, kIdx1 + 4, 50); }, {0, 4}},
        {"index entry past the end", [](auto& b) { PutU32At(b, kIdx1 + 8 + 32 + 8, 0x7FFFFFF0u); }, {0, 4}},
        {"index entry size past the end", [](auto& b) { PutU32At(b, kIdx1 + 8 + 48 + 12, 0xFFFFFFF0u); }, {0, 4}},
        {"first chunk length past the end", [](auto& b) { PutU32At(b, kChunkI + 4, 0xFFFFFFF0u); }, {-1, 0}},
        {"middle chunk length past the end", [](auto& b) { PutU32At(b, kChunkP1 + 4, 0xFFFFFFF0u); }, {0, 2}},
        {"sound chunk length past the end", [](auto& b) { PutU32At(b, kChunkA + 4, 0x7FFFFFF0u); }, {0, 1}},
        {"last chunk length a little past the end", [](auto& b) { PutU32At(b, kChunkP2 + 4, 400); }, {0, 3}},
        {"video record FrameSize does not match its chunk",
         [](auto& b) { PutU32At(b, kChunkP1 + 8 + 141 + 12, 5000); }, {0, 2}},
        {"video record FrameSize huge", [](auto& b) { PutU32At(b, kChunkP2 + 8 + 142 + 12, 0xFFFFFFFFu); }, {0, 3}},
        {"sound record PackLen does not match its chunk",
         [](auto& b) { PutU32At(b, kChunkA + 8 + 160 + 12, 9); }, {0, 1}},
        {"time table longer than the file", [](auto& b) { PutU32At(b, kTimes + 4, 0x7FFFFFF8u); }, {0, 4}},
        {"hdrl longer than the file", [](auto& b) { PutU32At(b, 16, 0x7FFFFFF0u); }, {-1, 0}},
        {"hdrl shorter than its streams", [](auto& b) { PutU32At(b, 16, 20); }, {-1, 0}},
        {"no frames in the header", [](auto& b) { PutU32At(b, 140, 0); }, {-1, 0}},
        {"not RIFF", [](auto& b) { b[0] = 'X'; }, {-1, 0}},
        {"movi list missing", [](auto& b) { std::memcpy(b.data() + 2044, "xxxx", 4); }, {-1, 0}},
        {"first record without magic (foreign, FFmpeg not ready)",
         [](auto& b) { b[kChunkI + 8 + 140] = 'Q'; }, {-1, 0}},
        {"only the header", [](auto& b) { b.resize(2048); }, {-1, 0}},
        {"empty", [](auto& b) { b.clear(); }, {-1, 0}},
    };
    // With the codec library not ready the FFmpeg fallback cannot take over, so the results are
    // those of our own reader.
    FfmpegReady notReady(false);
    TempDir dir;
    const auto intact = SmallFile(dir);
    for (const auto& c : cases) {
        // Each case starts from a fresh copy, so that damage does not add up from one case to the
        // next.
        auto bytes = intact;
        c.damage(bytes);
        const std::string path = dir.file("damaged.avi");
        Spit(path, bytes);
        const Outcome got = OpenAndRead(path);
        EXPECT_EQ(got.open, c.want.open) << c.what;
        EXPECT_EQ(got.frames, c.want.frames) << c.what;
    }
}

TEST(AviBadInput, EveryTruncationReadsAPrefixOrFails)
{
    FfmpegReady notReady(false);
    TempDir dir;
    const auto intact = SmallFile(dir);
    const std::string path = dir.file("cut.avi");
    for (size_t len = 0; len <= intact.size(); ++len) {
        Spit(path, std::vector<unsigned char>(intact.begin(), intact.begin() + static_cast<long>(len)));
        const Outcome got = OpenAndRead(path);
        EXPECT_LE(got.frames, 4u) << len;
        // From 2840 to 2903 bytes the index header is whole but its 64 bytes of entries are not,
        // and the open fails. From 2832 to 2839 the header itself is cut, so the scan finds all
        // four chunks; from 2904 on only the time table is short. Below 2832 the chunks themselves
        // are cut, and only the upper bound of 4 frames is checked.
        if (len >= kIdx1 + 8 && len < kTimes) // the index runs past the end of the file
            EXPECT_EQ(got.open, -1) << len;
        else if (len >= kIdx1) // without an index the chunks are found by a scan
            EXPECT_EQ(got.frames, 4u) << len;
    }
}

TEST(AviBadInput, RepairStopsAtDamage)
{
    TempDir dir;
    auto bytes = SmallFile(dir);
    PutU32At(bytes, 44, 0x00010020u); // as if never closed
    PutU32At(bytes, kChunkP1 + 4, 0xFFFFFFF0u);
    const std::string path = dir.file("r.avi");
    Spit(path, bytes);
    ASSERT_EQ(AVI_repair(path.c_str()), 0);
    const auto repaired = Slurp(path);
    EXPECT_EQ(U32At(repaired, 48), 1u) << "only the chunks before the damage";
    EXPECT_EQ(TagAt(repaired, kChunkP1), "idx1");
    EXPECT_EQ(ReadFile(path).size(), 2u);
}

TEST(AviBadInput, ReadDataRefusesBuffersTooSmallForAHeader)
{
    TempDir dir;
    const auto bytes = SmallFile(dir);
    const std::string path = dir.file("ok.avi");
    Spit(path, bytes);
    avi_t* avi = AVI_open_input_file(path.c_str(), 1);
    ASSERT_NE(avi, nullptr);
    // One byte less than the 40 bytes of a frame head.
    unsigned char small[39];
    EXPECT_EQ(AVI_read_data(avi, small, sizeof small), AVI_DATA_END);
    EXPECT_EQ(AVI_read_data(avi, nullptr, 1000), AVI_DATA_END);
    std::vector<unsigned char> frame(200);
    // The refused read does not use up the chunk: the next call, with room enough, still gets the
    // first picture's 140 bytes and not the 141 of the second.
    EXPECT_EQ(AVI_read_frame(avi, frame.data(), 10), -1) << "140 bytes do not fit 10";
    EXPECT_EQ(AVI_errno, AVI_ERR_READ);
    EXPECT_EQ(AVI_read_frame(avi, frame.data(), static_cast<long>(frame.size())), 140);
    // The file was opened for reading, so the write is refused whatever its arguments.
    EXPECT_EQ(AVI_write_frame(avi, frame.data(), 10, 1, frame.data(), 40), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NOT_PERM);
    EXPECT_EQ(AVI_close(avi), 0);
}

} // namespace
