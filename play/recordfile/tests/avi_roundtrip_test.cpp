// Recordings written through CVQAVIRecordFile come back frame for frame: headers,
// payloads, times; the writer starts at the first key frame; seeking by time lands on
// the right key frame; midnight is reported.
#include "avi_test_helpers.h"

#include <ctime>
#include <unistd.h>

#include "avilib.h"

using namespace avitest;
using vqtest::MakeFrame;
using vqtest::TempDir;

namespace {

constexpr uint64_t kT0 = 1700000000000000ULL;

// The sizes are asserted before anything is indexed or compared, so a short result can't cause a
// read past its end. The 40 header bytes are compared on their own first, so that a failure tells
// whether the header or the payload differs.
void ExpectSameFrames(const std::vector<MediaFrame>& got, const std::vector<MediaFrame>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].bytes.size(), want[i].bytes.size()) << "frame " << i;
        EXPECT_EQ(std::memcmp(got[i].bytes.data(), want[i].bytes.data(), 40), 0) << "header of frame " << i;
        EXPECT_TRUE(got[i].bytes == want[i].bytes) << "payload of frame " << i;
    }
}

struct Case {
    const char* video;
    const char* audio;
};

class AviRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(AviRoundTrip, FramesComeBackUnchanged)
{
    const Case c = GetParam();
    // The whole fixture goes to the writer, but the result is compared with the part from the
    // first key frame on. The writer itself has to do the dropping, and it returns 0 for dropped
    // frames too.
    const std::vector<MediaFrame> all = LoadFixture(c.video, c.audio);
    const std::vector<MediaFrame> kept = FromFirstKey(all);
    ASSERT_GT(kept.size(), 50u);
    TempDir dir;
    const std::string path = dir.file("rt.avi");
    for (int r : WriteAll(path, all))
        EXPECT_EQ(r, 0);

    CVQAVIRecordFile f;
    ASSERT_EQ(OpenForRead(f, path), 0);
    EXPECT_FALSE(f.IsFallback());
    // This format offers no access by key frame number: the count is 0 even though the file holds
    // key frames, and seeking by index fails. Positioning goes through SeekByTime.
    EXPECT_EQ(f.GetKeyFrameCount(), 0);
    EXPECT_EQ(f.SeekByKeyFrameIndex(0), -1);
    unsigned long long begin = 0, end = 0;
    ASSERT_EQ(f.GetTimeRange(begin, end), 0);
    uint64_t firstVideo = 0, lastVideo = 0;
    for (const MediaFrame& m : kept)
        if (m.head().FrameType != VQ_FRAME_A) {
            // Zero stands for "not set yet", which works because the fixture times are not zero.
            // Sound frames are passed over since the range covers video alone.
            if (!firstVideo)
                firstVideo = m.head().Time;
            lastVideo = m.head().Time;
        }
    EXPECT_EQ(begin, firstVideo);
    EXPECT_EQ(end, lastVideo);
    ExpectSameFrames(ReadAll(f), kept);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AviRoundTrip,
                         ::testing::Values(Case{"h264", "alaw"}, Case{"h265", "g726_32"}, Case{"mjpeg", "g726_16"},
                                           Case{"h264", "g726_40"}, Case{"h265", "alaw"}),
                         [](const auto& info) { return std::string(info.param.video) + "_" + info.param.audio; });

MediaFrame Video(char type, uint64_t time, uint32_t no)
{
    // The frame number sets both the payload length and its fill byte, so mixed-up frames differ
    // in size as well as content. Frame 1, for example, has 21 payload bytes.
    MediaFrame f = MakeFrame(type, VQ_CODEC_H264, time, std::vector<unsigned char>(20 + no, static_cast<unsigned char>(no)));
    f.head().FrameNo = no;
    f.head().VideoHead.Width = 64;
    f.head().VideoHead.Height = 48;
    f.head().VideoHead.FrameRate = 25;
    return f;
}

MediaFrame Sound(uint64_t time, uint32_t no)
{
    // The payload is exactly one pack of 164 bytes, matching PackLen below, so such a frame comes
    // back as one frame.
    MediaFrame f = MakeFrame('A', VQ_ACODEC_ALAW, time, std::vector<unsigned char>(164, static_cast<unsigned char>(no)));
    f.head().FrameNo = no;
    f.head().AudioHead.SampleRate = 8000;
    f.head().AudioHead.Channels = 1;
    f.head().AudioHead.BitsPerSample = 16;
    f.head().AudioHead.PackLen = 164;
    return f;
}

TEST(AviRecordFile, WriterDropsWhatPrecedesTheFirstKeyFrame)
{
    TempDir dir;
    const std::string path = dir.file("papp.avi");
    const std::vector<MediaFrame> in = {Video('P', kT0, 1), Sound(kT0 + 10, 2), Video('I', kT0 + 40000, 3),
                                        Video('P', kT0 + 80000, 4)};
    CVQAVIRecordFile w;
    ASSERT_EQ(OpenForWrite(w, path), 0);
    for (const MediaFrame& m : in) {
        // The frames are const here, so each is passed as a copy.
        std::vector<unsigned char> copy = m.bytes;
        int size = m.length();
        EXPECT_EQ(w.WriteFrame(copy.data(), size, nullptr), 0);
    }
    unsigned long long begin = 0, end = 0, wallBegin = 0, wallEnd = 0;
    std::string written;
    // The range is asked for while the file is still open for writing. It starts at the key frame,
    // 40 ms in, because the dropped P and sound frames don't count.
    ASSERT_EQ(w.GetTimeRangeV1(begin, end, written, wallBegin, wallEnd), 0);
    EXPECT_EQ(begin, kT0 + 40000);
    EXPECT_EQ(end, kT0 + 80000);
    EXPECT_EQ(written, path);
    // The wall clock times depend on when the test runs, so a lower bound and their order are all
    // that can be checked.
    EXPECT_GT(wallBegin, 1600000000u);
    EXPECT_GE(wallEnd, wallBegin);
    ASSERT_EQ(w.Close(), 0);

    const std::vector<MediaFrame> back = ReadFile(path);
    ExpectSameFrames(back, {in[2], in[3]});
    const auto b = Slurp(path);
    // The header list takes 192 bytes for video alone and 300 with a sound stream.
    EXPECT_EQ(U32At(b, 16), 192u) << "no sound stream: the sound frame was dropped";
}

TEST(AviRecordFile, MultiPackSoundFramesComeBackOnePackPerFrame)
{
    TempDir dir;
    const std::string path = dir.file("packs.avi");
    // Two packs of 164 bytes travel in one frame. The counting fill makes them differ: the first
    // starts at 0, the second at 164, so swapped or repeated packs would show.
    MediaFrame twoPacks = MakeFrame('A', VQ_ACODEC_ALAW, kT0 + 1, std::vector<unsigned char>(328));
    for (size_t i = 0; i < 328; ++i)
        twoPacks.bytes[40 + i] = static_cast<unsigned char>(i);
    twoPacks.head().AudioHead = {8000, 1, 16, 164};
    WriteAll(path, {Video('I', kT0, 1), twoPacks});
    const std::vector<MediaFrame> back = ReadFile(path);
    ASSERT_EQ(back.size(), 3u);
    for (int k = 0; k < 2; ++k) {
        const MediaFrame& s = back[1 + k];
        EXPECT_EQ(s.head().FrameType, 'A');
        EXPECT_EQ(s.head().FrameSize, 164u);
        EXPECT_EQ(s.head().AudioHead.PackLen, 164u);
        // The whole pack is compared, including its first 4 bytes. The file keeps those in the
        // record and not in the chunk data, so the reader has to put them back in front.
        EXPECT_EQ(std::memcmp(s.payload(), twoPacks.payload() + 164 * k, 164), 0);
    }
}

TEST(AviRecordFile, RefusesMalformedFramesAndWrongModes)
{
    TempDir dir;
    const std::string path = dir.file("bad.avi");
    CVQAVIRecordFile w;
    ASSERT_EQ(OpenForWrite(w, path), 0);
    MediaFrame key = Video('I', kT0, 1);
    int size = key.length();
    ASSERT_EQ(w.WriteFrame(key.bytes.data(), size, nullptr), 0);

    // Four ways to be malformed: a pack length of zero, a frame that is no whole number of packs
    // (164 = 100 + 64), a size beyond the data, and a wrong magic. Each is built from an otherwise
    // good frame, so one fault at a time decides the result.
    MediaFrame zeroPack = Sound(kT0 + 1, 2);
    zeroPack.head().AudioHead.PackLen = 0;
    MediaFrame ragged = Sound(kT0 + 2, 3);
    ragged.head().AudioHead.PackLen = 100; // 164 is not a multiple
    MediaFrame longer = Video('P', kT0 + 3, 4);
    longer.head().FrameSize += 1; // claims more than it carries
    MediaFrame noMagic = Video('P', kT0 + 4, 5);
    noMagic.head().Magic[0] = 'X';
    for (MediaFrame* m : {&zeroPack, &ragged, &longer, &noMagic}) {
        size = m->length();
        EXPECT_EQ(w.WriteFrame(m->bytes.data(), size, nullptr), -1);
    }
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    size = static_cast<int>(buf.size());
    EXPECT_EQ(w.ReadFrame(buf.data(), size), -1) << "not open for reading";
    ASSERT_EQ(w.Close(), 0);

    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, path), 0);
    size = key.length();
    EXPECT_EQ(r.WriteFrame(key.bytes.data(), size, nullptr), -1) << "not open for writing";
    // The refused frames left nothing in the file: the one good key frame is all that comes back,
    // and the writer could still close properly.
    EXPECT_EQ(ReadAll(r).size(), 1u);
}

TEST(AviRecordFile, TooSmallABufferSkipsTheFrame)
{
    TempDir dir;
    const std::string path = dir.file("small.avi");
    WriteAll(path, {Video('I', kT0, 1), Video('P', kT0 + 40000, 100), Video('P', kT0 + 80000, 3)});
    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, path), 0);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    // A chunk is read with its record: the first needs 61 + 40 + 1 pad bytes, the second
    // 160 + 40.
    int size = 110;
    // size goes in as the buffer's capacity and comes back as the frame's length. The first frame
    // needs 102 bytes, which fits in 110, and returns its 40-byte header and 21 payload bytes.
    ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
    EXPECT_EQ(size, 40 + 21);
    // The call above overwrote size, so the capacity has to be set again before the next read.
    size = 110;
    // 200 bytes don't fit in 110, so the read fails, yet the reader moves past the frame. The next
    // read therefore returns frame 3, and a retry with a larger buffer would not bring this one
    // back.
    EXPECT_EQ(r.ReadFrame(buf.data(), size), -1);
    size = static_cast<int>(buf.size());
    ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
    EXPECT_EQ(reinterpret_cast<VQFrameHead*>(buf.data())->FrameNo, 3u);
}

// I P V P V P at 1-second steps, sound between.
std::vector<MediaFrame> WithVirtualKeys()
{
    std::vector<MediaFrame> v;
    // The V frames sit at 2 s and 4 s. Video frames are numbered 0 to 5 and sound 100 to 105, so a
    // number tells both the kind and the second it belongs to.
    const char types[] = {'I', 'P', 'V', 'P', 'V', 'P'};
    for (uint32_t i = 0; i < 6; ++i) {
        v.push_back(Video(types[i], kT0 + i * 1000000ULL, i));
        v.push_back(Sound(kT0 + i * 1000000ULL + 500000, 100 + i));
    }
    return v;
}

TEST(AviRecordFile, SeekByTimeLandsOnTheLastKeyFrameAtOrBefore)
{
    TempDir dir;
    const std::string path = dir.file("seek.avi");
    std::vector<MediaFrame> in;
    for (uint32_t i = 0; i < 75; ++i) // key frames every 25 frames, 40 ms apart
        in.push_back(Video(i % 25 == 0 ? 'I' : 'P', kT0 + i * 40000ULL, i));
    WriteAll(path, in);
    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, path), 0);
    // The key frames are 0, 25 and 50, at 0, 1 and 2 seconds. The exact time of a key frame
    // selects it, one microsecond less selects the one before. Times before the start go to the
    // first frame and times past the end to the last key frame.
    const struct {
        uint64_t time;
        uint32_t firstNo;
    } cases[] = {{kT0 + 2000000, 50}, {kT0 + 1000000, 25}, {kT0 + 999999, 0}, {kT0 + 1500000, 25},
                 {kT0, 0},           {kT0 - 5, 0},        {kT0 + 100000000, 50}, {kT0 + 40000, 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(r.SeekByTime(c.time), 0);
        const auto frames = ReadAll(r, 2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].head().FrameNo, c.firstNo) << c.time - kT0;
        EXPECT_EQ(frames[0].head().FrameType, 'I');
        // Reading a second frame shows that normal reading goes on from the key frame. All cases
        // share one reader, so backward seeks are covered too.
        EXPECT_EQ(frames[1].head().FrameNo, c.firstNo + 1);
    }
}

TEST(AviRecordFile, SeekToAVirtualKeyFrameHandsOutItsIFrameFirst)
{
    TempDir dir;
    const std::string path = dir.file("v.avi");
    WriteAll(path, WithVirtualKeys());
    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, path), 0);
    ASSERT_EQ(r.SeekByTime(kT0 + 4200000), 0); // the V frame at 4 s
    const auto frames = ReadAll(r, 4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].head().FrameType, 'I');
    EXPECT_EQ(frames[0].head().Flags & VQ_FRAME_FLAG_REFERENCE_ONLY, 1);
    EXPECT_EQ(frames[1].head().FrameType, 'V');
    EXPECT_EQ(frames[1].head().FrameNo, 4u);
    EXPECT_EQ(frames[1].head().Flags & VQ_FRAME_FLAG_REFERENCE_ONLY, 0);
    EXPECT_EQ(frames[2].head().FrameType, 'A');
    EXPECT_EQ(frames[2].head().FrameNo, 104u);
    EXPECT_EQ(frames[3].head().FrameNo, 5u);

    // To a time before the second frame: the first frame, unmarked.
    ASSERT_EQ(r.SeekByTime(kT0 + 10), 0);
    const auto again = ReadAll(r, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].head().FrameNo, 0u);
    EXPECT_EQ(again[0].head().Flags, 0);
}

TEST(AviRecordFile, FileStartingWithAReferenceFrame)
{
    // What a recording started by a seek to a V frame holds: the I frame marked
    // reference-only, then the V frame.
    TempDir dir;
    const std::string path = dir.file("ref.avi");
    // The reference frame keeps its place at the head of the file, but its time is not part of the
    // recording. The V frame one second later is where playing starts.
    MediaFrame ref = Video('I', kT0, 0);
    ref.head().Flags = VQ_FRAME_FLAG_REFERENCE_ONLY;
    WriteAll(path, {ref, Video('V', kT0 + 1000000, 1), Video('P', kT0 + 2000000, 2)});
    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, path), 0);
    unsigned long long begin = 0, end = 0;
    ASSERT_EQ(r.GetTimeRange(begin, end), 0);
    EXPECT_EQ(begin, kT0 + 1000000); // the time range starts at the V frame
    EXPECT_EQ(end, kT0 + 2000000);
    ASSERT_EQ(r.SeekByTime(kT0 + 2500000), 0);
    const auto frames = ReadAll(r, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].head().FrameNo, 0u);
    EXPECT_EQ(frames[0].head().Flags & VQ_FRAME_FLAG_REFERENCE_ONLY, 1);
    EXPECT_EQ(frames[1].head().FrameNo, 1u);
}

TEST(AviRecordFile, CrossingMidnightIsReportedAfterAKeyFrame)
{
    // 23:59:51 UTC on 2023-11-14, then one I frame per second.
    struct tm day {};
    // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 mean November 2023.
    day.tm_year = 123;
    day.tm_mon = 10;
    day.tm_mday = 14;
    day.tm_hour = 23;
    day.tm_min = 59;
    day.tm_sec = 51;
    // timegm reads the fields as UTC whatever the machine's time zone is. Frame times are in
    // microseconds, hence the factor.
    const uint64_t start = static_cast<uint64_t>(timegm(&day)) * 1000000ULL;
    TempDir dir;
    const std::string path = dir.file("midnight.avi");
    std::vector<MediaFrame> in;
    for (uint32_t i = 0; i < 10; ++i)
        in.push_back(Video('I', start + i * 1000000ULL, i));
    const std::vector<int> results = WriteAll(path, in);
    // Frames 0 to 8 fall on seconds 51 to 59 and frame 9 on 00:00:00, so the last write alone
    // returns 2. That is a notice and not a failure.
    const std::vector<int> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(results, want);
    EXPECT_EQ(ReadFile(path).size(), 10u) << "the frame that crossed is written";
}

TEST(AviRecordFile, UpperCaseExtensionSelectsAvi)
{
    TempDir dir;
    const std::string path = dir.file("UP.AVI");
    std::unique_ptr<CBaseRecordFile> f(CreateRecordFileByName(path.c_str()));
    // The cast gives null for any other type, so this proves which class the factory chose for the
    // upper-case name.
    ASSERT_NE(dynamic_cast<CVQAVIRecordFile*>(f.get()), nullptr);
    ASSERT_EQ(f->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
    MediaFrame key = Video('I', kT0, 1);
    int size = key.length();
    EXPECT_EQ(f->WriteFrame(key.bytes.data(), size, nullptr), 0);
    EXPECT_EQ(f->Close(), 0);
    EXPECT_EQ(ReadFile(path).size(), 1u);
}

TEST(AviRecordFile, ClosedObjectsRefuseEverything)
{
    // The object was never opened. Reads, writes, seeks and range queries must fail with -1, while
    // Close succeeds, even when called twice.
    CVQAVIRecordFile f;
    std::vector<unsigned char> buf(64);
    int size = 64;
    unsigned long long a = 0, b = 0;
    EXPECT_EQ(f.ReadFrame(buf.data(), size), -1);
    EXPECT_EQ(f.WriteFrame(buf.data(), size, nullptr), -1);
    EXPECT_EQ(f.SeekByTime(0), -1);
    EXPECT_EQ(f.GetTimeRange(a, b), -1);
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Close(), 0);
    // A failed open is reported as -1 for reading and for writing alike, here because the
    // directory doesn't exist.
    EXPECT_EQ(OpenForRead(f, "/nonexistent/x.avi"), -1);
    EXPECT_EQ(OpenForWrite(f, "/nonexistent/x.avi"), -1);
}

} // namespace

namespace {

TEST(AviRecordFile, WriteFailuresAreReported)
{
    // On Linux /dev/full can be opened, but writes to it fail as if the disk were full. Where it
    // is missing or not writable the test is skipped.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    CVQAVIRecordFile f;
    // Opening still succeeds, so a caller learns of the full disk from the first key frame's write
    // and again from Close. Both results have to be checked.
    ASSERT_EQ(OpenForWrite(f, "/dev/full"), 0);
    MediaFrame key = Video('I', kT0, 1);
    int size = key.length();
    EXPECT_EQ(f.WriteFrame(key.bytes.data(), size, nullptr), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_WRITE);
    EXPECT_EQ(f.Close(), -1) << "the index could not be written";
}

} // namespace
