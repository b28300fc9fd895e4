// The private container's layout, index, seeking and wrappers, on small hand-made
// recordings whose bytes the tests know exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PrivateLayout.h"
#include "media_fixture.h"
#include "private_test_util.h"

using namespace privtest;
using vqtest::MediaFrame;
using vqtest::TempDir;

namespace {

// Checks how recordings are laid out on disk and how they are indexed, sought and unwrapped when
// opened again. Most tests write frames with WriteRecording, slurp the file, sometimes damage or
// rebuild its bytes and spit them back, then open the result through a ProbeFile and compare what
// it reads. SeekFrames is the shared sample: its key frame times and record sizes reappear as
// literal numbers in the seek, index, wrapper and damage tests, so changing it moves their
// expectations. kT is the base of the frame times, in microseconds: 2023-11-14 22:13:20 UTC.
constexpr uint64_t kT = 1700000000000000ULL;

// Two digits make one byte, and a lone digit at the end is dropped. The loop tests i + 1 < size()
// instead of subtracting from size(), so an empty string gives no bytes and no wrap-around. A pair
// that does not start like a hex number makes std::stoi throw, which fails the test.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// One I frame of 100 payload bytes 0..99, channel 3, frame number 7, 352x288 at 25 fps.
MediaFrame ExampleIFrame()
{
    std::vector<unsigned char> payload(100);
    for (int i = 0; i < 100; ++i)
        payload[i] = static_cast<unsigned char>(i);
    MediaFrame f = vqtest::MakeFrame('I', VQ_CODEC_H264, kT, payload);
    // The head fields set here reappear as hex in ExampleGolden, so the two functions must be
    // changed together.
    f.head().Channel = 3;
    f.head().FrameNo = 7;
    f.head().VideoHead.Width = 352;
    f.head().VideoHead.Height = 288;
    f.head().VideoHead.FrameRate = 25;
    return f;
}

// The bytes of that recording written without a password: header at 0, head info at 40,
// the 144-byte record at 56, the index at 200.
Bytes ExampleGolden()
{
    // Numbers are stored with the low byte first: c8 followed by zeros is 200, which is 40 + 16 +
    // 144, and 6001 is 0x0160 = 352. kT reads 00401e18240a0600 in the same order.
    Bytes b = FromHex("56514b4a46696c651000000046756c6c"  // "VQKJFile", 16, "Full"
                      "c8000000000000000000000000000000"  // index offset 200, salt zeros
                      "0000000000000000"                  //
                      "00401e18240a060000401e18240a0600"  // head info: first, last time
                      "5a4b466d490203000700000064000000"  // "ZKFm" I, codec 2, ch 3, no 7, size 100
                      "00401e18240a060000401e18240a0600"  // Time, Time2
                      "6001200119000000");                // 352x288, 25 fps
    for (int i = 0; i < 100; ++i)
        b.push_back(static_cast<unsigned char>(i));
    // The head and payload take 40 + 100 = 140 bytes. Records are filled up to a multiple of 8, so
    // four zeros follow, and the index starts at 56 + 144 = 200.
    b.insert(b.end(), 4, 0); // padding to 144
    // The index head is an 8-byte tag with its closing zero, a 16-bit extra head length, a 16-bit
    // entry size and a 32-bit length of all entries. With one 16-byte entry the index takes 32
    // bytes, so the file ends at 232.
    const Bytes index = FromHex("4c697374496478000000100010000000"  // "ListIdx", 0, 16, 16
                                "00401e18240a06003800000000000000"); // {time, 56}
    b.insert(b.end(), index.begin(), index.end());
    return b;
}

// The texts are copied without a terminator; the zeros from b{} end them.
backupspecialinfo_t SampleBackInfo()
{
    backupspecialinfo_t b{};
    std::memcpy(b.Mac, "00:11:22:33:44:55", 17);
    std::memcpy(b.SerialNo, "SN-0001", 7);
    std::memcpy(b.DeviceType, "NVR", 3);
    // The first and last Reserved bytes get different marks. They land at offsets 128 and 128 +
    // 383 = 511 of the 512-byte block, so a copy that is shifted or cut short shows up.
    b.Reserved[0] = 0x5A;
    b.Reserved[383] = 0xA5;
    return b;
}

TEST(PrivateLayout, WorkedExampleIsByteExact)
{
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("one.vq"), {ExampleIFrame()}), 0);
    const Bytes golden = ExampleGolden();
    // The size is checked first, so a slip in the hex literals is reported as such and not as a
    // wrong file.
    ASSERT_EQ(golden.size(), 232u);
    EXPECT_EQ(Slurp(dir.file("one.vq")), golden);
}

TEST(PrivateLayout, BackInfoFollowsIndexWithTimesAndChannel)
{
    TempDir dir;
    const backupspecialinfo_t given = SampleBackInfo();
    WriteOptions opt;
    opt.backInfo = &given;
    ASSERT_EQ(WriteRecording(dir.file("b.vq"), {ExampleIFrame()}, opt), 0);
    const Bytes bytes = Slurp(dir.file("b.vq"));
    // The 512-byte block goes straight after the index, with no padding between, and the golden
    // bytes before it must stay as they are without the block. The header does not change to
    // announce it.
    ASSERT_EQ(bytes.size(), 232u + 512u);
    const Bytes golden = ExampleGolden();
    EXPECT_TRUE(std::equal(golden.begin(), golden.end(), bytes.begin()));
    EXPECT_EQ(std::memcmp(bytes.data() + 232, "BackInfo", 8), 0);
    EXPECT_EQ(Get<uint32_t>(bytes, 232 + 8), 512u);
    EXPECT_EQ(Get<uint32_t>(bytes, 232 + 12), 3u) << "channel of the first I frame";
    // The 96 bytes from Mac onwards fill offsets 16 to 111 of the block, so this one comparison
    // also covers the caller's fields that follow Mac. The writer supplies the channel before them
    // and the two times after them.
    EXPECT_EQ(std::memcmp(bytes.data() + 232 + 16, given.Mac, 96), 0);
    EXPECT_EQ(Get<uint64_t>(bytes, 232 + 112), kT);
    EXPECT_EQ(Get<uint64_t>(bytes, 232 + 120), kT);
    EXPECT_EQ(bytes[232 + 128], 0x5A);
    EXPECT_EQ(bytes[232 + 511], 0xA5);

    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("b.vq")), 0);
    ASSERT_NE(f.BackInfo(), nullptr);
    // The reader hands out the whole block as stored, including the tag, size, channel and times
    // that the writer filled in, not the structure the caller passed.
    EXPECT_EQ(std::memcmp(f.BackInfo(), bytes.data() + 232, 512), 0);
}

TEST(PrivateLayout, FramesBeforeFirstIFrameAreDroppedAndEmptyFileStaysData)
{
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("p.vq"), {SynthFrame('P', kT, 30), SynthFrame('A', kT, 16)}), 0);
    const Bytes bytes = Slurp(dir.file("p.vq"));
    // Only the 40-byte header and the 16-byte head info are there. With no key frame there is
    // nothing to index, so the state stays "Data", the index offset stays 0 and both times stay 0.
    // Opening such a file for reading gives -1.
    ASSERT_EQ(bytes.size(), 56u);
    EXPECT_EQ(std::memcmp(bytes.data() + 12, "Data", 4), 0);
    EXPECT_EQ(Get<uint64_t>(bytes, 16), 0u);
    EXPECT_EQ(Get<uint64_t>(bytes, 40), 0u);
    EXPECT_EQ(Get<uint64_t>(bytes, 48), 0u);
    ProbeFile f;
    EXPECT_EQ(OpenRead(f, dir.file("p.vq")), -1);
}

TEST(PrivateLayout, CallerFrameIsUnchangedAndSizeCountsPadding)
{
    TempDir dir;
    CVQPrivateRecordFile f;
    ASSERT_EQ(f.Open(dir.file("s.vq").c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
    MediaFrame frame = SynthFrame('I', kT, 33);
    const Bytes before = frame.bytes;
    int size = frame.length();
    ASSERT_EQ(f.WriteFrame(frame.bytes.data(), size, nullptr), 0);
    // WriteFrame changes size to the length of the stored record: 40 + 33 = 73, rounded up to 80.
    // The frame buffer itself must not change, which the comparison with the earlier copy proves.
    EXPECT_EQ(size, 80);
    EXPECT_EQ(frame.bytes, before);
    // A size that cannot hold the stated payload is refused rather than written.
    int shortSize = 50;
    // The head still states 33 payload bytes, so the frame needs 73 and a size of 50 must be
    // turned down.
    EXPECT_EQ(f.WriteFrame(frame.bytes.data(), shortSize, nullptr), -1);
}

TEST(PrivateLayout, WriterReportsMidnightAndItsTimeRange)
{
    TempDir dir;
    CVQPrivateRecordFile f;
    const std::string path = dir.file("night.vq");
    ASSERT_EQ(f.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
    // 2023-11-14 23:59:50 UTC, one key frame a second; every fifth key frame is checked.
    const uint64_t lateEvening = 1700006390ULL * 1000000ULL;
    std::vector<int> results;
    for (int i = 0; i < 15; ++i) {
        MediaFrame key = SynthFrame('I', lateEvening + 1000000ULL * i, 20);
        int size = key.length();
        // The results are kept and judged after the loop, because only the fifth, tenth and
        // fifteenth key frames can report the change of day.
        results.push_back(f.WriteFrame(key.bytes.data(), size, nullptr));
        MediaFrame p = SynthFrame('P', lateEvening + 1000000ULL * i + 500000, 20);
        size = p.length();
        EXPECT_EQ(f.WriteFrame(p.bytes.data(), size, nullptr), 0) << "only key frames are checked";
    }
    // Checks at 23:59:54 (day noted), 23:59:59, 00:00:04 (next day).
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(results[i], i == 14 ? 2 : 0) << i;
    unsigned long long b = 0, e = 0, wb = 0, we = 0;
    std::string written;
    ASSERT_EQ(f.GetTimeRangeV1(b, e, written, wb, we), 0);
    EXPECT_EQ(b, lateEvening);
    // The end of the range is the time of the last key frame, 14 seconds in, although a P frame
    // half a second later was also written.
    EXPECT_EQ(e, lateEvening + 14000000ULL);
    EXPECT_EQ(written, path);
    // These two values come from the clock of the machine, in seconds, while b and e come from the
    // frames in microseconds. The bound only proves that a real time was filled in.
    EXPECT_GT(wb, 1600000000ULL) << "host clock in seconds";
    EXPECT_GE(we, wb);
    EXPECT_EQ(f.GetKeyFrameCount(), 15);
}

// A recording with I, P, V frames and sound between them.
std::vector<MediaFrame> SeekFrames()
{
    std::vector<MediaFrame> v;
    // Frame i has time kT + 1000 + 40 * i, so the key frames fall at 1000 (I), 1080 (V), 1200 (I)
    // and 1280 (V) after kT, and the last P at 1320. The loop ends at the terminating zero of the
    // string.
    const char types[] = "IPVPPIPVP";
    for (int i = 0; types[i]; ++i) {
        // Each video frame has its own payload length, 64 + 13 * i, so a mixed-up frame or a wrong
        // record step is noticed. The first two records take 104 and 72 bytes, which the damage
        // test relies on.
        v.push_back(SynthFrame(types[i], kT + 1000 + 40 * i, 64 + 13 * i));
        v.push_back(SynthFrame('A', kT + 1000 + 40 * i + 20, 32));
    }
    return v;
}

// One video frame as the reader handed it out. The reference flag is bit 0 of Flags: the frame is
// there to decode a later V frame and is not itself the target of the seek.
struct Landing {
    char type;
    uint64_t time;
    bool reference;
};

// Reads on until n video frames are collected, passing over sound. A failed read ends the loop
// early, so the result can be shorter than n, and callers check its size before they rely on it.
std::vector<Landing> ReadVideo(ProbeFile& f, int n)
{
    std::vector<Landing> out;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    while (static_cast<int>(out.size()) < n) {
        // The size passed in is the capacity of the buffer, so it is set afresh before each read.
        int size = static_cast<int>(buf.size());
        if (f.ReadFrame(buf.data(), size) != 0)
            break;
        const auto* h = reinterpret_cast<const VQFrameHead*>(buf.data());
        if (vq_is_video_frame(h->FrameType))
            out.push_back({static_cast<char>(h->FrameType), h->Time, (h->Flags & 1) != 0});
    }
    return out;
}

// Time of the first video frame after a seek that is not a reference-only frame.
uint64_t KeyAfterSeek(ProbeFile& f)
{
    for (const Landing& l : ReadVideo(f, 2))
        if (!l.reference)
            return l.time;
    return 0;
}

TEST(PrivateSeek, ByTimeLandsOnLastKeyFrameAtOrBefore)
{
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("seek.vq"), SeekFrames()), 0);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("seek.vq")), 0);
    ASSERT_EQ(f.GetKeyFrameCount(), 4); // I@1000 V@1080 I@1200 V@1280
    unsigned long long b = 0, e = 0;
    f.GetTimeRange(b, e);
    EXPECT_EQ(b, kT + 1000);
    // The end is the last key frame, 1280, not the P frame at 1320, because the range is taken
    // from key frames.
    EXPECT_EQ(e, kT + 1280);

    const uint64_t base = kT + 1000;
    struct {
        uint64_t at;
        std::vector<Landing> expect; // the video frames read after the seek
    } cases[] = {
        {kT, {{'I', base, false}, {'P', base + 40, false}}},                   // before the first
        {base, {{'I', base, false}, {'P', base + 40, false}}},                 // at an I frame
        {base + 50, {{'I', base, false}, {'P', base + 40, false}}},            // between I and V
        {base + 80, {{'I', base, true}, {'V', base + 80, false}, {'P', base + 120, false}}},  // at V
        {base + 100, {{'I', base, true}, {'V', base + 80, false}, {'P', base + 120, false}}}, // after V
        {base + 200, {{'I', base + 200, false}, {'P', base + 240, false}}},
        {base + 300, {{'I', base + 200, true}, {'V', base + 280, false}, {'P', base + 320, false}}}, // after last
        {~0ULL, {{'I', base + 200, true}, {'V', base + 280, false}, {'P', base + 320, false}}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(f.SeekByTime(c.at), 0) << c.at - kT;
        // Reading exactly as many video frames as the case lists also checks that normal playback
        // goes on after the key frame.
        const auto got = ReadVideo(f, static_cast<int>(c.expect.size()));
        ASSERT_EQ(got.size(), c.expect.size()) << c.at - kT;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.expect[i].type) << c.at - kT << " #" << i;
            EXPECT_EQ(got[i].time, c.expect[i].time) << c.at - kT << " #" << i;
            EXPECT_EQ(got[i].reference, c.expect[i].reference) << c.at - kT << " #" << i;
        }
    }
}

TEST(PrivateSeek, ByKeyFrameIndexAcceptsEveryIndex)
{
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("k.vq"), SeekFrames()), 0);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("k.vq")), 0);
    const uint64_t keyTimes[] = {kT + 1000, kT + 1080, kT + 1200, kT + 1280};
    const int count = f.GetKeyFrameCount();
    ASSERT_EQ(count, 4);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(f.SeekByKeyFrameIndex(i), 0) << i;
        auto got = ReadVideo(f, 2);
        ASSERT_FALSE(got.empty());
        // A V entry hands out its I frame first, marked as reference-only.
        const Landing& key = got[0].reference ? got[1] : got[0];
        EXPECT_EQ(key.time, keyTimes[i]) << i;
    }
    // Valid indexes run from 0 to count - 1; one past the end and negative values give -1.
    EXPECT_EQ(f.SeekByKeyFrameIndex(count), -1);
    EXPECT_EQ(f.SeekByKeyFrameIndex(-1), -1);

    // A recording with a single key frame accepts index 0.
    ASSERT_EQ(WriteRecording(dir.file("one.vq"), {ExampleIFrame()}), 0);
    ProbeFile one;
    ASSERT_EQ(OpenRead(one, dir.file("one.vq")), 0);
    EXPECT_EQ(one.GetKeyFrameCount(), 1);
    EXPECT_EQ(one.SeekByKeyFrameIndex(0), 0);
    EXPECT_EQ(one.SeekByKeyFrameIndex(1), -1);
}

// Bytes of a written recording turned into one cut off while written: "Data", no index,
// zero head info, the file ending `cut` bytes before the index.
Bytes CutOff(const Bytes& full, size_t cut)
{
    // The offset must be read before the header is cleared, as it tells where the records end.
    // Everything from there on, the index and any BackInfo, is dropped, and cut must not exceed
    // the offset. A cut of 0 leaves all records whole.
    const uint64_t indexOffset = Get<uint64_t>(full, 16);
    Bytes b(full.begin(), full.begin() + static_cast<long>(indexOffset - cut));
    std::memcpy(b.data() + 12, "Data", 4);
    // The index offset at 16 and the two head info times at 40 and 48 go back to the zeros that a
    // file without an index holds.
    Put<uint64_t>(b, 16, 0);
    Put<uint64_t>(b, 40, 0);
    Put<uint64_t>(b, 48, 0);
    return b;
}

TEST(PrivateIndex, StartingIVMarksFirstFrameAsReference)
{
    TempDir dir;
    std::vector<MediaFrame> frames = {SynthFrame('I', kT, 50), SynthFrame('V', kT + 40, 20),
                                      SynthFrame('P', kT + 80, 20), SynthFrame('I', kT + 120, 50)};
    ASSERT_EQ(WriteRecording(dir.file("iv.vq"), frames), 0);
    // The same records are opened once through their stored index and once by scanning, and both
    // ways must give the same times and the same reference flags.
    Spit(dir.file("iv_cut.vq"), CutOff(Slurp(dir.file("iv.vq")), 0));
    for (const char* name : {"iv.vq", "iv_cut.vq"}) {
        ProbeFile f;
        ASSERT_EQ(OpenRead(f, dir.file(name)), 0) << name;
        unsigned long long b = 0, e = 0;
        f.GetTimeRange(b, e);
        EXPECT_EQ(b, kT + 40) << name << ": the first time is the V frame's";
        EXPECT_EQ(e, kT + 120) << name;
        const auto got = ReadVideo(f, 3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_TRUE(got[0].reference) << name;
        EXPECT_EQ(got[1].type, 'V');
        EXPECT_FALSE(got[1].reference);
        // Seeking back to the opening I frame keeps it a reference; a later I frame is not.
        ASSERT_EQ(f.SeekByTime(kT), 0);
        EXPECT_TRUE(ReadVideo(f, 1).at(0).reference) << name;
        ASSERT_EQ(f.SeekByTime(kT + 120), 0);
        EXPECT_FALSE(ReadVideo(f, 1).at(0).reference) << name;
    }
}

TEST(PrivateIndex, CutOffFileIsIndexedByScanning)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = SeekFrames();
    ASSERT_EQ(WriteRecording(dir.file("full.vq"), frames), 0);
    const Bytes full = Slurp(dir.file("full.vq"));
    // Cut inside the last record (P@1320 then A): the partial record is not part of it.
    Spit(dir.file("cut.vq"), CutOff(full, 20));
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("cut.vq")), 0);
    EXPECT_EQ(f.GetKeyFrameCount(), 4);
    unsigned long long b = 0, e = 0;
    f.GetTimeRange(b, e);
    EXPECT_EQ(b, kT + 1000);
    EXPECT_EQ(e, kT + 1280);
    std::vector<ReadFrameResult> got;
    // Reading ends with -1 at the end of the data, here as in an intact file; the number of frames
    // tells the two apart. The cut of 20 bytes lies inside the final sound record of 72 bytes, so
    // one frame out of 18 is lost.
    EXPECT_EQ(ReadAll(f, got), -1);
    ASSERT_EQ(got.size(), frames.size() - 1);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(std::memcmp(&got[i].head, frames[i].bytes.data(), 40), 0) << i;
        EXPECT_EQ(got[i].payload, Bytes(frames[i].bytes.begin() + 40, frames[i].bytes.end())) << i;
    }
    // Seeking works on the index rebuilt by the scan: 1290 lies between the V frame at 1280 and
    // the end, so the V entry is chosen.
    ASSERT_EQ(f.SeekByTime(kT + 1290), 0);
    EXPECT_EQ(KeyAfterSeek(f), kT + 1280);
}

TEST(PrivateIndex, HeaderlessFrameStreamOpens)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = SeekFrames();
    ASSERT_EQ(WriteRecording(dir.file("full.vq"), frames), 0);
    const Bytes full = Slurp(dir.file("full.vq"));
    const uint64_t indexOffset = Get<uint64_t>(full, 16);
    // Dropping the first 56 bytes removes the header and the head info, and stopping at the index
    // offset removes the index, so the file starts directly with a frame head.
    Spit(dir.file("raw.vq"), Bytes(full.begin() + 56, full.begin() + static_cast<long>(indexOffset)));
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("raw.vq")), 0);
    EXPECT_EQ(f.GetKeyFrameCount(), 4);
    std::vector<ReadFrameResult> got;
    EXPECT_EQ(ReadAll(f, got), -1);
    ASSERT_EQ(got.size(), frames.size());
    long long expectAt = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // With no header the offsets count from 0. Each record adds 40 + FrameSize rounded up to
        // 8, so the first three start at 0, 104 and 176.
        EXPECT_EQ(got[i].offset, expectAt) << i;
        expectAt += static_cast<long long>(vq_padded_record_length(frames[i].head().FrameSize));
    }
    EXPECT_EQ(got.back().head.Time, frames.back().head().Time);
    ASSERT_EQ(f.SeekByTime(kT + 1100), 0);
    EXPECT_EQ(KeyAfterSeek(f), kT + 1080);
}

TEST(PrivateIndex, EntrySizeOf24UsesFirst16Bytes)
{
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("a.vq"), SeekFrames()), 0);
    Bytes b = Slurp(dir.file("a.vq"));
    const uint64_t at = Get<uint64_t>(b, 16);
    // The length at +12 counts the bytes of all entries: 64 / 16 = 4 entries here. In the wide
    // index it must become 4 * 24 = 96, or the entries would not fill the stated length.
    const uint32_t count = Get<uint32_t>(b, at + 12) / 16;
    Bytes wide(b.begin(), b.begin() + static_cast<long>(at) + 16);
    Put<uint16_t>(wide, at + 10, 24);
    Put<uint32_t>(wide, at + 12, count * 24);
    for (uint32_t i = 0; i < count; ++i) {
        wide.insert(wide.end(), b.begin() + static_cast<long>(at + 16 + 16 * i),
                    b.begin() + static_cast<long>(at + 32 + 16 * i));
        // The filler is not zero, so a reader that stepped by 16 bytes would take it for a time or
        // an offset. Seeking to entry 3, which lies 72 bytes into the list, shows that the step
        // really is 24.
        wide.insert(wide.end(), 8, 0xEE);
    }
    Spit(dir.file("w.vq"), wide);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("w.vq")), 0);
    EXPECT_EQ(f.GetKeyFrameCount(), 4);
    ASSERT_EQ(f.SeekByKeyFrameIndex(3), 0);
    EXPECT_EQ(KeyAfterSeek(f), kT + 1280);
}

// Multi-recording container holding the given recordings, each entry pointing at one.
Bytes MultiContainer(const std::vector<Bytes>& recordings, uint16_t extraHead = 4)
{
    // The head is 12 bytes plus the extra part, whose length is stored at 8. With the default of 4
    // the entries start at 16, and with two recordings the first one starts at 16 + 48 = 64.
    const size_t headEnd = 12 + extraHead;
    const size_t entries = 24 * recordings.size();
    Bytes b(headEnd + entries, 0);
    std::memcpy(b.data(), "VQMV", 4);
    Put<uint16_t>(b, 4, static_cast<uint16_t>(recordings.size()));
    Put<uint16_t>(b, 8, extraHead);
    uint64_t at = headEnd + entries;
    for (size_t i = 0; i < recordings.size(); ++i) {
        const size_t e = headEnd + 24 * i;
        Put<uint32_t>(b, e, 24);
        std::memcpy(b.data() + e + 4, "LIST", 4);
        Put<uint32_t>(b, e + 12, static_cast<uint32_t>(recordings[i].size()));
        // Offsets count from the start of the container and the recordings lie back to back, so
        // the running position moves on by each recording's length.
        Put<uint64_t>(b, e + 16, at);
        at += recordings[i].size();
    }
    for (const Bytes& r : recordings)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

TEST(PrivateWrappers, MultiRecordingOpensEachByIndex)
{
    TempDir dir;
    const std::vector<MediaFrame> first = SeekFrames();
    std::vector<MediaFrame> second;
    // This gives I P P I P P, so the second recording has two key frames, at 0 and 120 after its
    // base. The later times and different sizes tell it apart from the first.
    for (int i = 0; i < 6; ++i)
        second.push_back(SynthFrame(i % 3 ? 'P' : 'I', kT + 900000 + 40 * i, 40 + i));
    ASSERT_EQ(WriteRecording(dir.file("r0.vq"), first), 0);
    ASSERT_EQ(WriteRecording(dir.file("r1.vq"), second), 0);
    const Bytes container = MultiContainer({Slurp(dir.file("r0.vq")), Slurp(dir.file("r1.vq"))});
    Spit(dir.file("m.vq"), container);

    const std::vector<MediaFrame>* expect[] = {&first, &second};
    for (int index = 0; index < 2; ++index) {
        ProbeFile f;
        ASSERT_EQ(OpenRead(f, dir.file("m.vq"), nullptr, index), 0) << index;
        EXPECT_EQ(f.GetKeyFrameCount(), index == 0 ? 4 : 2);
        std::vector<ReadFrameResult> got;
        EXPECT_EQ(ReadAll(f, got), -1);
        ASSERT_EQ(got.size(), expect[index]->size()) << index;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].head.Time, (*expect[index])[i].head().Time);
        EXPECT_EQ(got.front().offset, 56) << "offsets count from the recording's header";
        ASSERT_EQ(f.SeekByKeyFrameIndex(1), 0);
        EXPECT_EQ(KeyAfterSeek(f), index == 0 ? kT + 1080 : kT + 900000 + 120);
    }
    // Two recordings allow the indexes 0 and 1 only.
    for (int index : {-1, 2}) {
        ProbeFile f;
        EXPECT_EQ(OpenRead(f, dir.file("m.vq"), nullptr, index), -1) << index;
    }

    // Each position is the 16-byte head plus a field inside a 24-byte entry: tag at 4, length at
    // 12, offset at 16. The length case fails because the recording starts at 64, and 64 plus the
    // size of the container runs past its end.
    struct {
        const char* name;
        size_t at;
        uint64_t value;
        int width;
    } bad[] = {
        {"second entry without LIST", 16 + 24 + 4, 0x58585858, 4},
        {"offset past the end", 16 + 16, container.size() + 100, 8},
        {"offset at the end", 16 + 16, container.size(), 8},
        {"length past the end", 16 + 12, container.size(), 4},
    };
    for (const auto& c : bad) {
        Bytes b = container;
        if (c.width == 4)
            Put<uint32_t>(b, c.at, static_cast<uint32_t>(c.value));
        else
            Put<uint64_t>(b, c.at, c.value);
        Spit(dir.file("bad.vq"), b);
        ProbeFile f;
        // Recording 0 is asked for in each case, so the damaged tag in the second entry shows that
        // the whole table is checked, not just the chosen entry.
        EXPECT_EQ(OpenRead(f, dir.file("bad.vq"), nullptr, 0), -1) << c.name;
    }
}

TEST(PrivateWrappers, SelfPlayingExportFindsRecording)
{
    TempDir dir;
    const std::vector<MediaFrame> frames = SeekFrames();
    // Player sizes that put the recording's magic before, across and after a 4096-byte
    // block boundary.
    for (size_t playerSize : {2u, 4089u, 4092u, 4095u, 4096u, 8190u}) {
        // The 8-byte magic follows the player directly. At 4089 only its last byte falls behind
        // the boundary at 4096, at 4092 it is split in half, at 4095 only its first byte lies in
        // front, and at 4096 it starts on the boundary. At 8190 it crosses the next boundary,
        // 8192.
        Bytes player(playerSize, 0x90);
        player[0] = 'M';
        player[1] = 'Z';
        if (playerSize > 20)
            std::memcpy(player.data() + 10, "VQKJFil", 7); // a near miss before the real one
        Spit(dir.file("player.bin"), player);
        const std::string playerPath = dir.file("player.bin");
        WriteOptions opt;
        opt.playerPath = playerPath.c_str();
        const std::string out = dir.file("export.exe");
        ASSERT_EQ(WriteRecording(out, frames, opt), 0) << playerSize;
        const Bytes bytes = Slurp(out);
        ASSERT_EQ(std::memcmp(bytes.data(), player.data(), playerSize), 0);
        ASSERT_EQ(std::memcmp(bytes.data() + playerSize, "VQKJFile", 8), 0);
        EXPECT_EQ(std::memcmp(bytes.data() + playerSize + 12, "Full", 4), 0);

        // Offset 0 makes the reader search for the recording behind the player, while the player's
        // size points straight at it. Both must give the same frames.
        for (unsigned offset : {0u, static_cast<unsigned>(playerSize)}) {
            ProbeFile f;
            ASSERT_EQ(OpenRead(f, out, nullptr, 0, offset), 0) << playerSize << " at " << offset;
            EXPECT_EQ(f.GetKeyFrameCount(), 4);
            std::vector<ReadFrameResult> got;
            EXPECT_EQ(ReadAll(f, got), -1);
            EXPECT_EQ(got.size(), frames.size()) << playerSize;
            ASSERT_EQ(f.SeekByKeyFrameIndex(3), 0);
            EXPECT_EQ(KeyAfterSeek(f), kT + 1280);
        }
    }
    // Without a player path the ".exe" name is a plain recording; an executable without a
    // recording, or an offset past its end, does not open.
    ASSERT_EQ(WriteRecording(dir.file("plain.exe"), frames), 0);
    EXPECT_EQ(std::memcmp(Slurp(dir.file("plain.exe")).data(), "VQKJFile", 8), 0);
    Bytes lone(5000, 0x90);
    lone[0] = 'M';
    lone[1] = 'Z';
    Spit(dir.file("lone.exe"), lone);
    ProbeFile f;
    EXPECT_EQ(OpenRead(f, dir.file("lone.exe")), -1);
    ProbeFile g;
    // The export from the last pass of the loop is reused; an offset of 1 << 30 lies far behind
    // its end.
    EXPECT_EQ(OpenRead(g, dir.file("export.exe"), nullptr, 0, 1u << 30), -1);
    CVQPrivateRecordFile w;
    EXPECT_EQ(w.Open(dir.file("x.exe").c_str(), false, nullptr, false, nullptr, false, 0,
                     dir.file("no-such-player").c_str(), 0),
              -1);
}

// Damaged and hostile files: each gives -1 or -9 (never a crash, an over-read or a huge
// allocation; the sanitizer build runs this too).
TEST(PrivateBadInput, DamagedFilesAreRefused)
{
    TempDir dir;
    const backupspecialinfo_t back = SampleBackInfo();
    WriteOptions opt;
    opt.backInfo = &back;
    ASSERT_EQ(WriteRecording(dir.file("good.vq"), SeekFrames(), opt), 0);
    const Bytes good = Slurp(dir.file("good.vq"));
    const uint64_t idx = Get<uint64_t>(good, 16);
    // The BackInfo block starts after the 16-byte index head and the four 16-byte entries of
    // SeekFrames.
    const size_t backAt = static_cast<size_t>(idx + 16 + 4 * 16);

    // When open is not 0, the other two expectations are not looked at. Each case gets a new copy
    // of the good file, so damage does not add up.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        int open;        // expected Open result
        int read;        // expected result that ends reading when open succeeds
        bool backInfo;   // the BackInfo block is taken
    };
    // Damage to the header or index stops Open. A bad BackInfo block is merely left out, and a
    // damaged P frame shows up only when reading gets there. The first entry has its time at idx +
    // 16 and its offset at idx + 24, and the first P record starts at 56 + 104 + 72 = 232.
    const Case cases[] = {
        {"intact", [](Bytes&) {}, 0, -1, true},
        {"unknown magic", [](Bytes& b) { b[0] = 'X'; }, -1, 0, false},
        {"head info shorter than 16", [](Bytes& b) { Put<uint32_t>(b, 8, 8); }, -1, 0, false},
        {"head info beyond the file", [](Bytes& b) { Put<uint32_t>(b, 8, 0xFFFFFF00u); }, -1, 0, false},
        {"index offset zero", [](Bytes& b) { Put<uint64_t>(b, 16, 0); }, -1, 0, false},
        {"index offset beyond the file", [](Bytes& b) { Put<uint64_t>(b, 16, 1ULL << 62); }, -1, 0, false},
        {"index length beyond the file", [&](Bytes& b) { Put<uint32_t>(b, idx + 12, 0xFFFFFFF0u); }, -1, 0, false},
        {"index tag", [&](Bytes& b) { b[idx] = 'x'; }, -1, 0, false},
        {"entry size 0", [&](Bytes& b) { Put<uint16_t>(b, idx + 10, 0); }, -1, 0, false},
        {"entry size 32", [&](Bytes& b) { Put<uint16_t>(b, idx + 10, 32); }, -1, 0, false},
        {"entry size above the length", [&](Bytes& b) { Put<uint16_t>(b, idx + 10, 4096); }, -1, 0, false},
        {"extra head longer than the total", [&](Bytes& b) { Put<uint16_t>(b, idx + 8, 200); }, -1, 0, false},
        {"entry pointing past the end", [&](Bytes& b) { Put<uint64_t>(b, idx + 24, 1ULL << 40); }, -1, 0, false},
        {"entry pointing at a P frame", [&](Bytes& b) {
             // the record after the first I frame (payload 64, sound 32) is the P frame
             Put<uint64_t>(b, idx + 24, 56 + 104 + 72);
         }, -1, 0, false},
        {"BackInfo over 512 bytes", [&](Bytes& b) { Put<uint32_t>(b, backAt + 8, 600); }, 0, -1, false},
        {"BackInfo shorter than its lead", [&](Bytes& b) { Put<uint32_t>(b, backAt + 8, 4); }, 0, -1, false},
        {"BackInfo cut short", [&](Bytes& b) { b.resize(backAt + 100); }, 0, -1, false},
        {"truncated inside the last record", [&](Bytes& b) { b.resize(idx - 20); }, -1, 0, false},
        {"frame size beyond the buffer", [&](Bytes& b) { Put<uint32_t>(b, 56 + 104 + 72 + 12, 0x7FFFFFF0u); }, 0, -1,
         true},
        {"frame magic damaged", [&](Bytes& b) { b[56 + 104 + 72] = 'Q'; }, 0, -1, true},
        {"too short for a header", [](Bytes& b) { b.resize(30); }, -1, 0, false},
        {"empty", [](Bytes& b) { b.clear(); }, -1, 0, false},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        Spit(dir.file("bad.vq"), b);
        ProbeFile f;
        const int rc = OpenRead(f, dir.file("bad.vq"));
        EXPECT_EQ(rc, c.open) << c.name;
        if (rc != 0)
            continue;
        EXPECT_EQ(f.BackInfo() != nullptr, c.backInfo) << c.name;
        std::vector<ReadFrameResult> got;
        EXPECT_EQ(ReadAll(f, got), c.read) << c.name;
        // The results are ignored, as a seek may fail in a damaged file; the point is that each
        // one returns.
        for (int i = 0; i < f.GetKeyFrameCount(); ++i)
            f.SeekByKeyFrameIndex(i);
    }
}

TEST(PrivateBadInput, FrameLongerThanBufferIsRefusedWithoutOverrun)
{
    TempDir dir;
    ASSERT_EQ(WriteRecording(dir.file("big.vq"), {SynthFrame('I', kT, 1000)}), 0);
    ProbeFile f;
    ASSERT_EQ(OpenRead(f, dir.file("big.vq")), 0);
    // The record needs 1040 bytes but the reader is told it has 100. The other half of the buffer
    // keeps its 0xCC pattern, so a write past the stated capacity is seen without harming other
    // memory.
    std::vector<unsigned char> small(200, 0xCC);
    int size = 100;
    EXPECT_EQ(f.ReadFrame(small.data(), size), -1);
    for (size_t i = 100; i < small.size(); ++i)
        ASSERT_EQ(small[i], 0xCC) << "written past the capacity at " << i;
}

} // namespace
