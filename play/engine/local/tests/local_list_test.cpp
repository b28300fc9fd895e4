// Lists of record files: missing and damaged entries, automatic advance on and off, the
// earlier list records, the reader's back-pressure on the input queue, and a file cut off
// in the middle of a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "local/LocalFilePlay.h"
#include "PrivateLayout.h"
#include "VQPlay.h"
#include "local_test_util.h"

namespace {

using namespace vqlocaltest;

// Notes the largest input queue the decode side ever saw.
class ObservedPlay : public CLocalFilePlay {
public:
    // Runs on the side that takes frames out. The queue length is sampled before the base call
    // removes anything, so the recorded maximum includes the frame about to be taken.
    bool GetFrame(__VQ_FRAME_S__*& frame) override
    {
        const uint64_t queued = QueueCount();
        uint64_t seen = maxQueued.load();
        // On failure compare_exchange_weak reloads seen with the current maximum, so the loop ends
        // once this sample is stored or a value at least as large is already there.
        while (queued > seen && !maxQueued.compare_exchange_weak(seen, queued)) {
        }
        const bool result = CLocalFilePlay::GetFrame(frame);
        // Counted by the frame pointer, not by the result, so a call that hands out nothing does
        // not raise the total.
        if (frame)
            ++framesTaken;
        return result;
    }
    // Atomic because the test thread reads both counters while play has not yet been stopped.
    std::atomic<uint64_t> maxQueued{0};
    std::atomic<int> framesTaken{0};
};

// Builds, for each test, three recordings from one fixture plus one file of junk bytes, in a
// temporary directory of its own. PlayList runs a list through a fresh instance and returns the
// open result, the messages and the picture count for the test to compare.
class LocalList : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VQPlayInitPlayLib(0, 0, nullptr); }

    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", 1);
        ASSERT_FALSE(mkv.empty());
        // Three recordings of one second each, one after the other in time.
        for (int i = 0; i < 3; ++i) {
            // The start times lie 2000000 apart: kStart, kStart + 2000000 and kStart + 4000000.
            // Each recording is one second long, so the files do not overlap in time.
            m_frames[i] = FixtureFrames(mkv, kStart + static_cast<uint64_t>(i) * 2000000);
            ASSERT_FALSE(m_frames[i].empty());
            m_paths[i] = m_dir.file("part" + std::to_string(i) + ".vq");
            ASSERT_TRUE(WriteRecording(m_paths[i], m_frames[i]));
        }
        // All three recordings come from the same fixture, so the count of the first one stands
        // for each of them.
        m_perFile = VideoFrameCount(m_frames[0]);
        m_garbage = m_dir.file("garbage.vq");
        std::vector<uint8_t> junk(32 * 1024);
        // A fixed formula instead of random bytes keeps the damaged file the same on every run: it
        // begins 7, 138, 13.
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<uint8_t>((i * 131 + 7) & 0xFF);
        WriteBytes(m_garbage, junk);
    }

    // Opens the list with the callbacks in place, plays it to its end and counts.
    struct Played {
        int opened = 0;
        std::vector<unsigned> messages;
        int pictures = 0;
    };
    // The message callback is set before opening, because entries that fail are reported while the
    // list is still being opened. The picture callback and the start follow only when opening gave
    // 0; a failed open leaves pictures at 0 but still returns the messages.
    Played PlayList(std::vector<VQPlayFileListEntryV1> entries, bool autoAdvance = true)
    {
        Played out;
        CLocalFilePlay play;
        MessageLog log;
        PictureCounter pictures;
        play.SetCallbackMessageEx(&MessageLog::Callback, &log);
        VQPlayNewOpenPlayFileListExParamV1 list = ListOf(entries, autoAdvance);
        out.opened = play.OpenPlayFileList(&list);
        if (out.opened == 0) {
            PictureCallbackParam param = pictures.Param();
            play.RegisterPictureCallback(&param);
            play.StartPlay();
            // The message that ends the wait depends on the mode: with automatic advance play runs
            // through to 11, without it play halts after one file with 43.
            const unsigned last = autoAdvance ? VQPLAY_MSG_END_OF_STREAM : VQPLAY_MSG_LIST_FILE_DONE;
            const int before = log.Count(last);
            EXPECT_TRUE(WaitUntil([&] { return log.Count(last) > before; })) << "no end";
            out.pictures = pictures.Settle();
            // log and pictures are declared after play and therefore destroyed before it, so play
            // is stopped while both still exist.
            play.StopPlay();
        }
        // Taken after StopPlay, so a message sent during the stop would show up in the result too.
        out.messages = log.Snapshot();
        return out;
    }

    static int Count(const std::vector<unsigned>& messages, unsigned m)
    {
        return static_cast<int>(std::count(messages.begin(), messages.end(), m));
    }

    static constexpr uint64_t kStart = 1700000000000000ULL;
    vqtest::TempDir m_dir;
    std::vector<MediaFrame> m_frames[3];
    std::string m_paths[3];
    std::string m_garbage;
    int m_perFile = 0;
};

// Entries that fail before the first one that opens are reported with 43 during the open; a bad
// entry further on is passed over without a message. For garbage, missing, part2 that means two
// 43s, one 39, one 11 and the pictures of one file.
TEST_F(LocalList, FilesPlayBackToBackAndFailedOnesAreReportedOrSkipped)
{
    const std::string missing = m_dir.file("missing.vq");
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        int filesPlayed;
        int reportedAtOpen; // 43 for entries that fail while the list is opened
    };
    const std::vector<Case> cases = {
        {"three files", {m_paths[0], m_paths[1], m_paths[2]}, 3, 0},
        {"missing middle file", {m_paths[0], missing, m_paths[2]}, 2, 0},
        {"damaged middle file", {m_paths[0], m_garbage, m_paths[2]}, 2, 0},
        {"missing first file", {missing, m_paths[1]}, 1, 1},
        {"damaged and missing first files", {m_garbage, missing, m_paths[2]}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VQPlayFileListEntryV1> entries;
        for (const std::string& p : c.paths)
            entries.push_back(Entry(p));
        const Played got = PlayList(entries);
        EXPECT_EQ(got.opened, 0);
        EXPECT_EQ(Count(got.messages, VQPLAY_MSG_LIST_FILE_DONE), c.reportedAtOpen);
        EXPECT_EQ(Count(got.messages, VQPLAY_MSG_FIRST_FRAME_READ), c.filesPlayed) << "39 once per file";
        EXPECT_EQ(Count(got.messages, VQPLAY_MSG_END_OF_STREAM), 1) << "11 only after the last file";
        // Since the log is read after the stop, this also checks that nothing follows the end
        // message.
        EXPECT_EQ(got.messages.back(), static_cast<unsigned>(VQPLAY_MSG_END_OF_STREAM));
        EXPECT_EQ(got.pictures, c.filesPlayed * m_perFile);
    }
}

// The same two good files as in an advancing list, but play stays at the end of the first: one 43,
// no 11, and the pictures of a single file.
TEST_F(LocalList, WithoutAutomaticAdvanceTheEndOfAFileIsReportedAs43)
{
    const Played got = PlayList({Entry(m_paths[0]), Entry(m_paths[1])}, false);
    EXPECT_EQ(got.opened, 0);
    EXPECT_EQ(Count(got.messages, VQPLAY_MSG_LIST_FILE_DONE), 1);
    EXPECT_EQ(Count(got.messages, VQPLAY_MSG_END_OF_STREAM), 0);
    EXPECT_EQ(Count(got.messages, VQPLAY_MSG_FIRST_FRAME_READ), 1) << "the second file is the caller's to open";
    EXPECT_EQ(got.pictures, m_perFile);
}

// Opened by path and not as a list, so there is no next entry to leave to the caller, and the end
// is reported with 11 and not with 43.
TEST_F(LocalList, ASingleOpenedFileEndsWith11EvenWithoutAutomaticAdvance)
{
    CLocalFilePlay play;
    MessageLog log;
    PictureCounter pictures;
    play.SetCallbackMessageEx(&MessageLog::Callback, &log);
    ASSERT_EQ(play.OpenPlayFile(m_paths[0].c_str(), nullptr, 0), 0);
    PictureCallbackParam param = pictures.Param();
    play.RegisterPictureCallback(&param);
    play.StartPlay();
    EXPECT_TRUE(log.WaitFor(VQPLAY_MSG_END_OF_STREAM));
    EXPECT_EQ(log.Count(VQPLAY_MSG_LIST_FILE_DONE), 0);
    play.StopPlay();
}

// Covers the empty list, a list in which each entry fails, an unterminated path, a null list and a
// negative count. All of them give -1.
TEST_F(LocalList, ListsThatOpenNothingGiveTheLastResult)
{
    const Played none = PlayList({});
    EXPECT_EQ(none.opened, -1);
    const Played bad = PlayList({Entry(m_dir.file("a.vq")), Entry(m_garbage)});
    EXPECT_EQ(bad.opened, -1);
    // Both failures are reported although the open as a whole fails, which shows that the second
    // entry is still tried after the first.
    EXPECT_EQ(Count(bad.messages, VQPLAY_MSG_LIST_FILE_DONE), 2);

    // A path that fills its whole field is not terminated: it is not opened.
    VQPlayFileListEntryV1 unterminated = Entry(m_paths[0]);
    std::memset(unterminated.path, 'a', sizeof unterminated.path);
    EXPECT_EQ(PlayList({unterminated}).opened, -1);

    CLocalFilePlay play;
    // OpenPlayFileList is overloaded on the list record, so a bare nullptr would be ambiguous; the
    // cast selects the V1 form.
    EXPECT_EQ(play.OpenPlayFileList(static_cast<const VQPlayNewOpenPlayFileListExParamV1*>(nullptr)), -1);
    VQPlayNewOpenPlayFileListExParamV1 negative{};
    negative.count = -1;
    EXPECT_EQ(play.OpenPlayFileList(&negative), -1);
}

TEST_F(LocalList, EarlierListRecordsOpenWithoutPasswordAndAdvance)
{
    {
        std::vector<VQPlayFileListEntry> entries(2);
        // Zeroing first matters because strncpy copies at most one byte less than the field and
        // adds no terminator to a path that long; the last byte stays 0.
        std::memset(entries.data(), 0, entries.size() * sizeof entries[0]);
        std::strncpy(entries[0].path, m_paths[0].c_str(), sizeof entries[0].path - 1);
        std::strncpy(entries[1].path, m_paths[1].c_str(), sizeof entries[1].path - 1);
        VQPlayNewOpenPlayFileListExParam param{entries.data(), 2};
        CLocalFilePlay play;
        EXPECT_EQ(play.OpenPlayFileList(&param), 0);
        EXPECT_EQ(play.ListSize(), 2u);
        // The record is filled with just entries and a count, and advance is on nevertheless.
        EXPECT_TRUE(play.AutoAdvance());
    }
    {
        std::vector<VQPlayOpenFileListEntry> entries(2);
        std::memset(entries.data(), 0, entries.size() * sizeof entries[0]);
        std::strncpy(entries[0].path, m_dir.file("missing.vq").c_str(), sizeof entries[0].path - 1);
        std::strncpy(entries[1].path, m_paths[2].c_str(), sizeof entries[1].path - 1);
        CLocalFilePlay play;
        MessageLog log;
        play.SetCallbackMessageEx(&MessageLog::Callback, &log);
        EXPECT_EQ(play.OpenPlayFileList(entries.data(), 2), 0);
        // Indexes count from 0: entry 0 is missing, so the open settles on entry 1. Play is never
        // started here, so the one 43 comes from the open itself.
        EXPECT_EQ(play.CurrentIndex(), 1u);
        EXPECT_EQ(log.Count(VQPLAY_MSG_LIST_FILE_DONE), 1);
    }
}

TEST_F(LocalList, UpperCaseAviExtensionIsReadAsAvi)
{
    const std::string avi = vqtest::MediaFixture("h264", "none", "avi", 1);
    ASSERT_FALSE(avi.empty());
    const std::string upper = m_dir.file("clip.AVI");
    // The content is an unchanged copy of the fixture, so the case of the extension is what is
    // being tested.
    WriteBytes(upper, ReadBytes(avi));
    CLocalFilePlay play;
    EXPECT_EQ(play.OpenPlayFile(upper.c_str(), nullptr, 0), 0);
    uint64_t begin = 0, end = 0;
    EXPECT_EQ(play.GetPlayFileTimeRange(begin, end), 0);
    // Both values start at 0, so this fails as well if the call succeeds without filling them in.
    EXPECT_GT(end, begin);
}

TEST_F(LocalList, ReaderStopsAtAFullQueueAndTheDecodeSideRestartsIt)
{
    // 300 frames: more than the queue takes before the reader has to wait.
    const std::string mkv = vqtest::MediaFixture("h264", "none", "mkv", 3, "160x120", 100);
    ASSERT_FALSE(mkv.empty());
    const std::vector<MediaFrame> frames = FixtureFrames(mkv);
    const int total = VideoFrameCount(frames);
    // Guards the premise of the test: with too few frames the reader would finish the file before
    // the queue filled up.
    ASSERT_GT(total, 250);
    const std::string path = m_dir.file("long.vq");
    ASSERT_TRUE(WriteRecording(path, frames));

    ObservedPlay play;
    MessageLog log;
    play.SetCallbackMessageEx(&MessageLog::Callback, &log);
    ASSERT_EQ(play.OpenPlayFile(path.c_str(), nullptr, 0), 0);
    // Nothing decodes without a view or a picture callback: the reader fills the queue
    // up to the overflow mark and stops there.
    ASSERT_EQ(play.StartPlay(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !play.ReaderRunning(); }));
    // An exact count can be expected because nothing takes frames out until a picture callback is
    // registered below.
    EXPECT_EQ(play.QueueCount(), CNetStreamPlay::kOverflowEntries + 2);
    EXPECT_LT(play.QueueCount(), play.QueueLimit());
    // The reader has stopped because of the full queue, not because the file is finished, so no
    // end may be reported yet.
    EXPECT_EQ(log.Count(VQPLAY_MSG_END_OF_STREAM), 0);

    // Decoding drains the queue; below the low mark the reader goes on, to the end.
    PictureCounter pictures;
    PictureCallbackParam param = pictures.Param();
    play.RegisterPictureCallback(&param);
    EXPECT_TRUE(log.WaitFor(VQPLAY_MSG_END_OF_STREAM, 20000));
    // framesTaken counts frames of any type while total counts video frames, so the two agree only
    // for a recording that holds nothing but video.
    EXPECT_EQ(play.framesTaken.load(), total) << "every frame went through the queue";
    // The mark holds after the restart too: refilling while decoding runs must not push the queue
    // beyond the first fill.
    EXPECT_LE(play.maxQueued.load(), CNetStreamPlay::kOverflowEntries + 2);
    EXPECT_EQ(log.Count(VQPLAY_MSG_QUEUE_LOW_AGAIN), 0) << "message 1 is for network files";
    play.StopPlay();
    EXPECT_FALSE(play.ReaderRunning());
}

TEST_F(LocalList, FileCutOffInTheMiddleOfAFrameEndsWith11)
{
    // A recording cut off while it was written: header still in the writing state, no
    // index, the last frame incomplete.
    std::vector<uint8_t> bytes = ReadBytes(m_paths[0]);
    ASSERT_GT(bytes.size(), 2000u);
    vqpriv::FileHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Keeps the unsigned subtraction below from wrapping: the smallest offset let through, 1001,
    // gives a cut at 301.
    ASSERT_GT(header.IndexOffset, 1000u);
    std::memcpy(header.State, vqpriv::kStateData, 4);
    // Computed before IndexOffset is cleared; afterwards 0 - 700 would wrap to a huge size for the
    // resize.
    const uint64_t cut = header.IndexOffset - 700; // inside the last frame record
    header.IndexOffset = 0;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memset(bytes.data() + sizeof header, 0, sizeof(vqpriv::HeadInfo)); // times come at close
    // Drops the index and the 700 bytes before it. The patched header is already back in the
    // buffer and lies in front of the cut.
    bytes.resize(cut);
    const std::string path = m_dir.file("cut.vq");
    WriteBytes(path, bytes);

    const Played got = PlayList({Entry(path)});
    ASSERT_EQ(got.opened, 0);
    EXPECT_EQ(Count(got.messages, VQPLAY_MSG_END_OF_STREAM), 1);
    EXPECT_EQ(Count(got.messages, VQPLAY_MSG_READ_STOPPED_DAMAGED), 0);
    // Only the last frame was cut into, so exactly one picture is lost, and the incomplete frame
    // counts as the end and not as damage.
    EXPECT_EQ(got.pictures, m_perFile - 1) << "every whole frame is shown";
}

TEST_F(LocalList, EndIsReportedWhenMemoryRunsShort)
{
    // A shortage makes the intake drop everything; the reader stops and the end still
    // reaches the caller.
    class ShortPlay : public CLocalFilePlay {
    public:
        // Raises the inherited counter directly, which simulates a shortage without using up any
        // memory.
        void Short() { ++m_shortageCount; }
    } play;
    MessageLog log;
    PictureCounter pictures;
    play.SetCallbackMessageEx(&MessageLog::Callback, &log);
    ASSERT_EQ(play.OpenPlayFile(m_paths[0].c_str(), nullptr, 0), 0);
    PictureCallbackParam param = pictures.Param();
    play.RegisterPictureCallback(&param);
    // Set after the open and before the start, so the file opens normally and the shortage is in
    // place when play begins.
    play.Short();
    play.StartPlay();
    EXPECT_TRUE(log.WaitFor(VQPLAY_MSG_END_OF_STREAM, 5000));
    // The shortage is reported once for the whole run, not once for each dropped frame.
    EXPECT_EQ(log.Count(VQPLAY_MSG_RESOURCE_SHORTAGE), 1);
    play.StopPlay();
}

} // namespace
