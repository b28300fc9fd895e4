// CVQMP4RecordFile over this system's own MP4 files: frames come back as they were
// written (H.26x in 4-byte start-code form), with time range, key-frame index, seeks
// and the V-frame reference rules.
#include <gtest/gtest.h>

#include <cstring>

#include "VQMP4RecordFile.h"
#include "ffmpeg_load.h"
#include "mp4_test_util.h"
#include "toolkit/vq_bitstream.h"

namespace {

using namespace mp4test;
using vqtest::MediaFrame;

// Microseconds since the Unix epoch, 2023-11-14 22:13:20 UTC; frame times in these tests are
// offsets from it in the same unit.
constexpr uint64_t kFileT0 = 1700000000000000ULL;

// Start codes normalised to 4 bytes, as the reader rebuilds them.
Bytes Normalised(const MediaFrame& f)
{
    // The walker hands out each NAL unit without its start code, so a unit stored as 0 0 1 67
    // comes out as 0 0 0 1 67. The result can be longer than the input, which is why a caller
    // comparing heads must also replace FrameSize.
    Bytes out;
    VQNalUnitWalker w(f.payload(), f.payload() + f.head().FrameSize);
    const uint8_t* p;
    uint32_t n;
    while (w.Next(&p, &n)) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), p, p + n);
    }
    return out;
}

// Puts four bytes ahead of the sound: 0, 1, then half the body length, low byte first. A 320-byte
// body gives 00 01 A0 00 and a payload of 324. AudioHead is copied whole from the source frame, so
// PackLen has to be set after that copy or it would keep the old length.
MediaFrame WithPackHead(const MediaFrame& f)
{
    Bytes body(f.payload(), f.payload() + f.head().FrameSize);
    const uint16_t words = uint16_t(body.size() / 2);
    Bytes payload(body.size() + 4);
    payload[1] = 0x01;
    payload[2] = uint8_t(words & 0xFF);
    payload[3] = uint8_t(words >> 8);
    std::copy(body.begin(), body.end(), payload.begin() + 4);
    MediaFrame out = vqtest::MakeFrame('A', f.head().Codec, f.head().Time, payload);
    out.head().AudioHead = f.head().AudioHead;
    out.head().FrameNo = f.head().FrameNo;
    out.head().AudioHead.PackLen = uint16_t(payload.size());
    return out;
}

// Reads on from the current position until ReadFrame answers non-zero. The end of the file and a
// failed read look the same here, so callers must check the number of frames returned.
std::vector<MediaFrame> ReadRecordFrames(CBaseRecordFile& rf)
{
    std::vector<MediaFrame> out;
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (int guard = 0; guard < 100000; ++guard) {
        // The size goes in as the buffer's capacity and comes back as the frame's length, so it is
        // reset on each turn.
        int size = int(buf.size());
        if (rf.ReadFrame(buf.data(), size) != 0)
            break;
        MediaFrame f;
        f.bytes.assign(buf.begin(), buf.begin() + size);
        out.push_back(std::move(f));
    }
    return out;
}

struct RoundTripCase {
    const char* video;
    const char* audio;
    bool packHeads;
};

class Mp4RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Mp4RoundTrip, FramesComeBackAsRecorded)
{
    const RoundTripCase c = GetParam();
    const std::string src = vqtest::MediaFixture(c.video, c.audio, "mkv", 2);
    std::vector<MediaFrame> frames;
    std::string err;
    ASSERT_TRUE(vqtest::LoadMediaFrames(src, frames, &err)) << err;
    if (c.packHeads)
        for (MediaFrame& f : frames)
            if (f.head().FrameType == 'A')
                f = WithPackHead(f);

    // A P frame and sound ahead of the first I frame are not recorded.
    size_t firstI = 0;
    while (firstI < frames.size() && frames[firstI].head().FrameType != 'I')
        ++firstI;
    ASSERT_LT(firstI, frames.size());
    std::vector<MediaFrame> input(frames.begin(), frames.begin() + long(firstI));
    frames.erase(frames.begin(), frames.begin() + long(firstI));
    MediaFrame lead = frames[1].head().FrameType == 'P' ? frames[1] : frames[0];
    lead.head().FrameType = 'P';
    lead.head().Time = frames[0].head().Time - 80000;
    input.push_back(lead);
    for (const MediaFrame& f : frames)
        if (f.head().FrameType == 'A') {
            MediaFrame early = f;
            early.head().Time = frames[0].head().Time - 40000;
            input.push_back(early);
            break;
        }
    input.insert(input.end(), frames.begin(), frames.end());

    vqtest::TempDir dir;
    const std::string path = dir.file("rec.mp4");
    {
        CVQMP4RecordFile w;
        ASSERT_EQ(w.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
        for (MediaFrame& f : input) {
            int size = f.length();
            // Frames that are not recorded also answer 0, so the return value does not tell the
            // caller that one was left out.
            ASSERT_EQ(w.WriteFrame(f.bytes.data(), size, nullptr), 0);
        }
        unsigned long long b = 0, e = 0;
        ASSERT_EQ(w.GetTimeRange(b, e), 0);
        EXPECT_EQ(b, frames[0].head().Time);
        ASSERT_EQ(w.Close(), 0);
    }

    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    EXPECT_FALSE(r.UsesFallback());
    const std::vector<MediaFrame> got = ReadRecordFrames(r);
    ASSERT_EQ(got.size(), frames.size());
    size_t keys = 0;
    uint64_t lastVideo = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const MediaFrame& want = frames[i];
        const MediaFrame& have = got[i];
        const bool audio = want.head().FrameType == 'A';
        Bytes wantPayload(want.payload(), want.payload() + want.head().FrameSize);
        VQFrameHead wantHead = want.head();
        // MJPEG and sound must come back byte for byte; only H.26x payloads are rebuilt with
        // uniform start codes.
        if (!audio && vq_video_coding(wantHead.Codec) != VQ_CODING_MJPEG) {
            wantPayload = Normalised(want);
            wantHead.FrameSize = uint32_t(wantPayload.size());
        }
        if (audio && std::string(c.audio).rfind("g726", 0) == 0) {
            // G.726 comes back as the A-law it was recorded as.
            EXPECT_EQ(have.head().Codec, VQ_ACODEC_ALAW);
            // Each G.726 sample becomes one A-law byte. At 24 kbit/s a sample takes 3 bits, so 120
            // bytes become 120 * 8 / 3 = 320.
            EXPECT_EQ(have.head().FrameSize, want.head().FrameSize * 8 / (want.head().Codec - 2));
            continue;
        }
        // The raw comparison includes FrameSize, so wantHead must already hold the normalised
        // length.
        ASSERT_EQ(std::memcmp(&have.head(), &wantHead, 40), 0) << "header of frame " << i;
        ASSERT_TRUE(Bytes(have.payload(), have.payload() + have.head().FrameSize) == wantPayload) << "frame " << i;
        if (want.head().FrameType == 'I')
            ++keys;
        if (!audio)
            lastVideo = want.head().Time;
    }

    unsigned long long b = 0, e = 0;
    ASSERT_EQ(r.GetTimeRange(b, e), 0);
    EXPECT_EQ(b, frames[0].head().Time);
    // The range ends at the last video frame, even if sound runs on after it.
    EXPECT_EQ(e, lastVideo);
    EXPECT_EQ(r.GetKeyFrameCount(), int(keys));

    // Seeking lands on the last key frame at or before the time.
    std::vector<const MediaFrame*> keyFrames;
    // These pointers refer into frames, which must not be resized or reordered from here on.
    for (const MediaFrame& f : frames)
        if (f.head().FrameType == 'I')
            keyFrames.push_back(&f);
    ASSERT_GE(keyFrames.size(), 2u);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    // One microsecond either side of the second key frame separates it from the first. Time 0,
    // before the recording, is clamped to the first key frame, and the largest value to the last.
    struct SeekCase {
        unsigned long long t;
        const MediaFrame* want;
    } seeks[] = {{keyFrames[1]->head().Time + 1, keyFrames[1]},
                 {keyFrames[1]->head().Time - 1, keyFrames[0]},
                 {keyFrames[1]->head().Time, keyFrames[1]},
                 {0, keyFrames[0]},
                 {~0ull, keyFrames.back()}};
    for (const SeekCase& s : seeks) {
        ASSERT_EQ(r.SeekByTime(s.t), 0);
        int size = int(buf.size());
        ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
        EXPECT_EQ(reinterpret_cast<VQFrameHead*>(buf.data())->Time, s.want->head().Time) << s.t;
    }
    for (int k = 0; k < int(keys); ++k) {
        ASSERT_EQ(r.SeekByKeyFrameIndex(k), 0) << k;
        int size = int(buf.size());
        ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
        EXPECT_EQ(reinterpret_cast<VQFrameHead*>(buf.data())->Time, keyFrames[size_t(k)]->head().Time);
    }
    // Valid indexes run from 0 to the count minus one; the count itself and negative values are
    // refused.
    EXPECT_EQ(r.SeekByKeyFrameIndex(int(keys)), -1);
    EXPECT_EQ(r.SeekByKeyFrameIndex(-1), -1);

    // A buffer too small for the next frame is refused without overrun.
    ASSERT_EQ(r.SeekByKeyFrameIndex(0), 0);
    // The capacity passed in is what counts, not the real size of buf.
    int tiny = 100;
    EXPECT_EQ(r.ReadFrame(buf.data(), tiny), -1);
    EXPECT_EQ(r.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, Mp4RoundTrip,
                         ::testing::Values(RoundTripCase{"h264", "alaw", false}, RoundTripCase{"h264", "alaw", true},
                                           RoundTripCase{"h265", "aac", false},
                                           RoundTripCase{"mjpeg", "mulaw", true},
                                           RoundTripCase{"h264", "g726_24", false}),
                         [](const auto& info) {
                             // Test names must be unique within a suite; without the suffix both
                             // h264 with alaw rows would have the same name.
                             return std::string(info.param.video) + "_" + info.param.audio +
                                    (info.param.packHeads ? "_packheads" : "");
                         });

// Synthetic H.264-like frames: only the frame record matters to the index.
MediaFrame Fake(char type, uint64_t t, uint8_t tag)
{
    // The payload starts with the same NAL byte for every type, so I, P and V differ only in the
    // frame head. The tag makes each payload distinct.
    MediaFrame f = vqtest::MakeFrame(type, VQ_CODEC_H264, t, {0, 0, 0, 1, 0x65, tag, 0x11, 0x22});
    f.head().VideoHead.Width = 64;
    f.head().VideoHead.Height = 64;
    return f;
}

TEST(Mp4RecordFile, VirtualKeyFramesNeedTheirKeyFrame)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("v.mp4");
    const uint64_t ms = 1000;
    std::vector<MediaFrame> frames = {Fake('I', kFileT0, 1),           Fake('V', kFileT0 + 40 * ms, 2),
                                      Fake('P', kFileT0 + 80 * ms, 3),  Fake('V', kFileT0 + 120 * ms, 4),
                                      Fake('P', kFileT0 + 160 * ms, 5), Fake('I', kFileT0 + 200 * ms, 6)};
    {
        CVQMP4RecordFile w;
        ASSERT_EQ(w.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
        for (MediaFrame& f : frames) {
            int size = f.length();
            ASSERT_EQ(w.WriteFrame(f.bytes.data(), size, nullptr), 0);
        }
        ASSERT_EQ(w.Close(), 0);
    }
    CVQMP4RecordFile r;
    ASSERT_EQ(r.Open(path.c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), 0);
    EXPECT_EQ(r.GetKeyFrameCount(), 4);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    // Returns a copy of the head, because the next read overwrites buf.
    auto next = [&]() {
        int size = int(buf.size());
        EXPECT_EQ(r.ReadFrame(buf.data(), size), 0);
        return *reinterpret_cast<VQFrameHead*>(buf.data());
    };

    // Seek to the second V frame: its I frame first, marked reference-only, then the V frame.
    ASSERT_EQ(r.SeekByTime(kFileT0 + 130 * ms), 0);
    VQFrameHead h = next();
    EXPECT_EQ(h.Time, kFileT0);
    EXPECT_EQ(h.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY, VQ_FRAME_FLAG_REFERENCE_ONLY);
    h = next();
    EXPECT_EQ(h.Time, kFileT0 + 120 * ms);
    EXPECT_EQ(h.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY, 0);
    h = next();
    EXPECT_EQ(h.Time, kFileT0 + 160 * ms);

    // The second frame is a V frame: the range starts at it, and a seek to the start
    // gives the leading I frame for decoding only, then the V frame.
    unsigned long long b = 0, e = 0;
    ASSERT_EQ(r.GetTimeRange(b, e), 0);
    EXPECT_EQ(b, kFileT0 + 40 * ms);
    EXPECT_EQ(e, kFileT0 + 200 * ms);
    ASSERT_EQ(r.SeekByTime(0), 0);
    h = next();
    EXPECT_EQ(h.Time, kFileT0);
    EXPECT_TRUE(h.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY);
    h = next();
    EXPECT_EQ(h.Time, kFileT0 + 40 * ms);
}

TEST(Mp4RecordFile, WriteSideRulesAndMidnight)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("w.mp4");
    CVQMP4RecordFile w;
    // The failed open leaves the object usable, as the next open on it succeeds.
    EXPECT_EQ(w.Open(dir.file("no/such/dir.mp4").c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), -2);
    ASSERT_EQ(w.Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0), 0);
    std::vector<unsigned char> buf(64);
    int size = int(buf.size());
    // A file opened for writing refuses reads and seeks.
    EXPECT_EQ(w.ReadFrame(buf.data(), size), -1);
    EXPECT_EQ(w.SeekByTime(0), -1);
    // 2023-11-14 23:59:59.8 UTC onwards: the fifth check after midnight reports it.
    const uint64_t lateEvening = 1700006399800000ULL;
    // Frames are 40 ms apart, so frame 5 falls exactly on midnight and is the first one checked on
    // the new day. Frames 5 to 9 make five checks, hence the report at 9.
    int crossed = -1;
    for (int i = 0; i < 10; ++i) {
        MediaFrame f = Fake(i == 0 ? 'I' : 'P', lateEvening + uint64_t(i) * 40000, uint8_t(i));
        int n = f.length();
        const int r = w.WriteFrame(f.bytes.data(), n, nullptr);
        // 2 reports the day change and is not an error: the frame is still recorded, as the end
        // time below shows.
        ASSERT_TRUE(r == 0 || r == 2);
        if (r == 2 && crossed < 0)
            crossed = i;
    }
    EXPECT_EQ(crossed, 9);
    unsigned long long b, e, wb, we;
    std::string p;
    ASSERT_EQ(w.GetTimeRangeV1(b, e, p, wb, we), 0);
    EXPECT_EQ(p, path);
    EXPECT_EQ(b, lateEvening);
    EXPECT_EQ(e, lateEvening + 9 * 40000);
    EXPECT_GT(wb, 0u);
    EXPECT_EQ(w.Close(), 0);
    // Closing twice is allowed and answers 0 again.
    EXPECT_EQ(w.Close(), 0);
}

TEST(Mp4RecordFile, OpenCodes)
{
    vqtest::TempDir dir;
    CVQMP4RecordFile a;
    EXPECT_EQ(a.Open(dir.file("missing.mp4").c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), -1);
    // Only the first four bytes carry the mark and the rest is zero, yet the file gets its own
    // code, distinct from the one for a missing file.
    Bytes imkh(200, 0);
    std::memcpy(imkh.data(), "IMKH", 4);
    WriteAll(dir.file("imkh.mp4"), imkh);
    CVQMP4RecordFile b;
    EXPECT_EQ(b.Open(dir.file("imkh.mp4").c_str(), true, nullptr, true, nullptr, false, 0, nullptr, 0), -5);
    mp4_demuxer d;
    // The demuxer numbers its errors differently from the record file: a missing file is -2 here
    // but -1 from Open.
    EXPECT_EQ(d.open(dir.file("missing.mp4").c_str()), -2);
}

} // namespace

namespace {

// On Linux /dev/full can be opened, but every write to it fails for lack of space. Because frames
// are buffered, WriteFrame can succeed and the failure appears only when Close flushes, so a
// recording is known to be complete only once Close has answered 0.
TEST(Mp4RecordFile, FullDeviceFailsTheRecording)
{
    CVQMP4RecordFile w;
    if (w.Open("/dev/full", false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
        GTEST_SKIP() << "no /dev/full";
    MediaFrame f = Fake('I', kFileT0, 1);
    int size = f.length();
    EXPECT_EQ(w.WriteFrame(f.bytes.data(), size, nullptr), 0); // still in the write buffer
    EXPECT_EQ(w.Close(), -1);
}

} // namespace
