// AVI files made by ffmpeg carry no frame headers: they are read through the FFmpeg
// fallback, and what it hands out must agree with ffprobe packet for packet.
#include "avi_test_helpers.h"

#include <cmath>

#include "toolkit/vq_ffmpeg_input.h"

using namespace avitest;
using vqtest::TempDir;

namespace {

// The file with sound as stream 0, so that its first chunk is sound.
std::string SoundFirstAvi()
{
    // Made once and kept in the fixture directory; later calls return the finished file.
    const std::string path = vqtest::FixtureDir() + "/avi_sound_first.avi";
    if (std::ifstream(path).good())
        return path;
    // ffmpeg writes under a temporary name and the rename comes last, so an interrupted run leaves
    // no half-written file under the name tested above.
    const std::string tmp = path + ".tmp.avi";
    int status = -1;
    // Mapping 0:a before 1:v makes sound stream 0. 320 samples at 8000 Hz last 40 ms, as long as
    // one picture at 25 a second, so the two streams alternate evenly. There are no B-frames, and
    // a key frame comes at least every 25 pictures.
    vqtest::RunCapture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=2:samples_per_frame=320", "-f", "lavfi", "-i",
                        "testsrc2=size=176x144:rate=25:duration=2", "-map", "0:a", "-map", "1:v", "-c:a", "pcm_alaw",
                        "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "25",
                        "-pix_fmt", "yuv420p", "-fflags", "+bitexact", tmp},
                       &status);
    EXPECT_EQ(status, 0);
    std::rename(tmp.c_str(), path.c_str());
    return path;
}

// What the fallback should hand out: packets from the first video key frame on.
std::vector<ProbePacket> ExpectedFrames(const std::string& path)
{
    std::vector<ProbePacket> all = ProbePackets(path), out;
    bool keySeen = false;
    for (const ProbePacket& p : all) {
        // Once set, the flag stays set: sound ahead of the first key picture is left out, and what
        // follows is kept in file order.
        if (p.video && p.key)
            keySeen = true;
        if (keySeen)
            out.push_back(p);
    }
    return out;
}

// Reads the file through the record class and compares it by position with ffprobe's packets, so a
// lost, added or reordered frame shows up as well as a wrong header field. The sound checks fit
// 8000 Hz mono codecs that carry the 4-byte pack header; AAC has a test of its own.
void ExpectAgreesWithFfprobe(const std::string& path, uint8_t videoCodec, uint8_t audioCodec)
{
    // Lets the fallback open files for as long as this object lives.
    FfmpegReady ready;
    bool fallback = false;
    const std::vector<MediaFrame> frames = ReadFile(path, &fallback);
    EXPECT_TRUE(fallback);
    const std::vector<ProbePacket> want = ExpectedFrames(path);
    ASSERT_EQ(frames.size(), want.size());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].head().FrameType, 'I') << "frames start at a key frame";

    const std::vector<ProbePacket> all = ProbePackets(path);
    // Counted over all packets, not just the expected ones: the last check then also fails if
    // pictures were skipped before the first key frame.
    size_t probeVideo = 0;
    for (const ProbePacket& p : all)
        probeVideo += p.video;
    size_t video = 0, sound = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const VQFrameHead& h = frames[i].head();
        const ProbePacket& p = want[i];
        EXPECT_EQ(std::string(h.Magic, 4), "ZKFm");
        EXPECT_EQ(h.Channel, 0);
        EXPECT_EQ(h.Time, h.Time2);
        // ffprobe gives seconds and the frame head microseconds, so one microsecond is left for
        // rounding.
        EXPECT_NEAR(static_cast<double>(h.Time), p.time * 1e6, 1.0) << "frame " << i;
        if (p.video) {
            ++video;
            EXPECT_EQ(h.FrameType, p.key ? 'I' : 'P') << i;
            EXPECT_EQ(h.Codec, videoCodec);
            // Pictures and sound are numbered separately, each from 1; the counter was raised just
            // above.
            EXPECT_EQ(h.FrameNo, video);
            EXPECT_EQ(h.FrameSize, static_cast<uint32_t>(p.size));
            EXPECT_EQ(h.VideoHead.FrameRate, 25) << "the stream's own rate";
            EXPECT_EQ(frames[i].bytes[37], 78);
            EXPECT_EQ(h.VideoHead.PictureFlags, 1);
        } else {
            ++sound;
            EXPECT_EQ(h.FrameType, 'A');
            EXPECT_EQ(h.Codec, audioCodec);
            EXPECT_EQ(h.FrameNo, sound);
            // Four bytes come before the sound data: 0x00, 0x01, then the data's length in 16-bit
            // units, low byte first. A 320-byte packet gives a FrameSize of 324 and a length of
            // 160, stored as 0xA0, 0x00.
            EXPECT_EQ(h.FrameSize, static_cast<uint32_t>(p.size + 4));
            EXPECT_EQ(h.AudioHead.PackLen, h.FrameSize);
            EXPECT_EQ(h.AudioHead.SampleRate, 8000u);
            EXPECT_EQ(h.AudioHead.Channels, 1);
            EXPECT_EQ(h.AudioHead.BitsPerSample, 16);
            const unsigned char* pack = frames[i].payload();
            EXPECT_EQ(pack[0], 0x00);
            EXPECT_EQ(pack[1], 0x01);
            EXPECT_EQ(pack[2] | (pack[3] << 8), p.size / 2);
        }
    }
    EXPECT_EQ(video, probeVideo) << "every video packet of ffprobe -count_packets";
}

TEST(AviFallback, H264WithoutBFrames)
{
    ExpectAgreesWithFfprobe(vqtest::MediaFixture("h264", "alaw", "avi"), VQ_CODEC_H264, VQ_ACODEC_ALAW);
}

TEST(AviFallback, Mjpeg)
{
    ExpectAgreesWithFfprobe(vqtest::MediaFixture("mjpeg", "mulaw", "avi"), VQ_CODEC_MJPEG, VQ_ACODEC_ULAW);
}

// At 8000 samples a second, 32 kbit/s means 4 bits a sample, which tells this variant from the
// other G.726 rates.
TEST(AviFallback, G726IsMappedByItsBitsPerSample)
{
    ExpectAgreesWithFfprobe(vqtest::MediaFixture("mjpeg", "g726_32", "avi"), VQ_CODEC_MJPEG, VQ_ACODEC_G726_32);
}

// AAC travels in ADTS framing: the fallback puts an ADTS header with the stream's own
// sampling index in front of each raw AAC packet.
TEST(AviFallback, AacGetsAnAdtsHeader)
{
    FfmpegReady ready;
    const std::string path = vqtest::MediaFixture("h264", "aac_16000", "avi");
    const std::vector<MediaFrame> frames = ReadFile(path);
    // The raw packet sizes by ffprobe, without sound before the first key picture, because the
    // fallback does not hand that out either.
    std::vector<int> sizes;
    for (const ProbePacket& p : ExpectedFrames(path))
        if (!p.video)
            sizes.push_back(p.size);
    size_t sound = 0;
    for (const MediaFrame& m : frames) {
        if (m.head().FrameType != VQ_FRAME_A)
            continue;
        // Stops the test before an extra sound frame would read past the end of sizes.
        ASSERT_LT(sound, sizes.size());
        const unsigned char* a = m.payload();
        EXPECT_EQ(m.head().Codec, VQ_ACODEC_AAC);
        // The 7 bytes are the ADTS header; the 4-byte pack header of the other sound codecs is not
        // added here.
        EXPECT_EQ(m.head().FrameSize, static_cast<uint32_t>(sizes[sound] + 7));
        EXPECT_EQ(m.head().AudioHead.PackLen, m.head().FrameSize);
        EXPECT_EQ(m.head().AudioHead.SampleRate, 16000u);
        EXPECT_EQ(a[0], 0xFF);
        // The low four bits of the sync word, then MPEG-4, layer 0 and no CRC, which is why the
        // header is 7 bytes and not 9.
        EXPECT_EQ(a[1], 0xF1);
        EXPECT_EQ((a[2] >> 2) & 0xF, 8) << "sampling index of 16000 Hz";
        // The 13-bit length includes the header. A raw packet of 100 bytes gives 107, stored as 0,
        // 13 and 3 in the three parts: 13 * 8 + 3 = 107.
        const uint32_t adtsLength = ((a[3] & 3u) << 11) | (a[4] << 3) | (a[5] >> 5);
        EXPECT_EQ(adtsLength, m.head().FrameSize);
        ++sound;
    }
    EXPECT_EQ(sound, sizes.size());
    // Keeps the test from passing on a file that gave no sound at all.
    EXPECT_GT(sound, 10u);
}

// The file begins with sound, yet the first frame handed out must be the key picture, so the sound
// before it is dropped.
TEST(AviFallback, FirstChunkIsSound)
{
    const std::string path = SoundFirstAvi();
    const std::vector<ProbePacket> all = ProbePackets(path);
    ASSERT_FALSE(all.empty());
    ASSERT_FALSE(all[0].video) << "the fixture must start with sound";
    ExpectAgreesWithFfprobe(path, VQ_CODEC_H264, VQ_ACODEC_ALAW);
}

// The same fixture opens in the tests where the library is ready, so the refusal here comes from
// the library's state and not from the file.
TEST(AviFallback, NeedsTheCodecLibraryReady)
{
    FfmpegReady notReady(false);
    CVQAVIRecordFile f;
    EXPECT_EQ(OpenForRead(f, vqtest::MediaFixture("h264", "alaw", "avi")), -1);
}

// A file without a picture the player can show is refused with one line that says why: the
// codec of the picture stream it does not play, or that there is no picture stream.
TEST(AviFallback, ARefusedFileNamesWhatIsMissing)
{
    FfmpegReady ready;
    const std::string mpeg4 = vqtest::FfmpegFixture(
        "avi_mpeg4_part2.avi", {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=1", "-f", "lavfi", "-i",
                                "sine=sample_rate=8000:duration=1", "-c:v", "mpeg4", "-c:a", "pcm_alaw"});
    const std::string soundOnly = vqtest::MediaFixture("none", "alaw", "avi", 1);
    ASSERT_FALSE(mpeg4.empty());
    ASSERT_FALSE(soundOnly.empty());
    const std::pair<std::string, std::string> rows[] = {
        {mpeg4, "[VQ_AVI] video codec mpeg4 is not played\n"},
        {soundOnly, "[VQ_AVI] no video stream\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        // The name given here is the tag in brackets at the start of the printed line.
        vq::FfmpegInput input("VQ_AVI");
        // The whole output is compared, so a second line would fail the test as much as a wrong
        // one.
        testing::internal::CaptureStdout();
        const bool opened = input.Open(row.first.c_str());
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(opened);
        EXPECT_EQ(said, row.second);
    }
    // The record file refuses it the same way.
    CVQAVIRecordFile f;
    // Here too the reason must be printed just once, with nothing added by the record file.
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenForRead(f, mpeg4), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), rows[0].second);
}

TEST(AviFallback, TimeRangeAndSeek)
{
    FfmpegReady ready;
    CVQAVIRecordFile f;
    ASSERT_EQ(OpenForRead(f, vqtest::MediaFixture("h264", "alaw", "avi")), 0);
    ASSERT_TRUE(f.IsFallback());
    unsigned long long begin = 1, end = 0;
    ASSERT_EQ(f.GetTimeRange(begin, end), 0);
    EXPECT_EQ(begin, 0u);
    // The fixture lasts two seconds; a tenth of a second is allowed because the streams need not
    // end together.
    EXPECT_NEAR(static_cast<double>(end), 2e6, 1e5);
    // A file read through the fallback reports no key frames, although the seek below lands on
    // one.
    EXPECT_EQ(f.GetKeyFrameCount(), 0);

    ASSERT_EQ(f.SeekByTime(1500000), 0);
    const auto frames = ReadAll(f, 3);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].head().FrameType, 'I');
    EXPECT_EQ(frames[0].head().Time, 1000000u) << "the last key frame at or before 1.5 s";
}

// An ffmpeg AVI whose video stream header gives a frame rate of 0.
TEST(AviFallback, FrameRateZeroDoesNotCrash)
{
    FfmpegReady ready;
    TempDir dir;
    auto bytes = Slurp(vqtest::MediaFixture("h264", "alaw", "avi"));
    // Finds the video stream header by its type. 0 can stand for not found, because the file
    // begins with RIFF. In that header the scale lies 20 bytes after the type and the rate 24.
    size_t vids = 0;
    for (size_t i = 0; i + 4 < bytes.size() && !vids; ++i)
        if (std::memcmp(bytes.data() + i, "vids", 4) == 0)
            vids = i;
    ASSERT_NE(vids, 0u);
    PutU32At(bytes, vids + 20, 0); // scale
    PutU32At(bytes, vids + 24, 0); // rate
    PutU32At(bytes, 32, 0);        // avih microseconds per frame
    const std::string path = dir.file("rate0.avi");
    Spit(path, bytes);
    bool fallback = false;
    const std::vector<MediaFrame> frames = ReadFile(path, &fallback);
    EXPECT_TRUE(fallback);
    // Two seconds at 25 pictures a second are about 50 pictures, so more than 40 frames show that
    // reading did not stop early.
    EXPECT_GT(frames.size(), 40u);
    CVQAVIRecordFile f;
    ASSERT_EQ(OpenForRead(f, path), 0);
    unsigned long long begin = 0, end = 0;
    f.GetTimeRange(begin, end); // whatever the duration, no crash
    // The seek may fail without a usable rate, but if it reports success there must be a frame to
    // read.
    if (f.SeekByTime(500000) == 0)
        EXPECT_FALSE(ReadAll(f, 1).empty());
}

// Our own writer given a frame rate of 0: the header says 0 microseconds per frame.
TEST(AviFallback, OurFileWithFrameRateZeroReadsBack)
{
    TempDir dir;
    const std::string path = dir.file("own0.avi");
    MediaFrame f = vqtest::MakeFrame('I', VQ_CODEC_H264, 1700000000000000ULL, std::vector<unsigned char>(10, 1));
    // With a single frame there is no step between two pictures either, so the writer has nothing
    // to derive a rate from.
    f.head().VideoHead.FrameRate = 0;
    WriteAll(path, {f});
    const auto b = Slurp(path);
    EXPECT_EQ(U32At(b, 32), 0u);
    const auto back = ReadFile(path);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].bytes == f.bytes);
}

} // namespace
