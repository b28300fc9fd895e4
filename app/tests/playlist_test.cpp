// The file list on an X display: rows and their state line, selection, deletion,
// search, drops, dragging a row out, the context menu, play positions and their
// bar, and showing a file in the file manager.
#include "adapter_test_util.h"
#include "fake_reveal_launcher.h"
#include "playlist_test_util.h"
#include "playwindow_test_util.h"

#include "adapter/QZKAdapter.h"

#include "playlist/RecordFileItems.h"
#include "playlist/RecordFileObjectRef.h"
#include "playlist/RecordPlayList.h"
#include "playlist/Widget_Record_Item_TitleBar.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDrag>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

using vqapptest::DropOn;
using vqapptest::UrlData;

namespace {

// Drives a file list inside its scroll area with synthetic mouse, drop, drag and context-menu
// events, then reads the outcome from row labels, signal spies and rendered pixels. The fixture
// builds a fresh list per test; a test adds rows, calls Settle so that layout and deferred
// deletions have run, and only then looks at geometry or lifetimes. Some tests write row and
// file-object fields directly and call a refresh, because a plain assignment redraws nothing. The
// derived fixture repeats the setup with real recordings and releases the adapter after the
// widgets are gone.
class FileListTest : public vqapptest::AppWidgetTest
{
protected:
    void SetUp() override
    {
        AppWidgetTest::SetUp();
        m_area = std::make_unique<RecordPlayList>();
        // The width is pinned because several tests sample pixels at fixed columns, such as 265 in
        // the selection test, and expect rows of up to 270.
        m_area->setFixedWidth(270);
        m_area->resize(270, 700);
        m_area->move(0, 0);
        m_area->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_area.get()));
        // Borrowed from the scroll area, which must exist for as long as m_list is used.
        m_list = m_area->recordFileItem();
        ASSERT_NE(m_list, nullptr);
    }
    void TearDown() override
    {
        // The area goes first, then whatever was released with deleteLater; both must be gone
        // before the base class takes its own setup down.
        m_area.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppWidgetTest::TearDown();
    }

    // Lets the layout place the rows and released rows go.
    void Settle()
    {
        // Deferred deletions are flushed by name because processEvents does not run them outside
        // an event loop. The first flush drops released rows before the layout is computed; the
        // second takes objects released while processEvents ran.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The index must lie within the list, since at() does no recovery from a bad one. The pointer
    // is good only until that row is deleted.
    Widget_Record_Item_TitleBar* Row(int i) { return m_list->items().at(i); }

    QStringList Names()
    {
        // Collected in list order, so comparing the result checks the order of the rows as well as
        // their names.
        QStringList names;
        for (auto* row : m_list->items())
            names << row->fileName();
        return names;
    }
    QList<int> Indexes()
    {
        // These are the numbers the rows hold themselves, not their places in the list. Comparing
        // them with 0, 1, 2... shows whether the rows were renumbered after a change.
        QList<int> indexes;
        for (auto* row : m_list->items())
            indexes << row->index();
        return indexes;
    }

    // Rows named name0.mp4 ... in one folder.
    void AddRows(int count)
    {
        // Numbering starts at 0 on each call, so AddRows(3) gives name0.mp4 to name2.mp4, and a
        // second call without clearing repeats those names.
        for (int i = 0; i < count; ++i)
            m_list->addItem(MakeFile(QString("name%1.mp4").arg(i)));
        Settle();
    }

    // A row whose file object reports an opened file of that length.
    void MarkOpened(Widget_Record_Item_TitleBar* row, const QString& length)
    {
        // Files from MakeFile do not open as recordings, so their rows start on the red line.
        // Setting the two fields changes no label by itself; onRefreshFileInfo makes the row read
        // them.
        row->fileObject()->m_openFailed = false;
        row->fileObject()->m_TotalTime = length;
        row->onRefreshFileInfo();
    }

    std::unique_ptr<RecordPlayList> m_area;
    RecordFileItems* m_list = nullptr;
};

TEST_F(FileListTest, ScrollAreaHoldsTheListWithoutHorizontalScrollBar)
{
    EXPECT_EQ(m_area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(m_area->widgetResizable());
    // -1 means that no row is selected; the deletion tests rely on the same value.
    EXPECT_EQ(m_list->m_selectedIndex, -1);
    EXPECT_TRUE(m_list->acceptDrops());
    EXPECT_EQ(m_list->m_actPlay->text(), QString("Play/Pause"));
}

TEST_F(FileListTest, RowShowsShortenedNameSizeAndRedLineForAFileThatDoesNotOpen)
{
    const QString path = MakeFile("abcdefghijklmnopqrstu.mp4");
    m_list->addItem(path);
    Settle();
    ASSERT_EQ(m_list->items().size(), 1);
    Widget_Record_Item_TitleBar* row = Row(0);

    // The name has 25 characters: the first 8, three dots and the last 7 remain, 18 in all, so the
    // extension stays readable. The tooltip keeps the whole name.
    EXPECT_EQ(row->m_pLabFileName->text(), QString("abcdefgh...stu.mp4"));
    EXPECT_EQ(row->toolTip(), QString("abcdefghijklmnopqrstu.mp4"));
    EXPECT_EQ(row->filePath(), path);
    // The size of the file MakeFile wrote: three bytes, shown with one decimal.
    EXPECT_EQ(row->m_pLabFileSize->text(), QString("3.0B"));
    EXPECT_EQ(row->m_pLabFileLength->text(), QString("Cannot open the file"));
    EXPECT_EQ(row->m_pLabFileLength->styleSheet(), QString("color:rgb(255, 0, 0);"));
    EXPECT_EQ(row->m_pLabFileLength->objectName(), QString("SizeLabel"));
    EXPECT_EQ(row->m_pLabFileSize->objectName(), QString("SizeLabel"));
    EXPECT_EQ(row->m_pBtnDelete->objectName(), QString("BtnDelete"));
    EXPECT_FALSE(row->m_pBtnDelete->isVisible());
    EXPECT_EQ(row->property("selected").toBool(), false);
    EXPECT_EQ(row->maximumSize(), QSize(270, 70));
    EXPECT_EQ(row->height(), 70);
    EXPECT_FALSE(row->dragPixmap().isNull());
    // The red line is drawn in red.
    const QImage shot = row->m_pLabFileLength->grab().toImage();
    // A matching style sheet string does not prove what is painted, so the rendered label is
    // searched until one pixel is clearly red. The limits leave room for blended text edges.
    bool red = false;
    for (int y = 0; y < shot.height() && !red; ++y)
        for (int x = 0; x < shot.width() && !red; ++x)
            red = shot.pixelColor(x, y).red() > 200 && shot.pixelColor(x, y).green() < 80;
    EXPECT_TRUE(red);
}

TEST_F(FileListTest, StateLineFollowsTheFileObject)
{
    AddRows(1);
    Widget_Record_Item_TitleBar* row = Row(0);
    RecordFileObject* file = row->fileObject();

    // Nothing here touches m_openFailed, so the password request takes precedence over the line
    // for a file that cannot be opened.
    file->m_needPassword = true;
    row->onRefreshFileInfo();
    EXPECT_EQ(row->m_pLabFileLength->text(), QString("Need enter password"));
    EXPECT_EQ(row->m_pLabFileLength->styleSheet(), QString("color:rgb(255, 0, 0);"));

    // A password that opened the file: the file object tells the row.
    file->m_openFailed = false;
    // The test leaves m_needPassword set, yet the length is expected: once the file counts as
    // opened, the password flag no longer decides the line.
    file->m_TotalTime = "01:02:05";
    // Emitted instead of calling onRefreshFileInfo, so this also checks that the row is connected
    // to its file object.
    emit file->refreshFileInfo();
    EXPECT_EQ(row->m_pLabFileLength->text(), QString("01:02:05"));
    EXPECT_EQ(row->m_pLabFileLength->styleSheet(), QString("color:rgb(102, 102, 102)"));
    EXPECT_EQ(row->lengthText(), QString("01:02:05"));
}

TEST_F(FileListTest, NameOfTwentyCharactersIsShownWhole)
{
    // 16 letters and the 4 characters of the extension make exactly 20, the longest name tested
    // that stays whole.
    m_list->addItem(MakeFile("abcdefghijklmnop.mp4"));
    EXPECT_EQ(Row(0)->m_pLabFileName->text(), QString("abcdefghijklmnop.mp4"));
}

TEST_F(FileListTest, PlayPositionsShowTheGreatestWithTheLengthAndDrawTheBar)
{
    AddRows(2);
    Widget_Record_Item_TitleBar* row = Row(0);
    MarkOpened(row, "00:02:00");
    const QImage before = row->grab().toImage();

    // Two positions for one row; only the greater, 70 seconds, may reach the label and the bar.
    row->m_playTimes = QStringList{"00:01:10", "00:00:05"};
    m_list->refreshFileItemData();
    EXPECT_EQ(row->m_pLabFileLength->text(), QString("00:01:10/00:02:00"));
    QApplication::processEvents();
    const QImage after = row->grab().toImage();
    ASSERT_EQ(before.size(), after.size());
    const int width = row->width();
    // Keeps the columns computed below inside the picture: with more than 200 columns, width - 113
    // is at least 88, well apart from column 2.
    ASSERT_GT(width, 200);

    // 70 of 120 seconds: the picture covers the row's width less 110 columns.
    // Only the top edge is compared: the longer length line changes the middle.
    auto columnDiffers = [&](int x) {
        for (int y = 0; y < 4; ++y) {
            if (before.pixel(x, y) != after.pixel(x, y))
                return true;
        }
        return false;
    };
    // Samples lie three columns to either side of the bar's end. In a row 270 wide the end is at
    // 160, so columns 2 and 157 must change while 163 and 260 must not.
    EXPECT_TRUE(columnDiffers(2));
    EXPECT_TRUE(columnDiffers(width - 110 - 3));
    EXPECT_FALSE(columnDiffers(width - 110 + 3));
    EXPECT_FALSE(columnDiffers(width - 10));

    // Without play positions the length comes back and the bar goes.
    row->m_playTimes.clear();
    m_list->refreshFileItemData();
    EXPECT_EQ(row->m_pLabFileLength->text(), QString("00:02:00"));
    QApplication::processEvents();
    // The whole picture is compared this time, since the label and the bar should both be back to
    // their earlier state.
    EXPECT_EQ(row->grab().toImage(), before);

    // A row that does not open keeps its state line.
    Row(1)->m_playTimes = QStringList{"00:00:01"};
    // Row 1 was never marked as opened, so its position is ignored and the reason for the failure
    // stays readable.
    m_list->refreshFileItemData();
    EXPECT_EQ(Row(1)->m_pLabFileLength->text(), QString("Cannot open the file"));
}

TEST_F(FileListTest, ZeroLengthDrawsNoBar)
{
    AddRows(1);
    Widget_Record_Item_TitleBar* row = Row(0);
    MarkOpened(row, "00:00:00");
    const QImage before = row->grab().toImage();
    row->m_playTimes = QStringList{"00:00:05"};
    m_list->refreshFileItemData();
    // The position is neither checked against the length nor cut to it: five seconds of zero is
    // shown as it stands. Only the bar, which needs a ratio, is left out.
    EXPECT_EQ(row->m_pLabFileLength->text(), QString("00:00:05/00:00:00"));
    QApplication::processEvents();
    const QImage after = row->grab().toImage();
    // Only the length line changed; nothing was drawn across the row's left part.
    for (int y = 0; y < after.height(); ++y)
        ASSERT_EQ(before.pixel(2, y), after.pixel(2, y)) << y;
}

TEST_F(FileListTest, PressSelectsAndMovesTheHighlight)
{
    AddRows(3);
    // The click goes through the real press handler, so it sets both the selected index and the
    // "selected" property that the style sheet shows.
    QTest::mouseClick(Row(0), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    EXPECT_EQ(m_list->m_selectedIndex, 0);
    EXPECT_TRUE(Row(0)->property("selected").toBool());

    QTest::mouseClick(Row(2), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    EXPECT_EQ(m_list->m_selectedIndex, 2);
    EXPECT_FALSE(Row(0)->property("selected").toBool());
    EXPECT_TRUE(Row(2)->property("selected").toBool());

    // The style sheet shows the selection: the selected row's background is the
    // darker one.
    QApplication::processEvents();
    EXPECT_EQ(Row(2)->grab().toImage().pixelColor(265, 2), QColor(205, 216, 232));
    EXPECT_EQ(Row(0)->grab().toImage().pixelColor(265, 2), QColor(234, 237, 242));

    // Pressing the selected row again turns its highlight off; it stays selected.
    QTest::mouseClick(Row(2), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    // The index and the highlight can therefore differ. Code that needs the selected row must go
    // by m_selectedIndex, not by the property.
    EXPECT_EQ(m_list->m_selectedIndex, 2);
    EXPECT_FALSE(Row(2)->property("selected").toBool());
}

TEST_F(FileListTest, DoubleClickAsksToPlayThatRow)
{
    AddRows(3);
    QSignalSpy play(m_list, &RecordFileItems::PlayRecordRequest);
    QTest::mouseDClick(Row(1), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    ASSERT_EQ(play.count(), 1);
    EXPECT_EQ(play.at(0).at(0).toInt(), 1);
    // A double click with the right button must add no request, so the count stays at 1.
    QTest::mouseDClick(Row(2), Qt::RightButton, Qt::NoModifier, QPoint(100, 30));
    EXPECT_EQ(play.count(), 1);
}

TEST_F(FileListTest, HoverShowsTheDeleteButton)
{
    AddRows(1);
    // Enter and leave are sent straight to the row, which makes the result independent of where
    // the pointer really is.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(Row(0), &enter);
    EXPECT_TRUE(Row(0)->m_pBtnDelete->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(Row(0), &leave);
    EXPECT_FALSE(Row(0)->m_pBtnDelete->isVisible());
}

TEST_F(FileListTest, DeleteButtonRenumbersAndReportsTheIndex)
{
    m_list->addItem(MakeFile("a.mp4"));
    m_list->addItem(MakeFile("b.mp4"));
    m_list->addItem(MakeFile("c.mp4"));
    Settle();
    QSignalSpy deleted(m_list, &RecordFileItems::DeleteFileRequest);
    // A QPointer turns null when its object is destroyed, so the check after Settle proves that
    // the row was deleted and not merely hidden.
    QPointer<Widget_Record_Item_TitleBar> b = Row(1);

    // Stands in for the pointer entering the row, since the delete button is hidden until then.
    b->showBar();
    QTest::mouseClick(b->m_pBtnDelete, Qt::LeftButton);
    Settle();

    EXPECT_TRUE(b.isNull());
    EXPECT_EQ(Names(), QStringList({"a.mp4", "c.mp4"}));
    EXPECT_EQ(Indexes(), QList<int>({0, 1}));
    ASSERT_EQ(deleted.count(), 1);
    // The reported index is the place the row had before it was removed, which lets a receiver
    // drop the same entry from a list of its own.
    EXPECT_EQ(deleted.at(0).at(0).toInt(), 1);
    // The file objects must shrink in step with the rows, or an index would name different files
    // in the two lists.
    EXPECT_EQ(m_list->getFileObjItems().size(), 2);
    EXPECT_EQ(m_list->getFileObjItems().at(1)->m_fileName, QString("c.mp4"));

    // The renumbered row deletes itself, not its old neighbour.
    Row(1)->showBar();
    QTest::mouseClick(Row(1)->m_pBtnDelete, Qt::LeftButton);
    Settle();
    EXPECT_EQ(Names(), QStringList({"a.mp4"}));
    // c.mp4 moved from place 2 to place 1 with the first deletion, so its own deletion reports 1.
    // A row that kept its old number would report 2.
    EXPECT_EQ(deleted.at(1).at(0).toInt(), 1);
}

TEST_F(FileListTest, DeletionMovesTheSelectedIndex)
{
    // The cases follow one rule: the selected index drops by one when the deleted index is not
    // above it, and otherwise stays. So 3 with 1 deleted gives 2, 0 with 0 deleted gives -1, and
    // -1 with 1 deleted stays -1 and never falls further.
    const struct {
        int rows;
        int selected;
        int deleted;
        int selectedAfter;
    } cases[] = {
        {5, 3, 1, 2},  // a row above: the same row stays selected
        {5, 3, 3, 2},  // the selected row: the row above becomes the selected index
        {5, 3, 4, 3},  // a row below: nothing changes
        {3, 0, 0, -1}, // the first row selected and deleted: none
        {3, -1, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " selected " << c.selected << " deleted " << c.deleted);
        // Each case starts from an empty list, and the spy is made after this clearing, so it
        // counts only the one deletion under test.
        m_list->DeleteAll();
        Settle();
        AddRows(c.rows);
        m_list->m_selectedIndex = c.selected;
        QSignalSpy deleted(m_list, &RecordFileItems::DeleteFileRequest);
        m_list->DeleteBtnClicked(c.deleted);
        Settle();
        EXPECT_EQ(m_list->m_selectedIndex, c.selectedAfter);
        ASSERT_EQ(deleted.count(), 1);
        EXPECT_EQ(deleted.at(0).at(0).toInt(), c.deleted);
        EXPECT_EQ(m_list->items().size(), c.rows - 1);
        QList<int> expected;
        for (int i = 0; i < c.rows - 1; ++i)
            expected << i;
        EXPECT_EQ(Indexes(), expected);
    }
}

TEST_F(FileListTest, DeleteSelectedActsOnTheSelectionAndNothingWithoutOne)
{
    AddRows(3);
    QSignalSpy deleted(m_list, &RecordFileItems::DeleteFileRequest);
    m_list->DeleteSelectItem();
    // 7 lies past the three rows and -1 before them; both are ignored without a report, just as
    // deleting with no selection is.
    m_list->DeleteBtnClicked(7);
    m_list->deleteItem(-1);
    EXPECT_EQ(deleted.count(), 0);
    EXPECT_EQ(m_list->items().size(), 3);

    QTest::mouseClick(Row(1), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    m_list->DeleteSelectItem();
    Settle();
    EXPECT_EQ(Names(), QStringList({"name0.mp4", "name2.mp4"}));
    // The deleted row was at 1, so the selection moves to the row above it instead of being
    // cleared.
    EXPECT_EQ(m_list->m_selectedIndex, 0);
}

TEST_F(FileListTest, DeleteAllReportsIndexZeroOncePerRow)
{
    AddRows(4);
    QPointer<Widget_Record_Item_TitleBar> last = Row(3);
    QPointer<RecordFileObject> file = Row(3)->fileObject();
    QSignalSpy deleted(m_list, &RecordFileItems::DeleteFileRequest);
    // Rows are reported as if the first one were taken away each time. A receiver that removes
    // entry 0 on each of the four reports ends up empty as well, without ever using an index past
    // its end.
    m_list->DeleteAll();
    Settle();
    ASSERT_EQ(deleted.count(), 4);
    for (const QList<QVariant>& args : deleted)
        EXPECT_EQ(args.at(0).toInt(), 0);
    EXPECT_TRUE(m_list->items().isEmpty());
    EXPECT_TRUE(last.isNull());
    // Deleting a row must also end the life of its file object; the row alone being gone is not
    // enough.
    EXPECT_TRUE(file.isNull());
}

TEST_F(FileListTest, AddItemsKeepsOrderAndAllowsDuplicates)
{
    const QString a = MakeFile("a.mp4");
    const QString b = MakeFile("b.avi");
    // Unlike a drop, addItems does not skip what is already listed: the same path given twice
    // makes two rows.
    m_list->addItems({a, b, a});
    Settle();
    EXPECT_EQ(Names(), QStringList({"a.mp4", "b.avi", "a.mp4"}));
    EXPECT_EQ(Indexes(), QList<int>({0, 1, 2}));
    // Rows gather at the top, one under the other.
    EXPECT_EQ(Row(0)->y(), 1);
    // The first row starts at 1 and is 70 high, so the next starts at 71 with no gap between them.
    EXPECT_EQ(Row(1)->y(), 71);
}

TEST_F(FileListTest, SearchShowsRowsWhoseNameContainsTheTextIgnoringCase)
{
    m_list->addItems({MakeFile("x.mp4"), MakeFile("yard.avi"), MakeFile("Clip.264")});
    Settle();
    // The selected row is one that both searches below hide; the selection must survive being
    // hidden.
    m_list->m_selectedIndex = 1;
    // The text is matched against the extension too, so "MP4" finds x.mp4.
    m_list->SearchFileByName("MP4");
    EXPECT_TRUE(Row(0)->isVisible());
    EXPECT_FALSE(Row(1)->isVisible());
    EXPECT_FALSE(Row(2)->isVisible());
    m_list->SearchFileByName("cLiP");
    EXPECT_FALSE(Row(0)->isVisible());
    EXPECT_TRUE(Row(2)->isVisible());
    m_list->SearchFileByName("");
    EXPECT_TRUE(Row(0)->isVisible() && Row(1)->isVisible() && Row(2)->isVisible());
    EXPECT_EQ(m_list->m_selectedIndex, 1);
    // Searching only hides rows. Their numbers stay as they were, so an index means the same row
    // with or without a search.
    EXPECT_EQ(Indexes(), QList<int>({0, 1, 2}));
}

TEST_F(FileListTest, DropStopsAtTheFirstPathNotAccepted)
{
    QSignalSpy dropped(m_list, &RecordFileItems::dropFileToList);
    const QString first = MakeFile("first.mp4");
    // second.txt is refused, and third.avi is not reached although its extension would do. What
    // came before the refusal stays in the list, and the drop still counts as accepted.
    EXPECT_TRUE(DropOn(m_list, UrlData({first, MakeFile("second.txt"), MakeFile("third.avi")})));
    EXPECT_EQ(Names(), QStringList({"first.mp4"}));
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(0).toString(), first);

    // A URL without a local path ends the drop as well, and so does a folder.
    QDir(m_dir.path()).mkdir("folder.mp4");
    // In this drop and the next, a good file follows the refused entry, so an unchanged list shows
    // that the drop ended there. The folder bears an accepted extension, so it is refused for
    // being a folder.
    DropOn(m_list, UrlData({"http://example.invalid/remote.mp4", MakeFile("after.mp4")}));
    DropOn(m_list, UrlData({m_dir.filePath("folder.mp4"), MakeFile("after2.mp4")}));
    EXPECT_EQ(Names(), QStringList({"first.mp4"}));
    EXPECT_EQ(dropped.count(), 1);
}

TEST_F(FileListTest, DropSkipsNamesAlreadyListedFromAnyFolder)
{
    m_list->addItem(MakeFile("same.mp4"));
    QSignalSpy dropped(m_list, &RecordFileItems::dropFileToList);
    const QString other = MakeFile("other.avi");
    // Names are compared without their folders. A duplicate is passed over without ending the
    // drop, unlike a refused path, so other.avi is still added and is the only one reported.
    DropOn(m_list, UrlData({MakeFile("same.mp4", "elsewhere"), other}));
    EXPECT_EQ(Names(), QStringList({"same.mp4", "other.avi"}));
    ASSERT_EQ(dropped.count(), 1);
    EXPECT_EQ(dropped.at(0).at(0).toString(), other);
    EXPECT_EQ(Row(1)->index(), 1);
}

TEST_F(FileListTest, DroppedExtensionsFollowTheEdition)
{
    const QString avf = MakeFile("a.avf");
    const QString vy = MakeFile("b.vy");
    // Accepted although its last extension is .txt, which alone is refused: an accepted extension
    // earlier in the name is enough.
    const QString doubled = MakeFile("a.mp4.txt");

    // One file per drop, because a refused file would end the drop and hide how the ones after it
    // are treated.
    DropOn(m_list, UrlData({avf}));
    DropOn(m_list, UrlData({vy}));
    DropOn(m_list, UrlData({doubled}));
    EXPECT_EQ(Names(), QStringList({"a.avf", "b.vy", "a.mp4.txt"}));

    // The list has to be empty before the second round, or a.mp4.txt would be skipped as already
    // listed.
    m_list->DeleteAll();
    Settle();
    SetEdition(3); // WEX
    DropOn(m_list, UrlData({avf}));
    DropOn(m_list, UrlData({vy}));
    DropOn(m_list, UrlData({doubled}));
    DropOn(m_list, UrlData({MakeFile("c.Dwex")}));
    EXPECT_EQ(Names(), QStringList({"a.mp4.txt", "c.Dwex"}));
}

TEST_F(FileListTest, DropWithoutUrlsAddsNothing)
{
    AddRows(1);
    QSignalSpy dropped(m_list, &RecordFileItems::dropFileToList);
    // A row's own drag data carries its path as text and no URLs, so dropping a row back on the
    // list cannot list it twice.
    EXPECT_TRUE(DropOn(m_list, Row(0)->createDragData()));
    EXPECT_EQ(m_list->items().size(), 1);
    EXPECT_EQ(dropped.count(), 0);
}

TEST_F(FileListTest, DraggingARowOutCarriesItsPathAsText)
{
    const QString path = MakeFile("dragged.mp4");
    m_list->addItem(path);
    Settle();
    Widget_Record_Item_TitleBar* row = Row(0);

    QString carried;
    bool sawDrag = false;
    QPixmap picture;
    QPoint hotSpot;
    Qt::DropActions actions;
    QTimer probe;
    probe.setInterval(50);
    int ticks = 0;
    // The drag runs an event loop of its own and blocks the test until it ends, so it can only be
    // examined from this timer while it is under way.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++ticks;
        if (auto* drag = row->findChild<QDrag*>()) {
            // Copied on the first sighting only, since the drag object need not exist any more
            // when the checks run.
            if (!sawDrag) {
                sawDrag = true;
                carried = drag->mimeData()->text();
                picture = drag->pixmap();
                hotSpot = drag->hotSpot();
                actions = drag->supportedActions();
            }
        }
        // Gives up after 40 ticks of 50 ms, about two seconds, so a drag that was not found cannot
        // block the test for good.
        if (sawDrag || ticks > 40) {
            // Escape ends the drag without a drop.
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(row, &esc);
            QKeyEvent escUp(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(row, &escUp);
        }
    });
    probe.start();

    QTest::mousePress(row, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
    // A small move is no drag yet.
    QMouseEvent small(QEvent::MouseMove, QPoint(31, 30), row->mapToGlobal(QPoint(31, 30)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(row, &small);
    EXPECT_FALSE(sawDrag);
    // The move is exactly the start distance from the press at x = 30, so reaching the distance
    // must be enough to begin a drag.
    QMouseEvent far(QEvent::MouseMove, QPoint(30 + QApplication::startDragDistance(), 30),
                    row->mapToGlobal(QPoint(60, 30)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(row, &far); // returns when the drag has ended
    probe.stop();

    EXPECT_TRUE(sawDrag);
    EXPECT_EQ(carried, path);
    EXPECT_FALSE(picture.isNull());
    EXPECT_EQ(hotSpot, QPoint(20, 13));
    EXPECT_EQ(actions, Qt::DropActions(Qt::MoveAction));
    // Nothing was dropped anywhere: the list is unchanged.
    EXPECT_EQ(m_list->items().size(), 1);
}

// Opens the context menu at `at` (list coordinates) after a right press there and
// reports which entries were enabled.
struct MenuState {
    // Stays false when no menu came up. Check it first, because the other flags are then false as
    // well and say nothing about the entries.
    bool shown = false;
    bool play = false;
    bool deleteSelected = false;
    bool deleteAll = false;
    bool openLocation = false;
    QStringList texts;
};

MenuState ContextMenuAt(RecordFileItems* list, QWidget* pressed, const QPoint& at)
{
    MenuState state;
    // Set before the menu is requested, because the request returns only once the menu has closed.
    // The lambda writes to the local state, so it has to run before this function returns.
    QTimer::singleShot(200, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        state.shown = true;
        const QList<QAction*> actions = menu->actions();
        for (QAction* a : actions)
            state.texts << a->text();
        // The entries are read by position, so their states are taken only when the menu has
        // exactly the four expected.
        if (actions.size() == 4) {
            state.play = actions[0]->isEnabled();
            state.deleteSelected = actions[1]->isEnabled();
            state.deleteAll = actions[2]->isEnabled();
            state.openLocation = actions[3]->isEnabled();
        }
        menu->close();
    });
    // `at` is in list coordinates while events need those of the pressed widget, which must be the
    // list itself or a widget inside it.
    const QPoint local = pressed->mapFrom(list, at);
    QTest::mousePress(pressed, Qt::RightButton, Qt::NoModifier, local);
    QTest::mouseRelease(pressed, Qt::RightButton, Qt::NoModifier, local);
    // Sent by hand, since the simulated right press does not bring a context-menu event with it.
    QContextMenuEvent request(QContextMenuEvent::Mouse, local, pressed->mapToGlobal(local));
    QApplication::sendEvent(pressed, &request);
    return state;
}

TEST_F(FileListTest, ContextMenuEnablesRowEntriesOnlyForAPressOnARow)
{
    AddRows(2);
    // Two rows of 70 below a margin of 1 end at 141, so y = 400 is on the free part of the list.
    const MenuState free = ContextMenuAt(m_list, m_list, QPoint(100, 400));
    ASSERT_TRUE(free.shown);
    EXPECT_EQ(free.texts, QStringList({"Play/Pause", "Delete", "Delete All", "Open File Location"}));
    EXPECT_FALSE(free.play);
    EXPECT_FALSE(free.deleteSelected);
    EXPECT_FALSE(free.openLocation);
    EXPECT_TRUE(free.deleteAll);

    const QPoint onRow = Row(1)->geometry().center();
    const MenuState row = ContextMenuAt(m_list, Row(1), onRow);
    ASSERT_TRUE(row.shown);
    EXPECT_TRUE(row.play);
    EXPECT_TRUE(row.deleteSelected);
    EXPECT_TRUE(row.openLocation);
    EXPECT_TRUE(row.deleteAll);
    // The right press selected the row the menu acts on.
    EXPECT_EQ(m_list->m_selectedIndex, 1);
}

TEST_F(FileListTest, LanguageChangeSetsTheActionTextsAgain)
{
    InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/GER.xml");
    // Loading a language does not alter existing actions; updateLanguage has to be called to set
    // their texts again.
    m_list->updateLanguage();
    const QString german = m_list->m_actPlay->text();
    InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml");
    m_list->updateLanguage();
    EXPECT_EQ(m_list->m_actPlay->text(), QString("Play/Pause"));
    EXPECT_NE(german, QString("Play/Pause"));
}

TEST_F(FileListTest, OpenLocationShowsTheSelectedFileWithoutAShell)
{
    // A name that a shell would split into a second command.
    const QString path = MakeFile("clip'; touch pwned #.mp4");
    m_list->addItem(MakeFile("first.mp4"));
    m_list->addItem(path);
    Settle();
    // The working folder belongs to the whole process, so it is kept here and put back right after
    // the call, before any check can end the test.
    const QString savedCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));

    // Must exist before the first call, so that requests are recorded here and can be counted.
    vqapptest::FakeRevealLauncher launcher;
    m_list->OpenFileDirector(); // nothing selected: nothing shown
    EXPECT_TRUE(launcher.shown.isEmpty());

    QTest::mouseClick(Row(1), Qt::LeftButton, Qt::NoModifier, QPoint(100, 30));
    m_list->OpenFileDirector();
    QDir::setCurrent(savedCwd);

    ASSERT_EQ(launcher.shown.size(), 1);
    EXPECT_EQ(launcher.shown.at(0), QStringList({vqapp::FileUri(path)}));
    // The URI has to decode to the same path. The name holds a quote, spaces and a #, and an
    // unescaped # would cut the path short as the start of a fragment.
    EXPECT_EQ(QUrl(launcher.shown.at(0).at(0)).toLocalFile(), path);
    // A command run by a shell would leave its file in its working folder, so the test folder, the
    // home folder and the earlier working folder are all looked at.
    EXPECT_FALSE(QFile::exists(m_dir.filePath("pwned")));
    EXPECT_FALSE(QFile::exists(QDir::home().filePath("pwned")));
    EXPECT_FALSE(QFile::exists(QDir(savedCwd).filePath("pwned")));
}

} // namespace

namespace {

// With the play library's local-file play instance: rows of real recordings.
class FileListRecordingTest : public FileListTest
{
protected:
    void SetUp() override
    {
        FileListTest::SetUp();
        // Skipping here leaves out the test body but not TearDown, so the base setup has to be
        // complete by this point.
        if (!vqadaptertest::LocalFileKindBuilt())
            GTEST_SKIP() << "waits for the local-file play instance: VQPlayCreatePlayInstance(0) returns NULL in "
                            "this build of the play library";
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        ZKAppSettings::instance()->m_hardware.setValue(false);
    }
    void TearDown() override
    {
        // The list goes first, so that no row or file object is left when the adapter is released.
        FileListTest::TearDown();
        QZKAdapterRelease();
    }
};

TEST_F(FileListRecordingTest, RowsShowTheLengthOfARecordingAndTheStateOfALockedOne)
{
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 3, "320x240", 25);
    ASSERT_FALSE(media.empty());
    // The last argument is the password; nullptr makes a recording that opens without one.
    const std::string open = vqwintest::WritePrivateRecording(media, Path("open.vy").toStdString(), nullptr);
    const std::string locked = vqwintest::WritePrivateRecording(media, Path("locked.vy").toStdString(), "pw");
    ASSERT_FALSE(open.empty());
    ASSERT_FALSE(locked.empty());
    m_list->addItems({QString::fromStdString(open), QString::fromStdString(locked)});
    Settle();

    // 75 frames at 25 per second: the first and last frame times lie 2.96 s apart.
    EXPECT_EQ(Row(0)->m_pLabFileLength->text(), QString("00:00:02"));
    EXPECT_EQ(Row(0)->m_pLabFileLength->styleSheet(), QString("color:rgb(102, 102, 102)"));
    EXPECT_EQ(Row(1)->m_pLabFileLength->text(), QString("Need enter password"));

    // The right password opens the entry and its row shows the length.
    EXPECT_FALSE(Row(1)->fileObject()->verifyPassword("wrong"));
    EXPECT_EQ(Row(1)->m_pLabFileLength->text(), QString("Need enter password"));
    ASSERT_TRUE(Row(1)->fileObject()->verifyPassword("pw"));
    // No refresh is called in between: the row must have been told by its file object that the
    // password was right.
    EXPECT_EQ(Row(1)->m_pLabFileLength->text(), QString("00:00:02"));

    // Play positions of two windows: the greater one with the length.
    Row(0)->m_playTimes = QStringList{"00:00:01", "00:00:00"};
    m_list->refreshFileItemData();
    EXPECT_EQ(Row(0)->m_pLabFileLength->text(), QString("00:00:01/00:00:02"));
}

} // namespace
