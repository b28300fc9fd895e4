// The saved list "recordfiles.dat": whole lines, blank lines skipped, the save
// setting obeyed both ways, files that could block never opened, and entries that
// name no regular file ending as failed without blocking.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKFileCheck.h"
#include "app_test_util.h"
#include "opening/FileOpening.h"
#include "opening/SavedFileList.h"
#include "opening_test_util.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace {

using vqapptest::ReadFile;
using vqapptest::RecordingOpeningView;
using vqapptest::WriteFile;

// Generous on purpose: only a call that is really stuck should reach it.
constexpr auto kTimeLimit = std::chrono::seconds(10);

class SavedFileListTest : public ::testing::Test
{
protected:
    // Nobody holds the FIFO open, so a plain open of it for reading or writing would block until
    // the other end appears. That makes it a probe for code that opens without checking the file
    // type first.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_dat = m_dir.filePath("recordfiles.dat");
        m_fifo = m_dir.filePath("pipe.mp4");
        ASSERT_EQ(::mkfifo(m_fifo.toUtf8().constData(), 0600), 0);
    }

    // Runs the call on a worker within the time limit; a call stuck on the FIFO is
    // freed by opening its other end, so that a failure does not hang the run.
    template <typename Call>
    auto WithinTimeLimit(const char* what, Call call) -> decltype(call())
    {
        // The future of std::async waits for its worker in get() and in its destructor, so merely
        // giving up after the time limit would still hang. A stuck call has to be released first.
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(kTimeLimit) != std::future_status::ready) {
            ADD_FAILURE() << what << " did not end within the time limit";
            // The write end comes first and releases a call waiting to read; the read end then
            // releases one waiting to write. O_NONBLOCK keeps these opens from getting stuck
            // themselves, and one that fails is skipped.
            for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
                const int fd = ::open(m_fifo.toUtf8().constData(), flags);
                if (fd >= 0)
                    ::close(fd);
            }
        }
        return done.get();
    }

    QTemporaryDir m_dir;
    QString m_dat;
    QString m_fifo;
    // Members are built in the order of declaration, so m_dir has to stay above this line.
    ZKAppSettings m_settings{m_dir.filePath("base")};
    RecordingOpeningView m_view;
};

TEST_F(SavedFileListTest, RoundTripKeepsOrderSpacesDuplicatesAndUtf8)
{
    // None of these files exist: reading and writing the list treats paths as plain text and does
    // not look them up. The first path comes back as the fourth to show that duplicates survive.
    const QStringList paths = {"/r/a.mp4", "/r/with space/b.avi", QString::fromUtf8("/r/\xE5\xBD\x95\xE5\x83\x8F/c.264"),
                               "/r/a.mp4", QString::fromUtf8("/r/caf\xC3\xA9 #1.vy")};
    ASSERT_TRUE(WriteSavedFileList(m_dat, paths));
    QByteArray expected;
    for (const QString& p : paths)
        expected += p.toUtf8() + '\n';
    EXPECT_EQ(ReadFile(m_dat), expected) << "one UTF-8 line per path, each ended by \\n";
    EXPECT_EQ(ReadSavedFileList(m_dat), paths);

    // Saving again truncates.
    ASSERT_TRUE(WriteSavedFileList(m_dat, {"/r/z.mp4"}));
    EXPECT_EQ(ReadFile(m_dat), QByteArray("/r/z.mp4\n"));
}

TEST_F(SavedFileListTest, WholeLinesBlankLinesAndOverlongLines)
{
    // One slash, 595 letters and the four characters of ".mp4" make 600.
    const QByteArray path600 = "/" + QByteArray(595, 'p') + ".mp4"; // 600 bytes
    ASSERT_EQ(path600.size(), 600);
    // Ten bytes over the limit. If the reader cut the line at the limit instead of skipping it, a
    // piece made of "h" would turn up as an entry.
    const QByteArray huge(kSavedFileListMaxLine + 10, 'h');
    struct Case {
        const char* what;
        QByteArray bytes;
        QStringList paths;
    };
    // The two over-long cases differ in what follows: after a newline reading has to resume with
    // "/r/b.avi", and at the end of the file the long line just vanishes. The 4096-byte case
    // demands that the limit is no smaller than that.
    const Case cases[] = {
        {"blank lines", "\n/r/a.mp4\n\n\n/r/b.avi\n\n", {"/r/a.mp4", "/r/b.avi"}},
        {"a 600-byte path is one entry", path600 + "\n", {QString::fromUtf8(path600)}},
        {"a path of 4096 bytes", QByteArray(4095, 'q').prepend('/') + "\n", {"/" + QString(4095, 'q')}},
        {"last line without \\n", "/r/a.mp4\n/r/b.avi", {"/r/a.mp4", "/r/b.avi"}},
        {"an over-long line is skipped whole", "/r/a.mp4\n" + huge + "\n/r/b.avi\n", {"/r/a.mp4", "/r/b.avi"}},
        {"an over-long last line", "/r/a.mp4\n" + huge, {"/r/a.mp4"}},
        {"carriage returns stay part of the path", "/r/a.mp4\r\n", {"/r/a.mp4\r"}},
        {"empty file", QByteArray(), {}},
    };
    for (const Case& c : cases) {
        WriteFile(m_dat, c.bytes);
        EXPECT_EQ(ReadSavedFileList(m_dat), c.paths) << c.what;
    }
}

TEST_F(SavedFileListTest, SaveSettingOffNeitherReadsNorWrites)
{
    WriteFile(m_dat, "/r/a.mp4\n/r/b.avi\n");
    {
        FileOpening opening(m_view, m_settings);
        // The first argument is the save setting. With 0 the existing file is ignored, yet the
        // view still gets one empty addItems call and a grid call.
        opening.InitFiles(0, m_dat);
        EXPECT_TRUE(opening.fileList().isEmpty());
        EXPECT_EQ(m_view.calls, QStringList({"addItems:", "grid:"})) << "an empty merge";
        opening.openChosenFiles({"/r/c.264"});
        // The opened path is in memory by now, but 0 keeps the file as it was, which is checked
        // after the block.
        opening.saveFilesWhenAsked(0, m_dat);
    }
    EXPECT_EQ(ReadFile(m_dat), QByteArray("/r/a.mp4\n/r/b.avi\n"));

    FileOpening opening(m_view, m_settings);
    opening.InitFiles(1, m_dat);
    EXPECT_EQ(opening.fileList(), QStringList({"/r/a.mp4", "/r/b.avi"}));
    // "/r/a.mp4" is already in the list from the saved file, so only "/r/c.264" is added and three
    // lines are saved, not four.
    opening.openChosenFiles({"/r/c.264", "/r/a.mp4"});
    // 2 counts as on just like 1, so the setting is not compared with 1 alone.
    opening.saveFilesWhenAsked(2, m_dat);
    EXPECT_EQ(ReadFile(m_dat), QByteArray("/r/a.mp4\n/r/b.avi\n/r/c.264\n"));

    // After a clear with the setting on, the saved file is written empty.
    opening.ClearFileList();
    opening.saveFilesWhenAsked(1, m_dat);
    EXPECT_TRUE(QFileInfo(m_dat).isFile());
    EXPECT_EQ(QFileInfo(m_dat).size(), 0);
}

TEST_F(SavedFileListTest, MissingSavedListMergesNothingAndUnwritableIsReported)
{
    FileOpening opening(m_view, m_settings);
    // Unlike the switched-off setting, a list that cannot be read makes no call to the view at
    // all, not even an empty merge.
    opening.InitFiles(1, m_dir.filePath("none.dat"));
    EXPECT_TRUE(m_view.calls.isEmpty()) << "nothing read, nothing merged";
    EXPECT_FALSE(WriteSavedFileList(m_dir.filePath("no/such/folder/recordfiles.dat"), {"/r/a.mp4"}));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("dat-folder"));
    // A folder exists at that path but cannot be opened for writing; the failure has to come back
    // as false.
    EXPECT_FALSE(WriteSavedFileList(m_dir.filePath("dat-folder"), {"/r/a.mp4"}));
    EXPECT_TRUE(ReadSavedFileList(m_dir.filePath("dat-folder")).isEmpty());
}

TEST_F(SavedFileListTest, SavedListThatIsAFifoOrDeviceNeverBlocks)
{
    // The lambdas may capture by reference, because WithinTimeLimit does not return before the
    // call has ended.
    EXPECT_TRUE(WithinTimeLimit("reading a FIFO", [&] { return ReadSavedFileList(m_fifo); }).isEmpty());
    EXPECT_FALSE(WithinTimeLimit("writing a FIFO", [&] { return WriteSavedFileList(m_fifo, {"/r/a.mp4"}); }));
    // Opening /dev/zero succeeds at once, but it yields zero bytes without end and never a
    // newline, so reading up to the end or up to a line break would not stop.
    EXPECT_TRUE(WithinTimeLimit("reading /dev/zero", [&] { return ReadSavedFileList("/dev/zero"); }).isEmpty());
}

// Probes each added path the way a file-list entry does: one list open through the
// adapter, failed when no handle comes back.
class ProbingView : public RecordingOpeningView
{
public:
    // Runs on the thread that calls InitFiles, so a probe that blocks is caught by the time limit
    // around that call.
    void addListItems(const QStringList& paths) override
    {
        RecordingOpeningView::addListItems(paths);
        for (const QString& path : paths) {
            QZKFileListEntry entry{};
            // Stays true when the entry cannot be filled, so a path refused at that step counts as
            // failed without any open being tried.
            bool failed = true;
            if (QZKFillFileEntry(entry, path) == QZKEntryFill::Ok) {
                PlayPreviewParam preview{nullptr, nullptr, 0x140};
                QZKLocalRecordPlayFileListParam list{};
                // The list only points at the local entry, so the handle is stopped within the
                // same pass, while the entry still exists.
                list.entries = &entry;
                list.count = 1;
                bool needPassword = false;
                void* handle = QZKAdapterStartLocalFileListPlay(0, &preview, &list, &needPassword, false);
                failed = handle == nullptr;
                if (handle)
                    QZKAdapterStopLocalPlayHandle(handle);
            }
            // One result for each path, in the order of the paths.
            openFailed.append(failed);
        }
    }
    QList<bool> openFailed;
};

TEST_F(SavedFileListTest, EntriesNamingNoRegularFileLoadAsFailedWithoutBlocking)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.mp4"));
    // A device, a FIFO, a folder and a missing file. The last three end in ".mp4", so their names
    // give no hint that they cannot be played.
    const QStringList entries = {"/dev/zero", m_fifo, m_dir.filePath("folder.mp4"), m_dir.filePath("missing.mp4")};
    ASSERT_TRUE(WriteSavedFileList(m_dat, entries));

    // Declared before the opening object that uses it, and so destroyed after it.
    ProbingView view;
    FileOpening opening(view, m_settings);
    WithinTimeLimit("loading the saved list", [&] { opening.InitFiles(1, m_dat); });
    EXPECT_EQ(opening.fileList(), entries) << "the entries stay in the list, marked failed";
    EXPECT_EQ(view.openFailed, QList<bool>({true, true, true, true}));
    QZKAdapterRelease();
}

} // namespace
