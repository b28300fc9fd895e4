// What our AVI writer makes of AAC sound and of a source's gaps, as other programs and our
// own reader and repair read it: AAC as AVI carries it (ffmpeg's own layout), empty chunks
// where pictures are missing.
#include "avi_test_helpers.h"

#include <filesystem>

#include "avilib.h"

using namespace avitest;
using vqtest::TempDir;

namespace {

// The sound stream's fields that ffmpeg's AVI writer decides, as ffprobe reads them.
std::string SoundLayout(const std::string& path)
{
    return ProbeStream(path, "a:0", "codec_name,codec_tag,sample_rate,channels,time_base");
}

TEST(AviAac, LaidOutAsOtherWritersDoAndReadBackWhole)
{
    for (const char* sound : {"aac", "aac_16000"}) {
        SCOPED_TRACE(sound);
        const std::string media = vqtest::MediaFixture("h264", sound, "mkv", 2);
        ASSERT_FALSE(media.empty());
        std::vector<MediaFrame> frames;
        ASSERT_TRUE(vqtest::LoadMediaFrames(media, frames));
        frames = FromFirstKey(frames);
        TempDir dir;
        const std::string ours = dir.file("ours.avi");
        const std::string theirs = dir.file("theirs.avi");
        WriteAll(ours, frames);
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-nostdin", "-i", media, "-c", "copy", "-bsf:v", "h264_mp4toannexb", theirs});

        const std::string layout = SoundLayout(ours);
        EXPECT_NE(layout.find("codec_name=aac"), std::string::npos) << layout;
        EXPECT_EQ(layout, SoundLayout(theirs));
        size_t sound = 0;
        for (const MediaFrame& f : frames)
            sound += f.head().FrameType == VQ_FRAME_A;
        const std::string packets = ProbeStream(ours, "a:0", "nb_read_packets");
        EXPECT_NE(packets.find("nb_read_packets=" + std::to_string(sound)), std::string::npos) << packets;
        int status = -1;
        EXPECT_EQ(DecodeComplaints(ours, &status), "");
        EXPECT_EQ(status, 0);

        const std::vector<MediaFrame> back = ReadFile(ours);
        ASSERT_EQ(back.size(), frames.size());
        for (size_t i = 0; i < back.size(); ++i)
            EXPECT_TRUE(back[i].bytes == frames[i].bytes) << "frame " << i;
    }
}

// Several ADTS frames in one sound frame (as a device may send them) become one chunk each.
TEST(AviAac, EveryAdtsFrameIsAChunk)
{
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(vqtest::MediaFixture("h264", "aac", "mkv", 2), frames));
    frames = FromFirstKey(frames);
    std::vector<MediaFrame> joined;
    size_t sound = 0;
    for (const MediaFrame& f : frames) {
        if (f.head().FrameType == VQ_FRAME_A && !joined.empty() && joined.back().head().FrameType == VQ_FRAME_A) {
            joined.back().bytes.insert(joined.back().bytes.end(), f.bytes.begin() + VQ_FRAME_HEAD_SIZE, f.bytes.end());
            joined.back().head().FrameSize += f.head().FrameSize;
        } else {
            joined.push_back(f);
        }
        sound += f.head().FrameType == VQ_FRAME_A;
    }
    TempDir dir;
    const std::string path = dir.file("joined.avi");
    WriteAll(path, joined);
    const std::string layout = ProbeStream(path, "a:0", "nb_read_packets");
    EXPECT_NE(layout.find("nb_read_packets=" + std::to_string(sound)), std::string::npos) << layout;
    EXPECT_EQ(DecodeComplaints(path), "");
}

MediaFrame Picture(char type, uint64_t time)
{
    MediaFrame f = vqtest::MakeFrame(type, VQ_CODEC_H264, time, {0, 0, 0, 1, 0x65, 0x11, 0x22});
    f.head().VideoHead = {64, 48, 25, 0, 0};
    return f;
}

// Pictures 0-9 and 20-29 of a 25/1 stream, then 30-39: ten empty chunks hold the gap. Our
// reader hands out the pictures (no empty ones) with their times, seeks by time past the
// gap, and a repair of the unclosed file keeps the empty chunks.
TEST(AviGaps, EmptyChunksHoldTheGap)
{
    constexpr uint64_t t0 = 1700000000000000ULL;
    std::vector<MediaFrame> frames;
    for (int i = 0; i < 40; ++i)
        if (i < 10 || i >= 20)
            frames.push_back(Picture(i % 10 == 0 ? 'I' : 'P', t0 + uint64_t(i) * 40000));
    TempDir dir;
    const std::string path = dir.file("gaps.avi");
    const std::string cut = dir.file("cut.avi");
    ASSERT_EQ(WriteCopyingBeforeClose(path, cut, frames), std::vector<int>(frames.size(), 0));
    const auto b = Slurp(path);
    EXPECT_EQ(U32At(b, 48), 40u) << "avih frames, empty ones included";
    EXPECT_EQ(U32At(b, 140), 40u) << "video length";
    EXPECT_EQ(U32At(b, 128), 40000u) << "scale";
    EXPECT_EQ(U32At(b, 132), 1000000u) << "rate";
    const std::vector<ProbePacket> packets = ProbePackets(path);
    ASSERT_EQ(packets.size(), frames.size());
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_NEAR(packets[i].time, double(frames[i].head().Time - t0) / 1e6, 1e-6) << i;

    const std::vector<MediaFrame> back = ReadFile(path);
    ASSERT_EQ(back.size(), frames.size());
    for (size_t i = 0; i < back.size(); ++i)
        EXPECT_TRUE(back[i].bytes == frames[i].bytes) << i;
    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, path), 0);
    ASSERT_EQ(r.SeekByTime(t0 + 25 * 40000), 0);
    const std::vector<MediaFrame> after = ReadAll(r, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].head().Time, t0 + 20 * 40000) << "the key frame after the gap";

    // The copy taken before the close holds every picture (the writer holds pictures only
    // until a gap is placed); the repair keeps its empty chunks in place.
    ASSERT_EQ(AVI_repair(cut.c_str()), 0);
    const std::vector<MediaFrame> repaired = ReadFile(cut);
    ASSERT_EQ(repaired.size(), frames.size());
    const std::vector<ProbePacket> cutPackets = ProbePackets(cut);
    ASSERT_EQ(cutPackets.size(), repaired.size());
    for (size_t i = 0; i < cutPackets.size(); ++i)
        EXPECT_NEAR(cutPackets[i].time, double(frames[i].head().Time - t0) / 1e6, 1e-6) << i;
}

// What the writer holds back is bounded whatever the frames say: sound that goes on while
// the pictures stop after a gap (a camera that lost its picture), and sound before the
// rate is known, reach the file as they come, not at its close.
TEST(AviGaps, HeldFramesAreBounded)
{
    constexpr uint64_t t0 = 1700000000000000ULL;
    for (int pictures : {1, 3}) {
        SCOPED_TRACE(pictures);
        std::vector<MediaFrame> frames;
        for (int i = 0; i < pictures; ++i)
            frames.push_back(Picture(i ? 'P' : 'I', t0 + uint64_t(i) * 40000 * (i > 1 ? 20 : 1)));
        for (int i = 0; i < 1000; ++i) {
            MediaFrame s = vqtest::MakeFrame('A', VQ_ACODEC_ALAW, t0 + uint64_t(i) * 20000, std::vector<unsigned char>(164, 1));
            s.head().AudioHead = {8000, 1, 16, 164};
            frames.push_back(s);
        }
        TempDir dir;
        const std::string path = dir.file("held.avi");
        const std::string cut = dir.file("cut.avi");
        ASSERT_EQ(WriteCopyingBeforeClose(path, cut, frames), std::vector<int>(frames.size(), 0));
        ASSERT_EQ(AVI_repair(cut.c_str()), 0);
        EXPECT_GE(ReadFile(cut).size(), frames.size() - 257);
    }
}

} // namespace
