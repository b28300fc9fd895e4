// The file and folder choosers driven as a user would on an X display: the types
// each edition offers, cancelling, several files, names of other types typed by
// hand, the open menu's posted event, and the stay-on-top window flags.
#include "app_test_util.h"
#include "dialogs/NativeDialogs.h"
#include "opening/FileOpening.h"
#include "opening/QOpenDirEvent.h"
#include "opening_test_util.h"
#include "startup/PlayerStartup.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>

namespace {

// Runs `drive` on the chooser once it is open and modal. The dialog blocks the test
// in exec(), so the driver runs from the event loop.
void WhenChooserOpens(std::function<void(QFileDialog*)> drive)
{
    // The timer and clock are on the heap because this function returns before the chooser opens.
    // What `drive` captures by reference must live until the chooser call in the same test
    // returns.
    auto* poll = new QTimer;
    auto* started = new QElapsedTimer;
    started->start();
    QObject::connect(poll, &QTimer::timeout, [poll, started, drive] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // Another kind of modal widget casts to null as well, so polling goes on until a file
        // dialog is active or ten seconds have passed.
        if (!dialog && started->elapsed() < 10000)
            return;
        // Stopped before driving, because a driver may run the event loop itself, as ListedNames
        // does, and another tick would then drive the dialog twice and use the deleted clock.
        poll->stop();
        poll->deleteLater();
        delete started;
        if (dialog)
            drive(dialog);
        else
            ADD_FAILURE() << "no chooser opened";
    });
    poll->start(20);
}

// The entry names the chooser lists in its current folder, once `expected` are
// there (the listing fills in the background).
QStringList ListedNames(QFileDialog* dialog, int expected)
{
    // This object name belongs to Qt's own widget dialog, and a platform's native dialog would
    // have no such child.
    auto* view = dialog->findChild<QListView*>("listView");
    if (!view)
        return {"<no list view>"};
    QStringList names;
    QElapsedTimer timer;
    timer.start();
    // Each round pumps events so that the listing can progress, then reads every row afresh. After
    // five seconds it returns whatever is there, and the caller's comparison shows what is
    // missing.
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        names.clear();
        const QModelIndex root = view->rootIndex();
        for (int i = 0; i < view->model()->rowCount(root); ++i)
            names.append(view->model()->index(i, 0, root).data().toString());
    } while (names.size() < expected && timer.elapsed() < 5000);
    // The sort is case-sensitive and mixes folders with files, so "sub" falls between "d.265" and
    // "w.AVI".
    names.sort();
    return names;
}

// Enters `text` as if typed in `folder`. It is either one bare name or several names, each in
// double quotes and separated by spaces.
void TypeAndAccept(QFileDialog* dialog, const QString& folder, const QString& text)
{
    dialog->setDirectory(folder);
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setText(text);
    // QFileDialog declares accept() protected while QDialog has it public. The call is virtual, so
    // the file dialog's own handling of the typed names still runs.
    static_cast<QDialog*>(dialog)->accept();
}

// Gives each test a fresh folder "rec" with one subfolder and eight files. The names cover types
// that only some editions offer, one that none offers (txt) and one upper-case ending.
class NativeDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.filePath("rec");
        ASSERT_TRUE(QDir().mkpath(m_folder + "/sub"));
        for (const char* name : {"a.mp4", "b.avi", "c.264", "d.265", "x.Dwex", "y.vy", "z.txt", "w.AVI"})
            vqapptest::WriteFile(m_folder + "/" + name, "x");
    }
    // Builds settings for the named company. The pointer belongs to the fixture and is valid only
    // until the next call, which destroys the previous settings.
    ZKAppSettings* Edition(const char* company)
    {
        m_settings.reset(new ZKAppSettings(m_dir.filePath("base")));
        m_settings->InitCampany(company, "1.0.0", false);
        return m_settings.get();
    }

    // Deletes the folder when destroyed. It is declared before m_settings, so the settings go
    // first, while their folder still exists.
    QTemporaryDir m_dir;
    QString m_folder;
    std::unique_ptr<ZKAppSettings> m_settings;
};

TEST_F(NativeDialogsTest, FileTypesPerEdition)
{
    struct Case {
        const char* company;
        QStringList types;
    };
    // List equality includes order, so the rows also fix the sequence: WEX ends in 265, mp4,
    // whereas PELDORIAN has mp4 before 265.
    const Case cases[] = {
        {"MAVIK", {"zt", "vy", "264", "avi", "265", "mp4"}},
        {"WEX", {"Dwex", "264", "avi", "265", "mp4"}},
        {"BROVANTIS", {"264", "avi", "265", "mp4"}},
        {"PELDORIAN", {"KOX", "264", "avi", "mp4", "265", "vy"}},
        {"FELSKAR", {"yh", "264", "avi", "mp4", "265", "vy"}},
        {"Marquetil", {"vy", "264", "avi", "265", "mp4", "avf"}},
        {"software", {"vy", "264", "avi", "265", "mp4", "avf"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooserFileTypes(*Edition(c.company)), c.types) << c.company;
    EXPECT_EQ(ChooserNameFilter({"vy", "264"}), QString("(*.vy *.264)"));
}

TEST_F(NativeDialogsTest, GenericEditionListsItsTypesAndReturnsThreeChosenFiles)
{
    QStringList listed;
    WhenChooserOpens([&](QFileDialog* dialog) {
        dialog->setDirectory(m_folder);
        // Of the nine entries in the folder, x.Dwex and z.txt are filtered out, which leaves seven
        // to wait for.
        listed = ListedNames(dialog, 7);
        TypeAndAccept(dialog, m_folder, "\"c.264\" \"a.mp4\" \"b.avi\"");
    });
    const QStringList chosen = NSOpenFilesFor(*Edition("software"));
    EXPECT_EQ(listed, QStringList({"a.mp4", "b.avi", "c.264", "d.265", "sub", "w.AVI", "y.vy"}))
        << "x.Dwex and z.txt are not offered";
    // The files come back in the order typed, not sorted.
    EXPECT_EQ(chosen, QStringList({m_folder + "/c.264", m_folder + "/a.mp4", m_folder + "/b.avi"}));
}

TEST_F(NativeDialogsTest, NamesOfOtherTypesCannotBeChosen)
{
    struct Case {
        const char* company;
        const char* typed;
        QStringList result;
    };
    const Case cases[] = {
        {"software", "x.Dwex", {"err"}},
        {"WEX", "y.vy", {"err"}},
        {"WEX", "x.Dwex", {"/x.Dwex"}},
        {"software", "\"z.txt\" \"a.mp4\"", {"/a.mp4"}},
    };
    for (const Case& c : cases) {
        WhenChooserOpens([&](QFileDialog* dialog) { TypeAndAccept(dialog, m_folder, c.typed); });
        QStringList expected;
        // Paths in the table are relative to the test folder, so "/a.mp4" becomes m_folder +
        // "/a.mp4", while "err" is compared as it stands.
        for (const QString& r : c.result)
            expected.append(r == "err" ? r : m_folder + r);
        EXPECT_EQ(NSOpenFilesFor(*Edition(c.company)), expected) << c.company << " " << c.typed;
    }
}

TEST_F(NativeDialogsTest, CancellingEitherChooserGivesErr)
{
    WhenChooserOpens([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(NSOpenFilesFor(*Edition("software")), QStringList({"err"}));
    // A driver serves one dialog only, so the second chooser needs its own. The file chooser
    // reports cancelling as a one-entry list, the folder chooser as a plain string.
    WhenChooserOpens([](QFileDialog* dialog) { dialog->reject(); });
    EXPECT_EQ(NSOpenDirectory(), QString("err"));
}

TEST_F(NativeDialogsTest, FolderChooserReturnsTheChosenFolder)
{
    WhenChooserOpens([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        TypeAndAccept(dialog, m_folder, "sub");
    });
    EXPECT_EQ(NSOpenDirectory(), m_folder + "/sub");
}

// Stands for the main window: runs the chooser the open menu's event asks for.
class OpenMenuTarget : public QObject
{
public:
    explicit OpenMenuTarget(FileOpening& opening) : m_opening(opening) {}
    int handled = 0;

protected:
    // The count rises only after HandleOpenDirEvent returns, that is, once the chooser has closed
    // and its result has been processed. The test's wait loops rely on this.
    void customEvent(QEvent* event) override { handled += HandleOpenDirEvent(event, m_opening) ? 1 : 0; }

private:
    FileOpening& m_opening;
};

TEST_F(NativeDialogsTest, OpenMenuEventsOpenTheChoosersAfterTheMenuCloses)
{
    vqapptest::RecordingOpeningView view;
    FileOpening opening(view, *Edition("software"));
    OpenMenuTarget window(opening);

    // True asks for the file chooser and false for the folder chooser.
    PostOpenDirEvent(&window, true);
    EXPECT_EQ(window.handled, 0) << "posted, not run at once";
    // Set up before events are pumped, because the chooser then blocks inside processEvents() and
    // only the polling timer can reach it.
    WhenChooserOpens([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
        TypeAndAccept(dialog, m_folder, "\"b.avi\" \"y.vy\"");
    });
    QElapsedTimer timer;
    timer.start();
    while (window.handled < 1 && timer.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(opening.fileList(), QStringList({m_folder + "/b.avi", m_folder + "/y.vy"}));

    // The folder chooser: the scan of the chosen folder is merged.
    PostOpenDirEvent(&window, false);
    WhenChooserOpens([&](QFileDialog* dialog) {
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        TypeAndAccept(dialog, m_dir.path(), "rec");
    });
    // The clock is not restarted, so the 20 seconds count from the first wait.
    while (window.handled < 2 && timer.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Rows already present keep their places and only new files are appended. The scan takes fewer
    // types than the chooser, which does offer d.265 and w.AVI in this edition.
    EXPECT_EQ(opening.fileList(), QStringList({m_folder + "/b.avi", m_folder + "/y.vy", m_folder + "/a.mp4",
                                               m_folder + "/c.264"}))
        << "b.avi and y.vy are listed already; d.265, w.AVI, x.Dwex and z.txt are not scanned";

    // Other event types are left alone.
    QEvent other(static_cast<QEvent::Type>(QOpenDirEvent::kType + 1));
    // sendEvent() delivers at once, so the count can be checked without pumping events.
    QCoreApplication::sendEvent(&window, &other);
    EXPECT_EQ(window.handled, 2);
}

// Flags 0 and 1 make the window frameless, 2 also keeps it on top, and other values such as 5 and
// -1 must leave it untouched.
TEST(StartupWindowFlag, FramelessAndOnTopOnlyForTwo)
{
    struct Case {
        int flag;
        bool changed;
        bool onTop;
    };
    for (const Case& c : {Case{0, true, false}, Case{1, true, false}, Case{2, true, true}, Case{5, false, false},
                          Case{-1, false, false}}) {
        QWidget window;
        // Starting as a tool window makes the two outcomes distinct: an ignored flag leaves
        // Qt::Tool, an applied one replaces it with Qt::Window.
        window.setWindowFlags(Qt::Tool);
        PlayerStartup::ApplyWindowFlag(&window, c.flag);
        const Qt::WindowFlags flags = window.windowFlags();
        if (!c.changed) {
            EXPECT_EQ(window.windowType(), Qt::Tool) << c.flag;
            continue;
        }
        EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint)) << c.flag;
        EXPECT_EQ(flags.testFlag(Qt::WindowStaysOnTopHint), c.onTop) << c.flag;
        EXPECT_EQ(window.windowType(), Qt::Window) << c.flag;
    }
}

} // namespace

namespace {

TEST(MinimiseWindow, MinimisesTheTopLevelWindowOfAChildWidget)
{
    QWidget window;
    auto* child = new QWidget(&window);
    window.resize(200, 100);
    window.show();
    // The window must really be on the display before its minimised state means anything.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(window.isMinimized());
    // Only the child is passed, so the function has to find the top-level window itself.
    MiniMizedWindow(child);
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(window.windowState().testFlag(Qt::WindowMinimized));
    MiniMizedWindow(nullptr); // nothing to minimise
}

} // namespace
