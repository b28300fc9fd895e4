// AVI_repair completes files whose writer never closed them: the complete chunks get
// their index, their time table and a header that describes them.
#include "avi_test_helpers.h"

#include <filesystem>

#include "avilib.h"

using namespace avitest;
using vqtest::MakeFrame;
using vqtest::TempDir;

namespace {

constexpr uint64_t kRepairT0 = 1700000000000000ULL;

// Writes the frames and copies the file as it stands before the writer closes it.
std::string WriteUnclosed(const TempDir& dir, const std::vector<MediaFrame>& frames)
{
    const std::string cut = dir.file("cut.avi");
    // A positive result is not an error: 2 reports that midnight was crossed and the frame was
    // still written. So a negative result alone fails here.
    for (int result : WriteCopyingBeforeClose(dir.file("live.avi"), cut, frames))
        EXPECT_GE(result, 0);
    return cut;
}

TEST(AviRepair, FileCutOffMidChunkBecomesReadable)
{
    // The writer would drop the frames before the first key frame anyway. Removing them here lets
    // the list be compared with the file frame by frame.
    const std::vector<MediaFrame> kept = FromFirstKey(LoadFixture("h264", "alaw"));
    ASSERT_GT(kept.size(), 10u);
    TempDir dir;
    const std::string cut = WriteUnclosed(dir, kept);
    auto bytes = Slurp(cut);
    // The record after the payload is at least 40 bytes long, so cutting 30 leaves the payload
    // whole but the record broken. Such a chunk counts as incomplete and must disappear.
    bytes.resize(bytes.size() - 30); // inside the last chunk's trailing record
    Spit(cut, bytes);

    CVQAVIRecordFile before;
    EXPECT_EQ(OpenForRead(before, cut), 0) << "an unclosed file still opens through a scan";
    before.Close();

    ASSERT_EQ(AVI_repair(cut.c_str()), 0) << AVI_strerror();
    const auto repaired = Slurp(cut);
    // A file still being written has 0x20 in the first byte, so this tells whether the repair also
    // marked the header as closed.
    const unsigned char closedFlags[4] = {0x30, 0x00, 0x01, 0x00};
    EXPECT_EQ(std::memcmp(repaired.data() + 44, closedFlags, 4), 0);

    // Everything but the last frame, whose chunk was cut, has to survive byte for byte.
    const std::vector<MediaFrame> complete(kept.begin(), kept.end() - 1);
    const std::vector<MediaFrame> back = ReadFile(cut);
    ASSERT_EQ(back.size(), complete.size());
    for (size_t i = 0; i < back.size(); ++i)
        ASSERT_TRUE(back[i].bytes == complete[i].bytes) << "frame " << i;

    // The time table came back too: time range and seeking work.
    CVQAVIRecordFile r;
    ASSERT_EQ(OpenForRead(r, cut), 0);
    unsigned long long begin = 0, end = 0;
    ASSERT_EQ(r.GetTimeRange(begin, end), 0);
    // The time range spans video frames alone, so sound times are left out of the expected end
    // even when a sound frame comes last.
    uint64_t lastVideo = 0;
    size_t videoFrames = 0, soundFrames = 0;
    for (const MediaFrame& m : complete) {
        if (m.head().FrameType == VQ_FRAME_A) {
            ++soundFrames;
        } else {
            lastVideo = m.head().Time;
            ++videoFrames;
        }
    }
    EXPECT_EQ(begin, kept.front().head().Time);
    EXPECT_EQ(end, lastVideo);
    // A seek goes to the last key frame at or before the time. The fixture has one 1.0 s after its
    // first frame, so asking for 1.5 s must return that one.
    ASSERT_EQ(r.SeekByTime(kept.front().head().Time + 1500000), 0);
    const auto afterSeek = ReadAll(r, 1);
    ASSERT_EQ(afterSeek.size(), 1u);
    EXPECT_EQ(afterSeek[0].head().FrameType, 'I');
    EXPECT_EQ(afterSeek[0].head().Time, kept.front().head().Time + 1000000);

    // Other programs accept it.
    const std::string video = ProbeStream(cut, "v:0", "nb_frames,nb_read_packets");
    // nb_frames is what the header states, while nb_read_packets is counted by reading the chunks.
    // Checking both shows that the repaired header agrees with the contents.
    EXPECT_NE(video.find("nb_frames=" + std::to_string(videoFrames)), std::string::npos) << video;
    EXPECT_NE(video.find("nb_read_packets=" + std::to_string(videoFrames)), std::string::npos) << video;
    const std::string sound = ProbeStream(cut, "a:0", "nb_read_packets");
    EXPECT_NE(sound.find("nb_read_packets=" + std::to_string(soundFrames)), std::string::npos) << sound;
    int status = -1;
    EXPECT_EQ(DecodeComplaints(cut, &status), "");
    EXPECT_EQ(status, 0);
}

MediaFrame Video(char type, uint64_t time)
{
    // 33 payload bytes plus the 40-byte header make 73 bytes of chunk data. That is odd, so a pad
    // byte follows, and a whole chunk takes 8 + 73 + 40 + 1 = 122 bytes.
    MediaFrame f = MakeFrame(type, VQ_CODEC_H264, time, std::vector<unsigned char>(33, 0x42));
    f.head().VideoHead = {64, 48, 25, 0, 0};
    return f;
}

TEST(AviRepair, TenVideoAndFiveSoundChunksGiveFifteenEntries)
{
    std::vector<MediaFrame> in;
    // Frames 0, 4 and 8 are key frames, and each of the five odd ones is followed by a sound
    // frame. The counts checked below, 3 keys, 10 video and 5 sound, come from this pattern.
    for (int i = 0; i < 10; ++i) {
        in.push_back(Video(i % 4 == 0 ? 'I' : 'P', kRepairT0 + i * 1000000ULL));
        if (i % 2 == 1) {
            MediaFrame s =
                MakeFrame('A', VQ_ACODEC_ALAW, kRepairT0 + i * 1000000ULL + 1, std::vector<unsigned char>(164, 1));
            s.head().AudioHead = {8000, 1, 16, 164};
            in.push_back(s);
        }
    }
    TempDir dir;
    const std::string cut = WriteUnclosed(dir, in);
    ASSERT_EQ(AVI_repair(cut.c_str()), 0);
    const auto b = Slurp(cut);
    EXPECT_EQ(U32At(b, 4), b.size() - 8);
    EXPECT_EQ(U32At(b, 48), 10u);  // avih frames
    EXPECT_EQ(U32At(b, 56), 2u);   // streams
    EXPECT_EQ(U32At(b, 140), 10u); // video length
    EXPECT_EQ(U32At(b, 264), 5u);  // sound length: 5 x 160 bytes / 160
    // With a sound stream the padding chunk starts at 320 and holds the duration 12 bytes in. Ten
    // frames one second apart span 9 seconds, not 10.
    EXPECT_EQ(U32At(b, 320 + 12), 9u) << "duration in seconds";

    // Chunks: 10 x (8 + 73 + 40 + 1) + 5 x (8 + 160 + 48)
    const size_t idx = 2048 + 10 * 122 + 5 * 216;
    // The list size counts from the "movi" tag at 2044 up to the index: 4348 - 2044 = 2304.
    EXPECT_EQ(U32At(b, 2040), idx - 2044);
    ASSERT_EQ(TagAt(b, idx), "idx1");
    ASSERT_EQ(U32At(b, idx + 4), 15u * 16u);
    int keys = 0, video = 0, sound = 0;
    // An index entry is 16 bytes, with the chunk tag first and the flags 4 bytes in. Key chunks
    // carry "00db" and flag 16, the others flag 0.
    for (size_t e = idx + 8; e < idx + 8 + 15 * 16; e += 16) {
        const std::string tag = TagAt(b, e);
        if (tag == "00db") {
            ++keys;
            EXPECT_EQ(U32At(b, e + 4), 16u);
        } else {
            EXPECT_EQ(U32At(b, e + 4), 0u);
        }
        video += tag[0] == '0' && tag[1] == '0';
        sound += tag == "01wb";
    }
    EXPECT_EQ(keys, 3);
    EXPECT_EQ(video, 10);
    EXPECT_EQ(sound, 5);
    const size_t table = idx + 8 + 15 * 16;
    ASSERT_EQ(TagAt(b, table), "JUNK");
    // The time table has 8 bytes for each of the 10 video frames and none for sound, so entry 9 is
    // the last video time.
    ASSERT_EQ(U32At(b, table + 4), 80u);
    EXPECT_EQ(U64At(b, table + 8 + 8 * 9), kRepairT0 + 9000000ULL);
    EXPECT_EQ(table + 8 + 80, b.size());
}

TEST(AviRepair, LeavesClosedFilesAloneAndRefusesOthers)
{
    TempDir dir;
    const std::string done = dir.file("done.avi");
    WriteAll(done, {Video('I', kRepairT0)});
    const auto before = Slurp(done);
    EXPECT_EQ(AVI_repair(done.c_str()), 0);
    // Repairing a closed file must succeed without changing a byte, so it can be run on a file
    // whose state is unknown.
    EXPECT_TRUE(Slurp(done) == before);

    const std::string text = dir.file("text.avi");
    // At 4096 bytes this is longer than the 2048-byte header, so it is refused for its contents
    // and not for being short.
    Spit(text, std::vector<unsigned char>(4096, 'x'));
    EXPECT_EQ(AVI_repair(text.c_str()), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_NO_AVI);

    const std::string tiny = dir.file("tiny.avi");
    // The first 100 bytes of a good file carry the right tags but end inside the header, which
    // gives a read error and not "no AVI".
    Spit(tiny, std::vector<unsigned char>(before.begin(), before.begin() + 100));
    EXPECT_EQ(AVI_repair(tiny.c_str()), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_READ);

    EXPECT_EQ(AVI_repair(dir.file("missing.avi").c_str()), -1);
    EXPECT_EQ(AVI_errno, AVI_ERR_OPEN);
}

} // namespace
