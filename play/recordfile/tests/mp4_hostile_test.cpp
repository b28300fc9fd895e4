// Hostile and huge MP4 files: boxes nested tens of thousands deep, sample tables and track
// runs whose counts claim billions of samples on large sparse files. Each file is built
// here (headers written, the rest a sparse tail made by `truncate`) and opened by
// mp4_open_check in a process of its own under a 1 GiB address-space limit and a time
// limit, through the demuxer alone and with the FFmpeg-based fallback ready: the process
// must end normally and the file must be refused, or open with what it really holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BaseRecordFile.h"
#include "mp4_test_util.h"

namespace {

using mp4test::Bytes;

void Put32(Bytes& b, uint64_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

void Put64(Bytes& b, uint64_t v)
{
    Put32(b, v >> 32);
    Put32(b, v & 0xFFFFFFFFu);
}

void Put16(Bytes& b, uint32_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A box of `payload`; its size counts `tail` more bytes, which the file's sparse tail
// holds when the box comes last.
Bytes Atom(const char* type, const Bytes& payload, uint64_t tail = 0)
{
    Bytes b;
    Put32(b, 8 + payload.size() + tail);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes Zeros(size_t n)
{
    return Bytes(n, 0);
}

// Version and flags, then the body.
Bytes Full(uint32_t versionFlags, const Bytes& body)
{
    Bytes b;
    Put32(b, versionFlags);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

struct Tables {
    uint32_t count = 0;       // samples in stts and stsz
    uint32_t uniformSize = 0; // stsz
    uint32_t perChunk = 0;    // stsc, one run from chunk 1
    uint64_t chunkOffset = 0; // co64, one chunk when perChunk is set
};

// One H.264 video track (352x288, 90 kHz) with the sample table boxes given after its
// sample description; the last of them may claim `tail` bytes past the head.
Bytes VideoTrak(const Bytes& tables, uint64_t tail = 0)
{
    Bytes tkhd;
    Put32(tkhd, 0);
    Put32(tkhd, 0);
    Put32(tkhd, 1); // track id
    tkhd.resize(80, 0);
    Bytes mdhd;
    Put32(mdhd, 0);
    Put32(mdhd, 0);
    Put32(mdhd, 90000);
    Put32(mdhd, 0);
    Put32(mdhd, 0x55C40000u); // "und"
    Bytes hdlr = Zeros(4);
    hdlr.insert(hdlr.end(), {'v', 'i', 'd', 'e'});
    hdlr.resize(hdlr.size() + 13, 0);
    Bytes avc1 = Zeros(6);
    Put16(avc1, 1); // data reference index
    avc1.resize(24, 0);
    Put16(avc1, 352);
    Put16(avc1, 288);
    Put32(avc1, 0x00480000u);
    Put32(avc1, 0x00480000u);
    Put32(avc1, 0);
    Put16(avc1, 1);
    avc1.resize(avc1.size() + 32, 0);
    Put16(avc1, 0x18);
    Put16(avc1, 0xFFFF);
    Bytes stsd;
    Put32(stsd, 1);
    stsd = Cat({stsd, Atom("avc1", avc1)});
    Bytes dref;
    Put32(dref, 1);
    dref = Cat({dref, Atom("url ", Full(1, {}))});
    const Bytes stbl = Atom("stbl", Cat({Atom("stsd", Full(0, stsd)), tables}), tail);
    const Bytes minf =
        Atom("minf", Cat({Atom("vmhd", Full(1, Zeros(8))), Atom("dinf", Atom("dref", Full(0, dref))), stbl}), tail);
    const Bytes mdia = Atom("mdia", Cat({Atom("mdhd", Full(0, mdhd)), Atom("hdlr", Full(0, hdlr)), minf}), tail);
    return Atom("trak", Cat({Atom("tkhd", Full(3, tkhd)), mdia}), tail);
}

// stts, stsc, stsz and co64 as the counts given say.
Bytes PlainTables(const Tables& t)
{
    Bytes stts, stsc, stsz, co64;
    Put32(stts, t.count ? 1 : 0);
    if (t.count) {
        Put32(stts, t.count);
        Put32(stts, 3600);
    }
    Put32(stsc, t.perChunk ? 1 : 0);
    if (t.perChunk) {
        Put32(stsc, 1);
        Put32(stsc, t.perChunk);
        Put32(stsc, 1);
    }
    Put32(stsz, t.uniformSize);
    Put32(stsz, t.count);
    Put32(co64, t.perChunk ? 1 : 0);
    if (t.perChunk)
        Put64(co64, t.chunkOffset);
    return Cat({Atom("stts", Full(0, stts)), Atom("stsc", Full(0, stsc)), Atom("stsz", Full(0, stsz)),
                Atom("co64", Full(0, co64))});
}

Bytes Ftyp()
{
    Bytes b = {'i', 's', 'o', 'm'};
    Put32(b, 512);
    b.insert(b.end(), {'i', 's', 'o', 'm', 'a', 'v', 'c', '1'});
    return Atom("ftyp", b);
}

Bytes Mvhd()
{
    Bytes b;
    Put32(b, 0);
    Put32(b, 0);
    Put32(b, 1000);
    Put32(b, 0);
    Put32(b, 0x00010000u);
    Put16(b, 0x0100);
    b.resize(b.size() + 10, 0);
    const uint32_t matrix[9] = {0x00010000u, 0, 0, 0, 0x00010000u, 0, 0, 0, 0x40000000u};
    for (uint32_t m : matrix)
        Put32(b, m);
    b.resize(b.size() + 24, 0);
    Put32(b, 2);
    return Atom("mvhd", Full(0, b));
}

// moov of a fragmented file: the track without samples and its defaults in mvex/trex.
Bytes FragmentedMoov()
{
    Bytes trex;
    Put32(trex, 1); // track
    Put32(trex, 1); // description
    Put32(trex, 3600);
    Put32(trex, 0);
    Put32(trex, 0);
    return Atom("moov", Cat({Mvhd(), VideoTrak(PlainTables({})), Atom("mvex", Atom("trex", Full(0, trex)))}));
}

// A 64-bit mdat header whose payload runs to `fileSize`.
Bytes MdatTo(uint64_t at, uint64_t fileSize)
{
    Bytes b;
    Put32(b, 1);
    b.insert(b.end(), {'m', 'd', 'a', 't'});
    Put64(b, fileSize - at);
    return b;
}

// `depth` boxes, each holding the next (the types alternate through `types`).
Bytes Nested(const std::vector<const char*>& types, size_t depth)
{
    Bytes b;
    b.reserve(depth * 8);
    for (size_t i = 0; i < depth; ++i) {
        Put32(b, 8 * (depth - i));
        const char* t = types[i % types.size()];
        b.insert(b.end(), t, t + 4);
    }
    return b;
}

// A moof with one track run of `count` samples, none listed (tfhd gives `defaultSize`),
// data right after the moof, followed by an mdat to the end of the file.
Bytes RunOfDefaults(uint32_t count, uint32_t defaultSize, uint64_t moofAt, uint64_t fileSize)
{
    Bytes tfhd;
    Put32(tfhd, 1);
    Put32(tfhd, defaultSize);
    Bytes tfdt;
    Put32(tfdt, 0);
    Bytes mfhd;
    Put32(mfhd, 1);
    auto build = [&](uint32_t dataOffset) {
        Bytes trun;
        Put32(trun, count);
        Put32(trun, dataOffset);
        const Bytes traf = Atom("traf", Cat({Atom("tfhd", Full(0x020010, tfhd)), Atom("tfdt", Full(0, tfdt)),
                                            Atom("trun", Full(0x000001, trun))}));
        return Atom("moof", Cat({Atom("mfhd", Full(0, mfhd)), traf}));
    };
    const Bytes moof = build(uint32_t(build(0).size() + 16));
    return Cat({moof, MdatTo(moofAt + moof.size(), fileSize)});
}

struct Hostile {
    const char* name;
    uint64_t fileSize;
    std::function<Bytes(uint64_t)> head;
    bool mayOpen; // the file really holds what it claims: opening it is right
    // Most the opening may read and keep resident (0: bounded by the limits alone). With a
    // bound, the process may map more than the claim, so that a claim taken at its word
    // shows as cost and not as an allocation refused.
    uint64_t costBound = 0;
    // The bound holds for the demuxer alone: the file it refuses goes on to FFmpeg, which
    // reads a claimed table its own way.
    bool demuxerCostOnly = false;
    // Not -1: the file opens and this many frames come back.
    int frames = -1;
    // The result a refused file gets, in both modes (a box past its bound is refused as
    // damaged, without FFmpeg trying it).
    int refusedWith = -1;
};

// The head of a box of `size` bytes, whose payload the file's sparse tail fills.
Bytes BoxHead(const char* type, uint32_t size)
{
    Bytes b;
    Put32(b, size);
    b.insert(b.end(), type, type + 4);
    return b;
}

// A `free` box as big as its size field says (the file's sparse tail fills it), holding
// `entries` frame-record heads whose record lengths fill the box.
Bytes ClaimingFreeBox(uint32_t boxSize, uint32_t entries)
{
    Bytes b;
    Put32(b, boxSize);
    b.insert(b.end(), {'f', 'r', 'e', 'e'});
    Put32(b, entries);
    Put32(b, 0);
    for (uint32_t i = 0; i < entries; ++i) {
        Put32(b, i + 1); // track
        Put32(b, 1);     // samples
        Put32(b, (boxSize - 16 - 24 * entries) / entries / 48 * 48);
        Put32(b, 0);
        Put64(b, 0);
    }
    return b;
}

// The head of a sample table box claiming `count` entries, whose `tail` more bytes the
// file's sparse tail holds.
Bytes TableHead(const char* type, uint32_t count, uint64_t tail)
{
    Bytes body;
    Put32(body, count);
    return Atom(type, Full(0, body), tail);
}

// A frame-record box holding one key-frame record, of track 1.
Bytes OneFrameRecord()
{
    const vqtest::MediaFrame f =
        vqtest::MakeFrame('I', VQ_CODEC_H264, 1700000000000000ULL, {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
    Bytes b;
    Put32(b, 1); // entries
    Put32(b, 0);
    Put32(b, 1); // track
    Put32(b, 1); // samples
    Put32(b, 48);
    Put32(b, 0);
    Put64(b, 0);
    b.insert(b.end(), f.bytes.begin(), f.bytes.begin() + 48);
    return Atom("free", b);
}

// A recording of our own that holds one picture (and its frame record) whose track's
// table `claiming` comes last, runs to the end of the file and says `claim` entries: the
// first is the real one, the others lie in the file's sparse tail. The other tables
// describe `samples` samples.
Bytes OneRecordedPicture(const char* claiming, uint32_t claim, uint32_t samples, uint64_t fileSize)
{
    const Bytes sample = {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x21};
    const Bytes records = OneFrameRecord();
    const uint64_t offset = Ftyp().size() + records.size() + 8;
    struct Table {
        const char* type;
        Bytes beforeCount;
        Bytes entry;
    } tables[] = {{"stts", {}, {}}, {"stss", {}, {}}, {"stsc", {}, {}}, {"stsz", {0, 0, 0, 0}, {}}, {"co64", {}, {}}};
    Put32(tables[0].entry, samples);
    Put32(tables[0].entry, 3600);
    Put32(tables[1].entry, 1);
    Put32(tables[2].entry, 1);
    Put32(tables[2].entry, samples);
    Put32(tables[2].entry, 1);
    Put32(tables[3].entry, uint32_t(sample.size()));
    Put64(tables[4].entry, offset);
    auto build = [&](uint64_t tail) {
        Bytes others, last;
        for (const Table& t : tables) {
            const bool claims = std::strcmp(t.type, claiming) == 0;
            Bytes body = t.beforeCount;
            Put32(body, claims ? claim : t.type == std::string("stsz") ? samples : 1);
            body.insert(body.end(), t.entry.begin(), t.entry.end());
            if (claims)
                last = Atom(t.type, Full(0, body), tail);
            else
                others = Cat({others, Atom(t.type, Full(0, body))});
        }
        const Bytes moov = Atom("moov", Cat({Mvhd(), VideoTrak(Cat({others, last}), tail)}), tail);
        return Cat({Ftyp(), records, Atom("mdat", sample), moov});
    };
    return build(fileSize - build(0).size());
}

// A box of `type` in a track, with `count` as its first field, that runs to the end of a
// file of `fileSize` bytes (or has a payload of `payload` bytes), every box around it
// reaching to the end of the file.
Bytes InTrack(const char* type, uint32_t count, uint64_t fileSize, uint64_t payload = 0)
{
    auto build = [&](uint64_t tail, uint64_t own) {
        return Cat({Ftyp(), Atom("moov", Atom("trak", TableHead(type, count, own), tail), tail)});
    };
    const uint64_t tail = fileSize - build(0, 0).size();
    // The version, flags and count are the payload's first 8 bytes.
    return build(tail, payload ? payload - 8 : tail);
}

// A fragment (after a fragmented file's moov) whose traf holds a `type` box that runs to
// the end of a file of `fileSize` bytes.
Bytes InFragment(const char* type, uint64_t fileSize)
{
    auto build = [&](uint64_t tail) {
        return Cat({Ftyp(), FragmentedMoov(), Atom("moof", Atom("traf", TableHead(type, 1, tail), tail), tail)});
    };
    return build(fileSize - build(0).size());
}

std::vector<Hostile> Cases()
{
    constexpr uint64_t GiB = 1ull << 30;
    auto plain = [](uint32_t count, uint64_t fileSize) {
        Tables t;
        t.count = count;
        t.uniformSize = 1;
        t.perChunk = count;
        const Bytes moov = Atom("moov", Cat({Mvhd(), VideoTrak(PlainTables(t))}));
        t.chunkOffset = Ftyp().size() + moov.size() + 16;
        const Bytes head = Cat({Ftyp(), Atom("moov", Cat({Mvhd(), VideoTrak(PlainTables(t))}))});
        return Cat({head, MdatTo(head.size(), fileSize)});
    };
    return {
        {"moof_traf_40000_deep", 320 * 1024,
         [](uint64_t) { return Cat({Ftyp(), FragmentedMoov(), Nested({"moof", "traf"}, 40000)}); }, false},
        {"moov_40000_deep", 320 * 1024, [](uint64_t) { return Cat({Ftyp(), Nested({"moov"}, 40000)}); }, false},
        {"stsz_0xFFFFFFF0_samples_5GiB", 5 * GiB, [=](uint64_t size) { return plain(0xFFFFFFF0u, size); }, false},
        {"stsz_200M_samples_1GiB", GiB, [=](uint64_t size) { return plain(200000000u, size); }, false},
        {"trun_4G_empty_samples_5GiB", 5 * GiB,
         [](uint64_t size) {
             const Bytes head = Cat({Ftyp(), FragmentedMoov()});
             return Cat({head, RunOfDefaults(0xFFFFFFFFu, 0, head.size(), size)});
         },
         false},
        // Four billion one-byte samples really fit in 5 GiB: one entry holds them all.
        {"trun_4G_one_byte_samples_5GiB", 5 * GiB,
         [](uint64_t size) {
             const Bytes head = Cat({Ftyp(), FragmentedMoov()});
             return Cat({head, RunOfDefaults(0xFFFFFFFFu, 1, head.size(), size)});
         },
         true},
        // A `free` box that is read as a possible frame-record box: its count and record
        // lengths are looked at before its records, and the records only as far as they
        // are frame records, so a box of 819 MiB of zeros costs a few bytes.
        {"free_box_of_819MiB_zeros_64GiB", 64 * GiB,
         [](uint64_t) { return Cat({Ftyp(), ClaimingFreeBox(858652680u, 0)}); }, false, 64 << 20},
        {"free_box_records_of_819MiB_zeros_64GiB", 64 * GiB,
         [](uint64_t) { return Cat({Ftyp(), ClaimingFreeBox(858652680u, 1)}); }, false, 64 << 20},
        // Sample tables, and the track head, are read as far as their count (or the field
        // taken) reaches, not as far as their size says.
        {"stts_box_of_819MiB_zeros_64GiB", 64 * GiB,
         [](uint64_t) { return Cat({Ftyp(), BoxHead("stts", 858652680u)}); }, false, 64 << 20},
        {"stsz_box_of_819MiB_zeros_64GiB", 64 * GiB,
         [](uint64_t) { return Cat({Ftyp(), BoxHead("stsz", 858652680u)}); }, false, 64 << 20},
        {"tkhd_box_of_819MiB_zeros_64GiB", 64 * GiB,
         [](uint64_t) { return Cat({Ftyp(), BoxHead("trak", 858652688u), BoxHead("tkhd", 858652680u)}); }, false,
         64 << 20},
        // A sample table outside a track is passed over, whatever it claims; in a track, it
        // is read only as far as the track's samples reach, and a track can use no more
        // samples than it has frame records.
        {"co64_of_117M_entries_outside_a_track_1GiB", GiB,
         [](uint64_t) { return Cat({Ftyp(), TableHead("co64", 117440512u, 117440512ull * 8)}); }, false, 64 << 20},
        {"co64_of_16M_entries_in_a_track_without_records_1GiB", GiB,
         [](uint64_t size) {
             auto build = [](uint64_t tail) {
                 return Cat({Ftyp(), Atom("moov", Atom("trak", TableHead("co64", 16600000u, tail), tail), tail)});
             };
             return build(size - build(0).size());
         },
         false, 64 << 20, true},
        {"stts_of_32M_entries_for_one_recorded_picture_1GiB", GiB,
         [](uint64_t size) { return OneRecordedPicture("stts", 1u << 25, 1, size); }, true, 64 << 20, false, 1},
        {"stss_of_32M_entries_for_one_recorded_picture_1GiB", GiB,
         [](uint64_t size) { return OneRecordedPicture("stss", 1u << 25, 1, size); }, true, 64 << 20, false, 1},
        {"stsc_of_32M_entries_for_one_recorded_picture_1GiB", GiB,
         [](uint64_t size) { return OneRecordedPicture("stsc", 1u << 25, 1, size); }, true, 64 << 20, false, 1},
        {"co64_of_32M_entries_for_one_recorded_picture_1GiB", GiB,
         [](uint64_t size) { return OneRecordedPicture("co64", 1u << 25, 1, size); }, true, 64 << 20, false, 1},
        {"stsz_of_20M_samples_for_one_recorded_picture_1GiB", GiB,
         [](uint64_t size) { return OneRecordedPicture("stsz", 20000000u, 20000000u, size); }, false, 64 << 20, true},
        // A box loaded whole is bounded far below the tables: a sample description, a
        // fragment's head or its track run that claims the rest of a large sparse file is
        // refused before any of it is read.
        {"stsd_claiming_the_whole_900MiB_file", 900ull << 20,
         [](uint64_t size) { return InTrack("stsd", 1, size); }, false, 16 << 20, false, -1, VQ_RF_DAMAGED},
        {"stsd_at_its_bound_1MiB_read_and_refused_as_empty", 8ull << 20,
         [](uint64_t size) { return InTrack("stsd", 1, size, 1u << 20); }, false, 16 << 20},
        {"stsd_just_past_its_bound_1MiB", 8ull << 20,
         [](uint64_t size) { return InTrack("stsd", 1, size, (1u << 20) + 1); }, false, 16 << 20, false, -1,
         VQ_RF_DAMAGED},
        {"trun_claiming_the_whole_900MiB_file", 900ull << 20,
         [](uint64_t size) { return InFragment("trun", size); }, false, 16 << 20, false, -1, VQ_RF_DAMAGED},
        {"tfhd_claiming_the_whole_900MiB_file", 900ull << 20,
         [](uint64_t size) { return InFragment("tfhd", size); }, false, 16 << 20, false, -1, VQ_RF_DAMAGED},
    };
}

bool UnderSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Runs mp4_open_check under the limits; the exit status and what it printed.
std::string OpenUnderLimits(const std::string& path, const char* mode, bool costBound, int* status)
{
    std::vector<std::string> argv = {"timeout", "-s", "KILL", "120"};
    // The sanitizers reserve terabytes of address space: there, only the time is limited.
    if (!UnderSanitizer())
        argv.insert(argv.end(), {"prlimit", costBound ? "--as=4294967296" : "--as=1073741824", "--"});
    argv.insert(argv.end(), {VQ_MP4_OPEN_CHECK, path, mode});
    return vqtest::RunCapture(argv, status);
}

// The result on the checker's "open" line (the fallback reader prints lines of its own).
int OpenResult(const std::string& out)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        int result = 99;
        if (words >> word >> result && word == "open")
            return result;
    }
    return 99;
}

// The frame count on the checker's "range" line, or -1 without one.
int FramesRead(const std::string& out)
{
    const size_t at = out.find(" frames ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

// Peak resident bytes and bytes read from the checker's "cost" line; false without one.
bool Cost(const std::string& out, uint64_t& resident, uint64_t& read)
{
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        uint64_t kib = 0;
        if (words >> word >> kib >> read && word == "cost") {
            resident = kib * 1024;
            return true;
        }
    }
    return false;
}

void PrintTo(const Hostile& h, std::ostream* os)
{
    *os << h.name;
}

class Mp4Hostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(Mp4Hostile, BoundedAndRefusedOrOpenedAsItIs)
{
    if (!vqtest::HaveProgram("prlimit") || !vqtest::HaveProgram("truncate") || !vqtest::HaveProgram("timeout"))
        GTEST_SKIP() << "util-linux and coreutils tools missing";
    const Hostile c = GetParam();
    vqtest::TempDir dir;
    const std::string path = dir.file("hostile.mp4");
    mp4test::WriteAll(path, c.head(c.fileSize));
    int st = -1;
    vqtest::RunCapture({"truncate", "-s", std::to_string(c.fileSize), path}, &st);
    ASSERT_EQ(st, 0);
    for (const char* mode : {"demuxer", "fallback"}) {
        SCOPED_TRACE(mode);
        const std::string out = OpenUnderLimits(path, mode, c.costBound != 0, &st);
        EXPECT_EQ(st, 0) << "the open ended abnormally: " << out;
        uint64_t resident = 0, read = 0;
        EXPECT_TRUE(Cost(out, resident, read)) << out;
        if (c.costBound && (!c.demuxerCostOnly || std::strcmp(mode, "demuxer") == 0)) {
            EXPECT_LT(read, c.costBound) << "bytes read";
            if (!UnderSanitizer())
                EXPECT_LT(resident, c.costBound + (128u << 20)) << "peak resident bytes, the program's own included";
        }
        const int open = OpenResult(out);
        if (c.frames >= 0) {
            EXPECT_EQ(open, 0) << out;
            EXPECT_EQ(FramesRead(out), c.frames) << out;
        } else if (c.mayOpen)
            EXPECT_TRUE(open == 0 || open == -1) << out;
        else
            EXPECT_EQ(open, c.refusedWith) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Mp4Hostile, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
