// The main window on an X display: its form and edition rules, the table of
// enabled controls per play status, stay-on-top modes and language switching;
// and, with the play library's local-file play instance, recordings added
// through the opening logic playing in the list and grid, the playback commands
// mirrored on the window's controls, play-all and deleting the last entry.
#include "adapter_test_util.h"
#include "playlist_test_util.h"
#include "playwindow_test_util.h"

#include "adapter/QZKAdapter.h"
#include "fileinfo/FileInfoFrame.h"
#include "grid/VQVideoScreen.h"
#include "grid/Widget_LayoutMenu.h"
#include "mainwindow/Ui_window_main.h"
#include "mainwindow/window_main.h"
#include "playlist/RecordFileItems.h"
#include "playlist/RecordPlayList.h"
#include "playlist/Widget_Record_Item_TitleBar.h"
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/Slider.h"
#include "playwindow/Widget_ControlBar.h"
#include "popup/Model_MsgHelper.h"
#include "welcome/Widget_Welcome.h"
#include "widgets/Widget_TitleBar.h"

#include <QAction>
#include <QDir>
#include <QDirIterator>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <unistd.h>

using vqwintest::CloseAllPopups;
using vqwintest::Pump;
using vqwintest::WaitFor;

namespace {

// The play library keeps its own X connection to the end of the process; when
// the test display goes away after the last test, Xlib's default handler ends
// the process with 1 whatever the tests gave. Past the last test the result of
// the tests is the exit status; before it, a broken display is a failure.
bool g_testsFinished = false;
// Set in DisplayExitGuard::TearDown and read by OnDisplayGone. It stays false until the last test
// is over, so an early loss of the display gives exit status 1.
bool g_testsPassed = false;

// Xlib calls this when the connection to the display is lost. Xlib does not expect the handler to
// return and would end the process itself if it did, so the exit status has to be chosen here.
int OnDisplayGone(Display*)
{
    // _exit leaves without running static destructors or exit handlers, which could use the X
    // connection that has just gone.
    _exit(g_testsFinished && g_testsPassed ? 0 : 1);
}

// gtest runs SetUp of a global environment before the first test and TearDown after the last,
// which is where the two flags can change.
class DisplayExitGuard : public ::testing::Environment
{
public:
    void SetUp() override { XSetIOErrorHandler(&OnDisplayGone); }
    void TearDown() override
    {
        // The result is stored before the finished flag. OnDisplayGone needs both to be true to
        // exit with 0, so a loss between the two lines still counts as a failure.
        g_testsPassed = ::testing::UnitTest::GetInstance()->Passed();
        g_testsFinished = true;
    }
};
// The constant exists so that the registration runs during static initialisation, before
// RUN_ALL_TESTS. gtest takes ownership of the environment, so nothing here deletes it.
const ::testing::Environment* const kDisplayExitGuard = ::testing::AddGlobalTestEnvironment(new DisplayExitGuard);

// Files below `folder`; with `withoutPictures`, the picture the library keeps of each
// recording's first key frame is not counted.
int FilesUnder(const QString& folder, bool withoutPictures = false)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // next() moves the iterator on and has to run on each pass, also for files that are then
        // skipped. The suffix is put in lower case, so PNG and png are treated alike.
        const QString suffix = QFileInfo(it.next()).suffix().toLower();
        if (withoutPictures && (suffix == "png" || suffix == "jpg" || suffix == "bmp"))
            continue;
        ++count;
    }
    return count;
}

// Runs a slot of the window by name, as its signals would.
void Invoke(QObject* target, const char* slot)
{
    // A direct connection runs the slot before invokeMethod returns, so callers can check its
    // effect on the next line. The call gives false when no slot fits the name and arguments; the
    // failed assertion then leaves this helper, not the test that called it.
    ASSERT_TRUE(QMetaObject::invokeMethod(target, slot, Qt::DirectConnection)) << slot;
}
template <typename T>
void Invoke(QObject* target, const char* slot, const char* type, T value)
{
    // The type text must be the parameter type as the slot declares it, since Qt compares names.
    // Only the address of `value` is passed on, which is enough because the direct call ends
    // before this function does.
    ASSERT_TRUE(QMetaObject::invokeMethod(target, slot, Qt::DirectConnection, QGenericArgument(type, &value)))
        << slot;
}

// A command of the window and the controls that give it: each control is tried
// in turn, `before` it, `ran` checked after it, `after` undoing what it did.
using Step = std::function<void()>;
// One row of the tables given to GiveThroughEveryControl. `before` and `after` may be null, while
// `ran` and each control are called without a check and must be set.
struct Command {
    const char* name;
    std::vector<Step> controls;
    Step before;
    // Gives true when the command had its effect. It may wait for that, as the pause entry of the
    // play test does.
    std::function<bool()> ran;
    Step after;
};

// click() does nothing on a disabled button, so a control that is wrongly disabled shows up as a
// command that did not run. A hidden button can still be clicked this way.
Step Click(QToolButton* button)
{
    return [button] { button->click(); };
}

// The action is captured as a pointer, so the window that owns it must still exist when the step
// runs.
Step Trigger(QAction* action)
{
    return [action] { action->trigger(); };
}

// `ready` holds before each control is tried.
void GiveThroughEveryControl(const std::vector<Command>& commands, const std::function<bool()>& ready)
{
    for (const Command& command : commands) {
        for (size_t i = 0; i < command.controls.size(); ++i) {
            // Adds the command name and the control's index to each failure inside the loop, since
            // all controls share the same checks.
            SCOPED_TRACE(std::string(command.name) + " through control " + std::to_string(i));
            // An assertion here ends the whole run through the table: if the last undo step did
            // not restore the starting state, the results of later controls would mean nothing.
            ASSERT_TRUE(ready());
            if (command.before)
                command.before();
            command.controls[i]();
            // An expectation rather than an assertion, so that `after` still undoes what it can
            // and the next control gets its turn.
            EXPECT_TRUE(command.ran());
            if (command.after)
                command.after();
        }
    }
}

// Base of the window tests. SetUp prepares settings but makes no window, so a test can change more
// settings first and then call Open, whose window starts from them.
class MainWindowTest : public vqapptest::AppWidgetTest
{
protected:
    void SetUp() override
    {
        AppWidgetTest::SetUp();
        // Makes the pointer type known to Qt's meta-object system by name, which queued signals
        // and signal spies need to carry it as an argument.
        qRegisterMetaType<PreviewVideoFrame*>("PreviewVideoFrame*");
        ZKAppSettings* settings = ZKAppSettings::instance();
        // Pictures and videos go to paths of the test, so the files found there can be counted as
        // the result of its own commands.
        settings->m_picturePath.setValue(Path("pictures"));
        settings->m_videoPath.setValue(Path("videos"));
        settings->m_saveFileFlag.setValue(0);
    }
    void TearDown() override
    {
        // m_win is null when a test was skipped before Open or has already reset it.
        if (m_win) {
            m_win->videoScreen()->StopAll();
            // Goes over all kWindowCount windows, not just those in the present layout, so that
            // none is still playing when the main window is destroyed.
            for (int i = 0; i < VQVideoScreen::kWindowCount; ++i)
                m_win->videoScreen()->window(i)->Stop();
        }
        m_win.reset();
        CloseAllPopups();
        // Objects released with deleteLater wait for an event loop that a finished test no longer
        // runs. Sending the deferred deletes here destroys them before the base class tears down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppWidgetTest::TearDown();
    }

    // With `show` false the window is built but never shown, which is enough for style sheets and
    // stored values. Its children then report isVisible() as false, so such tests use isHidden().
    // A failed assertion for the exposed window ends Open, not the test.
    void Open(bool show = true)
    {
        // The new window is made before the assignment destroys an old one. Tests that open
        // several windows in turn therefore reset m_win first, so two never exist together.
        m_win = std::make_unique<window_main>(nullptr);
        if (!show)
            return;
        m_win->move(0, 0);
        m_win->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_win.get()));
    }
    Ui_window_main& Ui() { return *m_win->ui(); }
    RecordFileItems* List() { return Ui().scrollAreaWidgetContents; }
    VQVideoScreen* Grid() { return m_win->videoScreen(); }

    // Ui(), List() and Grid() go through this pointer without a check and may be used only between
    // Open and the reset.
    std::unique_ptr<window_main> m_win;
};

// Describes the window just after opening with nothing in the list. The other tests build on these
// starting values: welcome page, play mode 0 and status 2.
TEST_F(MainWindowTest, FormHoldsTheRealListWelcomePageAndGrid)
{
    Open();
    EXPECT_EQ(m_win->windowTitle(), GlobalArg::programName());
    EXPECT_TRUE(m_win->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(m_win->minimumSize(), QSize(959, 581));
    ASSERT_NE(window_main::getMsgHelper(), nullptr);
    // The helper is reached through a static function but is a child of the window, so it is
    // destroyed with it and the pointer must not be kept longer.
    EXPECT_EQ(window_main::getMsgHelper()->parent(), m_win.get());
    EXPECT_EQ(Msg(), window_main::getMsgHelper());

    EXPECT_EQ(Ui().m_pScrollArea->recordFileItem(), List());
    // Page 0 is the welcome page and page 1 the grid. Later tests check these indexes instead of
    // the widgets.
    EXPECT_EQ(Ui().stackedWidget->count(), 2);
    EXPECT_EQ(Ui().stackedWidget->currentWidget(), static_cast<QWidget*>(Ui().page_1));
    EXPECT_EQ(Ui().stackedWidget->widget(1), static_cast<QWidget*>(Grid()));
    EXPECT_TRUE(Ui().m_pSearchWidget->isHidden());
    EXPECT_EQ(Ui().m_pLabCurrentTime->text(), QString("00:00:00"));
    // Slider positions are parts of 10000, so the 6000 used by the seek test is 60 percent of the
    // maximum.
    EXPECT_EQ(Ui().m_pSlTime->maximum(), 10000);
    EXPECT_EQ(Ui().m_pSlSound->maximum(), 100);
    EXPECT_EQ(Ui().m_pLabPlayList->text(), QString("Play List"));
    EXPECT_EQ(Ui().label->text(), QString("No file is playing"));
    EXPECT_EQ(Ui().m_pBtnPlay->objectName(), QString("PlayButton"));
    EXPECT_EQ(Ui().m_pBtnHideFile->styleSheet(), QString("background-image:url(:/icons/gray1/show.png);"));
    // Style sheets are compared as whole texts. This one has no closing semicolon, while the one
    // of the hide button above has, and the checks keep that difference.
    EXPECT_EQ(Ui().m_pBtnTopOrNot->styleSheet(), QString("background-image:url(:/icons/gray1/stick0.png)"));
    EXPECT_EQ(Ui().m_pBtnTopOrNot->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    // Never visible: zoom and single frame back; play-all and stop-all only in one edition.
    for (QWidget* w : {static_cast<QWidget*>(Ui().m_pBtnZoom), static_cast<QWidget*>(Ui().m_pBtnSingleFrameBack),
                       static_cast<QWidget*>(Ui().m_pBtnSync), static_cast<QWidget*>(Ui().m_pBtnBack),
                       static_cast<QWidget*>(Grid()->controlBar()->m_pBtnCBSingleBack)})
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    EXPECT_TRUE(Ui().m_pBtnChangeLayout->isVisible());
    // The first play mode is checked; only the play button is enabled while stopped.
    EXPECT_TRUE(m_win->playModeAction(0)->isChecked());
    EXPECT_FALSE(m_win->playModeAction(1)->isChecked());
    // Status 2 is stopped. The codes used in these tests are 1 for playing, 3 for paused, 16 and
    // up for fast, 4 to 7 for slow and 48 for single frames.
    EXPECT_EQ(m_win->playStatus(), 2);
    EXPECT_TRUE(Ui().m_pBtnPlay->isEnabled());
    EXPECT_FALSE(Ui().m_pBtnStop->isEnabled());
    EXPECT_FALSE(Ui().m_pSlTime->isEnabled());
}

TEST_F(MainWindowTest, EditionsSetBackgroundAndButtons)
{
    struct Case {
        // A pointer to the settings member that switches the edition on; null stands for no
        // edition at all.
        bool ZKAppSettings::*flag;
        const char* sheet;
    };
    const Case cases[] = {
        {&ZKAppSettings::m_bKESTAN, "window_main{background-color: rgb(153, 155, 158);}"},
        {&ZKAppSettings::m_bWEX, "window_main{background-color: rgb(173, 173, 173);}"},
        {&ZKAppSettings::m_bTuvex, "window_main{background-color: rgb(207, 69, 0);}"},
        {&ZKAppSettings::m_bMarquetil, "window_main{background-color: rgb(32,78,147);}"},
        {&ZKAppSettings::m_bQUINOR, ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sheet);
        // The settings are a singleton, so the flag set for one case would still be there for the
        // next. Each case therefore starts with the edition set back.
        SetEdition(-1);
        if (c.flag)
            ZKAppSettings::instance()->*c.flag = true;
        Open(false);
        EXPECT_EQ(m_win->styleSheet(), QString(c.sheet));
        // The play-all and stop-all buttons belong to one edition; in the other cases, the one
        // without a flag included, they must stay hidden.
        const bool quinor = c.flag == &ZKAppSettings::m_bQUINOR;
        EXPECT_EQ(Ui().m_pBtnSync->isHidden(), !quinor);
        EXPECT_EQ(Ui().m_pBtnBack->isHidden(), !quinor);
        if (c.flag == &ZKAppSettings::m_bWEX) {
            EXPECT_EQ(Ui().m_pLabPlayList->objectName(), QString("playListLable"));
        }
        // Destroys the window before the next edition is set, so the flags change while no window
        // exists.
        m_win.reset();
    }
}

// Neither mode is corrected or rejected: the window keeps the stored number, but no icon is set
// for the window mode and the play mode falls back to showing the first entry as checked.
TEST_F(MainWindowTest, StoredModesOutsideTheirRangesChangeOnlyTheStoredValue)
{
    ZKAppSettings::instance()->m_windowFlag.setValue(5);
    ZKAppSettings::instance()->m_playMode.setValue(7);
    Open(false);
    EXPECT_EQ(m_win->windowFlagMode(), 5);
    EXPECT_TRUE(Ui().m_pBtnTopOrNot->styleSheet().isEmpty());
    EXPECT_EQ(ZKAppSettings::instance()->m_playMode.value(), 7);
    EXPECT_TRUE(m_win->playModeAction(0)->isChecked());
    // The next mode after 5 is 6: stored, nothing else.
    Ui().m_pBtnTopOrNot->click();
    // The step is plain counting, 5 to 6. The return to 0 happens after mode 2, as the cycling
    // test shows, so a value beyond that does not come back into range here.
    EXPECT_EQ(ZKAppSettings::instance()->m_windowFlag.value(), 6);
    EXPECT_EQ(m_win->windowFlagMode(), 6);
    EXPECT_TRUE(Ui().m_pBtnTopOrNot->styleSheet().isEmpty());
}

TEST_F(MainWindowTest, EnabledControlsAndSpeedTextFollowThePlayStatus)
{
    Open();
    Ui_window_main& ui = Ui();
    const QList<QWidget*> mainSet{ui.m_pBtnPlay, ui.m_pBtnStop, ui.m_pBtnFast, ui.m_pBtnSlow,
                                  ui.m_pBtnSingleFrameFoward, ui.m_pBtnCapture, ui.m_pBtnRecord,
                                  ui.m_pBtnSound, ui.m_pSlTime, ui.m_pBtnFullScreen};
    // Lists the object names of the enabled controls in the order of mainSet. Several buttons
    // share a name, so a control is told by its place in the text as well as by its name.
    auto enabled = [&] {
        QStringList on;
        for (QWidget* w : mainSet)
            if (w->isEnabled())
                on << w->objectName();
        return on.join(',');
    };
    // Ten names, one for each control of mainSet. ToolButton3 is the record button, and leaving it
    // out gives the nine names of noRecord.
    const QString all = "PlayButton,ToolButton2,ToolButton2,ToolButton2,ToolButton2,ToolButton2,ToolButton3,"
                        "ToolButton,m_pSlTime,ToolButton2";
    const QString noRecord = "PlayButton,ToolButton2,ToolButton2,ToolButton2,ToolButton2,ToolButton2,ToolButton,"
                             "m_pSlTime,ToolButton2";
    struct Case {
        int status;
        QString enabled;
        QString statusText;
        QString barStatusText;
        QString playIcon;
    };
    // The order matters, because the labels keep their text between statuses. After 16 the
    // window's label still shows x2 in 2 and 3 while the bar's label is emptied; 48 keeps the 1/16
    // of status 7 on both. Status 99 is unknown: it enables everything and leaves the x16 of
    // status 19 in place. Status 1 clears both labels.
    const Case cases[] = {
        {1, all, "", "", "pause.png"},
        {16, all, "x2", "x2", "play.png"},
        {2, "PlayButton", "x2", "", "play.png"},
        {3, noRecord, "x2", "", "play.png"},
        {7, noRecord, "1/16", "1/16", "play.png"},
        {48, all, "1/16", "1/16", "play.png"},
        {19, all, "x16", "x16", "play.png"},
        {99, all, "x16", "x16", "play.png"},
        {1, all, "", "", "pause.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Invoke(m_win.get(), "OnChangeBtnStatus", "int", c.status);
        EXPECT_EQ(enabled(), c.enabled);
        EXPECT_EQ(ui.m_pLabStatus->text(), c.statusText);
        EXPECT_EQ(Grid()->controlBar()->m_pLabCBStatus->text(), c.barStatusText);
        // Only status 1 shows the pause picture; all other cases, fast and slow included, offer
        // play.
        EXPECT_TRUE(ui.m_pBtnPlay->styleSheet().endsWith(c.playIcon + ")"));
        EXPECT_EQ(m_win->playStatus(), c.status);
    }
    // Outside full screen the bar's buttons are left alone.
    EXPECT_TRUE(Grid()->controlBar()->m_pBtnCBStop->isEnabled());
}

// The grid becomes a window of its own in full screen, and its bar then stands in for the main
// window's controls. The bar's enabled state and speed text are checked against the main window's,
// since they differ in places.
TEST_F(MainWindowTest, InFullScreenTheBarFollowsTheStatusAndForwardsItsButtons)
{
    Open();
    Invoke(m_win.get(), "switchScreenLayout", "int", 1);
    Widget_ControlBar* bar = Grid()->controlBar();
    // Nothing plays, so the stopped status has disabled this button, and click() would have no
    // effect without enabling it first.
    Ui().m_pBtnFullScreen->setEnabled(true);
    Ui().m_pBtnFullScreen->click();
    ASSERT_TRUE(Grid()->isWindow());
    Invoke(m_win.get(), "OnChangeBtnStatus", "int", 3);
    // Paused is one of the differences: the bar disables its stop button while the window's stop
    // button stays enabled.
    EXPECT_FALSE(bar->m_pBtnCBStop->isEnabled());
    EXPECT_TRUE(Ui().m_pBtnStop->isEnabled());
    EXPECT_TRUE(bar->m_pBtnCBFast->isEnabled());
    // Fast statuses double from 16 on: 16 is x2, 17 is x4 and 19 is x16.
    Invoke(m_win.get(), "OnChangeBtnStatus", "int", 17);
    EXPECT_EQ(bar->m_pLabCBStatus->text(), QString("x4"));
    Invoke(m_win.get(), "OnChangeBtnStatus", "int", 48);
    // In full screen the single-frame status empties the bar's label. Outside it, the status test
    // sees the bar keep its old text. The window's own label keeps x4 here.
    EXPECT_TRUE(bar->m_pLabCBStatus->text().isEmpty());
    EXPECT_EQ(Ui().m_pLabStatus->text(), QString("x4"));
    Invoke(m_win.get(), "OnChangeBtnStatus", "int", 2);
    EXPECT_TRUE(bar->m_pBtnCBPlay->isEnabled());
    for (QWidget* w : {static_cast<QWidget*>(bar->m_pBtnCBStop), static_cast<QWidget*>(bar->m_pBtnCBFast),
                       static_cast<QWidget*>(bar->m_pBtnCBSound), static_cast<QWidget*>(bar->m_pSlCBTime)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // The bar's buttons are the window's buttons.
    QSignalSpy play(Ui().m_pBtnPlay, &QToolButton::clicked);
    // The spies listen on the main window's buttons, so they show that a press on the bar is
    // passed on and not handled separately.
    QSignalSpy sound(Ui().m_pBtnSound, &QToolButton::clicked);
    bar->m_pBtnCBPlay->click();
    EXPECT_EQ(play.count(), 1);
    // Status 2 has disabled the bar's sound button, so click() would do nothing. Emitting the
    // signal still tests the connection.
    emit bar->m_pBtnCBSound->clicked(true);
    EXPECT_EQ(sound.count(), 1);
    // Status 2 disabled the full-screen button again, and the second click is needed to bring the
    // grid back into the window.
    Ui().m_pBtnFullScreen->setEnabled(true);
    Ui().m_pBtnFullScreen->click();
    EXPECT_FALSE(Grid()->isWindow());
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 1);
}

// A command is given alike by the window's button, the button's twin on the
// grid's full-screen bar and the grid menu's entries; a button's tooltip is the
// text of the menu entry for the same command.
TEST_F(MainWindowTest, EveryControlOfACommandGivesTheSameCommand)
{
    Open();
    Invoke(m_win.get(), "switchScreenLayout", "int", 1);
    Widget_ControlBar* bar = Grid()->controlBar();
    PreviewVideoFrame* video = Grid()->selected();
    ASSERT_NE(video, nullptr);
    const QList<QAction*>& entries = Grid()->mPlayCtrlActions;
    // The entries are used by index below: 0 play, 1 stop, 2 single frame, 3 fast, 4 slow. A new
    // entry in the menu would shift them.
    ASSERT_EQ(entries.size(), 5);

    const std::pair<QToolButton*, int> tips[] = {{Ui().m_pBtnPlay, 0},
                                                 {Ui().m_pBtnStop, 1},
                                                 {Ui().m_pBtnSingleFrameFoward, 2},
                                                 {Ui().m_pBtnFast, 3},
                                                 {Ui().m_pBtnSlow, 4}};
    for (const auto& tip : tips) {
        EXPECT_FALSE(tip.first->toolTip().isEmpty()) << tip.second;
        EXPECT_EQ(tip.first->toolTip(), entries.at(tip.second)->text()) << tip.second;
    }

    // Shared by the `before` and `ran` steps of the sound command through captures by reference,
    // so it must be declared before the table and live as long.
    bool soundBefore = false;
    // Playing status with every control enabled, as a playing window reports it.
    const Step playing = [&] { Invoke(m_win.get(), "OnChangeBtnStatus", "int", 1); };
    // No recording plays here, so each command is recognised by its mark on the window. Fast and
    // slow are seen by the sound button going off, which the `playing` step has just enabled. Full
    // screen and file information are toggles, undone by giving them once more. Play-all is
    // clicked although this edition hides its button.
    const std::vector<Command> commands{
        {"stop", {Click(Ui().m_pBtnStop), Click(bar->m_pBtnCBStop), Trigger(entries.at(1))}, playing,
         [&] { return m_win->playStatus() == 2 && m_win->userStopped(); }, nullptr},
        {"fast", {Click(Ui().m_pBtnFast), Click(bar->m_pBtnCBFast), Trigger(entries.at(3))}, playing,
         [&] { return !Ui().m_pBtnSound->isEnabled(); }, nullptr},
        {"slow", {Click(Ui().m_pBtnSlow), Click(bar->m_pBtnCBSlow), Trigger(entries.at(4))}, playing,
         [&] { return !Ui().m_pBtnSound->isEnabled(); }, nullptr},
        {"sound",
         {Click(Ui().m_pBtnSound), Click(bar->m_pBtnCBSound), Trigger(Grid()->mActSound)},
         [&] {
             // The status goes first, because it enables the sound controls. The state is read
             // anew for each control: nothing undoes the toggle, so three controls give three
             // alternating changes.
             playing();
             soundBefore = video->soundOn();
         },
         [&] {
             // Three places have to agree after the change: the selected window, the button and
             // the menu entry.
             return video->soundOn() != soundBefore && Ui().m_pBtnSound->isChecked() == video->soundOn()
                 && Grid()->mActSound->isChecked() == video->soundOn();
         },
         nullptr},
        {"full screen", {Click(Ui().m_pBtnFullScreen), Trigger(Grid()->mActFullScreen)}, playing,
         [&] { return Grid()->isWindow(); }, [&] { Grid()->EnterFullScreen(); }},
        {"file information", {Trigger(Grid()->mActFileInfo)}, nullptr,
         [&] { return m_win->fileInfoFrame() && m_win->fileInfoFrame()->isVisible(); },
         [&] { Grid()->mActFileInfo->trigger(); }},
        {"play all", {Click(Ui().m_pBtnSync)}, [&] { Ui().stackedWidget->setCurrentIndex(0); },
         [&] { return Ui().stackedWidget->currentIndex() == 1 && Grid()->layoutCount() == 4; },
         [&] { Invoke(m_win.get(), "switchScreenLayout", "int", 1); }},
    };
    // Without playback there is no state to wait for between controls, so the ready check always
    // holds.
    GiveThroughEveryControl(commands, [] { return true; });
    // Full screen and the information panel have been left again by the undo steps of their
    // commands.
    EXPECT_FALSE(Grid()->isWindow());
    EXPECT_FALSE(m_win->fileInfoFrame()->isVisible());
}

TEST_F(MainWindowTest, SearchBoxFiltersTheListByItsText)
{
    Open();
    // Two of the three names contain "alp" when case is ignored, alpha.mp4 and ALPINE.vy, so the
    // filter must leave the first and third rows.
    m_win->openingLogic().openChosenFiles({MakeFile("alpha.mp4"), MakeFile("beta.avi"), MakeFile("ALPINE.vy")});
    ASSERT_EQ(List()->items().size(), 3);
    Ui().m_pBtnSearch->click();
    // The keys arrive one at a time, so the list is filtered while typing, without a further
    // confirmation.
    QTest::keyClicks(Ui().m_pEdtSearch, "alp");
    EXPECT_TRUE(List()->items().at(0)->isVisible());
    EXPECT_FALSE(List()->items().at(1)->isVisible());
    EXPECT_TRUE(List()->items().at(2)->isVisible());
    Ui().m_pEdtSearch->clear();
    EXPECT_TRUE(List()->items().at(1)->isVisible());
    // Clearing the list empties the rows and shows the welcome page.
    Ui().m_pBtnClearList->click();
    EXPECT_TRUE(m_win->opening().fileList().isEmpty());
    // The rows leave the list through deferred deletion, so items() is checked after those events
    // have been sent. The list of paths is already empty before that.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(List()->items().isEmpty());
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 0);
}

TEST_F(MainWindowTest, StayOnTopButtonCyclesModesIntoTheIniFile)
{
    Open();
    const QString ini = GlobalArg::settingConfigPath();
    struct Step {
        int mode;
        bool onTop;
        const char* icon;
    };
    // A new window starts in mode 0, so three clicks go through 1 and 2 and return to 0. Among
    // these, only mode 2 sets the stay-on-top flag by itself.
    const Step steps[] = {{1, false, "stick1.png"}, {2, true, "stick2.png"}, {0, false, "stick0.png"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.mode);
        Ui().m_pBtnTopOrNot->click();
        EXPECT_EQ(m_win->windowFlagMode(), s.mode);
        EXPECT_EQ(bool(m_win->windowFlags() & Qt::WindowStaysOnTopHint), s.onTop);
        EXPECT_TRUE(m_win->windowFlags() & Qt::FramelessWindowHint);
        // Changing window flags makes Qt hide the window, so it has to be shown again after each
        // step.
        EXPECT_TRUE(m_win->isVisible());
        EXPECT_EQ(Ui().m_pBtnTopOrNot->styleSheet(), QString("background-image:url(:/icons/gray1/") + s.icon + ")");
        // Reads the value by file path and key rather than through ZKAppSettings, which shows that
        // the mode was written under the expected key.
        QSettings stored(ini, QSettings::IniFormat);
        EXPECT_EQ(stored.value("function-customize/WindowFlag").toInt(), s.mode);
    }
    // Mode 0 follows the playing windows: on top while one plays, back when none does.
    Invoke(m_win.get(), "OnNoVideoIsPlaying", "int", 1);
    EXPECT_TRUE(m_win->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(m_win->playTimer()->isActive());
    Invoke(m_win.get(), "OnNoVideoIsPlaying", "int", 0);
    EXPECT_FALSE(m_win->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(m_win->playTimer()->isActive());
    // In a circle mode the window stays on top when play stops by itself...
    Invoke(m_win.get(), "OnPlayModeChanged", "int", 3);
    Invoke(m_win.get(), "OnNoVideoIsPlaying", "int", 1);
    Invoke(m_win.get(), "OnNoVideoIsPlaying", "int", 0);
    EXPECT_TRUE(m_win->windowFlags() & Qt::WindowStaysOnTopHint);
    // ...but not after the user's stop.
    Invoke(m_win.get(), "Stop");
    Invoke(m_win.get(), "OnNoVideoIsPlaying", "int", 0);
    EXPECT_FALSE(m_win->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(MainWindowTest, PlayModesAreWrittenAndChecked)
{
    Open();
    m_win->playModeAction(2)->trigger();
    EXPECT_EQ(ZKAppSettings::instance()->m_playMode.value(), 2);
    for (int m = 0; m < 4; ++m)
        EXPECT_EQ(m_win->playModeAction(m)->isChecked(), m == 2) << m;
    // The mode goes to all windows of the grid, including those outside the present layout.
    for (int i = 0; i < VQVideoScreen::kWindowCount; ++i)
        EXPECT_EQ(Grid()->window(i)->filePlayMode(), 2) << i;
    Invoke(m_win.get(), "OnPlayModeChanged", "int", 9);
    // The number 9 has no menu entry: it is stored as it is, and the entry for mode 2 stays
    // checked.
    EXPECT_EQ(ZKAppSettings::instance()->m_playMode.value(), 9);
    EXPECT_TRUE(m_win->playModeAction(2)->isChecked());
}

TEST_F(MainWindowTest, LayoutButtonShowsAndHidesOnePopupAndAChoiceLaysTheGridOut)
{
    Open();
    Ui().m_pBtnChangeLayout->click();
    Widget_LayoutMenu* popup = m_win->layoutMenu();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isVisible());
    const QPoint corner = Ui().m_pBtnChangeLayout->mapToGlobal(QPoint(0, 0));
    // QRect takes both corners as inside, so the popup is 250 wide and 60 high and ends one pixel
    // left of and above the button's corner. With the corner at (800, 600) it covers 550 to 799
    // and 540 to 599.
    EXPECT_EQ(popup->geometry(), QRect(QPoint(corner.x() - 250, corner.y() - 60), QPoint(corner.x() - 1, corner.y() - 1)));
    Ui().m_pBtnChangeLayout->click();
    // A second click on the button only hides the popup, and the third shows it again. A choice in
    // it makes the window forget it, so layoutMenu() is null afterwards and the old pointer must
    // not be used.
    EXPECT_EQ(m_win->layoutMenu(), popup);
    EXPECT_TRUE(popup->isHidden());
    Ui().m_pBtnChangeLayout->click();
    popup->m_pBtn3->click();
    EXPECT_EQ(m_win->layoutMenu(), nullptr);
    EXPECT_EQ(Grid()->layoutCount(), 3);
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 1);
    // The opening logic keeps its own mark of which page is shown. It must be 1 together with page
    // 1 of the stack.
    EXPECT_EQ(m_win->opening().videoShown(), 1);
}

TEST_F(MainWindowTest, FileInformationPanelSitsOnTheGridsBottomLeftCorner)
{
    Open();
    Invoke(m_win.get(), "switchScreenLayout", "int", 2);
    Grid()->mActFileInfo->setChecked(true);
    // Setting the check mark does not send the action's triggered signal, so the slot is called by
    // name as well.
    Invoke(m_win.get(), "ShowFileInfo", "bool", true);
    FileInfoFrame* panel = m_win->fileInfoFrame();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->m_action, Grid()->mActFileInfo);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(panel->parentWidget(), static_cast<QWidget*>(Grid()));
    EXPECT_TRUE(panel->isVisible());
    const QPoint gridBottomLeft = Grid()->mapToGlobal(QPoint(0, Grid()->height()));
    EXPECT_EQ(panel->geometry().left(), gridBottomLeft.x());
    // bottom() of a QRect is its last row, while height() of the grid points one row below it,
    // hence the added 1.
    EXPECT_EQ(panel->geometry().bottom() + 1, gridBottomLeft.y());
    // It follows the window's size.
    const int oldBottom = panel->geometry().bottom();
    m_win->resize(m_win->width() + 60, m_win->height() + 40);
    // The new position comes with the window's resize handling, so it is waited for. The window
    // grows by 40 in height and the panel's lower edge has to move down by the same 40.
    EXPECT_TRUE(WaitFor([&] { return panel->geometry().bottom() == oldBottom + 40; }, 2000));
    EXPECT_EQ(panel->geometry().bottom() + 1, Grid()->mapToGlobal(QPoint(0, Grid()->height())).y());
    Invoke(m_win.get(), "ShowFileInfo", "bool", false);
    EXPECT_FALSE(panel->isVisible());
    // Switching the panel off hides it and keeps the object for the next time.
    EXPECT_EQ(m_win->fileInfoFrame(), panel);
}

TEST_F(MainWindowTest, FilePanelAndSearchBoxShowAndHide)
{
    Open();
    Ui().m_pBtnSearch->click();
    EXPECT_TRUE(Ui().m_pSearchWidget->isVisible());
    Ui().m_pBtnHideFile->click();
    EXPECT_FALSE(Ui().m_pScrollArea->isVisible());
    EXPECT_FALSE(Ui().m_pFrameLeft->isVisible());
    // Hiding the file panel closes the search box with it. Showing the panel again brings back the
    // list but not the box, as the last check tells.
    EXPECT_FALSE(Ui().m_pSearchWidget->isVisible());
    EXPECT_EQ(Ui().m_pBtnHideFile->styleSheet(), QString("background-image:url(:/icons/gray1/hide.png);"));
    Ui().m_pBtnHideFile->click();
    EXPECT_TRUE(Ui().m_pScrollArea->isVisible());
    EXPECT_TRUE(Ui().m_pFrameLeft->isVisible());
    EXPECT_FALSE(Ui().m_pSearchWidget->isVisible());
}

TEST_F(MainWindowTest, FrameMovesWithinTheScreenResizesAtTheCornerAndMaximises)
{
    Open();
    QCursor::setPos(600, 500);
    m_win->move(100, 100);
    Invoke(m_win.get(), "MoveWindow", "QPoint", QPoint(-300, -300));
    // From (100, 100) the move would lead to (-200, -200); x is taken as it is and y is raised to
    // 0, which keeps the title bar reachable.
    EXPECT_EQ(m_win->pos(), QPoint(-200, 0)); // no left limit, top held at 0
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    Invoke(m_win.get(), "MoveWindow", "QPoint", QPoint(5000, 5000));
    // right() and bottom() are the last pixels of the area, so four columns and four rows of the
    // window stay on the screen however far it is moved.
    EXPECT_EQ(m_win->pos(), QPoint(avail.right() - 3, avail.bottom() - 3));

    m_win->move(0, 0);
    QApplication::processEvents();
    // The zones read as row and column: 33 is bottom right, 11 top left and 32 the middle of the
    // bottom edge.
    EXPECT_EQ(m_win->resizeZone(QPoint(m_win->width() - 5, m_win->height() - 5)), 33);
    EXPECT_EQ(m_win->resizeZone(QPoint(5, 5)), 11);
    EXPECT_EQ(m_win->resizeZone(QPoint(m_win->width() / 2, m_win->height() - 5)), 32);
    const QSize before = m_win->size();
    const QPoint corner(m_win->width() - 4, m_win->height() - 4);
    QTest::mousePress(m_win.get(), Qt::LeftButton, Qt::NoModifier, corner);
    // The move is built by hand with the left button held, since a drag is what resizes. The
    // global position matches the local one, in case the handler uses either.
    QMouseEvent move(QEvent::MouseMove, corner + QPoint(40, 30), m_win->mapToGlobal(corner + QPoint(40, 30)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_win.get(), &move);
    QTest::mouseRelease(m_win.get(), Qt::LeftButton, Qt::NoModifier, corner + QPoint(40, 30));
    // The drag of 40 by 30 pixels is taken over exactly, as the press point is the reference and
    // not the window's edge.
    EXPECT_EQ(m_win->size(), before + QSize(40, 30));
    EXPECT_EQ(m_win->cursor().shape(), Qt::SizeFDiagCursor);
    // A press elsewhere on the window's own area resizes nothing.
    const QSize after = m_win->size();
    QTest::mousePress(m_win.get(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 300));
    QTest::mouseRelease(m_win.get(), Qt::LeftButton, Qt::NoModifier, QPoint(60, 350));
    EXPECT_EQ(m_win->size(), after);

    const QRect normal = m_win->geometry();
    Ui().m_pTitleBar->maxButton()->click();
    EXPECT_TRUE(m_win->isMaximizedByButton());
    // The button gives the window the screen's available area. While that lasts, moves are
    // ignored, and the second click must bring back the geometry from before.
    EXPECT_EQ(m_win->geometry(), avail);
    Invoke(m_win.get(), "MoveWindow", "QPoint", QPoint(50, 50));
    EXPECT_EQ(m_win->geometry(), avail);
    Ui().m_pTitleBar->maxButton()->click();
    EXPECT_EQ(m_win->geometry(), normal);
}

TEST_F(MainWindowTest, SwitchingLanguageRetextsVisibleWidgets)
{
    // The mask has one bit for each language offered: 1 for English plus 8 for German gives 9.
    ZKAppSettings::instance()->m_languageMask.setValue(9u); // English and German
    ZKAppSettings::instance()->m_languageCurrent.setValue(1u);
    Open();
    EXPECT_EQ(Ui().m_pLabPlayList->text(), QString("Play List"));
    const QString englishSettings = Ui().m_pTitleBar->settingsEntry()->text();
    const QImage english = m_win->grab().toImage();
    // The argument is the position among the offered languages, not the bit. Entry 1 is the second
    // bit set in the mask, so the stored value becomes 8.
    Invoke(m_win.get(), "ChangeLanguageResponse", "int", 1);
    EXPECT_NE(Ui().m_pTitleBar->settingsEntry()->text(), englishSettings);
    EXPECT_EQ(ZKAppSettings::instance()->m_languageCurrent.value(), 8u);
    EXPECT_EQ(Ui().m_pLabPlayList->text(), QString("Wiedergabeliste"));
    EXPECT_EQ(Ui().label->text(), QString("Keine Wiedergabe"));
    // The grid's menu and the title bar are texted again as well.
    EXPECT_EQ(Grid()->mActFullScreen->text(), QString("Vollbild"));
    // The window as seen on the screen in both languages, kept for a look.
    const QString shots = QString::fromStdString(vqtest::FixtureDir());
    EXPECT_TRUE(english.save(shots + "/mainwindow_english.png"));
    const QImage german = m_win->grab().toImage();
    EXPECT_TRUE(german.save(shots + "/mainwindow_german.png"));
    // Cuts the same rectangle out of both pictures. The texts above could be right without a
    // repaint, which this comparison would show.
    const QRect label(Ui().m_pLabPlayList->mapTo(m_win.get(), QPoint(0, 0)), Ui().m_pLabPlayList->size());
    EXPECT_NE(english.copy(label), german.copy(label)) << "the list's heading is drawn anew";
    // The language in use again changes nothing; an entry past the files is ignored.
    Invoke(m_win.get(), "ChangeLanguageResponse", "int", 1);
    Invoke(m_win.get(), "ChangeLanguageResponse", "int", 5);
    EXPECT_EQ(ZKAppSettings::instance()->m_languageCurrent.value(), 8u);
    Invoke(m_win.get(), "ChangeLanguageResponse", "int", 0);
    EXPECT_EQ(Ui().m_pLabPlayList->text(), QString("Play List"));
    EXPECT_EQ(ZKAppSettings::instance()->m_languageCurrent.value(), 1u);
}

// With the play library's local-file play instance: real recordings.
class MainWindowPlayTest : public MainWindowTest
{
protected:
    // gtest leaves out the test body after a skip in SetUp but still runs TearDown, so the base
    // part must have run by then and m_win may be null.
    void SetUp() override
    {
        MainWindowTest::SetUp();
        if (!vqadaptertest::LocalFileKindBuilt())
            GTEST_SKIP() << "waits for the local-file play instance";
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        ZKAppSettings::instance()->m_hardware.setValue(false);
    }
    void TearDown() override
    {
        // The base class stops and destroys the window first. The adapter is released after that,
        // when no window is left that could still use it.
        MainWindowTest::TearDown();
        QZKAdapterRelease();
    }

    // Recordings in the recorder's own container, as the player mostly meets them.
    QStringList Recordings(int count, const QString& stem, int seconds = 6)
    {
        // The media file is made once and then written into `count` recordings, so Recordings(4,
        // "clip") gives clip0.vy to clip3.vy with the same pictures.
        const std::string media = vqtest::MediaFixture("h264", "none", "mp4", seconds, "320x240", 25);
        QStringList paths;
        if (media.empty())
            return paths;
        for (int i = 0; i < count; ++i) {
            const std::string clip = vqwintest::WritePrivateRecording(
                media, Path(QString("%1%2.vy").arg(stem).arg(i)).toStdString(), nullptr);
            // One failed file gives an empty list instead of a shorter one, so callers can compare
            // the size with what they asked for.
            if (clip.empty())
                return QStringList();
            paths << QString::fromStdString(clip);
        }
        return paths;
    }

    // Opens the files through the opening logic, as the file chooser does.
    void Add(const QStringList& paths) { m_win->openingLogic().openChosenFiles(paths); }

    // Paths in the order of the rows, to compare with the order in which the files were opened.
    QStringList RowPaths()
    {
        QStringList rows;
        for (const Widget_Record_Item_TitleBar* row : List()->items())
            rows << row->filePath();
        return rows;
    }
};

TEST_F(MainWindowPlayTest, OpenedFilesAppearPlayAndFillATwoByTwoGrid)
{
    const QStringList paths = Recordings(4, "clip");
    ASSERT_EQ(paths.size(), 4);
    Open();
    m_win->resize(1100, 700);
    Add(paths);
    EXPECT_EQ(RowPaths(), paths);
    EXPECT_EQ(m_win->opening().fileList(), paths);
    EXPECT_EQ(Grid()->window(0)->fileList(), paths);
    // Adding files starts nothing and leaves the welcome page in front; the grid comes with the
    // first play.
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 0);

    // An open-document request for a file in the list plays it without adding it.
    m_win->handleMessage(paths.at(0));
    EXPECT_EQ(RowPaths(), paths);
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 1);
    ASSERT_TRUE(WaitFor([&] { return Grid()->window(0)->isPlaying(); }, 5000));
    // The window's status follows the playing window with a delay, so it is waited for separately.
    EXPECT_TRUE(WaitFor([&] { return m_win->playStatus() == 1; }, 2000));
    EXPECT_EQ(m_win->currentVideo(), Grid()->window(0));
    EXPECT_EQ(Ui().label_2->text(), QFileInfo(paths.at(0)).fileName());
    EXPECT_EQ(Ui().label->text(), QString("Now playing:"));
    EXPECT_TRUE(Ui().m_pBtnPlay->styleSheet().endsWith("pause.png)"));
    EXPECT_TRUE(Ui().m_pBtnStop->isEnabled());
    EXPECT_TRUE(m_win->playTimer()->isActive());
    // The play time reaches the labels and the list's row.
    EXPECT_TRUE(WaitFor([&] { return Ui().m_pLabCurrentTime->text() != "00:00:00"; }, 4000));
    EXPECT_NE(Ui().m_pLabTotalTime->text(), QString("00:00:00"));
    // Only the row that is being played gets a time. The second row has the same pictures but
    // another path and stays empty.
    EXPECT_TRUE(WaitFor([&] { return !List()->items().at(0)->m_playTimes.isEmpty(); }, 2000));
    EXPECT_TRUE(List()->items().at(1)->m_playTimes.isEmpty());

    // The layout chosen from the pop-up, then each other window plays its row.
    Ui().m_pBtnChangeLayout->click();
    m_win->layoutMenu()->m_pBtn2->click();
    ASSERT_EQ(Grid()->layoutCount(), 2);
    // Starts at 1 because window 0 is playing its row already.
    for (int i = 1; i < 4; ++i) {
        // The window is selected before the row is double-clicked, as the file plays in the
        // selected window.
        Grid()->setSelectedVideo(Grid()->window(i));
        List()->SingleClickedItem(i);
        List()->DoubleClickedItem(i);
        ASSERT_TRUE(WaitFor([&] { return Grid()->window(i)->isPlaying(); }, 5000)) << i;
        EXPECT_EQ(Grid()->window(i)->filePath(), paths.at(i));
    }
    EXPECT_TRUE(WaitFor([&] { return Grid()->playingCount() == 4; }, 3000));
    Pump(1000);
    QApplication::processEvents();
    const QPoint at = m_win->mapToGlobal(QPoint(0, 0));
    // Takes the pixels from the screen. Rendering the widgets with grab() could miss pictures that
    // the play library puts into the windows by itself.
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, at.x(), at.y(), m_win->width(), m_win->height())
                            .toImage();
    EXPECT_TRUE(shot.save(QString::fromStdString(vqtest::FixtureDir()) + "/main_window_2x2.png"));
    for (int i = 0; i < 4; ++i) {
        const QPoint c = Grid()->window(i)->mapTo(m_win.get(), Grid()->window(i)->rect().center());
        // A black pixel gives 0 for both terms, so a window without a picture fails. Adding the
        // saturation lets a dark but strongly coloured pixel pass.
        EXPECT_GT(qGray(shot.pixel(c)) + shot.pixelColor(c).saturation(), 30) << i;
    }
    // Every row shows the play time of the window that plays it.
    Pump(600);
    // One time for each row means that no file is played by two windows and none is left out.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(List()->items().at(i)->m_playTimes.size(), 1) << i;
}

TEST_F(MainWindowPlayTest, PlaybackCommandsDriveTheSelectedWindowAndMirrorIt)
{
    // Twenty seconds leave time for all the commands below before the recording ends.
    const QStringList paths{QString::fromStdString(vqtest::MediaFixture("h264", "none", "avi", 20, "320x240", 25))};
    ASSERT_FALSE(paths.first().isEmpty());
    Open();
    Add(paths);
    // Play needs a selected row; without one the button does nothing.
    List()->SingleClickedItem(0);
    Ui().m_pBtnPlay->click();
    PreviewVideoFrame* video = Grid()->window(0);
    ASSERT_TRUE(WaitFor([&] { return video->isPlaying(); }, 5000));
    EXPECT_EQ(m_win->playStatus(), 1);
    EXPECT_TRUE(Ui().m_pBtnSound->isEnabled());

    // Capture and record reach the selected window once pictures are shown: the
    // snapshot is reported by one pop-up (its path when the library took it), and
    // the record button mirrors whether the window records.
    ASSERT_TRUE(WaitFor([&] { return Ui().m_pLabCurrentTime->text() != "00:00:00"; }, 4000));
    // Closes earlier pop-ups so that the count below belongs to the capture alone.
    CloseAllPopups();
    Ui().m_pBtnCapture->click();
    const QStringList capture = vqwintest::PopupTexts();
    ASSERT_EQ(capture.size(), 1);
    // Either result is accepted as long as it is reported. When the capture did not fail, exactly
    // one file must appear.
    if (capture.first() != "Capture Failed") {
        EXPECT_TRUE(WaitFor([&] { return FilesUnder(Path("pictures")) == 1; }, 3000)) << capture.first().toStdString();
    }
    CloseAllPopups();
    Ui().m_pBtnRecord->click();
    EXPECT_EQ(Ui().m_pBtnRecord->isChecked(), video->isRecording());
    if (video->isRecording()) {
        Pump(600);
        Ui().m_pBtnRecord->click();
        EXPECT_FALSE(video->isRecording());
        EXPECT_FALSE(Ui().m_pBtnRecord->isChecked());
        // The library stores a picture next to the recording, which is left out of the count here.
        EXPECT_EQ(FilesUnder(Path("videos"), true), 1);
    } else {
        EXPECT_EQ(vqwintest::PopupTexts().size(), 1) << "a failed start is reported";
    }
    CloseAllPopups();

    // Pause and resume with the icon following.
    Ui().m_pBtnPlay->click();
    EXPECT_TRUE(WaitFor([&] { return video->isPaused(); }, 2000));
    EXPECT_EQ(m_win->playStatus(), 3);
    EXPECT_TRUE(Ui().m_pBtnPlay->styleSheet().endsWith("play.png)"));
    EXPECT_FALSE(Ui().m_pBtnRecord->isEnabled());
    EXPECT_TRUE(Ui().m_pBtnStop->isEnabled());
    Ui().m_pBtnPlay->click();
    EXPECT_TRUE(WaitFor([&] { return video->isPlaying() && !video->isPaused(); }, 2000));
    EXPECT_EQ(m_win->playStatus(), 1);
    EXPECT_TRUE(Ui().m_pBtnPlay->styleSheet().endsWith("pause.png)"));

    // Fast shows its speed and takes the sound button until the next play.
    Ui().m_pBtnFast->click();
    EXPECT_EQ(video->playMode(), 16);
    EXPECT_EQ(Ui().m_pLabStatus->text(), QString("x2"));
    EXPECT_FALSE(Ui().m_pBtnSound->isEnabled());
    // The first clicks on slow start from the fast mode 16. Two of them must end in the slow range
    // of 4 to 7, whatever the step between.
    Ui().m_pBtnSlow->click();
    Ui().m_pBtnSlow->click();
    EXPECT_TRUE(video->playMode() >= 4 && video->playMode() <= 7) << video->playMode();
    EXPECT_TRUE(Ui().m_pLabStatus->text().startsWith("1/"));
    Ui().m_pBtnSingleFrameFoward->click();
    EXPECT_EQ(video->playMode(), 48);
    EXPECT_EQ(m_win->playStatus(), 48);
    EXPECT_TRUE(Ui().m_pBtnRecord->isEnabled());
    // Play leads back to normal speed from the single-frame mode, and with status 1 the sound
    // button returns.
    Ui().m_pBtnPlay->click();
    EXPECT_TRUE(WaitFor([&] { return video->playMode() == 1; }, 2000));
    EXPECT_EQ(m_win->playStatus(), 1);
    EXPECT_TRUE(Ui().m_pBtnSound->isEnabled());

    // Sound on and off.
    Ui().m_pBtnSound->click();
    EXPECT_TRUE(video->soundOn());
    EXPECT_TRUE(Ui().m_pBtnSound->styleSheet().endsWith("sound_on.png)"));
    EXPECT_TRUE(Ui().m_pSlSound->isEnabled());
    EXPECT_TRUE(Grid()->mActSound->isChecked());
    Ui().m_pSlSound->setValue(40);
    EXPECT_EQ(video->volume(), 40);
    Ui().m_pBtnSound->click();
    EXPECT_FALSE(video->soundOn());
    EXPECT_FALSE(Ui().m_pSlSound->isEnabled());

    // Zoom (the grid menu's entry; this edition hides the button) mirrored on the
    // button, and the proportion stepping through its three values.
    Grid()->mActZoom->trigger();
    EXPECT_TRUE(video->isZooming());
    EXPECT_TRUE(Ui().m_pBtnZoom->isChecked());
    Ui().m_pBtnZoom->click();
    EXPECT_FALSE(video->isZooming());
    EXPECT_FALSE(Ui().m_pBtnZoom->isChecked());
    // From 0 the proportion goes to 2, 3 and back to 0; the value 1 does not occur.
    for (int expected : {2, 3, 0}) {
        Grid()->mActProportion->trigger();
        EXPECT_EQ(video->proportion(), expected);
    }

    // Seek to about the middle.
    ASSERT_LT(video->getSliderValue(), 4000);
    Ui().m_pSlTime->setValue(6000);
    // setValue() moves the handle without the slider's own press and release signals, so these are
    // emitted by hand, as a drag would do.
    emit Ui().m_pSlTime->mySliderPressed();
    emit Ui().m_pSlTime->mySliderReleased();
    EXPECT_TRUE(WaitFor([&] { return video->getSliderValue() >= 5500; }, 3000)) << video->getSliderValue();
    EXPECT_TRUE(WaitFor([&] { return Ui().m_pSlTime->value() >= 5500; }, 2000));

    // Stop: the user's, only play left enabled, the timer stopped.
    Ui().m_pBtnStop->click();
    EXPECT_TRUE(m_win->userStopped());
    EXPECT_FALSE(video->isPlaying());
    EXPECT_EQ(m_win->playStatus(), 2);
    EXPECT_FALSE(Ui().m_pBtnStop->isEnabled());
    // The timer stops once the end of play has been reported, which can come after the click has
    // returned.
    EXPECT_TRUE(WaitFor([&] { return !m_win->playTimer()->isActive(); }, 2000));
}

// Every control of a command reaches the playing window the same way: the
// window's button, the bar's twin and the grid menu's entries.
TEST_F(MainWindowPlayTest, EveryControlOfACommandReachesThePlayingWindow)
{
    const QStringList paths{QString::fromStdString(vqtest::MediaFixture("h264", "none", "avi", 20, "320x240", 25))};
    ASSERT_FALSE(paths.first().isEmpty());
    Open();
    Add(paths);
    List()->SingleClickedItem(0);
    Ui().m_pBtnPlay->click();
    PreviewVideoFrame* video = Grid()->window(0);
    ASSERT_TRUE(WaitFor([&] { return video->isPlaying(); }, 5000));
    // A running time shows that pictures are being played, so that single-frame and speed commands
    // have something to act on.
    ASSERT_TRUE(WaitFor([&] { return Ui().m_pLabCurrentTime->text() != "00:00:00"; }, 4000));
    Widget_ControlBar* bar = Grid()->controlBar();
    const QList<QAction*>& entries = Grid()->mPlayCtrlActions;
    ASSERT_EQ(entries.size(), 5);

    // The starting state for each control: playing, not paused and at normal speed. Checked again
    // before each one, so a poor undo step shows at once.
    const auto playingAgain = [&] {
        return video->isPlaying() && !video->isPaused() && video->playMode() == 1;
    };
    // One click on play leads back from pause, fast, slow and single frames alike, so these
    // commands share the step.
    const Step resume = [&] {
        Ui().m_pBtnPlay->click();
        EXPECT_TRUE(WaitFor(playingAgain, 4000));
    };
    bool soundBefore = false;
    int proportionBefore = 0;
    // Here the results are read from the playing window itself. Sound and proportion have no undo
    // step, so their `before` notes the present value and `ran` only asks for a change. Pause has
    // a fourth control, the play entry of the list's own menu.
    const std::vector<Command> commands{
        {"pause",
         {Click(Ui().m_pBtnPlay), Click(bar->m_pBtnCBPlay), Trigger(entries.at(0)), Trigger(List()->m_actPlay)},
         nullptr, [&] { return WaitFor([&] { return video->isPaused(); }, 2000); }, resume},
        {"fast", {Click(Ui().m_pBtnFast), Click(bar->m_pBtnCBFast), Trigger(entries.at(3))}, nullptr,
         [&] { return video->playMode() == 16; }, resume},
        {"slow", {Click(Ui().m_pBtnSlow), Click(bar->m_pBtnCBSlow), Trigger(entries.at(4))}, nullptr,
         [&] { return video->playMode() >= 4 && video->playMode() <= 7; }, resume},
        {"single frame",
         {Click(Ui().m_pBtnSingleFrameFoward), Click(bar->m_pBtnCBSingleFoward), Trigger(entries.at(2))}, nullptr,
         [&] { return video->playMode() == 48; }, resume},
        {"sound", {Click(Ui().m_pBtnSound), Click(bar->m_pBtnCBSound), Trigger(Grid()->mActSound)},
         [&] { soundBefore = video->soundOn(); }, [&] { return video->soundOn() != soundBefore; }, nullptr},
        {"zoom", {Click(Ui().m_pBtnZoom), Trigger(Grid()->mActZoom)}, nullptr,
         [&] { return video->isZooming() && Ui().m_pBtnZoom->isChecked(); }, [&] { Grid()->Zoom(); }},
        {"proportion", {Trigger(Grid()->mActProportion)}, [&] { proportionBefore = video->proportion(); },
         [&] { return video->proportion() != proportionBefore; }, nullptr},
        {"stop", {Click(Ui().m_pBtnStop), Click(bar->m_pBtnCBStop), Trigger(entries.at(1))}, nullptr,
         [&] { return !video->isPlaying() && m_win->playStatus() == 2; },
         [&] {
             // After a stop the row is still selected, so play starts the same file from the
             // beginning. That takes longer than a resume, hence the longer wait.
             Ui().m_pBtnPlay->click();
             EXPECT_TRUE(WaitFor(playingAgain, 5000));
         }},
    };
    GiveThroughEveryControl(commands, playingAgain);
    EXPECT_FALSE(video->isZooming());
}

TEST_F(MainWindowPlayTest, PlayAllWithFiveFilesUsesSixteenWindows)
{
    const QStringList paths = Recordings(5, "all");
    ASSERT_EQ(paths.size(), 5);
    Open();
    Add(paths);
    Invoke(m_win.get(), "PlayAll");
    // Layout 4 is four windows by four. Three by three would also hold five files, but play-all
    // uses 4, as the test without recordings sees too.
    EXPECT_EQ(Grid()->layoutCount(), 4);
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 1);
    EXPECT_EQ(m_win->opening().videoShown(), 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(WaitFor([&] { return Grid()->window(i)->isPlaying(); }, 5000)) << i;
        // The files go to the windows in list order, file 0 to window 0 and so on.
        EXPECT_EQ(Grid()->window(i)->filePath(), paths.at(i));
    }
    // The sixth window stays idle: the files are not repeated to fill the grid.
    EXPECT_FALSE(Grid()->window(5)->isPlaying());
}

TEST_F(MainWindowPlayTest, DeletingTheLastEntryReturnsToTheWelcomePage)
{
    const QStringList paths = Recordings(1, "last");
    ASSERT_EQ(paths.size(), 1);
    Open();
    Add(paths);
    m_win->handleMessage(paths.at(0));
    ASSERT_TRUE(WaitFor([&] { return Grid()->window(0)->isPlaying(); }, 5000));
    EXPECT_EQ(m_win->opening().videoShown(), 1);
    // The row is deleted while its file plays, so the deletion also has to stop the window.
    List()->DeleteBtnClicked(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(List()->items().isEmpty());
    EXPECT_TRUE(m_win->opening().fileList().isEmpty());
    EXPECT_FALSE(Grid()->window(0)->isPlaying());
    EXPECT_EQ(Ui().stackedWidget->currentWidget(), static_cast<QWidget*>(Ui().page_1));
    // The opening logic's mark goes back to 0 along with the welcome page. If the two differed,
    // the next opening would start from the wrong page.
    EXPECT_EQ(m_win->opening().videoShown(), 0);
    EXPECT_TRUE(Ui().label_2->text().isEmpty());
}

TEST_F(MainWindowPlayTest, PlayOnAnEntryWhoseFileIsGoneChangesNoControl)
{
    const QStringList paths = Recordings(1, "gone");
    ASSERT_EQ(paths.size(), 1);
    Open();
    Add(paths);
    // Removed after it was listed, so the row and its path are still there when play is pressed.
    ASSERT_TRUE(QFile::remove(paths.at(0)));
    // Nothing selected: nothing happens.
    Ui().m_pBtnPlay->click();
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 0);
    List()->SingleClickedItem(0);
    Ui().m_pBtnPlay->click();
    // The grid is shown as soon as a row is to be played, even though the start then fails. The
    // status and the controls stay as when stopped.
    EXPECT_EQ(Ui().stackedWidget->currentIndex(), 1);
    EXPECT_EQ(m_win->playStatus(), 2);
    EXPECT_TRUE(Ui().m_pBtnPlay->styleSheet().endsWith("play.png)"));
    EXPECT_FALSE(Ui().m_pBtnSound->isEnabled());
    // Leaves time for a late start before the last check.
    Pump(300);
    EXPECT_FALSE(Grid()->window(0)->isPlaying());
}

// However the window is closed, playing and paused windows are stopped, and a
// paused window's local recording is finished into a file that ffprobe reads.
TEST_F(MainWindowPlayTest, ClosingStopsPlayingAndPausedWindowsAndFinishesTheirRecordings)
{
    const QStringList paths = Recordings(2, "close");
    ASSERT_EQ(paths.size(), 2);
    // One way of closing the window. Both must lead to the same end state, so they share the loop
    // body.
    struct Way
    {
        const char* name;
        std::function<void(window_main&)> close;
    };
    const Way ways[] = {
        {"title-bar button", [](window_main& w) { w.ui()->m_pTitleBar->closeButton()->click(); }},
        {"window manager", [](window_main& w) { w.close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // The first letter of the name gives each way its own folder, videos-t and videos-w, so
        // the count of recordings starts at zero each time.
        const QString videos = Path(QString("videos-%1").arg(way.name[0]));
        ZKAppSettings::instance()->m_videoPath.setValue(videos);
        Open();
        Add(paths);
        Invoke(m_win.get(), "switchScreenLayout", "int", 2);
        m_win->handleMessage(paths.at(0));
        ASSERT_TRUE(WaitFor([&] { return Grid()->window(0)->isPlaying(); }, 5000));
        // Selects the second window, so that the play, record and pause clicks below go there
        // while window 0 keeps playing.
        Grid()->setSelectedVideo(Grid()->window(1));
        List()->SingleClickedItem(1);
        Ui().m_pBtnPlay->click();
        PreviewVideoFrame* paused = Grid()->window(1);
        ASSERT_TRUE(WaitFor([&] { return paused->isPlaying(); }, 5000));
        ASSERT_TRUE(WaitFor([&] { return Ui().m_pLabCurrentTime->text() != "00:00:00"; }, 4000));
        Ui().m_pBtnRecord->click();
        ASSERT_TRUE(paused->isRecording());
        CloseAllPopups();
        Pump(800);
        Ui().m_pBtnPlay->click();
        ASSERT_TRUE(paused->isPaused());
        // Pausing does not end the recording, although the record button is disabled then. Closing
        // is what has to finish it.
        ASSERT_TRUE(paused->isRecording());

        way.close(*m_win);
        // Closing hides the window without deleting it, so its grid can still be looked at until
        // m_win is reset below.
        EXPECT_FALSE(m_win->isVisible());
        // A null handle shows that the play instance was let go and not just paused.
        EXPECT_EQ(Grid()->window(0)->handle(), nullptr);
        EXPECT_EQ(paused->handle(), nullptr);
        EXPECT_FALSE(paused->isRecording());
        QStringList recordings;
        QDirIterator it(videos, {"*.mp4"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            recordings << it.next();
        ASSERT_EQ(recordings.size(), 1);
        int status = -1;
        // Prints nothing but the number of video packets. An MP4 file that was never finished
        // lacks its index, and ffprobe then ends with an error status.
        const std::string frames = vqtest::RunCapture({"ffprobe", "-v", "error", "-count_packets", "-select_streams",
                                                       "v:0", "-show_entries", "stream=nb_read_packets", "-of",
                                                       "default=nw=1:nk=1", recordings.first().toStdString()},
                                                      &status);
        EXPECT_EQ(status, 0) << "the recording was not finished";
        // At 25 pictures a second, the 800 ms before the pause give about 20 packets. The limit of
        // 5 leaves room for a slow start.
        EXPECT_GT(std::atoi(frames.c_str()), 5) << frames;
        m_win.reset();
        CloseAllPopups();
    }
}

} // namespace
