/*
 * Pins down the base record file as a plain stream of records: a 40-byte head, the payload, then
 * zeros up to a multiple of eight. The tests write through WriteFrame and judge the raw bytes, or
 * craft a file and read it through a second object. The size argument runs both ways: it carries
 * the bytes given or the room available, and on success returns the length written or read, so
 * callers set it again before the next call. Later tests cover day changes, windows onto
 * recordings inside a larger file, and the choice of container by file name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <typeinfo>

#include "BaseRecordFile.h"
#include "VQAVIRecordFile.h"
#include "VQMP4RecordFile.h"
#include "VQPrivateRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"
#include "vq_file_name.h"

using vqtest::MakeFrame;
using vqtest::MediaFrame;
using vqtest::TempDir;

namespace {

// The base class alone, as a plain stream of frame records, with its helpers opened up.
class PlainRecordFile : public CBaseRecordFile {
public:
    using CBaseRecordFile::Read;
    using CBaseRecordFile::Seek;
    using CBaseRecordFile::SetEmbeddedRecordings;
    using CBaseRecordFile::Tell;
    // The copy the object keeps after Open, which can differ from the caller's struct in the
    // fields Open fills in itself.
    const backupspecialinfo_t& StoredBackInfo() const { return m_backInfo; }
    bool HasBackInfo() const { return m_bBackInfo; }
};

// Returns Open's own result, 0 for success. With read false the file is opened for writing, and
// back may stay null.
int OpenPlain(PlainRecordFile& f, const std::string& path, bool read, const backupspecialinfo_t* back = nullptr)
{
    return f.Open(path.c_str(), read, nullptr, false, back, false, 0, nullptr, 0);
}

// A file that cannot be opened gives an empty vector, so callers check the size before they
// compare bytes.
std::vector<unsigned char> Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BaseRecordFile, WritePadsRecordsToEightBytes)
{
    // The record is 40 plus the payload, rounded up to eight: 9 bytes make 49 and so 56, while 0
    // and 8 bytes are already aligned and get no padding.
    struct {
        uint32_t payload;
        int record;
    } cases[] = {{1, 48}, {8, 48}, {0, 40}, {9, 56}, {15, 56}};
    for (const auto& c : cases) {
        TempDir dir;
        PlainRecordFile f;
        ASSERT_EQ(OpenPlain(f, dir.file("a.rec"), false), 0);
        MediaFrame frame = MakeFrame('I', VQ_CODEC_H264, 1, std::vector<unsigned char>(c.payload, 0xAB));
        // Goes in as the unpadded frame length and comes back as the length of the record on disk,
        // for example 41 in and 48 out.
        int size = frame.length();
        ASSERT_EQ(f.WriteFrame(frame.bytes.data(), size, nullptr), 0);
        EXPECT_EQ(size, c.record) << c.payload;
        f.Close();
        const auto bytes = Slurp(dir.file("a.rec"));
        ASSERT_EQ(bytes.size(), static_cast<size_t>(c.record));
        for (size_t i = frame.bytes.size(); i < bytes.size(); ++i)
            EXPECT_EQ(bytes[i], 0) << "padding is zero";
    }
}

TEST(BaseRecordFile, WriteWithTailPutsTailAfterBody)
{
    TempDir dir;
    PlainRecordFile f;
    ASSERT_EQ(OpenPlain(f, dir.file("t.rec"), false), 0);
    // Frame of 40 + 5 payload bytes, then a tail of 12 bytes counted in size.
    std::vector<unsigned char> buf(40 + 5 + 12, 0xEE);
    // The head counts 5 payload bytes, so the body ends at 45, well before the 57 bytes handed
    // over as size.
    MediaFrame frame = MakeFrame('P', VQ_CODEC_H264, 1, std::vector<unsigned char>(5, 0x11));
    std::memcpy(buf.data(), frame.bytes.data(), frame.bytes.size());
    unsigned char tail[12] = {'Z', 'K', 'F', 't', 12, 0, 0, 0, 1, 2, 3, 4};
    int size = static_cast<int>(buf.size());
    // The last 12 bytes of buf are still 0xEE filler. Finding the tail's bytes at 45 therefore
    // shows they came from the tail argument and not from the buffer.
    ASSERT_EQ(f.WriteFrame(buf.data(), size, reinterpret_cast<const VQFrameTail*>(tail)), 0);
    // Padding follows the tail, not the body: 45 + 12 = 57, rounded up to 64. The tail itself
    // starts unaligned at 45.
    EXPECT_EQ(size, 64);
    f.Close();
    const auto bytes = Slurp(dir.file("t.rec"));
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(0, std::memcmp(bytes.data(), frame.bytes.data(), 45));
    EXPECT_EQ(0, std::memcmp(bytes.data() + 45, tail, 12));
}

TEST(BaseRecordFile, ReadsBackWhatWasWritten)
{
    TempDir dir;
    const std::string path = dir.file("r.rec");
    std::vector<MediaFrame> frames = {MakeFrame('I', 2, 10, {1, 2, 3}), MakeFrame('P', 2, 20, {}),
                                      MakeFrame('A', 1, 30, std::vector<unsigned char>(320, 7))};
    {
        // The writer lives in its own block so that it is gone before the reader opens the same
        // file.
        PlainRecordFile w;
        ASSERT_EQ(OpenPlain(w, path, false), 0);
        for (auto& fr : frames) {
            int size = fr.length();
            ASSERT_EQ(w.WriteFrame(fr.bytes.data(), size, nullptr), 0);
        }
    }
    PlainRecordFile r;
    ASSERT_EQ(OpenPlain(r, path, true), 0);
    std::vector<unsigned char> buf(kRecordFileBufferCapacity);
    for (auto& fr : frames) {
        // Set afresh for each read, since ReadFrame replaces it with the frame's length. The
        // second frame leaves 40 here, which would be too little room for the 360 bytes of the
        // third.
        int size = static_cast<int>(buf.size());
        ASSERT_EQ(r.ReadFrame(buf.data(), size), 0);
        EXPECT_EQ(size, fr.length()) << "the frame's own length, not the padded record";
        EXPECT_EQ(0, std::memcmp(buf.data(), fr.bytes.data(), fr.bytes.size()));
    }
    int size = static_cast<int>(buf.size());
    EXPECT_EQ(r.ReadFrame(buf.data(), size), -1) << "end of data";
}

// A record longer than the buffer is refused after its header only; the next read then
// starts right behind that header.
TEST(BaseRecordFile, RecordLongerThanBufferConsumesOnlyItsHeader)
{
    TempDir dir;
    const std::string path = dir.file("big.rec");
    MediaFrame big = MakeFrame('I', 2, 1, std::vector<unsigned char>(100, 0x55));
    {
        PlainRecordFile w;
        ASSERT_EQ(OpenPlain(w, path, false), 0);
        int size = big.length();
        ASSERT_EQ(w.WriteFrame(big.bytes.data(), size, nullptr), 0);
    }
    PlainRecordFile r;
    ASSERT_EQ(OpenPlain(r, path, true), 0);
    // Room for the 40-byte head but not for the 140-byte frame, so the refusal can only come once
    // the head has been read.
    std::vector<unsigned char> buf(64);
    int size = static_cast<int>(buf.size());
    EXPECT_EQ(r.ReadFrame(buf.data(), size), -1);
    EXPECT_EQ(size, 64) << "size is left alone on failure";
    EXPECT_EQ(r.Tell(), 40);
}

// FrameSize near 2^32 must not wrap the record length into something that fits.
TEST(BaseRecordFile, HugeFrameSizeIsRefusedWithoutOverflow)
{
    // With the 40-byte head added in 32 bits, the first three wrap to 39, 32 and 0, which would
    // all seem to fit the buffer. The last one does not wrap but turns negative as a signed 32-bit
    // number.
    for (uint32_t frameSize : {0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFD8u, 0x80000000u}) {
        TempDir dir;
        const std::string path = dir.file("huge.rec");
        MediaFrame f = MakeFrame('I', 2, 1, {});
        f.head().FrameSize = frameSize;
        // Only the head is written, with no payload behind it. The temporary stream closes at the
        // end of this statement, so the file is complete before the reader opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.bytes.data()), 40);
        PlainRecordFile r;
        ASSERT_EQ(OpenPlain(r, path, true), 0);
        std::vector<unsigned char> buf(kRecordFileBufferCapacity);
        int size = static_cast<int>(buf.size());
        EXPECT_EQ(r.ReadFrame(buf.data(), size), -1) << frameSize;
    }
}

TEST(BaseRecordFile, BadMagicAndTruncatedRecordFail)
{
    TempDir dir;
    MediaFrame f = MakeFrame('I', 2, 1, std::vector<unsigned char>(30, 1));
    const std::string bad = dir.file("bad.rec"), cut = dir.file("cut.rec");
    MediaFrame wrong = f;
    std::memcpy(wrong.head().Magic, "ZKFx", 4);
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(wrong.bytes.data()), wrong.length());
    // Keeps 67 of the 70 bytes: the head is whole and the payload ends three bytes early.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(f.bytes.data()), f.length() - 3);
    for (const std::string& path : {bad, cut}) {
        PlainRecordFile r;
        ASSERT_EQ(OpenPlain(r, path, true), 0);
        std::vector<unsigned char> buf(1024);
        int size = static_cast<int>(buf.size());
        EXPECT_EQ(r.ReadFrame(buf.data(), size), -1) << path;
    }
}

TEST(BaseRecordFile, ClosedObjectRefusesIo)
{
    PlainRecordFile f;
    std::vector<unsigned char> buf(64);
    int size = 64;
    EXPECT_EQ(f.ReadFrame(buf.data(), size), -1);
    EXPECT_EQ(f.WriteFrame(buf.data(), size, nullptr), -1);
    // A failed Open must leave the object closed, and Close must still answer 0, both on an object
    // that never opened and when called twice.
    EXPECT_EQ(f.Open("/nonexistent-dir/x.rec", true, nullptr, false, nullptr, false, 0, nullptr, 0), -1);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(f.Close(), 0);
    // The base answers -1 to what only containers can do.
    unsigned long long b = 0, e = 0;
    EXPECT_EQ(f.SeekByTime(0), -1);
    EXPECT_EQ(f.GetTimeRange(b, e), -1);
    EXPECT_EQ(f.GetKeyFrameCount(), -1);
    EXPECT_EQ(f.SeekByKeyFrameIndex(0), -1);
}

TEST(BaseRecordFile, BackInfoPreparedForWriting)
{
    TempDir dir;
    backupspecialinfo_t given{};
    // Tag and Length are deliberately wrong on input. Open has to put its own values in both while
    // keeping the caller's other fields.
    std::memcpy(given.Tag, "garbage!", 8);
    given.Length = 7;
    std::strcpy(given.SerialNo, "SN-1");
    given.Reserved[383] = 0x5A;
    PlainRecordFile with, without;
    ASSERT_EQ(OpenPlain(with, dir.file("a.rec"), false, &given), 0);
    ASSERT_EQ(OpenPlain(without, dir.file("b.rec"), false), 0);
    EXPECT_TRUE(with.HasBackInfo());
    EXPECT_FALSE(without.HasBackInfo());
    EXPECT_EQ(0, std::memcmp(with.StoredBackInfo().Tag, "BackInfo", 8));
    EXPECT_EQ(uint32_t{with.StoredBackInfo().Length}, 512u); // packed field: compare a copy
    EXPECT_STREQ(with.StoredBackInfo().SerialNo, "SN-1");
    EXPECT_EQ(with.StoredBackInfo().Reserved[383], 0x5A);
    // Without the caller's info the stored block still gets its tag, with an empty serial number.
    // HasBackInfo is what tells the two cases apart.
    EXPECT_EQ(0, std::memcmp(without.StoredBackInfo().Tag, "BackInfo", 8));
    EXPECT_EQ(without.StoredBackInfo().SerialNo[0], 0);
}

TEST(BaseRecordFile, CrossDayChecksEveryFifthCallInUtc)
{
    // Times are in microseconds since 1970.
    const unsigned long long day = 86400ULL * 1000000ULL;
    const unsigned long long noon = 19000ULL * day + 12ULL * 3600 * 1000000ULL; // 2022-01-08 12:00 UTC
    struct Step {
        unsigned long long time;
        bool expected;
    };
    // Calls one to four answer false and must not record their day: had one of those later days
    // been kept, the tenth call would be compared with the wrong day. The tenth finds day 19001
    // after 19000 and records it, so the fifteenth, on day 19001 again, answers false.
    const Step steps[] = {
        {noon + 2 * day, false}, {noon + 3 * day, false}, {noon + 4 * day, false}, {noon + 5 * day, false},
        {noon, false},                                         // fifth call: records the day
        {noon, false},           {noon, false},           {noon, false},           {noon, false},
        {noon + day, true},                                    // tenth call: a later UTC day
        {noon + day, false},     {noon + day, false},     {noon + day, false},     {noon + day, false},
        {noon + day, false},                                   // same day, same hour
    };
    PlainRecordFile f;
    int call = 0;
    for (const Step& s : steps)
        EXPECT_EQ(f.CrossDay(s.time), s.expected) << "call " << ++call;
}

TEST(BaseRecordFile, CrossDayHourTwentyThreeToZero)
{
    const unsigned long long hour = 3600ULL * 1000000ULL;
    // 23:00 UTC on day 19000. One hour more is 0:00 on day 19001, so the day changes while the
    // hour of the day goes down.
    const unsigned long long lateEvening = 19000ULL * 86400ULL * 1000000ULL + 23 * hour;
    PlainRecordFile f;
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(f.CrossDay(lateEvening));
    // The fifth call, the first one that looks at the time. It has no earlier day to compare with,
    // so it records this one and answers false.
    EXPECT_FALSE(f.CrossDay(lateEvening));
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(f.CrossDay(lateEvening + hour));
    EXPECT_TRUE(f.CrossDay(lateEvening + hour)) << "23 h then 0 h on the next day";
}

TEST(BaseRecordFile, EmbeddedRecordingWindow)
{
    TempDir dir;
    const std::string path = dir.file("emb.bin");
    // Byte i holds the value i, so a value read back is also its offset in the file.
    std::vector<unsigned char> bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    PlainRecordFile f;
    ASSERT_EQ(OpenPlain(f, path, true), 0);
    // The last two numbers are length and offset: a covers bytes 100 to 149, and b starts at 160.
    VQEmbeddedRecording a{24, {'L', 'I', 'S', 'T'}, 0, 50, 100};
    VQEmbeddedRecording b{24, {'L', 'I', 'S', 'T'}, 0, 0, 160};
    // The second argument picks the recording by index. From then on Seek, Tell and Read count
    // from its start, so position 0 is byte 100 of the file.
    f.SetEmbeddedRecordings({a, b}, 0);
    ASSERT_EQ(f.Seek(0, SEEK_SET), 0);
    EXPECT_EQ(f.Tell(), 0);
    unsigned char c = 0;
    ASSERT_EQ(f.Read(&c, 1), 0);
    EXPECT_EQ(c, 100);
    // The end is the recording's, not the file's: 50 - 2 = 48, which is byte 148. Byte 149 can
    // still be read, and the next read fails although the file goes on to 199.
    ASSERT_EQ(f.Seek(-2, SEEK_END), 0);
    EXPECT_EQ(f.Tell(), 48);
    ASSERT_EQ(f.Read(&c, 1), 0);
    EXPECT_EQ(c, 148);
    ASSERT_EQ(f.Read(&c, 1), 0);
    EXPECT_EQ(f.Read(&c, 1), -1) << "reads stop at the recording's end";

    f.SetEmbeddedRecordings({a, b}, 1); // length 0: runs to the end of the file
    ASSERT_EQ(f.Seek(0, SEEK_SET), 0);
    ASSERT_EQ(f.Read(&c, 1), 0);
    EXPECT_EQ(c, 160);
    // With length 0 the end is that of the 200-byte file, so one byte back from it is 199.
    ASSERT_EQ(f.Seek(-1, SEEK_END), 0);
    ASSERT_EQ(f.Read(&c, 1), 0);
    EXPECT_EQ(c, 199);
}

TEST(RecordFileFactory, ExtensionChoosesContainer)
{
    enum Kind { None, Private, Avi, Mp4 };
    // Case is ignored, an unknown or empty extension gives the private container, and a name
    // without a dot gives no object. Text after mp4 does not matter, as a.mp4x shows, but a.av is
    // too short to count as avi.
    struct {
        const char* path;
        Kind kind;
    } cases[] = {
        {"a.avi", Avi},
        {"a.AVI", Avi},
        {"a.Mp4", Mp4},
        {"a.mp4", Mp4},
        {"a.mp4x", Mp4},
        {"a.vq", Private},
        {"a.exe", Private},
        {"a.av", Private},
        {"noext", None},
        {"a.", Private},
        // Only the base name counts: a dot in a folder name is no extension.
        {"my.folder/file", None},
        {"/x/y.v1/name", None},
        {"/home/u/.cache/rec", None},
        {"/data/clip.avi/rec", None},
        {"/data/clip.avi/rec.mp4", Mp4},
        {"/data/cam.v2/REC.AVI", Avi},
        {"/data/cam.v2/rec.", Private},
        {"/data/cam.mp4/", None},
    };
    for (const auto& c : cases) {
        // The factory hands over ownership, so the pointer goes straight into a unique_ptr.
        std::unique_ptr<CBaseRecordFile> f(CreateRecordFileByName(c.path));
        switch (c.kind) {
        case None: EXPECT_EQ(f, nullptr) << c.path; break;
        // A dynamic_cast of null gives null, so a factory that returned nothing fails here too.
        case Private: EXPECT_NE(dynamic_cast<CVQPrivateRecordFile*>(f.get()), nullptr) << c.path; break;
        case Avi: EXPECT_NE(dynamic_cast<CVQAVIRecordFile*>(f.get()), nullptr) << c.path; break;
        case Mp4: EXPECT_NE(dynamic_cast<CVQMP4RecordFile*>(f.get()), nullptr) << c.path; break;
        }
    }
    EXPECT_EQ(CreateRecordFileByName(nullptr), nullptr);
}

TEST(RecordFileFactory, ExtensionDotOfBaseName)
{
    const auto none = std::string::npos;
    // The index counts from the start of the whole path, not of the base name: in /d.x/rec.AVI the
    // base name starts at 5 and its dot is at 8. The last dot wins, so x.y.mp4 gives 3. A trailing
    // dot or a leading one still counts, but with no dot after the last slash the answer is npos.
    struct {
        const char* path;
        std::string::size_type dot;
    } cases[] = {
        {"a.avi", 1},           {"x.y.mp4", 3},     {"noext", none},      {"rec.", 3},
        {"/d.x/rec", none},     {"/d.x/rec.AVI", 8}, {"./rec", none},      {"../rec.vq", 6},
        {"/a.b/c.d/e", none},   {"/a.b/c.d/e.f", 10}, {"dir.v2/", none},    {"", none},
        {".hidden", 0},         {"/d/.cache/x", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vq::RecordFileExtensionDot(c.path), c.dot) << c.path;
}

} // namespace
