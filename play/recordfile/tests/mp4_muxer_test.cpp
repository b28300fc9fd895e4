// The muxer's own rules: file layout, tracks and brands, sample times (durations,
// composition offsets, the edit list), chunks, the frame-record box, format changes, G.726
// packs, refused frames and failed writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "mp4/atom_header.h"
#include "mp4/mp4_timeline.h"
#include "mp4_test_util.h"

namespace {

using namespace mp4test;
using vqtest::MediaFrame;

constexpr uint64_t kT0 = 1700000000000000ULL;

MediaFrame Video(char type, uint8_t codec, uint64_t t, const Bytes& payload, uint16_t w = 352, uint16_t h = 288)
{
    MediaFrame f = vqtest::MakeFrame(type, codec, t, payload);
    f.head().VideoHead.Width = w;
    f.head().VideoHead.Height = h;
    f.head().VideoHead.FrameRate = 25;
    return f;
}

MediaFrame Audio(uint8_t codec, uint64_t t, const Bytes& payload, uint16_t packLen, uint32_t rate = 8000)
{
    MediaFrame f = vqtest::MakeFrame('A', codec, t, payload);
    f.head().AudioHead.SampleRate = rate;
    f.head().AudioHead.Channels = 1;
    f.head().AudioHead.BitsPerSample = 16;
    f.head().AudioHead.PackLen = packLen;
    return f;
}

Bytes Jpegish(size_t n, uint8_t fill)
{
    Bytes b(n, fill);
    b[0] = 0xFF;
    b[1] = 0xD8;
    return b;
}

// The {count, value} runs of a track's stts or ctts.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const Bytes& file, const char* type, size_t track = 0)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const auto boxes = BoxesOf(file, type);
    if (track >= boxes.size())
        return out;
    const size_t p = boxes[track].payload();
    const uint32_t n = uint32_t(BE(&file[p + 4], 4));
    for (uint32_t i = 0; i < n; ++i)
        out.emplace_back(uint32_t(BE(&file[p + 8 + i * 8], 4)), uint32_t(BE(&file[p + 12 + i * 8], 4)));
    return out;
}

std::vector<std::pair<uint32_t, uint32_t>> Stts(const Bytes& file, size_t track = 0)
{
    return Runs(file, "stts", track);
}

// The frame-record box at the end of the file: track id -> its 48-byte records.
std::map<uint32_t, Bytes> FrameRecords(const Bytes& file)
{
    std::map<uint32_t, Bytes> out;
    const auto frees = BoxesOf(file, "free");
    if (frees.empty())
        return out;
    const Box& box = frees.back();
    size_t p = box.payload();
    const uint32_t tracks = uint32_t(BE(&file[p], 4));
    p += 8;
    for (uint32_t i = 0; i < tracks; ++i) {
        const uint32_t id = uint32_t(BE(&file[p], 4));
        const uint32_t len = uint32_t(BE(&file[p + 8], 4));
        EXPECT_EQ(BE(&file[p + 16], 8), p) << "entry head position";
        out[id] = Bytes(file.begin() + long(p + 24), file.begin() + long(p + 24 + len));
        p += 24 + len;
    }
    EXPECT_EQ(p, box.offset + box.size);
    return out;
}

TEST(Mp4Muxer, FrameRecordsKeyIndexAndBrands)
{
    const std::string src = vqtest::MediaFixture("h264", "alaw", "mkv", 2);
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(src, frames));
    vqtest::TempDir dir;
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const Bytes file = ReadAll(dir.file("a.mp4"));

    // ftyp, the reserved free box, mdat, moov, then the frame-record box ends the file.
    const auto top = Boxes(file);
    ASSERT_GE(top.size(), 4u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "free");
    EXPECT_EQ(top[1].size, 8u);
    EXPECT_EQ(top[2].type, "mdat");
    const Bytes ftyp = BodyOf(file, "ftyp");
    EXPECT_EQ(std::string(ftyp.begin(), ftyp.end()), std::string("isom\0\0\x02\0isomiso2avc1mp41", 24));

    // Video first: track id 1; one record per sample, equal to the frames' first 48 bytes.
    auto records = FrameRecords(file);
    ASSERT_EQ(records.size(), 2u);
    Bytes wantVideo, wantAudio;
    size_t keys = 0, videoCount = 0;
    for (const auto& f : frames) {
        Bytes& want = f.head().FrameType == 'A' ? wantAudio : wantVideo;
        Bytes rec(48, 0);
        std::memcpy(rec.data(), f.bytes.data(), std::min<size_t>(48, f.bytes.size()));
        want.insert(want.end(), rec.begin(), rec.end());
        if (f.head().FrameType == 'I')
            ++keys;
        if (f.head().FrameType != 'A')
            ++videoCount;
    }
    EXPECT_TRUE(records[1] == wantVideo);
    EXPECT_TRUE(records[2] == wantAudio);

    // stss lists the key samples of the video track.
    const auto stss = BoxesOf(file, "stss");
    ASSERT_EQ(stss.size(), 1u);
    EXPECT_EQ(BE(&file[stss[0].payload() + 4], 4), keys);
    EXPECT_GT(videoCount, keys);
}

TEST(Mp4Muxer, AudioFirstTakesTrackOneAndNoAvcBrand)
{
    vqtest::TempDir dir;
    std::vector<MediaFrame> frames = {Audio(VQ_ACODEC_ALAW, kT0, Bytes(320, 0xD5), 320),
                                      Video('I', 4, kT0 + 10000, Jpegish(1000, 1)),
                                      Video('I', 4, kT0 + 50000, Jpegish(1000, 2))};
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const Bytes file = ReadAll(dir.file("a.mp4"));
    const Bytes ftyp = BodyOf(file, "ftyp");
    EXPECT_EQ(ftyp.size(), 20u); // isom, 512, isom, iso2, mp41
    const auto tkhd = BoxesOf(file, "tkhd");
    ASSERT_EQ(tkhd.size(), 2u);
    EXPECT_EQ(BE(&file[tkhd[0].payload() + 12], 4), 1u); // the sound track, first in moov
    const auto hdlr = BoxesOf(file, "hdlr");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[hdlr[0].payload() + 8]), 4), "soun");
    // All key frames: no stss.
    EXPECT_TRUE(BoxesOf(file, "stss").empty());
    const Bytes mvhd = BodyOf(file, "mvhd");
    EXPECT_EQ(BE(&mvhd[96], 4), 3u); // next track id
}

TEST(Mp4Muxer, EachSampleLastsUntilTheNext)
{
    vqtest::TempDir dir;
    const uint64_t ms = 1000;
    // Gaps: 20 ms, 10 ms, 5 s (too long: 40 ms), -1 s (negative: repeats the duration before).
    std::vector<MediaFrame> frames;
    for (uint64_t t : {kT0, kT0 + 20 * ms, kT0 + 30 * ms, kT0 + 5030 * ms, kT0 + 4030 * ms})
        frames.push_back(Video('I', 4, t, Jpegish(100, 3)));
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const Bytes file = ReadAll(dir.file("a.mp4"));
    const auto stts = Stts(file);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{1, 1800}, {1, 900}, {3, 3600}};
    EXPECT_EQ(stts, want);
    const Bytes mdhd = BodyOf(file, "mdhd");
    EXPECT_EQ(BE(&mdhd[12], 4), 90000u);
    EXPECT_EQ(BE(&mdhd[16], 4), 1800u + 900u + 3 * 3600u);
    const Bytes tkhd = BodyOf(file, "tkhd");
    EXPECT_EQ(BE(&tkhd[20], 4), 150u); // 13500 / 90 ms
}

// The timeline: frame times in decoding order become presentation times on one continuous
// line, reordered pictures kept in their places, jumps of the clock taken out.
constexpr int64_t kTimelineMs = 1000;

struct TimelineCase {
    const char* name;
    bool reorders;
    std::vector<int64_t> times;  // ms after kT0, in decoding order
    std::vector<int64_t> places; // ms on the line
};

void PrintTo(const TimelineCase& c, std::ostream* out) { *out << c.name; }

class Mp4Timeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Mp4Timeline, PlacesEachSample)
{
    const TimelineCase& c = GetParam();
    mp4_timeline line(c.reorders);
    std::vector<int64_t> got;
    for (int64_t t : c.times)
        got.push_back(line.next(uint64_t(int64_t(kT0) + t * kTimelineMs)) / kTimelineMs);
    EXPECT_EQ(got, c.places);
}

// 20 pictures 40 ms apart, then one `back` ms before the last.
TimelineCase StepBackAfterTwenty(const char* name, int64_t back, int64_t place)
{
    TimelineCase c{name, true, {}, {}};
    for (int64_t i = 0; i < 20; ++i) {
        c.times.push_back(i * 40);
        c.places.push_back(i * 40);
    }
    c.times.push_back(19 * 40 - back);
    c.places.push_back(place);
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4Timeline,
    ::testing::Values(
        TimelineCase{"steady", true, {0, 40, 80, 120}, {0, 40, 80, 120}},
        // I P B B P B B as an encoder with B-frames orders them.
        TimelineCase{"reordered", true, {0, 120, 40, 80, 240, 160, 200}, {0, 120, 40, 80, 240, 160, 200}},
        TimelineCase{"pause_kept", true, {0, 40, 2040, 2080}, {0, 40, 2040, 2080}},
        TimelineCase{"jump_forward", true, {0, 40, 5040, 5080}, {0, 40, 80, 120}},
        TimelineCase{"jump_back", true, {6000, 6040, 6080, 0, 40}, {0, 40, 80, 120, 160}},
        // Shown before every picture decoded before it: the clock went back; the sample
        // lasts as long as the one before it.
        TimelineCase{"clock_back", true, {0, 30, 60, 90, -910, -880}, {0, 30, 60, 90, 120, 150}},
        TimelineCase{"sound_never_reorders", false, {0, 40, 80, 60, 100}, {0, 40, 80, 120, 160}},
        // After a jump a reordered stream goes on after its latest picture.
        TimelineCase{"jump_after_reordering", true, {0, 120, 40, 80, 10080, 10200}, {0, 120, 40, 80, 160, 280}},
        TimelineCase{"same_time_twice", true, {0, 40, 40, 80}, {0, 40, 40, 80}},
        StepBackAfterTwenty("within_the_window", 560, 760 - 560),
        // Shown with the earliest of the last 16 (a source's first shown picture after
        // pictures its edit cut away, which a reader gives time 0 like it): not before
        // every one of them.
        StepBackAfterTwenty("at_the_windows_start", 600, 760 - 600),
        StepBackAfterTwenty("beyond_the_window", 640, 800)),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4Muxer, AFirstFrameAtTimeZeroLastsUntilTheNext)
{
    vqtest::TempDir dir;
    std::vector<MediaFrame> frames;
    for (uint64_t t : {0, 40000, 80000})
        frames.push_back(Video('I', 4, t, Jpegish(100, 3)));
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{3, 3600}};
    EXPECT_EQ(Stts(ReadAll(dir.file("a.mp4"))), want);
}

// Pictures in decoding order carry their presentation times (I P B B P B B): samples last
// as their decoding order says, each is shown at its own time through its composition
// offset, and the edit list starts at the first picture shown.
TEST(Mp4Muxer, ReorderedPicturesGetCompositionOffsetsAndAnEdit)
{
    vqtest::TempDir dir;
    std::vector<MediaFrame> frames;
    const uint64_t ms = 1000;
    const std::pair<char, uint64_t> order[] = {{'I', 0}, {'P', 120}, {'P', 40}, {'P', 80},
                                               {'P', 240}, {'P', 160}, {'P', 200}};
    for (const auto& f : order)
        frames.push_back(Video(f.first, 4, kT0 + f.second * ms, Jpegish(100, uint8_t(f.second))));
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const Bytes file = ReadAll(dir.file("a.mp4"));
    const std::vector<std::pair<uint32_t, uint32_t>> stts = {{7, 3600}};
    EXPECT_EQ(Runs(file, "stts"), stts);
    // Decoding starts one picture ahead: each offset is its time minus the decoding slot
    // plus that one picture.
    const std::vector<std::pair<uint32_t, uint32_t>> ctts = {{1, 3600}, {1, 10800}, {2, 0}, {1, 10800}, {2, 0}};
    EXPECT_EQ(Runs(file, "ctts"), ctts);
    const Bytes elst = BodyOf(file, "elst");
    ASSERT_EQ(elst.size(), 20u);
    EXPECT_EQ(BE(&elst[0], 4), 0u);   // version 0
    EXPECT_EQ(BE(&elst[4], 4), 1u);   // one edit
    EXPECT_EQ(BE(&elst[8], 4), 280u); // over the whole track, in ms
    EXPECT_EQ(BE(&elst[12], 4), 3600u);
    EXPECT_EQ(BE(&elst[16], 4), 0x00010000u);
    const Bytes mdhd = BodyOf(file, "mdhd");
    EXPECT_EQ(BE(&mdhd[16], 4), 7 * 3600u);

    // Without reordering neither box is written.
    frames.clear();
    for (uint64_t t : {0, 40, 80})
        frames.push_back(Video('I', 4, kT0 + t * ms, Jpegish(100, 1)));
    ASSERT_TRUE(Mux(dir.file("b.mp4"), frames));
    const Bytes plain = ReadAll(dir.file("b.mp4"));
    EXPECT_TRUE(BoxesOf(plain, "ctts").empty());
    EXPECT_TRUE(BoxesOf(plain, "edts").empty());
}

// Sound whose header claims a rate of 4 GHz: a gap of 2 s does not fit a 32-bit duration,
// and other programs would misread the track; the close says so.
TEST(Mp4Muxer, TimesBeyondTheTablesFailTheClose)
{
    vqtest::TempDir dir;
    const std::vector<MediaFrame> frames = {Video('I', 4, kT0, Jpegish(100, 1)),
                                            Audio(VQ_ACODEC_ALAW, kT0, Bytes(320, 0xD5), 320, 0xFFFFFFFFu),
                                            Audio(VQ_ACODEC_ALAW, kT0 + 2000000, Bytes(320, 0xD5), 320, 0xFFFFFFFFu)};
    int closed = 0;
    EXPECT_FALSE(Mux(dir.file("a.mp4"), frames, &closed));
    EXPECT_EQ(closed, -1);
    // At an ordinary rate the same frames are written.
    const std::vector<MediaFrame> fine = {Video('I', 4, kT0, Jpegish(100, 1)),
                                          Audio(VQ_ACODEC_ALAW, kT0, Bytes(320, 0xD5), 320),
                                          Audio(VQ_ACODEC_ALAW, kT0 + 2000000, Bytes(320, 0xD5), 320)};
    EXPECT_TRUE(Mux(dir.file("b.mp4"), fine, &closed));
    EXPECT_EQ(closed, 0);
}

TEST(Mp4Muxer, ChunksBreakAtSizeLimitAndInterleaving)
{
    vqtest::TempDir dir;
    std::vector<MediaFrame> frames = {
        Video('I', 4, kT0, Jpegish(500 * 1024, 1)),
        Video('I', 4, kT0 + 40000, Jpegish(700 * 1024, 2)), // 1200 KiB together: a new chunk
        Video('I', 4, kT0 + 80000, Jpegish(1000, 3)),        // joins the 700 KiB chunk
        Audio(VQ_ACODEC_ALAW, kT0 + 90000, Bytes(320, 0xD5), 320),
        Video('I', 4, kT0 + 120000, Jpegish(1000, 4)), // after sound: a new chunk
    };
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const Bytes file = ReadAll(dir.file("a.mp4"));
    const auto stco = BoxesOf(file, "stco");
    ASSERT_EQ(stco.size(), 2u);
    EXPECT_EQ(BE(&file[stco[0].payload() + 4], 4), 3u);
    const auto stsc = BoxesOf(file, "stsc");
    const size_t p = stsc[0].payload();
    ASSERT_EQ(BE(&file[p + 4], 4), 3u); // {1,1}, {2,2}, {3,1}
    EXPECT_EQ(BE(&file[p + 8], 4), 1u);
    EXPECT_EQ(BE(&file[p + 12], 4), 1u);
    EXPECT_EQ(BE(&file[p + 20], 4), 2u);
    EXPECT_EQ(BE(&file[p + 24], 4), 2u);
    EXPECT_EQ(BE(&file[p + 32], 4), 3u);
    EXPECT_EQ(BE(&file[p + 36], 4), 1u);
}

TEST(Mp4Muxer, MdatSizeSwitchesTo64BitPastFourGiB)
{
    vqtest::TempDir dir;
    mp4_muxer mux;
    ASSERT_EQ(mux.open(dir.file("a.mp4").c_str()), 0);
    MediaFrame f = Video('I', 4, kT0, Jpegish(100, 1));
    int size = f.length();
    ASSERT_EQ(mux.WriteFrame(f.bytes.data(), size), 0);
    auto* mdat = static_cast<atom_mdat*>(mux.root()->find_child_atom("mdat"));
    ASSERT_NE(mdat, nullptr);
    const long long at = mdat->position();

    ASSERT_TRUE(mdat->update_file_size(0xFFFFFFF7ull));
    mux.flush();
    Bytes file = ReadAll(dir.file("a.mp4"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[at + 4]), 4), "free");
    EXPECT_EQ(BE(&file[at + 8], 4), 0xFFFFFFFFull);

    ASSERT_TRUE(mdat->update_file_size(0xFFFFFFF8ull));
    mux.flush();
    file = ReadAll(dir.file("a.mp4"));
    EXPECT_EQ(BE(&file[at], 4), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[at + 4]), 4), "mdat");
    EXPECT_EQ(BE(&file[at + 8], 8), 0xFFFFFFF8ull + 16);
    EXPECT_EQ(mux.ftell(), (long long)file.size()) << "position restored";
}

TEST(Mp4Muxer, FormatChangeAddsHeaderTrailerInsideLastUnit)
{
    const std::string src = vqtest::MediaFixture("h264", "none", "mkv", 1);
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(src, frames));
    ASSERT_GE(frames.size(), 4u);
    frames[2].head().VideoHead.Width = 176; // the picture size changes at the third frame
    vqtest::TempDir dir;
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const Bytes file = ReadAll(dir.file("a.mp4"));
    const auto stsz = BoxesOf(file, "stsz");
    const auto stco = BoxesOf(file, "stco");
    ASSERT_EQ(stsz.size(), 1u);
    // Sample offsets: every sample here is a chunk of its own or follows its chunk's first.
    const size_t zp = stsz[0].payload();
    const uint32_t count = uint32_t(BE(&file[zp + 8], 4));
    ASSERT_EQ(count, frames.size());
    std::vector<uint64_t> offsets;
    {
        const size_t cp = stco[0].payload();
        const uint64_t first = BE(&file[cp + 8], 4);
        uint64_t off = first;
        for (uint32_t i = 0; i < count; ++i) {
            offsets.push_back(off);
            off += BE(&file[zp + 12 + i * 4], 4);
        }
        ASSERT_EQ(BE(&file[cp + 4], 4), 1u) << "one chunk: samples back to back";
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t sz = uint32_t(BE(&file[zp + 12 + i * 4], 4));
        const uint8_t* sample = &file[offsets[i]];
        const bool trailer = std::memcmp(sample + sz - 40, "ZKFm", 4) == 0;
        EXPECT_EQ(trailer, i >= 2) << "sample " << i;
        if (!trailer)
            continue;
        EXPECT_EQ(std::memcmp(sample + sz - 40, frames[i].bytes.data(), 40), 0);
        // The last unit's length covers the trailer.
        uint32_t pos = 0, last = 0;
        while (pos < sz) {
            last = pos;
            pos += 4 + uint32_t(BE(sample + pos, 4));
        }
        EXPECT_EQ(pos, sz);
        EXPECT_GE(BE(sample + last, 4), 40u);
    }
}

Bytes WithPackHeads(const Bytes& payload, uint16_t pack)
{
    Bytes out;
    for (size_t p = 0; p < payload.size(); p += pack) {
        const uint16_t words = uint16_t((pack + 4) / 2 - 2);
        out.insert(out.end(), {0x00, 0x01, uint8_t(words & 0xFF), uint8_t(words >> 8)});
        out.insert(out.end(), payload.begin() + long(p), payload.begin() + long(p + pack));
    }
    return out;
}

TEST(Mp4Muxer, G726PackHeadsAreDecodedAwayAndBadPacksRefused)
{
    const std::string src = vqtest::MediaFixture("none", "g726_32", "mkv", 1);
    std::vector<MediaFrame> frames;
    ASSERT_TRUE(vqtest::LoadMediaFrames(src, frames));
    ASSERT_FALSE(frames.empty());
    std::vector<MediaFrame> plain, headed;
    uint64_t codeBytes = 0;
    for (const auto& f : frames) {
        // Two packs per frame where the size allows.
        const uint16_t pack = uint16_t(f.head().FrameSize % 2 ? f.head().FrameSize : f.head().FrameSize / 2);
        codeBytes += f.head().FrameSize;
        Bytes body(f.payload(), f.payload() + f.head().FrameSize);
        plain.push_back(Audio(f.head().Codec, f.head().Time, body, pack));
        headed.push_back(Audio(f.head().Codec, f.head().Time, WithPackHeads(body, pack), pack + 4));
    }
    vqtest::TempDir dir;
    ASSERT_TRUE(Mux(dir.file("plain.mp4"), plain));
    ASSERT_TRUE(Mux(dir.file("headed.mp4"), headed));
    const Bytes a = ReadAll(dir.file("plain.mp4")), b = ReadAll(dir.file("headed.mp4"));
    const auto ma = BoxesOf(a, "mdat"), mb = BoxesOf(b, "mdat");
    ASSERT_EQ(ma.size(), 1u);
    ASSERT_EQ(mb.size(), 1u);
    // One A-law byte per 4-bit code word, the same sound either way.
    EXPECT_EQ(ma[0].size - 8, codeBytes * 2);
    EXPECT_TRUE(Bytes(a.begin() + long(ma[0].payload()), a.begin() + long(ma[0].offset + ma[0].size)) ==
                Bytes(b.begin() + long(mb[0].payload()), b.begin() + long(mb[0].offset + mb[0].size)));
    const Bytes entry = BodyOf(a, "stsd");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&entry[12]), 4), "alaw");

    // Refused: no pack length, a payload that packs do not divide.
    mp4_muxer mux;
    ASSERT_EQ(mux.open(dir.file("bad.mp4").c_str()), 0);
    for (uint16_t bad : {uint16_t(0), uint16_t(70)}) {
        MediaFrame f = plain[0];
        f.head().AudioHead.PackLen = bad;
        int size = f.length();
        EXPECT_EQ(mux.WriteFrame(f.bytes.data(), size), -1) << bad;
    }
    EXPECT_EQ(mux.close(), 0);
}

TEST(Mp4Muxer, OversizedFramesAreRefused)
{
    vqtest::TempDir dir;
    mp4_muxer mux;
    ASSERT_EQ(mux.open(dir.file("a.mp4").c_str()), 0);
    // A header that claims more payload than the buffer holds.
    MediaFrame f = Video('I', 4, kT0, Jpegish(100, 1));
    int size = f.length();
    f.head().FrameSize = 5000;
    EXPECT_EQ(mux.WriteFrame(f.bytes.data(), size), -1);
    size = 39;
    EXPECT_EQ(mux.WriteFrame(f.bytes.data(), size), -1);

    // After a format change a frame plus its trailer must fit the frame buffer.
    MediaFrame first = Video('I', 4, kT0, Jpegish(100, 1));
    size = first.length();
    ASSERT_EQ(mux.WriteFrame(first.bytes.data(), size), 0);
    MediaFrame big = Video('I', 4, kT0 + 40000, Jpegish(2 * 1024 * 1024 - 20, 2), 176, 144);
    size = big.length();
    EXPECT_EQ(mux.WriteFrame(big.bytes.data(), size), -1);
    MediaFrame fits = Video('I', 4, kT0 + 40000, Jpegish(2 * 1024 * 1024 - 40, 2), 176, 144);
    size = fits.length();
    EXPECT_EQ(mux.WriteFrame(fits.bytes.data(), size), 0);
    EXPECT_EQ(mux.close(), 0);
}

TEST(Mp4Muxer, FullDeviceIsReportedNotHidden)
{
    struct stat st;
    if (stat("/dev/full", &st) != 0)
        GTEST_SKIP() << "no /dev/full";
    mp4_muxer mux;
    ASSERT_EQ(mux.open("/dev/full"), 0);
    bool failed = false;
    // Well past the write buffer, so that a write reaches the device before close.
    for (int i = 0; i < 40; ++i) {
        MediaFrame f = Video('I', 4, kT0 + uint64_t(i) * 40000, Jpegish(64 * 1024, uint8_t(i)));
        int size = f.length();
        if (mux.WriteFrame(f.bytes.data(), size) != 0)
            failed = true;
    }
    EXPECT_TRUE(failed) << "a write to a full device must fail";
    EXPECT_EQ(mux.close(), -1);

    // A recording small enough to stay in the buffer fails at close.
    mp4_muxer small;
    ASSERT_EQ(small.open("/dev/full"), 0);
    MediaFrame f = Video('I', 4, kT0, Jpegish(1000, 1));
    int size = f.length();
    EXPECT_EQ(small.WriteFrame(f.bytes.data(), size), 0);
    EXPECT_EQ(small.close(), -1);
}

TEST(Mp4Muxer, CloseWithoutFramesLeavesEmptyFile)
{
    vqtest::TempDir dir;
    mp4_muxer mux(dir.file("a.mp4").c_str());
    EXPECT_EQ(mux.close(), 0);
    EXPECT_TRUE(ReadAll(dir.file("a.mp4")).empty());
    EXPECT_EQ(mux.open(dir.file("missing/x.mp4").c_str()), -2);
}

TEST(Mp4File, BufferPositionsAndClosedFile)
{
    vqtest::TempDir dir;
    mp4file f;
    char buf[8] = {};
    EXPECT_EQ(f.write(buf, 8), -2);
    EXPECT_EQ(f.read(buf, 8), -2);
    EXPECT_EQ(f.ftell(), -2);
    EXPECT_EQ(f.fseek(0, SEEK_SET), -2);
    EXPECT_EQ(f.open(dir.file("nope").c_str(), true), -2);

    ASSERT_EQ(f.open(dir.file("a").c_str(), false), 0);
    std::vector<char> fill(mp4file::kWriteBufferSize - 10, 'a');
    EXPECT_EQ(f.write(fill.data(), int(fill.size())), int(fill.size()));
    EXPECT_EQ(f.ftell(), (long long)fill.size());
    // Exactly the free space: the buffered bytes go out first, the new ones are buffered.
    EXPECT_EQ(f.write("0123456789", 10), 10);
    EXPECT_EQ(f.ftell(), (long long)mp4file::kWriteBufferSize);
    EXPECT_EQ(f.close(), 0);
    const Bytes all = ReadAll(dir.file("a"));
    ASSERT_EQ(all.size(), mp4file::kWriteBufferSize);
    EXPECT_EQ(all[fill.size() - 1], 'a');
    EXPECT_EQ(std::string(all.end() - 10, all.end()), "0123456789");

    ASSERT_EQ(f.open(dir.file("a").c_str(), true), 0);
    ASSERT_EQ(f.fseek(100, SEEK_SET), 0);
    EXPECT_EQ(f.size(), (long long)mp4file::kWriteBufferSize);
    EXPECT_EQ(f.ftell(), 0);
    EXPECT_EQ(f.read(buf, 4), 1);
    ASSERT_EQ(f.fseek(-2, SEEK_END), 0);
    EXPECT_EQ(f.read(buf, 4), 0); // short read
}

TEST(Mp4Atoms, SizesSearchAndSingleWrite)
{
    vqtest::TempDir dir;
    mp4file f(dir.file("a").c_str(), false);
    atom_basic root(f, nullptr);
    auto* moov = new atom_container(f, "moov");
    root.add_child(moov);
    auto* trak = new atom_container(f, "trak");
    moov->add_child(trak);
    auto* stbl = new atom_container(f, "stbl");
    trak->add_child(stbl);
    auto* free1 = new atom_container(f, "free");
    stbl->add_child(free1);
    auto* free2 = new atom_container(f, "free");
    root.add_child(free2);
    EXPECT_EQ(root.find_child_atom("stbl"), stbl);
    EXPECT_EQ(root.find_child_atom("free"), free1); // pre-order: the deep one first
    std::vector<atom_basic*> all;
    root.find_all_child_atom("free", all);
    EXPECT_EQ(all, (std::vector<atom_basic*>{free1, free2}));

    root.write();
    EXPECT_EQ(free2->update_size(), 8u);
    EXPECT_EQ(root.update_size(), 8u * 5);
    root.write_to_file();
    EXPECT_EQ(f.ftell(), 40);
    root.write_to_file();
    EXPECT_EQ(f.ftell(), 40) << "a written tree is not written again";
}

} // namespace

namespace {

TEST(Mp4Muxer, SoundEntryByCodec)
{
    struct Case {
        uint8_t codec;
        uint32_t rate;
        uint32_t fourcc;
        uint16_t version;
        uint32_t fixedRate;
    } cases[] = {
        {VQ_ACODEC_PCM, 8000, 0x6D730001, 0, 8000u << 16},
        {VQ_ACODEC_ALAW, 16000, 0x616C6177, 0, 16000u << 16},
        {VQ_ACODEC_ULAW, 8000, 0x756C6177, 0, 8000u << 16},
        {VQ_ACODEC_ADPCM, 8000, 0x6D730061, 1, 8000u << 16},
        {VQ_ACODEC_ALAW, 96000, 0x616C6177, 0, 0}, // too fast for 16.16
        {99, 8000, 0, 0, 8000u << 16},
    };
    for (const Case& c : cases) {
        vqtest::TempDir dir;
        ASSERT_TRUE(Mux(dir.file("a.mp4"), {Audio(c.codec, kT0, Bytes(160, 0x55), 160, c.rate),
                                            Audio(c.codec, kT0 + 20000, Bytes(160, 0x55), 160, c.rate)}));
        const Bytes file = ReadAll(dir.file("a.mp4"));
        const auto stsd = BoxesOf(file, "stsd");
        ASSERT_EQ(stsd.size(), 1u);
        const size_t e = stsd[0].payload() + 8;
        EXPECT_EQ(BE(&file[e], 4), 36u) << int(c.codec);
        EXPECT_EQ(BE(&file[e + 4], 4), c.fourcc) << int(c.codec);
        EXPECT_EQ(BE(&file[e + 16], 2), c.version) << int(c.codec);
        EXPECT_EQ(BE(&file[e + 24], 2), 1u) << "channels";
        EXPECT_EQ(BE(&file[e + 32], 4), c.fixedRate) << int(c.codec);
        const Bytes mdhd = BodyOf(file, "mdhd");
        EXPECT_EQ(BE(&mdhd[12], 4), c.rate);
    }
}

} // namespace

// Where each track starts: the track that starts later begins with an empty edit as long
// as its start lies after the other's, on the frames' clock. Tracks more than a minute
// apart (a device's two clocks, or times set by whoever made the frames) start together.
struct TrackStartCase {
    const char* name;
    int64_t soundAfterVideoMs; // negative: the sound starts first
    uint32_t wantVideoEmptyMs;
    uint32_t wantSoundEmptyMs;
};

void PrintTo(const TrackStartCase& c, std::ostream* out) { *out << c.name; }

class Mp4TrackStart : public ::testing::TestWithParam<TrackStartCase> {};

// The empty edit at the start of each track's edit list (0 for none), in track order.
std::vector<uint32_t> EmptyEdits(const Bytes& file)
{
    std::vector<uint32_t> out;
    for (const Box& trak : BoxesOf(file, "trak")) {
        const Bytes track(file.begin() + long(trak.offset), file.begin() + long(trak.offset + trak.size));
        const Bytes elst = BodyOf(track, "elst");
        const bool empty = elst.size() >= 20 && BE(&elst[4], 4) >= 2 && BE(&elst[12], 4) == 0xFFFFFFFFu;
        out.push_back(empty ? uint32_t(BE(&elst[8], 4)) : 0);
    }
    return out;
}

TEST_P(Mp4TrackStart, TheLaterTrackStartsWithAnEmptyEdit)
{
    const TrackStartCase& c = GetParam();
    vqtest::TempDir dir;
    const uint64_t ms = 1000;
    const uint64_t video0 = kT0 + 100000 * ms;
    const uint64_t sound0 = uint64_t(int64_t(video0) + c.soundAfterVideoMs * int64_t(ms));
    std::vector<MediaFrame> frames;
    // The key picture first, as a recording starts; the sound follows in time order.
    for (int i = 0; i < 25; ++i)
        frames.push_back(Video('I', 4, video0 + uint64_t(i) * 40 * ms, Jpegish(100, uint8_t(i))));
    for (int i = 0; i < 25; ++i)
        frames.push_back(Audio(VQ_ACODEC_ALAW, sound0 + uint64_t(i) * 40 * ms, Bytes(320, 0xD5), 320));
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const std::vector<uint32_t> want{c.wantVideoEmptyMs, c.wantSoundEmptyMs};
    EXPECT_EQ(EmptyEdits(ReadAll(dir.file("a.mp4"))), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4TrackStart,
    ::testing::Values(TrackStartCase{"together", 0, 0, 0}, TrackStartCase{"sound_later", 872, 0, 872},
                      TrackStartCase{"video_later", -1000, 1000, 0},
                      TrackStartCase{"sound_a_minute_later", 60000, 0, 60000},
                      TrackStartCase{"sound_beyond_a_minute", 60001, 0, 0},
                      TrackStartCase{"video_beyond_a_minute", -60001, 0, 0},
                      // Sound stamped half a clock's range away: read as far apart, not as
                      // a wrapped small difference.
                      TrackStartCase{"sound_stamped_far_away", int64_t(INT64_MAX / 2000), 0, 0},
                      TrackStartCase{"sound_stamped_before_the_clocks_start", -int64_t(kT0 / 1000) - 100001, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A G.711 track lasts what its samples last: its last sample (128 bytes after packs of
// 320) lasts 128 samples, not as long as the one before it.
TEST(Mp4Muxer, TheLastSoundSampleLastsWhatItHolds)
{
    vqtest::TempDir dir;
    std::vector<MediaFrame> frames{Video('I', 4, kT0, Jpegish(100, 1))};
    for (int i = 0; i < 3; ++i)
        frames.push_back(Audio(VQ_ACODEC_ALAW, kT0 + uint64_t(i) * 40000, Bytes(i < 2 ? 320 : 128, 0xD5), 320));
    ASSERT_TRUE(Mux(dir.file("a.mp4"), frames));
    const std::vector<std::pair<uint32_t, uint32_t>> want{{2, 320}, {1, 128}};
    EXPECT_EQ(Stts(ReadAll(dir.file("a.mp4")), 1), want);
}
