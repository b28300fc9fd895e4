// The demuxer on damaged and hostile files: missing tables, counts beyond their
// payload, samples past the buffer or the file, oversized sizes, truncations. Each
// gives -1 (or the fallback code) and never reads outside its buffers. Also: a long
// recording given back whole, and the sample index reading the chunk tables only as far
// as its samples reach.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>

#include "mp4/mp4_demuxer.h"
#include "mp4/mp4_sample_index.h"
#include "mp4_test_util.h"

namespace {

using namespace mp4test;
using vqtest::MediaFrame;

// Builds MP4 images as byte vectors, edits or cuts them, writes them to a temporary directory and
// compares what the demuxer reports with the frames or damage put in. Muxed recordings come from
// OwnFile and the long-file test, while Box32, U32s and Glue assemble fragmented files that the
// muxer takes no part in. OpenBytes carries the open-and-count path for both kinds. The sample
// index is tested apart from files, over chunk tables in memory that count what is read. Frame
// times start from this one base, in microseconds.
constexpr uint64_t kDemuxT0 = 1700000000000000ULL;

// A small file of our own: H.264-like video and A-law sound.
Bytes OwnFile(const vqtest::TempDir& dir)
{
    // Six pictures and six sounds make 12 frames. Pictures 0 and 3 are key frames, and each sound
    // is stamped one microsecond after its picture, so the order by time is fixed. The 320 A-law
    // bytes last 40 ms at 8000 Hz, the same as the picture spacing.
    std::vector<MediaFrame> frames;
    for (int i = 0; i < 6; ++i) {
        MediaFrame v = vqtest::MakeFrame(i % 3 ? 'P' : 'I', VQ_CODEC_H264, kDemuxT0 + uint64_t(i) * 40000,
                                         {0, 0, 0, 1, 0x65, uint8_t(i), 0x11, 0, 0, 1, 0x41, 0x22, 0x33});
        v.head().VideoHead.Width = 64;
        v.head().VideoHead.Height = 48;
        frames.push_back(v);
        MediaFrame a = vqtest::MakeFrame('A', VQ_ACODEC_ALAW, kDemuxT0 + uint64_t(i) * 40000 + 1, Bytes(320, 0xD5));
        a.head().AudioHead.SampleRate = 8000;
        a.head().AudioHead.Channels = 1;
        a.head().AudioHead.BitsPerSample = 16;
        a.head().AudioHead.PackLen = 320;
        frames.push_back(a);
    }
    EXPECT_TRUE(Mux(dir.file("own.mp4"), frames));
    return ReadAll(dir.file("own.mp4"));
}

// Returns the code from open. Frames are counted only when the open succeeds and the caller asks
// for it; on a refused file framesRead keeps its earlier value, so callers set it beforehand. Each
// call overwrites the same case.mp4.
int OpenBytes(const vqtest::TempDir& dir, const Bytes& b, int* framesRead = nullptr)
{
    const std::string path = dir.file("case.mp4");
    WriteAll(path, b);
    mp4_demuxer d;
    const int r = d.open(path.c_str());
    if (r == 0 && framesRead) {
        std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
        int n = 0, size = 0;
        // The cap of 1000 ends the loop even if the demuxer never reports the end of the file.
        while (n < 1000 && d.ReadFrame(buf.data(), size, int(buf.size())) == 0)
            ++n;
        *framesRead = n;
    }
    return r;
}

// Overwrites four bytes in big-endian order, as MP4 stores its integers. The vector is not grown,
// so at + 3 must already lie inside it.
void Set32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

TEST(Mp4Demuxer, OwnFileReadsAndDamageIsRefused)
{
    vqtest::TempDir dir;
    const Bytes good = OwnFile(dir);
    int n = 0;
    ASSERT_EQ(OpenBytes(dir, good, &n), 0);
    // Six pictures plus six sounds. This shows that the undamaged bytes are readable, so a refusal
    // below comes from the damage alone.
    EXPECT_EQ(n, 12);

    struct Case {
        const char* name;
        // Edits a copy of the good file. Most cases overwrite bytes in place, which leaves all
        // other offsets and box sizes as they were.
        std::function<void(Bytes&)> damage;
        int want;
    } cases[] = {
        {"no stts", [](Bytes& b) { std::memcpy(&b[BoxesOf(b, "stts")[0].offset + 4], "xxxx", 4); }, -1},
        {"no stsz", [](Bytes& b) { std::memcpy(&b[BoxesOf(b, "stsz")[1].offset + 4], "xxxx", 4); }, -1},
        {"no stco", [](Bytes& b) { std::memcpy(&b[BoxesOf(b, "stco")[0].offset + 4], "xxxx", 4); }, -1},
        {"stts count beyond payload", [](Bytes& b) { Set32(b, BoxesOf(b, "stts")[0].payload() + 4, 0x10000000); }, -1},
        {"stsz count beyond payload",
         [](Bytes& b) {
             // The stsz payload holds version and flags at 0, the uniform size at 4, the count at
             // 8 and the per-sample sizes from 12. A count of 0x40000000 would need 4 GiB of sizes
             // in a box written for six samples.
             const Box z = BoxesOf(b, "stsz")[0];
             Set32(b, z.payload() + 8, 0x40000000);
         },
         -1},
        {"stco count beyond payload", [](Bytes& b) { Set32(b, BoxesOf(b, "stco")[0].payload() + 4, 0xFFFFFFFF); }, -1},
        {"sample of 1 GiB",
         [](Bytes& b) {
             // Offset 12 is the size of the first sample; the count before it stays true, so only
             // the size itself is wrong.
             const Box z = BoxesOf(b, "stsz")[0];
             Set32(b, z.payload() + 12, 1u << 30);
         },
         -1},
        {"chunk offset past the file", [](Bytes& b) { Set32(b, BoxesOf(b, "stco")[0].payload() + 8, 0x7FFFFFF0); }, -1},
        {"box size below its header", [](Bytes& b) { Set32(b, BoxesOf(b, "mvhd")[0].offset, 4); }, -1},
        {"box larger than its parent", [](Bytes& b) { Set32(b, BoxesOf(b, "mvhd")[0].offset, 0x7FFFFFFF); }, -1},
        {"frame records cut short",
         [](Bytes& b) {
             // The last free box holds the frame records. Its payload starts with 8 bytes of entry
             // count and padding, then the first entry's track and sample count, so offset 16 is
             // that entry's record length in bytes.
             const Box f = BoxesOf(b, "free").back();
             Set32(b, f.payload() + 16, 48); // first track: one record for six samples
         },
         -1},
        {"record entry runs past its box",
         [](Bytes& b) {
             const Box f = BoxesOf(b, "free").back();
             Set32(b, f.payload() + 16, 0x7FFFFFFF);
         },
         -1},
        {"no frame-record box",
         [](Bytes& b) {
             // Renaming the box keeps its size, so the file still parses but has no frame records.
             // That gives the fallback code -2 instead of the -1 for damage.
             const Box f = BoxesOf(b, "free").back();
             std::memcpy(&b[f.offset + 4], "skip", 4);
         },
         -2},
        {"stsd entry size below 8", [](Bytes& b) { Set32(b, BoxesOf(b, "stsd")[0].payload() + 8, 3); }, 0},
        {"sample table outside a track, its count beyond its payload",
         [](Bytes& b) {
             // A whole 16-byte box: 8 of header, 4 of version and flags, and a count of 0xFFFFFFFF
             // with no room for a single entry. It is appended after the last top-level box, so it
             // belongs to no track and the file must still open.
             const Bytes stray = {0, 0, 0, 16, 'c', 'o', '6', '4', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
             b.insert(b.end(), stray.begin(), stray.end());
         },
         0},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that damage does not add up from one case to the next.
        Bytes b = good;
        c.damage(b);
        EXPECT_EQ(OpenBytes(dir, b), c.want) << c.name;
    }
}

TEST(Mp4Demuxer, TruncatedFilesNeverCrash)
{
    vqtest::TempDir dir;
    const Bytes good = OwnFile(dir);
    // A step of 7 shares no factor with 4, so the cuts fall at every alignment within a 32-bit
    // field. The first case, with nothing kept, is an empty file.
    for (size_t keep = 0; keep < good.size(); keep += 7) {
        int n = 0;
        const int r = OpenBytes(dir, Bytes(good.begin(), good.begin() + long(keep)), &n);
        EXPECT_NE(r, 0) << keep;
    }
}

TEST(Mp4Demuxer, FrameLargerThanBufferIsRefused)
{
    vqtest::TempDir dir;
    WriteAll(dir.file("a.mp4"), OwnFile(dir));
    mp4_demuxer d;
    ASSERT_EQ(d.open(dir.file("a.mp4").c_str()), 0);
    std::vector<unsigned char> buf(100);
    int size = 0;
    // The first frame needs 54 bytes and the limit given is 50. The refusal must leave size at 0
    // and the frame unread, because the next call with 100 bytes gets that same frame.
    EXPECT_EQ(d.ReadFrame(buf.data(), size, 50), -1);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(d.ReadFrame(buf.data(), size, int(buf.size())), 0);
    EXPECT_EQ(size, 40 + 14); // the 3-byte start code comes back as 4 bytes
    EXPECT_EQ(d.ReadFrame(buf.data(), size, int(buf.size())), -1) << "360 bytes of sound do not fit 100";
}

// A fragmented file by hand: moov with one video track and trex, then moof/mdat.
Bytes Box32(const char* type, const Bytes& body)
{
    Bytes b(8);
    // The size field counts its own 8-byte header as well as the body.
    Set32(b, 0, uint32_t(8 + body.size()));
    std::memcpy(&b[4], type, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes U32s(std::initializer_list<uint32_t> v)
{
    Bytes b;
    for (uint32_t x : v) {
        b.insert(b.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
    }
    return b;
}

Bytes Glue(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes two samples of sampleSize bytes each over an mdat of dataBytes. The two are independent,
// so a caller can claim more sample data than the file holds: 8 and 16 agree, 64 and 16 do not.
Bytes Fragmented(uint32_t sampleSize, uint32_t dataBytes)
{
    // The fixed part of a video sample entry is 78 bytes after its box header. Byte 7 is the low
    // byte of the data reference index, and width and height are 16-bit fields at 24 and 26.
    Bytes avc1(78, 0);
    avc1[7] = 1;
    avc1[24] = 0;
    avc1[25] = 64; // width
    avc1[27] = 48; // height
    const Bytes stsd = Box32("stsd", Glue({U32s({0, 1}), Box32("avc1", avc1)}));
    // Version and flags, then an entry count of zero: in a fragmented file the samples are
    // described by the moof, not by these tables.
    const Bytes empty = U32s({0, 0});
    const Bytes stbl = Box32("stbl", Glue({stsd, Box32("stts", empty), Box32("stsc", empty),
                                           Box32("stsz", U32s({0, 0, 0})), Box32("stco", empty)}));
    const Bytes minf = Box32("minf", stbl);
    const Bytes hdlr = Box32("hdlr", Glue({U32s({0, 0}), Bytes{'v', 'i', 'd', 'e'}, U32s({0, 0, 0})}));
    const Bytes mdhd = Box32("mdhd", U32s({0, 0, 0, 90000, 0, 0}));
    const Bytes tkhd = Box32("tkhd", U32s({3, 0, 0, 1, 0, 0}));
    const Bytes trak = Box32("trak", Glue({tkhd, Box32("mdia", Glue({mdhd, hdlr, minf}))}));
    // The defaults for track 1 are a duration of 3600, which is 40 ms at the 90000 timescale in
    // mdhd, and flags with the non-sync bit 0x00010000 set.
    const Bytes mvex = Box32("mvex", Box32("trex", U32s({0, 1, 1, 3600, 0, 0x01010000})));
    const Bytes moov = Box32("moov", Glue({trak, mvex}));
    const Bytes ftyp = Box32("ftyp", Bytes{'i', 's', 'o', '6', 0, 0, 0, 0});
    // tfhd: default-base-is-moof; trun: data offset, first-sample flags, per-sample sizes.
    const Bytes tfhd = Box32("tfhd", U32s({0x020000, 1}));
    const Bytes tfdt = Box32("tfdt", U32s({0, 0}));
    // Flags 0x000205 announce a data offset (0x1), flags for the first sample (0x4) and a size per
    // sample (0x200). The fields must follow in that order after the count of 2. The data offset
    // is 0 until the moof's size is known.
    Bytes trunBody = U32s({0x000205, 2, 0, 0x02000000, sampleSize, sampleSize});
    Bytes trun = Box32("trun", trunBody);
    Bytes moof = Box32("moof", Glue({Box32("mfhd", U32s({0, 1})), Box32("traf", Glue({tfhd, tfdt, trun}))}));
    // Data offset: from the moof start to the mdat payload.
    const size_t dataOffsetAt = moof.size() - trun.size() + 16;
    Set32(moof, dataOffsetAt, uint32_t(moof.size() + 8));
    Bytes data(dataBytes, 0);
    // Each 8-byte unit is one length-prefixed NAL unit: the length 4, then 0x65 and three zeros.
    // With 8-byte samples, every sample is one such unit.
    for (uint32_t i = 0; i + 8 <= dataBytes; i += 8) {
        Set32(data, i, 4);
        data[i + 4] = 0x65;
    }
    return Glue({ftyp, moov, moof, Box32("mdat", data)});
}

TEST(Mp4Demuxer, HandMadeFragmentsAndTheirBounds)
{
    vqtest::TempDir dir;
    int n = 0;
    ASSERT_EQ(OpenBytes(dir, Fragmented(8, 16), &n), 0);
    EXPECT_EQ(n, 2);
    {
        WriteAll(dir.file("f.mp4"), Fragmented(8, 16));
        mp4_demuxer d;
        ASSERT_EQ(d.open(dir.file("f.mp4").c_str()), 0);
        EXPECT_EQ(d.GetKeyFrameCount(), 1); // the first sample's flags say key, the default says not
        std::vector<unsigned char> buf(256);
        int size = 0;
        ASSERT_EQ(d.ReadFrame(buf.data(), size, int(buf.size())), 0);
        // Points into buf, so after the second ReadFrame the same pointer shows the second frame's
        // head.
        const auto* h = reinterpret_cast<const VQFrameHead*>(buf.data());
        EXPECT_EQ(h->FrameType, 'I');
        // The 4-byte length is replaced by a 4-byte start code, so the size stays 8.
        EXPECT_EQ(h->FrameSize, 8u);
        // The head takes 40 bytes, so index 43 is the last byte of the start code 0, 0, 0, 1.
        EXPECT_EQ(buf[43], 1) << "start code";
        ASSERT_EQ(d.ReadFrame(buf.data(), size, int(buf.size())), 0);
        EXPECT_EQ(h->FrameType, 'P');
        // One default duration after the first sample: 3600 / 90000 s is 40000 microseconds.
        EXPECT_EQ(h->Time, 40000u);
    }
    // Samples running past the file, or of 1 GiB, make the file unreadable.
    EXPECT_EQ(OpenBytes(dir, Fragmented(64, 16)), -1);
    EXPECT_EQ(OpenBytes(dir, Fragmented(1u << 30, 16)), -1);
}

// A recording of our own with 20,000 pictures and sound between runs of one to three of
// them: the video track's sample tables span several pieces each, and every frame comes
// back as it was written.
TEST(Mp4Demuxer, LongOwnFileGivesBackEveryFrame)
{
    std::vector<MediaFrame> frames;
    uint64_t t = kDemuxT0;
    for (int i = 0; i < 20000; ++i) {
        // The low two bytes of i make each picture distinct, as 20,000 fits in 16 bits. With 0 to
        // 6 bytes of padding the payloads run from 7 to 13 bytes, so a misplaced offset or size
        // shows up in the comparison.
        Bytes payload = {0, 0, 0, 1, uint8_t(i % 50 ? 0x41 : 0x65), uint8_t(i), uint8_t(i >> 8)};
        payload.resize(payload.size() + size_t(i % 7), 0x5A);
        MediaFrame v = vqtest::MakeFrame(i % 50 ? 'P' : 'I', VQ_CODEC_H264, t, payload);
        v.head().VideoHead.Width = 32;
        v.head().VideoHead.Height = 32;
        frames.push_back(v);
        t += 10000;
        // Within 15 pictures the sound follows numbers 0, 3, 5, 6, 9, 10 and 12, which gives the
        // uneven runs. As t has already moved on, t - 1 is just before the next picture.
        if (i % 5 == 0 || i % 3 == 0) {
            MediaFrame a = vqtest::MakeFrame('A', VQ_ACODEC_ALAW, t - 1, Bytes(160, 0xD5));
            a.head().AudioHead.SampleRate = 8000;
            a.head().AudioHead.Channels = 1;
            a.head().AudioHead.BitsPerSample = 16;
            a.head().AudioHead.PackLen = 160;
            frames.push_back(a);
        }
    }
    vqtest::TempDir dir;
    const std::string path = dir.file("long.mp4");
    ASSERT_TRUE(Mux(path, frames));
    const Bytes file = ReadAll(path);
    const Box stco = BoxesOf(file, "stco").at(0);
    // The entry count follows the 4 bytes of version and flags.
    EXPECT_GT(BE(&file[stco.payload() + 4], 4), 5000u) << "the video track's chunks";

    mp4_demuxer d;
    ASSERT_EQ(d.open(path.c_str()), 0);
    // Every 50th picture is a key frame: 20,000 / 50.
    EXPECT_EQ(d.GetKeyFrameCount(), 400);
    std::vector<unsigned char> buf(VQ_FRAME_BUFFER_CAPACITY);
    for (size_t n = 0; n < frames.size(); ++n) {
        const VQFrameHead& want = frames[n].head();
        int size = 0;
        ASSERT_EQ(d.ReadFrame(buf.data(), size, int(buf.size())), 0) << "frame " << n;
        const auto* head = reinterpret_cast<const VQFrameHead*>(buf.data());
        ASSERT_EQ(head->FrameType, want.FrameType) << "frame " << n;
        ASSERT_EQ(head->Time, want.Time) << "frame " << n;
        // For sound only the type and time are compared, not the size or bytes.
        if (want.FrameType != 'A') {
            ASSERT_EQ(head->FrameSize, want.FrameSize) << "frame " << n;
            ASSERT_EQ(std::memcmp(buf.data() + VQ_FRAME_HEAD_SIZE, frames[n].payload(), want.FrameSize), 0)
                << "frame " << n;
        }
    }
    int size = 0;
    EXPECT_NE(d.ReadFrame(buf.data(), size, int(buf.size())), 0) << "a frame after the last";
}

// Chunk tables held in memory, counting the chunk offsets read.
class ChunkList : public mp4_chunk_tables {
public:
    ChunkList(std::vector<uint64_t> offsets, std::vector<std::pair<uint32_t, uint32_t>> runs)
        : m_offsets(std::move(offsets)), m_runs(std::move(runs))
    {
    }
    // The only place that raises read, so chunks passed by skip_chunks do not count. At the end it
    // returns false and leaves offset alone.
    bool next_chunk(uint64_t& offset) override
    {
        if (m_chunk >= m_offsets.size())
            return false;
        offset = m_offsets[m_chunk++];
        ++read;
        return true;
    }
    bool skip_chunks(uint64_t n) override
    {
        // Compares with the chunks that remain, since m_chunk + n could wrap for a huge n.
        // Skipping exactly to the end is allowed, and a refused skip does not move the position.
        if (n > m_offsets.size() - m_chunk)
            return false;
        m_chunk += size_t(n);
        return true;
    }
    bool next_run(std::pair<uint32_t, uint32_t>& run) override
    {
        if (m_run >= m_runs.size())
            return false;
        run = m_runs[m_run++];
        return true;
    }
    size_t read = 0;

private:
    std::vector<uint64_t> m_offsets;
    std::vector<std::pair<uint32_t, uint32_t>> m_runs;
    size_t m_chunk = 0;
    size_t m_run = 0;
};

// Samples of 10 bytes placed from the chunk offsets and the samples-per-chunk runs; the
// chunk offsets are read only until every sample has its place.
TEST(Mp4SampleIndex, ChunkTablesReadUntilTheSamplesArePlaced)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> chunks;
        // Pairs of first chunk, counted from 1, and samples per chunk; a run holds until a later
        // one takes over. With {1, 1}, {2, 0}, {4, 2}, chunk 1 gives the sample at 100, chunks 2
        // and 3 are skipped, and chunk 4 gives 200 and 210, so two offsets are read.
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        uint32_t count;
        std::vector<uint64_t> want; // sample offsets; empty: refused
        size_t chunksRead;
    } cases[] = {
        {"one run over every chunk", {100, 200, 300}, {{1, 2}}, 5, {100, 110, 200, 210, 300}, 3},
        {"chunks after the last sample", {100, 200, 300, 400}, {{1, 2}}, 3, {100, 110, 200}, 2},
        {"chunks without samples passed over unread", {100, 900, 901, 200}, {{1, 1}, {2, 0}, {4, 2}}, 3,
         {100, 200, 210}, 2},
        {"runs of one first chunk: the last is in force", {100, 200}, {{1, 5}, {1, 1}}, 2, {100, 200}, 2},
        {"a run whose first chunk is passed never comes", {100, 200, 300, 400}, {{1, 1}, {3, 2}, {2, 5}}, 5,
         {100, 200, 300, 310, 400}, 4},
        {"no samples and no later run", {100, 200, 300}, {{1, 1}, {2, 0}}, 2, {}, 1},
        {"a later run past the last chunk", {100, 200}, {{1, 0}, {5, 1}}, 1, {}, 0},
        {"too few chunks", {100}, {{1, 1}}, 2, {}, 1},
        {"no runs", {100}, {}, 1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkList tables(c.chunks, c.runs);
        std::vector<uint32_t> sizes;
        mp4_sample_index index;
        const bool built = index.build(tables, 10, sizes, c.count, 1000);
        EXPECT_EQ(built, !c.want.empty());
        // Checked for refused tables too: with a run starting at chunk 5 of 2, the build must fail
        // without reading one offset.
        EXPECT_EQ(tables.read, c.chunksRead);
        if (!built)
            continue;
        ASSERT_EQ(index.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(index.offset(i), c.want[i]) << i;
    }
}

} // namespace
