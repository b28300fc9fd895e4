// The file list's merging, open-document requests, drops, deletion and clearing,
// and the folder chooser's scan result, against a recording stand-in of the list
// widget and the grid.
#include "app_test_util.h"
#include "opening/FileOpening.h"
#include "opening_test_util.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

using vqapptest::RecordingOpeningView;

class FileOpeningTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QTemporaryDir m_dir;
    ZKAppSettings m_settings{m_dir.filePath("base")};
    RecordingOpeningView m_view;
    FileOpening m_opening{m_view, m_settings};
};

TEST_F(FileOpeningTest, MergeSkipsPathsAlreadyListedButKeepsEqualNewOnes)
{
    m_opening.openChosenFiles({"/r/a.mp4", "/r/b.avi"});
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/a.mp4", "/r/b.avi"}));
    // One listed path, one new path twice in the same selection, and a path that
    // differs from a listed one only in case.
    m_opening.openChosenFiles({"/r/a.mp4", "/r/c.264", "/r/c.264", "/r/A.mp4"});
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/a.mp4", "/r/b.avi", "/r/c.264", "/r/c.264", "/r/A.mp4"}));
    EXPECT_EQ(m_view.rows, m_opening.fileList()) << "row i of the widget is path i of the list";
    EXPECT_EQ(m_view.gridPaths, m_opening.fileList());
    EXPECT_TRUE(m_opening.newFiles().isEmpty());
    EXPECT_EQ(m_view.calls.mid(2), QStringList({"addItems:/r/c.264|/r/c.264|/r/A.mp4",
                                                "grid:/r/a.mp4|/r/b.avi|/r/c.264|/r/c.264|/r/A.mp4"}));
}

TEST_F(FileOpeningTest, CancelledOrEmptyChooserChangesNothing)
{
    m_opening.openChosenFiles({"/r/a.mp4"});
    m_view.calls.clear();
    m_opening.openChosenFiles({"err"});
    m_opening.openChosenFiles({"err", "/r/b.mp4"});
    m_opening.openChosenFiles({});
    m_opening.openChosenFolder("err");
    EXPECT_TRUE(m_view.calls.isEmpty()) << m_view.calls.join(", ").toStdString();
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/a.mp4"}));
}

TEST_F(FileOpeningTest, OpenDocumentRequestForAListedFileSelectsAndPlaysWithoutAddingAgain)
{
    m_opening.openChosenFiles({"/r/a.mp4", "/r/b.avi"});
    m_view.calls.clear();
    m_opening.handleMessage("/r/b.avi");
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/a.mp4", "/r/b.avi"}));
    EXPECT_EQ(m_view.rows.size(), 2);
    EXPECT_EQ(m_view.calls, QStringList({"select:1", "page:1", "layout:1", "play:1"}));
    EXPECT_EQ(m_opening.videoShown(), 1);

    // A second request: the grid is already forward, so only select and play.
    m_view.calls.clear();
    m_opening.handleMessage("/r/a.mp4");
    EXPECT_EQ(m_view.calls, QStringList({"select:0", "play:0"}));

    // A new path is added, then selected and played.
    m_view.calls.clear();
    m_opening.handleMessage("/r/new.mp4");
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/a.mp4", "/r/b.avi", "/r/new.mp4"}));
    EXPECT_EQ(m_view.calls,
              QStringList({"addItems:/r/new.mp4", "grid:/r/a.mp4|/r/b.avi|/r/new.mp4", "select:2", "play:2"}));
}

TEST_F(FileOpeningTest, DropsOnListGridPlayViewAndWelcomePage)
{
    m_opening.openChosenFiles({"/r/a.mp4"});

    // The list has added its row already; the path is appended without a test.
    m_view.calls.clear();
    m_view.rows.append("/r/a.mp4");
    m_opening.DropFileAddToList("/r/a.mp4");
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/a.mp4", "/r/a.mp4"}));
    EXPECT_EQ(m_view.calls, QStringList({"grid:/r/a.mp4|/r/a.mp4"}));

    // On the grid: added when missing and selected, nothing played.
    m_view.calls.clear();
    m_opening.DropFileToScreenResponse("/r/b.avi");
    m_opening.DropFileToScreenResponse("/r/b.avi");
    EXPECT_EQ(m_view.calls,
              QStringList({"addItems:/r/b.avi", "grid:/r/a.mp4|/r/a.mp4|/r/b.avi", "select:2", "select:2"}));

    // On a play window: the first row holding the path plays; an unknown path nothing.
    m_view.calls.clear();
    m_opening.OnDropFileToPlayView("/r/a.mp4");
    m_opening.OnDropFileToPlayView("/r/zzz.mp4");
    EXPECT_EQ(m_view.calls, QStringList({"play:0"}));

    // On the welcome page: always one window, even when the grid is forward.
    m_view.calls.clear();
    m_opening.DropFIleToWelcomeResponse("/r/b.avi");
    m_opening.DropFIleToWelcomeResponse("/r/b.avi");
    EXPECT_EQ(m_view.calls, QStringList({"select:2", "page:1", "layout:1", "play:2", "select:2", "page:1", "layout:1",
                                         "play:2"}));
    EXPECT_EQ(m_opening.fileList().count("/r/b.avi"), 1);
}

TEST_F(FileOpeningTest, DeletingTheLastEntryReturnsToTheWelcomePage)
{
    m_opening.openChosenFiles({"/r/a.mp4", "/r/b.avi"});
    m_opening.handleMessage("/r/a.mp4");
    ASSERT_EQ(m_opening.videoShown(), 1);

    m_view.calls.clear();
    m_opening.DeleteRecordFile(0);
    EXPECT_EQ(m_opening.fileList(), QStringList({"/r/b.avi"}));
    EXPECT_EQ(m_view.calls, QStringList({"stop:/r/a.mp4", "grid:/r/b.avi"}));
    EXPECT_EQ(m_opening.videoShown(), 1);

    // Indexes outside the list are ignored.
    m_view.calls.clear();
    m_opening.DeleteRecordFile(1);
    m_opening.DeleteRecordFile(-1);
    EXPECT_TRUE(m_view.calls.isEmpty());

    m_opening.DeleteRecordFile(0);
    EXPECT_TRUE(m_opening.fileList().isEmpty());
    EXPECT_EQ(m_view.calls, QStringList({"stop:/r/b.avi", "grid:", "page:0", "RestoreState", "label_2:"}))
        << "the list removed its rows itself: no DeleteAll";
    EXPECT_EQ(m_opening.videoShown(), 0);

    // The next play lays the grid out as one window again.
    m_view.calls.clear();
    m_opening.handleMessage("/r/c.mp4");
    EXPECT_TRUE(m_view.calls.contains("layout:1"));
}

TEST_F(FileOpeningTest, ClearEmptiesWidgetListAndGrid)
{
    m_opening.openChosenFiles({"/r/a.mp4"});
    m_opening.handleMessage("/r/a.mp4");
    m_view.calls.clear();
    m_opening.ClearFileList();
    EXPECT_EQ(m_view.calls, QStringList({"DeleteAll", "page:0", "RestoreState", "label_2:"}));
    EXPECT_TRUE(m_opening.fileList().isEmpty());
    EXPECT_TRUE(m_view.rows.isEmpty());
    EXPECT_EQ(m_opening.videoShown(), 0);
}

TEST_F(FileOpeningTest, FolderOpeningMergesTheScanOrNothing)
{
    QDir dir(m_dir.path());
    ASSERT_TRUE(dir.mkdir("rec"));
    vqapptest::WriteFile(m_dir.filePath("rec/b.mp4"), "x");
    vqapptest::WriteFile(m_dir.filePath("rec/a.264"), "x");
    const QString folder = m_dir.filePath("rec");
    m_opening.openChosenFolder(folder);
    EXPECT_EQ(m_opening.fileList(), QStringList({folder + "/a.264", folder + "/b.mp4"}));

    ASSERT_TRUE(dir.mkdir("empty"));
    vqapptest::WriteFile(m_dir.filePath("empty/notes.txt"), "x");
    m_view.calls.clear();
    m_opening.openChosenFolder(m_dir.filePath("empty"));
    m_opening.openChosenFolder(m_dir.filePath("missing"));
    EXPECT_TRUE(m_view.calls.isEmpty()) << "a folder without recordings changes nothing";
}

} // namespace
