// The play-window grid on an X display: layouts, selection and its outline,
// enlarging one window, full screen and back, the right-click menu, the password
// of a locked entry, and (with the play library's local-file play instance)
// four recordings playing at once.
#include "adapter_test_util.h"
#include "playlist_test_util.h"
#include "playwindow_test_util.h"

#include "adapter/QZKAdapter.h"
#include "grid/VQVideoScreen.h"
#include "grid/Widget_LayoutMenu.h"
#include "password/PasswordDialog.h"
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/Widget_ControlBar.h"
#include "recordfile/RecordFileObject.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using vqwintest::CloseAllPopups;
using vqwintest::PopupTexts;
using vqwintest::WaitFor;

namespace {

// The outline tests compare single pixels with this colour, so it has to match the border that
// selectedStyle() draws.
const QColor kSelectedBorder(230, 192, 19);

// A double-click as the window system delivers it: press and release, then the
// double-click event.
void DoubleClick(QWidget* w)
{
    // The press of this click already selects the window, so the double-click event that follows
    // meets a selected one.
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
    QTest::mouseDClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
}

// The grid as the main window holds it: page 1 of a stacked widget in a window.
class GridTest : public vqapptest::AppWidgetTest
{
protected:
    void SetUp() override
    {
        AppWidgetTest::SetUp();
        // QSignalSpy can record an argument of this pointer type only when the type is known to
        // the meta-object system; the selection tests read it back from the spy.
        qRegisterMetaType<PreviewVideoFrame*>("PreviewVideoFrame*");
        ZKAppSettings::instance()->m_picturePath.setValue(Path("pictures"));
        ZKAppSettings::instance()->m_videoPath.setValue(Path("videos"));
        m_host = std::make_unique<QWidget>();
        auto* box = new QVBoxLayout(m_host.get());
        box->setContentsMargins(0, 0, 0, 0);
        m_stack = new QStackedWidget(m_host.get());
        box->addWidget(m_stack);
        m_stack->addWidget(new QWidget(m_stack)); // the start page
        // The parent has to be the stacked widget itself: leaving full screen puts the grid back
        // there, and without a stack EnterFullScreen does nothing.
        m_grid = new VQVideoScreen(m_stack);
        m_stack->addWidget(m_grid);
        m_stack->setCurrentIndex(1);
        m_host->resize(640, 480);
        m_host->move(0, 0);
        m_host->show();
        // Mouse events and geometries are dependable only after the X server has shown the window.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_host.get()));
    }
    void TearDown() override
    {
        // In full screen the grid is a window without a parent, so deleting the host would not
        // delete it. EnterFullScreen works as a toggle and brings it back into the stack first.
        if (m_grid && m_grid->isWindow())
            m_grid->EnterFullScreen();
        if (m_grid)
            m_grid->StopAll();
        m_host.reset();
        CloseAllPopups();
        // Carries out pending deleteLater() calls now, so that no widget of this test lives on
        // into the base class's cleanup or the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppWidgetTest::TearDown();
    }

    QList<int> Visible()
    {
        QList<int> shown;
        for (int i = 0; i < VQVideoScreen::kWindowCount; ++i) {
            if (m_grid->window(i)->isVisible())
                shown << i;
        }
        return shown;
    }

    // The layout is applied from posted events, and the display server confirms the host's
    // size on its own time: wait, bounded, until every shown window has a size and the
    // geometries stay the same over one more round.
    void Settle()
    {
        // Starts empty, so the first round can never match and at least two rounds are compared.
        // With 100 rounds of 20 ms the wait ends after about two seconds without an error; the
        // checks of the test then show what is wrong.
        QList<QRect> last;
        for (int round = 0; round < 100; ++round) {
            QApplication::processEvents();
            QList<QRect> now;
            bool sized = true;
            for (int i = 0; i < VQVideoScreen::kWindowCount; ++i) {
                const QWidget* w = m_grid->window(i);
                // A hidden window counts as an empty rectangle, so a window that appears or
                // vanishes between two rounds also counts as a change.
                now << (w->isVisible() ? w->geometry() : QRect());
                sized = sized && (!w->isVisible() || !w->geometry().isEmpty());
            }
            if (sized && now == last)
                return;
            last = now;
            QTest::qWait(20);
        }
    }

    std::unique_ptr<QWidget> m_host;
    QStackedWidget* m_stack = nullptr;
    VQVideoScreen* m_grid = nullptr;
};

// Window 0 is selected and already has the outline style while it is still hidden; choosing a
// layout is what shows windows.
TEST_F(GridTest, StartsWithWindowZeroSelectedAndEveryWindowHidden)
{
    EXPECT_EQ(m_grid->selectedIndex(), 0);
    EXPECT_EQ(m_grid->layoutCount(), 1);
    EXPECT_FALSE(m_grid->isMaximized());
    EXPECT_EQ(m_grid->playingCount(), 0);
    EXPECT_TRUE(Visible().isEmpty());
    EXPECT_TRUE(m_grid->controlBar()->isHidden());
    EXPECT_EQ(m_grid->controlBar()->height(), 80);
    EXPECT_EQ(m_grid->window(0)->styleSheet(), QString(VQVideoScreen::selectedStyle()));
    EXPECT_TRUE(m_grid->hasMouseTracking());
}

TEST_F(GridTest, LayoutsShowOneFourNineOrSixteenWindowsRowByRow)
{
    // The count is per side, so 3 shows windows 0 to 8. The sequence goes up and down again to
    // check that windows are hidden as well as shown.
    for (int n : {1, 2, 3, 4, 2, 1}) {
        SCOPED_TRACE(n);
        m_grid->ChangeLayout(n);
        Settle();
        EXPECT_EQ(m_grid->layoutCount(), n);
        QList<int> expected;
        for (int i = 0; i < n * n; ++i)
            expected << i;
        EXPECT_EQ(Visible(), expected);
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c + 1 < n; ++c) {
                // Window r * n + c stands in row r, column c. With n = 3, r = 1 and c = 0 this
                // compares windows 3 and 4, which must share a top edge and not overlap.
                const QRect left = m_grid->window(r * n + c)->geometry();
                const QRect right = m_grid->window(r * n + c + 1)->geometry();
                EXPECT_LT(left.right(), right.left());
                EXPECT_EQ(left.top(), right.top());
            }
            if (r + 1 < n)
                EXPECT_LT(m_grid->window(r * n)->geometry().bottom(), m_grid->window((r + 1) * n)->geometry().top());
        }
    }
    // The layout menu's entries lead to the same layouts; other values change nothing.
    m_grid->OnMenuLayoutTriggered(m_grid->mLayoutActions.at(2));
    // Entry 2 stands for three windows per side. The calls that follow pass an action that is no
    // layout entry, and the counts 0 and 5 just outside 1 to 4.
    EXPECT_EQ(m_grid->layoutCount(), 3);
    m_grid->OnMenuLayoutTriggered(m_grid->mActCapture);
    m_grid->ChangeLayout(0);
    m_grid->ChangeLayout(5);
    EXPECT_EQ(m_grid->layoutCount(), 3);
    EXPECT_EQ(Visible().size(), 9);
}

TEST_F(GridTest, PressSelectsAWindowAndOutlinesIt)
{
    m_grid->ChangeLayout(2);
    Settle();
    QSignalSpy status(m_grid, &VQVideoScreen::curVideoStatusChanged);
    QTest::mouseClick(m_grid->window(3), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
    EXPECT_EQ(m_grid->selectedIndex(), 3);
    EXPECT_EQ(m_grid->window(3)->styleSheet(), QString(VQVideoScreen::selectedStyle()));
    EXPECT_EQ(m_grid->window(0)->styleSheet(), QString(VQVideoScreen::unselectedStyle()));
    // One press may report the selection more than once, so the test asks for at least one signal
    // and looks at the last.
    ASSERT_GE(status.count(), 1);
    EXPECT_EQ(status.last().at(0).value<PreviewVideoFrame*>(), m_grid->window(3));

    // A press on the selected window only reports it again.
    status.clear();
    QTest::mouseClick(m_grid->window(3), Qt::RightButton, Qt::NoModifier, QPoint(40, 40));
    EXPECT_EQ(status.count(), 1);

    Settle();
    // grab() lets the grid paint itself into an image, so its coordinates are those of the window
    // geometries used below.
    const QImage shot = m_grid->grab().toImage();
    shot.save(QString::fromStdString(vqtest::FixtureDir()) + "/grid_2x2_selected.png");
    const QRect frame = m_grid->window(3)->geometry();
    // The samples are taken at the middle of the top and left edges, away from the corners where
    // two borders meet.
    EXPECT_EQ(shot.pixelColor(frame.center().x(), frame.top()), kSelectedBorder);
    EXPECT_EQ(shot.pixelColor(frame.left(), frame.center().y()), kSelectedBorder);
    const QRect other = m_grid->window(0)->geometry();
    EXPECT_NE(shot.pixelColor(other.center().x(), other.top()), kSelectedBorder);
}

TEST_F(GridTest, SelectionLeftOutsideASmallerLayoutGoesToWindowZero)
{
    m_grid->ChangeLayout(4);
    // Window 10 exists in the 4x4 layout but not in 3x3, which ends at 8. Window 3 is the last one
    // of 2x2 and so survives that change, but not the change to a single window.
    m_grid->setSelectedVideo(m_grid->window(10));
    m_grid->ChangeLayout(3);
    EXPECT_EQ(m_grid->selectedIndex(), 0);
    EXPECT_EQ(m_grid->window(10)->styleSheet(), QString(VQVideoScreen::unselectedStyle()));

    m_grid->setSelectedVideo(m_grid->window(3));
    m_grid->ChangeLayout(2);
    EXPECT_EQ(m_grid->selectedIndex(), 3); // still inside
    m_grid->ChangeLayout(1);
    EXPECT_EQ(m_grid->selectedIndex(), 0);
}

TEST_F(GridTest, DoubleClickEnlargesOneWindowAndRestoresTheLayout)
{
    m_grid->ChangeLayout(2);
    Settle();
    const QSize small = m_grid->window(2)->size();
    DoubleClick(m_grid->window(2));
    Settle();
    EXPECT_TRUE(m_grid->isMaximized());
    EXPECT_EQ(m_grid->selectedIndex(), 2);
    EXPECT_EQ(Visible(), QList<int>({2}));
    // Going from two columns to one about doubles the width; asking for more than one and a half
    // times leaves room for margins and spacing.
    EXPECT_GT(m_grid->window(2)->width(), small.width() * 3 / 2);

    DoubleClick(m_grid->window(2));
    Settle();
    EXPECT_FALSE(m_grid->isMaximized());
    EXPECT_EQ(Visible(), QList<int>({0, 1, 2, 3}));
    EXPECT_EQ(m_grid->window(2)->size(), small);

    // A layout change while enlarged keeps the mark: the next double-click only
    // rebuilds the grid.
    DoubleClick(m_grid->window(1));
    ASSERT_TRUE(m_grid->isMaximized());
    m_grid->ChangeLayout(3);
    EXPECT_TRUE(m_grid->isMaximized());
    // A double-click on an enlarged grid restores the layout whichever window it hits, so window 4
    // is not enlarged in turn and nine windows stay visible.
    DoubleClick(m_grid->window(4));
    EXPECT_FALSE(m_grid->isMaximized());
    EXPECT_EQ(Visible().size(), 9);
}

// With one window in the layout there is nothing to enlarge, so the double-click goes to full
// screen instead.
TEST_F(GridTest, DoubleClickInTheSingleLayoutTogglesFullScreen)
{
    m_grid->ChangeLayout(1);
    Settle();
    DoubleClick(m_grid->window(0));
    // Window states are settled between Qt and the X server over time, so the test waits for them
    // with a limit instead of reading them at once.
    ASSERT_TRUE(WaitFor([&] { return m_grid->isFullScreen() && m_grid->isVisible(); }, 3000));
    EXPECT_TRUE(m_grid->isWindow());
    EXPECT_EQ(m_grid->parentWidget(), nullptr);
    EXPECT_FALSE(m_host->isVisible());
    EXPECT_TRUE(m_grid->mActFullScreen->isChecked());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The full-screen state can be reported before the new size has arrived, so the size has a
    // wait of its own.
    ASSERT_TRUE(WaitFor([&] { return m_grid->size() == screen.size(); }, 3000)) << m_grid->width();

    // The pointer moving over the grid brings the control bar.
    EXPECT_TRUE(m_grid->controlBar()->isHidden());
    // The play windows cover the grid, so the event is built by hand and sent straight to the
    // grid. The real pointer is not moved.
    QMouseEvent move(QEvent::MouseMove, QPoint(100, 100), m_grid->mapToGlobal(QPoint(100, 100)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_grid, &move);
    EXPECT_FALSE(m_grid->controlBar()->isHidden());

    DoubleClick(m_grid->window(0));
    ASSERT_TRUE(WaitFor([&] { return m_host->isVisible() && !m_grid->isWindow(); }, 3000));
    // Coming back means three things: the stack is the parent again, the grid is its current page,
    // and the host window is shown.
    EXPECT_EQ(m_grid->parentWidget(), m_stack);
    EXPECT_EQ(m_stack->currentWidget(), m_grid);
    EXPECT_FALSE(m_grid->mActFullScreen->isChecked());
    EXPECT_TRUE(m_grid->controlBar()->isHidden());
}

TEST_F(GridTest, EscapeTogglesFullScreenFromEitherSide)
{
    // The same key enters and leaves full screen. It is sent to the grid directly, so the test
    // does not depend on keyboard focus.
    QTest::keyClick(m_grid, Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return m_grid->isFullScreen(); }, 3000));
    QTest::keyClick(m_grid, Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return !m_grid->isWindow() && m_host->isVisible(); }, 3000));
    EXPECT_EQ(m_stack->currentWidget(), m_grid);
}

TEST(GridWithoutStack, FullScreenNeedsTheStackedWidget)
{
    QWidget host;
    // The parent is a plain widget. With no stack to return to, EnterFullScreen leaves the grid
    // where it is and the menu entry unchecked.
    auto* grid = new VQVideoScreen(&host);
    host.show();
    grid->EnterFullScreen();
    EXPECT_FALSE(grid->isWindow());
    EXPECT_EQ(grid->parentWidget(), &host);
    EXPECT_FALSE(grid->mActFullScreen->isChecked());
}

TEST_F(GridTest, MenuHoldsItsEntriesInOrderWithZoomNeverVisible)
{
    const QList<QAction*> entries = m_grid->menu()->actions();
    // Comparing the lists of pointers checks the order as well as the content, so an added or
    // moved entry has to be changed here too.
    const QList<QAction*> expected{m_grid->mActFullScreen, m_grid->mActStick,   m_grid->mActPlayCtrl,
                                   m_grid->mActPlayMode,   m_grid->mActSound,   m_grid->mActLayout,
                                   m_grid->mActCapture,    m_grid->mActRecord,  m_grid->mActZoom,
                                   m_grid->mActSettings,   m_grid->mActProportion};
    EXPECT_EQ(entries, expected);
    EXPECT_FALSE(m_grid->mActZoom->isVisible());
    EXPECT_EQ(m_grid->mActStick->text(), QString("Window on top"));
    EXPECT_EQ(m_grid->mActStick->menu(), m_grid->stickMenu());
    EXPECT_EQ(m_grid->mLayoutActions.at(3)->text(), QString("16-Screen"));
    EXPECT_EQ(m_grid->mPlayModeActions.at(2)->text(), QString("Single Loop"));
    EXPECT_EQ(m_grid->mPlayCtrlActions.size(), 5);

    // The file information entry belongs to one edition only.
    SetEdition(-1);
    // The flag is set before the second grid is built, because the menu gets its entries on
    // construction. The fixture's grid was built earlier and so stays without the entry.
    ZKAppSettings::instance()->m_bCORMANTEL = true;
    VQVideoScreen edition;
    EXPECT_TRUE(edition.menu()->actions().contains(edition.mActFileInfo));
    EXPECT_FALSE(m_grid->menu()->actions().contains(m_grid->mActFileInfo));
}

TEST_F(GridTest, RightClickSetsMarksAndDisablesPlayEntriesWhileNothingPlays)
{
    m_grid->ChangeLayout(3);
    ZKAppSettings::instance()->m_windowFlag.setValue(2);
    ZKAppSettings::instance()->m_playMode.setValue(1);
    bool shown = false;
    // The menu runs its own event loop inside sendEvent, which returns once the menu has closed.
    // The timer must be set beforehand, or nothing would close the menu and the test would hang.
    QTimer::singleShot(200, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown = menu == m_grid->menu();
            menu->close();
        }
    });
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(20, 20), m_grid->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(m_grid, &request);
    EXPECT_TRUE(shown);
    // The marks are taken from the current state. Window flag 2 and play mode 1 are used as
    // indexes directly, while layout 3 marks entry 2, since the layouts count from one.
    EXPECT_TRUE(m_grid->mStickActions.at(2)->isChecked());
    EXPECT_FALSE(m_grid->mStickActions.at(0)->isChecked());
    EXPECT_TRUE(m_grid->mPlayModeActions.at(1)->isChecked());
    EXPECT_TRUE(m_grid->mLayoutActions.at(2)->isChecked());
    EXPECT_FALSE(m_grid->mLayoutActions.at(0)->isChecked());
    EXPECT_FALSE(m_grid->mActFullScreen->isEnabled());
    EXPECT_FALSE(m_grid->mActCapture->isEnabled());
    EXPECT_FALSE(m_grid->mActRecord->isEnabled());
    EXPECT_FALSE(m_grid->mActFileInfo->isEnabled());
    // With nothing playing, the first play control stays usable and the other four are disabled.
    EXPECT_TRUE(m_grid->mPlayCtrlActions.at(0)->isEnabled());
    for (int i = 1; i < 5; ++i)
        EXPECT_FALSE(m_grid->mPlayCtrlActions.at(i)->isEnabled()) << i;
    EXPECT_TRUE(m_grid->mActSettings->isEnabled());
}

TEST_F(GridTest, MenuChoicesWriteTheWindowFlagAndReportThePlayMode)
{
    QSignalSpy flags(m_grid, &VQVideoScreen::ChangeWindowFlags);
    QSignalSpy modes(m_grid, &VQVideoScreen::PlayModeChanged);
    m_grid->mStickActions.at(1)->trigger();
    EXPECT_EQ(ZKAppSettings::instance()->m_windowFlag.value(), 1);
    m_grid->OnMenuStickTriggered(m_grid->mActCapture); // not one of the three
    EXPECT_EQ(ZKAppSettings::instance()->m_windowFlag.value(), 1);
    // The foreign action leaves the stored flag at 1 but still sends the signal, so a receiver
    // must expect it without a change of value.
    EXPECT_EQ(flags.count(), 2);

    m_grid->mPlayModeActions.at(3)->trigger();
    m_grid->OnMenuPlayModeTriggered(m_grid->mActSound);
    ASSERT_EQ(modes.count(), 2);
    EXPECT_EQ(modes.at(0).at(0).toInt(), 3);
    // An action that is not a play mode entry is reported as -1, so a receiver has to handle that
    // value.
    EXPECT_EQ(modes.at(1).at(0).toInt(), -1);
}

TEST_F(GridTest, PlayingCountFollowsTheWindowsStartsAndStops)
{
    QSignalSpy counts(m_grid, &VQVideoScreen::NoVideoIsPlaying);
    // The signals are sent by hand, with 1 for a start and -1 for a stop, so no recording is
    // needed: 1 + 1 - 1 leaves 1. Window 5 is hidden and counts all the same.
    emit m_grid->window(0)->PlayOrStopSignal(1);
    emit m_grid->window(5)->PlayOrStopSignal(1);
    emit m_grid->window(0)->PlayOrStopSignal(-1);
    EXPECT_EQ(m_grid->playingCount(), 1);
    ASSERT_EQ(counts.count(), 3);
    // Despite its name the signal carries the number of windows still playing, and it is sent on
    // every change here, not just at zero.
    EXPECT_EQ(counts.last().at(0).toInt(), 1);
}

TEST_F(GridTest, DropOnAWindowSelectsItAndIsPassedOn)
{
    m_grid->ChangeLayout(2);
    QSignalSpy toView(m_grid, &VQVideoScreen::dropFileToPlayView);
    QSignalSpy toScreen(m_grid, &VQVideoScreen::DropFileToVideoScreen);
    // The signal has two overloads with separate ways out. The one with the window selects it and
    // goes on as dropFileToPlayView; the one with the path alone goes on as DropFileToVideoScreen.
    emit m_grid->window(2)->dropFileToScreen(m_grid->window(2), QString("/r/a.mp4"));
    emit m_grid->window(2)->dropFileToScreen(QString("/r/b.mp4"));
    EXPECT_EQ(m_grid->selectedIndex(), 2);
    ASSERT_EQ(toView.count(), 1);
    EXPECT_EQ(toView.at(0).at(0).toString(), QString("/r/a.mp4"));
    ASSERT_EQ(toScreen.count(), 1);
    EXPECT_EQ(toScreen.at(0).at(0).toString(), QString("/r/b.mp4"));
}

TEST_F(GridTest, RestoreStateSelectsWindowZeroSilently)
{
    m_grid->ChangeLayout(2);
    m_grid->setSelectedVideo(m_grid->window(3));
    QSignalSpy status(m_grid, &VQVideoScreen::curVideoStatusChanged);
    // RestoreState moves the index without sending curVideoStatusChanged, and window 3 keeps its
    // outline style.
    m_grid->RestoreState();
    EXPECT_EQ(m_grid->selectedIndex(), 0);
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(m_grid->window(3)->styleSheet(), QString(VQVideoScreen::selectedStyle()));
}

// Answers the password dialog once it is open: types the text and presses OK,
// or presses Cancel for a null text.
void AnswerPassword(VQVideoScreen* grid, const char* password, bool* asked)
{
    // Play waits inside the dialog, so the answer has to be scheduled before Play is called. The
    // lambda copies its values because this function has returned by the time it runs; the bool
    // behind asked must live until then.
    QTimer::singleShot(100, [=] {
        PasswordDialog* dialog = grid->passwordDialog();
        // If no dialog is open, asked stays false and the caller's check on it fails.
        if (!dialog)
            return;
        *asked = dialog->isVisible() && dialog->m_context != nullptr;
        // Null means Cancel; an empty text would still press OK.
        if (!password) {
            dialog->cancelButton()->click();
            return;
        }
        dialog->passwordEdit()->setText(password);
        dialog->okButton()->click();
    });
}

TEST_F(GridTest, LockedEntryAsksForItsPasswordAndAWrongOneShowsItsText)
{
    RecordFileObject file(MakeFile("locked.mp4"), nullptr);
    // The flag is set by hand, so the file needs no real protected content for this test.
    file.m_needPassword = true; // as the probe of a protected recording leaves it
    ASSERT_TRUE(file.m_password.isEmpty());
    QSignalSpy counts(m_grid, &VQVideoScreen::NoVideoIsPlaying);

    bool asked = false;
    AnswerPassword(m_grid, "wrong", &asked);
    m_grid->Play(&file);
    EXPECT_TRUE(asked);
    EXPECT_EQ(m_grid->passwordDialog(), nullptr);
    EXPECT_TRUE(PopupTexts().contains("Wrong password")) << PopupTexts().join("|").toStdString();
    // A wrong password is not kept in the entry, so the next Play asks again, as the second half
    // of the test relies on.
    EXPECT_TRUE(file.m_password.isEmpty());
    EXPECT_FALSE(m_grid->window(0)->isVisible());
    EXPECT_TRUE(m_grid->window(0)->filePath().isEmpty());
    // The refused play never started, so the number of playing windows was not reported either.
    EXPECT_EQ(counts.count(), 0);

    // Cancel: nothing is played and no message is shown.
    CloseAllPopups();
    asked = false;
    AnswerPassword(m_grid, nullptr, &asked);
    m_grid->Play(&file);
    EXPECT_TRUE(asked);
    EXPECT_EQ(m_grid->passwordDialog(), nullptr);
    EXPECT_TRUE(PopupTexts().isEmpty());
    EXPECT_FALSE(m_grid->window(0)->isVisible());
}

TEST_F(GridTest, LayoutPopupReportsWindowsPerSide)
{
    Widget_LayoutMenu popup;
    QSignalSpy chosen(&popup, &Widget_LayoutMenu::currentIndexChanged);
    popup.m_pBtn1->click();
    popup.m_pBtn2->click();
    popup.m_pBtn3->click();
    popup.m_pBtn4->click();
    ASSERT_EQ(chosen.count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(chosen.at(i).at(0).toInt(), i + 1);
    EXPECT_EQ(popup.size(), QSize(250, 60));
    EXPECT_EQ(popup.m_pBtn3->objectName(), QString("LayoutButton"));
    EXPECT_TRUE(popup.windowFlags() & Qt::Popup);
}

// With the play library's local-file play instance: real recordings.
class GridPlayTest : public GridTest
{
protected:
    void SetUp() override
    {
        GridTest::SetUp();
        // A skip during SetUp leaves out the test body, but TearDown still runs, so the fixture is
        // set up completely before the conditions are tested.
        if (!vqadaptertest::LocalFileKindBuilt())
            GTEST_SKIP() << "waits for the local-file play instance: VQPlayCreatePlayInstance(0) returns NULL in "
                            "this build of the play library";
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        ZKAppSettings::instance()->m_hardware.setValue(false);
    }
    void TearDown() override
    {
        GridTest::TearDown();
        // Released last: the grid and its windows, which hold play handles, have to be gone before
        // the adapter is.
        QZKAdapterRelease();
    }

    static std::string Recording(int seconds)
    {
        return vqtest::MediaFixture("h264", "none", "mp4", seconds, "320x240", 25);
    }
};

TEST_F(GridPlayTest, FourRecordingsPlayInATwoByTwoGridWithTheSelectionOutlined)
{
    const std::string media = Recording(6);
    ASSERT_FALSE(media.empty());
    QStringList paths;
    // Recordings in the recorder's own container, as the player mostly meets them.
    for (int i = 0; i < 4; ++i) {
        // The null last argument writes the clip without a password; the locked-entry test passes
        // one there.
        const std::string clip =
            vqwintest::WritePrivateRecording(media, Path(QString("clip%1.vy").arg(i)).toStdString(), nullptr);
        ASSERT_FALSE(clip.empty());
        paths << QString::fromStdString(clip);
    }
    m_grid->ChangeLayout(2);
    m_grid->setSelectedVideo(m_grid->window(1));
    // Path i goes to window i, so four paths fill the 2x2 layout chosen above.
    m_grid->PlayAllFile(paths);
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 4; ++i) {
            if (!m_grid->window(i)->isPlaying())
                return false;
        }
        return true;
    }, 5000));
    // The count follows from signals of the windows and may lag behind isPlaying(), so it has its
    // own wait.
    EXPECT_TRUE(WaitFor([&] { return m_grid->playingCount() == 4; }, 3000));
    // Gives the windows time to put pictures on the display before it is read.
    vqwintest::Pump(1000);

    const QPoint at = m_grid->mapToGlobal(QPoint(0, 0));
    // The pixels are read from the display because grab() would miss what is drawn straight into a
    // window without Qt. The image starts at the grid's top left corner, so window geometries can
    // be used as they are.
    const QImage shot =
        QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), m_grid->width(), m_grid->height()).toImage();
    EXPECT_TRUE(shot.save(QString::fromStdString(vqtest::FixtureDir()) + "/grid_2x2_playing.png"));
    const QRect selected = m_grid->window(1)->geometry();
    EXPECT_EQ(shot.pixelColor(selected.center().x(), selected.top()), kSelectedBorder);
    // Every pane shows a picture: the middle of each is not the black background.
    for (int i = 0; i < 4; ++i) {
        const QPoint c = m_grid->window(i)->geometry().center();
        // Black gives 0 + 0. Adding the saturation lets dark but coloured pixels pass: RGB 0, 0,
        // 100 has a grey value of only 15 but a saturation of 255.
        EXPECT_GT(qGray(shot.pixel(c)) + shot.pixelColor(c).saturation(), 30) << i;
    }

    // A second call pauses what the first started, a third resumes.
    m_grid->PlayAllFile(paths);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(m_grid->window(i)->isPaused()) << i;
    m_grid->PlayAllFile(paths);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(m_grid->window(i)->isPlaying()) << i;
}

TEST_F(GridPlayTest, StopAllLeavesPausedWindowsAndDeletingAFileStopsItsWindows)
{
    const std::string media = Recording(6);
    ASSERT_FALSE(media.empty());
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        const std::string clip =
            vqwintest::WritePrivateRecording(media, Path(QString("stop%1.vy").arg(i)).toStdString(), nullptr);
        ASSERT_FALSE(clip.empty());
        paths << QString::fromStdString(clip);
    }
    m_grid->ChangeLayout(2);
    m_grid->PlayAllFile(paths);
    ASSERT_TRUE(WaitFor([&] { return m_grid->window(2)->isPlaying(); }, 5000));
    // Pausing one window before StopAll separates the two cases: a paused window keeps its handle,
    // a playing one loses it.
    m_grid->window(0)->Pause();

    m_grid->StopAll();
    EXPECT_NE(m_grid->window(0)->handle(), nullptr) << "a paused window stays open";
    EXPECT_EQ(m_grid->window(1)->handle(), nullptr);
    EXPECT_EQ(m_grid->window(2)->handle(), nullptr);

    // Deleting the paused window's file from the list stops it too.
    m_grid->FileDeleteStopPlay(paths.at(0));
    EXPECT_EQ(m_grid->window(0)->handle(), nullptr);

    // "ALL" stops every running window.
    m_grid->PlayAllFile(paths);
    ASSERT_TRUE(WaitFor([&] { return m_grid->window(1)->isPlaying(); }, 5000));
    // "ALL" takes the place of a path and is not looked up as a file.
    m_grid->FileDeleteStopPlay("ALL");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_grid->window(i)->handle(), nullptr) << i;
}

TEST_F(GridPlayTest, LockedEntryPlaysWithItsRightPassword)
{
    const std::string media = Recording(3);
    ASSERT_FALSE(media.empty());
    const std::string locked =
        vqwintest::WritePrivateRecording(media, Path("locked.vy").toStdString(), "s3cret");
    ASSERT_FALSE(locked.empty());
    // Here the constructor itself finds out that the recording is protected, whereas the
    // wrong-password test sets the flag by hand.
    RecordFileObject file(QString::fromStdString(locked), nullptr);
    ASSERT_TRUE(file.m_needPassword);

    bool asked = false;
    AnswerPassword(m_grid, "s3cret", &asked);
    m_grid->Play(&file);
    EXPECT_TRUE(asked);
    // The right password is kept in the entry, in contrast to a wrong one.
    EXPECT_EQ(file.m_password, QString("s3cret"));
    // No layout was chosen in this test, so Play itself has to show the window.
    EXPECT_TRUE(m_grid->window(0)->isVisible());
    EXPECT_TRUE(WaitFor([&] { return m_grid->window(0)->isPlaying(); }, 5000));
    EXPECT_EQ(m_grid->window(0)->filePath(), QString::fromStdString(locked));
}

} // namespace
