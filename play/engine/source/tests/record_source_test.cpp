// The list rules that local play and thumbnails once kept apart and now share through the
// record source: a path or password that fills its field is refused (never cut to another
// name), passwords are wiped when a list is let go, and a missing, negative, oversized or
// empty list gives -1 from every list record of every reader. Also file information
// reading the BackInfo block through the record file's own interface, and the next video
// frame of a file that interleaves other tracks with its video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VQPlay.h"
#include "local/LocalFilePlay.h"
#include "local_test_util.h"
#include "source/RecordSource.h"
#include "thumbnail/LocalFileThumbnail.h"

namespace {

using namespace vqlocaltest;
using Entry = VQPlayFileListEntryV1;

constexpr uint64_t kStart = 1700000000000000ULL;

class RecordSourceRules : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        m_frames = FixtureFrames(vqtest::MediaFixture("h264", "none", "mkv", 1), kStart);
        ASSERT_FALSE(m_frames.empty()) << "no fixture";
    }

    // A recording whose path is exactly `length` bytes long, in folders of this test's own.
    std::string RecordingWithPathLength(size_t length)
    {
        std::string folder = m_dir.path();
        const std::string name = "/r.vq";
        while (folder.size() + name.size() < length) {
            const size_t need = length - name.size() - folder.size(); // with the slash
            size_t chunk = std::min<size_t>(need - 1, 200);
            if (need - 1 - chunk == 1)
                --chunk; // a remainder of one byte could not hold a slash and a name
            folder += "/" + std::string(chunk, 'd');
            std::filesystem::create_directories(folder);
        }
        const std::string path = folder + name;
        EXPECT_EQ(path.size(), length);
        EXPECT_TRUE(WriteRecording(path, m_frames));
        return path;
    }

    static Entry EntryFor(const std::string& path)
    {
        Entry entry{};
        std::memcpy(entry.path, path.data(), std::min(path.size(), sizeof entry.path));
        return entry;
    }

    vqtest::TempDir m_dir;
    std::vector<MediaFrame> m_frames;
};

// One reader of each kind, opening a list of the V1 record.
struct Reader {
    const char* name;
    std::function<int(VQPlayNewOpenPlayFileListExParamV1*)> openV1;
    std::function<int(const VQPlayNewOpenPlayFileListExParam*)> openEx;
    std::function<int(const VQPlayOpenFileListEntry*, uint64_t)> openV0;
};

std::vector<Reader> Readers(CLocalFilePlay& play, CLocalFileThumbnail& thumbnail)
{
    return {
        {"local play", [&](auto* p) { return play.OpenPlayFileList(p); },
         [&](auto* p) { return play.OpenPlayFileList(p); },
         [&](auto* e, uint64_t n) { return play.OpenPlayFileList(e, n); }},
        {"thumbnail", [&](auto* p) { return thumbnail.OpenPlayFileList(p); },
         [&](auto* p) { return thumbnail.OpenPlayFileList(p); },
         [&](auto* e, uint64_t n) { return thumbnail.OpenPlayFileList(e, n); }},
    };
}

TEST_F(RecordSourceRules, PathThatFillsItsFieldIsRefusedByEveryReader)
{
    // The first 1023 bytes name a real recording; the 1024th byte leaves no NUL. Cutting
    // the path would open that other file.
    const std::string longest = RecordingWithPathLength(vq::RecordSource::kMaxEntryPath);
    std::vector<Entry> fits{EntryFor(longest)};
    std::vector<Entry> full{EntryFor(longest + "x")};
    ASSERT_EQ(strnlen(full[0].path, sizeof full[0].path), sizeof full[0].path);

    CLocalFilePlay play;
    CLocalFileThumbnail thumbnail;
    for (const Reader& reader : Readers(play, thumbnail)) {
        VQPlayNewOpenPlayFileListExParamV1 ok{fits.data(), 1, 0, 0};
        EXPECT_EQ(reader.openV1(&ok), 0) << reader.name << ": a path of 1023 bytes opens";
        VQPlayNewOpenPlayFileListExParamV1 cut{full.data(), 1, 0, 0};
        EXPECT_EQ(reader.openV1(&cut), -1) << reader.name;
    }
    EXPECT_FALSE(play.HasFile());

    vq::RecordSource source;
    source.SetList(full);
    EXPECT_EQ(source.OpenFrom(0), -1);
    EXPECT_FALSE(source.IsOpen());
}

TEST_F(RecordSourceRules, PasswordThatFillsItsFieldIsRefusedByEveryReader)
{
    const std::string path = m_dir.file("protected.vq");
    ASSERT_TRUE(WriteRecording(path, m_frames, "secret"));
    std::vector<Entry> entries{EntryFor(path)};
    std::memset(entries[0].password, 'p', sizeof entries[0].password);
    std::memcpy(entries[0].password, "secret", 6); // "secret" and then no NUL

    CLocalFilePlay play;
    CLocalFileThumbnail thumbnail;
    for (const Reader& reader : Readers(play, thumbnail)) {
        VQPlayNewOpenPlayFileListExParamV1 list{entries.data(), 1, 0, 0};
        EXPECT_EQ(reader.openV1(&list), -1) << reader.name;
        std::strcpy(entries[0].password, "secret");
        EXPECT_EQ(reader.openV1(&list), 0) << reader.name;
        std::memset(entries[0].password, 'p', sizeof entries[0].password);
        std::memcpy(entries[0].password, "secret", 6);
    }
}

TEST_F(RecordSourceRules, EmptyMissingOrBadListsGiveMinusOneFromEveryReader)
{
    const std::string path = m_dir.file("one.vq");
    ASSERT_TRUE(WriteRecording(path, m_frames));
    VQPlayFileListEntry ex{};
    std::snprintf(ex.path, sizeof ex.path, "%s", path.c_str());
    VQPlayOpenFileListEntry v0{};
    std::snprintf(v0.path, sizeof v0.path, "%s", path.c_str());

    CLocalFilePlay play;
    CLocalFileThumbnail thumbnail;
    for (const Reader& reader : Readers(play, thumbnail)) {
        SCOPED_TRACE(reader.name);
        Entry entry = EntryFor(path);
        VQPlayNewOpenPlayFileListExParamV1 v1Cases[] = {
            {nullptr, 0, 0, 0}, {&entry, 0, 0, 0}, {nullptr, 1, 0, 0}, {&entry, -1, 0, 0}};
        for (auto& c : v1Cases)
            EXPECT_EQ(reader.openV1(&c), -1) << "V1 count " << c.count;
        EXPECT_EQ(reader.openV1(nullptr), -1);
        VQPlayNewOpenPlayFileListExParam exCases[] = {{nullptr, 0}, {&ex, 0}, {nullptr, 1}, {&ex, -1}};
        for (auto& c : exCases)
            EXPECT_EQ(reader.openEx(&c), -1) << "Ex count " << c.count;
        EXPECT_EQ(reader.openEx(nullptr), -1);
        EXPECT_EQ(reader.openV0(nullptr, 0), -1);
        EXPECT_EQ(reader.openV0(&v0, 0), -1);
        EXPECT_EQ(reader.openV0(nullptr, 1), -1);
        EXPECT_EQ(reader.openV0(&v0, uint64_t{INT32_MAX} + 1), -1) << "more entries than a list holds";

        // The same lists with one entry open.
        VQPlayNewOpenPlayFileListExParamV1 v1{&entry, 1, 0, 0};
        EXPECT_EQ(reader.openV1(&v1), 0);
        VQPlayNewOpenPlayFileListExParam exList{&ex, 1};
        EXPECT_EQ(reader.openEx(&exList), 0);
        EXPECT_EQ(reader.openV0(&v0, 1), 0);
    }
}

TEST(RecordSource, PasswordsAreWipedWhenTheListIsLetGo)
{
    std::vector<Entry> entries(2);
    std::strcpy(entries[0].password, "first secret");
    std::strcpy(entries[1].password, "second");
    vq::RecordSource::Forget(entries);
    ASSERT_EQ(entries.size(), 2u);
    for (const Entry& entry : entries) {
        for (char c : entry.password)
            EXPECT_EQ(c, 0);
    }

    // The source keeps its own copy while the list is in use and lets it go on clearing.
    vq::RecordSource source;
    std::vector<Entry> list(1);
    std::strcpy(list[0].password, "kept only while listed");
    source.SetList(list);
    const Entry* held = &source.EntryAt(0);
    EXPECT_STREQ(held->password, "kept only while listed");
    EXPECT_EQ(source.Count(), 1u);
    source.ClearList();
    EXPECT_EQ(source.Count(), 0u);
    EXPECT_EQ(source.CurrentIndex(), 0u);
}

TEST(RecordSource, EntryFoundByTimeAsTheSeekingRulesSay)
{
    std::vector<Entry> entries(3);
    for (int i = 0; i < 3; ++i) {
        entries[i].beginTime = 1000 + 1000 * static_cast<uint64_t>(i) * 2; // 1000-1500, 3000-3500, 5000-5500
        entries[i].endTime = entries[i].beginTime + 500;
    }
    vq::RecordSource source;
    source.SetList(entries);
    struct Case {
        uint64_t time;
        uint32_t index;
        size_t chosen;
        uint64_t timeAfter;
    } cases[] = {
        {3200, vq::RecordSource::kAnyEntry, 1, 3200}, // inside the second
        {3200, 0, 1, 3200},                            // the index asked for does not hold it
        {1200, 0, 0, 1200},                            // it does
        {2000, vq::RecordSource::kAnyEntry, 1, 3000}, // in a gap: the next one, from its begin
        {10, 2, 0, 1000},                              // before all
        {6000, vq::RecordSource::kAnyEntry, 3, 6000}, // after all: none
    };
    for (const Case& c : cases) {
        uint64_t time = c.time;
        EXPECT_EQ(source.FindEntryByTime(time, c.index), c.chosen) << c.time;
        EXPECT_EQ(time, c.timeAfter) << c.time;
    }
}

// A record file that hands out a script of frames (or codes), noting the capacity each
// read was given.
class ScriptedFile : public CBaseRecordFile {
public:
    struct Step {
        int rc;
        MediaFrame frame;
        int cut = 0; // bytes of the frame's end not handed out
    };
    explicit ScriptedFile(std::vector<Step> script) : m_script(std::move(script)) {}
    int ReadFrame(void* frame, int& size) override
    {
        capacities.push_back(size);
        if (m_next == m_script.size())
            return VQ_RF_FAIL; // the end of the data
        const Step& step = m_script[m_next++];
        if (step.rc != VQ_RF_OK)
            return step.rc;
        const int length = step.frame.length() - step.cut;
        if (length > size)
            return VQ_RF_FAIL;
        std::memcpy(frame, step.frame.bytes.data(), static_cast<size_t>(length));
        size = length;
        return VQ_RF_OK;
    }
    std::vector<int> capacities;

private:
    std::vector<Step> m_script;
    size_t m_next = 0;
};

TEST(RecordSource, NextVideoFramePassesOverTheOtherTracks)
{
    const MediaFrame sound = vqtest::MakeFrame(VQ_FRAME_A, VQ_ACODEC_AAC, 1000, std::vector<unsigned char>(300, 1));
    const MediaFrame key = vqtest::MakeFrame(VQ_FRAME_I, VQ_CODEC_H264, 1040, std::vector<unsigned char>(900, 2));
    const MediaFrame predicted = vqtest::MakeFrame(VQ_FRAME_P, VQ_CODEC_H264, 1080, std::vector<unsigned char>(90, 3));
    MediaFrame other = sound;
    other.head().FrameType = 'X'; // a track of a kind the play side does not know
    struct Case {
        const char* name;
        std::vector<ScriptedFile::Step> script;
        int rc;
        const MediaFrame* expected; // the frame handed out, when rc is VQ_RF_OK
    } cases[] = {
        {"video first", {{VQ_RF_OK, key}, {VQ_RF_OK, sound}}, VQ_RF_OK, &key},
        {"sound before the key frame", {{VQ_RF_OK, sound}, {VQ_RF_OK, sound}, {VQ_RF_OK, key}}, VQ_RF_OK, &key},
        {"an unknown track before a P frame", {{VQ_RF_OK, other}, {VQ_RF_OK, predicted}}, VQ_RF_OK, &predicted},
        {"sound up to the end", {{VQ_RF_OK, sound}, {VQ_RF_OK, sound}}, VQ_RF_FAIL, nullptr},
        {"damage after sound", {{VQ_RF_OK, sound}, {VQ_RF_DAMAGED, {}}, {VQ_RF_OK, key}}, VQ_RF_DAMAGED, nullptr},
        {"a wrong password", {{VQ_RF_PASSWORD, {}}}, VQ_RF_PASSWORD, nullptr},
        {"a sound frame shorter than its header says", {{VQ_RF_OK, sound, 10}, {VQ_RF_OK, key}}, VQ_RF_FAIL, nullptr},
        {"a key frame shorter than its header says", {{VQ_RF_OK, key, 1}}, VQ_RF_FAIL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFile file(c.script);
        constexpr int kCapacity = 4096;
        std::vector<uint8_t> buffer(kCapacity);
        int size = kCapacity;
        EXPECT_EQ(vq::ReadVideoFrame(file, buffer.data(), size), c.rc);
        // Every read may fill the whole buffer, whatever the read before it held.
        for (int capacity : file.capacities)
            EXPECT_EQ(capacity, kCapacity);
        if (c.expected && size == c.expected->length())
            EXPECT_TRUE(std::equal(c.expected->bytes.begin(), c.expected->bytes.end(), buffer.begin()));
        else if (c.expected)
            ADD_FAILURE() << "handed out " << size << " bytes";
    }
}

TEST_F(RecordSourceRules, FileInformationReadsTheBackInfoOfEveryContainerAlike)
{
    backupspecialinfo_t back{};
    std::strcpy(back.SerialNo, "SN-77");
    struct Case {
        const char* name;
        bool hasBackInfo;
    } cases[] = {{"info.vq", true}, {"info.avi", false}, {"info.mp4", false}};
    for (const Case& c : cases) {
        const std::string path = m_dir.file(c.name);
        ASSERT_TRUE(WriteRecording(path, m_frames, nullptr, &back)) << c.name;
        VQPlayGetFileInfoParam info{};
        std::snprintf(info.path, sizeof info.path, "%s", path.c_str());
        std::memset(info.serialNo, 'x', sizeof info.serialNo);
        ASSERT_EQ(vq::ReadRecordFileInfo(&info), 0) << c.name;
        EXPECT_GE(info.beginTime, kStart) << c.name;
        EXPECT_GE(info.endTime, info.beginTime) << c.name;
        EXPECT_STREQ(info.serialNo, c.hasBackInfo ? "SN-77" : "") << c.name;
    }
}

} // namespace
