// The play window without a play, the control bar and the seek slider on an X display:
// geometry, commands that need an open file, a missing file, status messages, drops.
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/Slider.h"
#include "playwindow/VideoScreen.h"
#include "playwindow/Widget_ControlBar.h"

#include "adapter/QZKEvents.h"
#include "language/XmlLanguage.h"
#include "settings/ZKAppSettings.h"

#include "app_test_util.h"
#include "playwindow_test_util.h"

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

using vqwintest::CloseAllPopups;
using vqwintest::PopupTexts;

// The base fixture is set up first and torn down last, so the settings outlive both the language
// texts and the popups of a test.
class PlayWindowTest : public vqapptest::SettingsTest
{
protected:
    void SetUp() override
    {
        vqapptest::SettingsTest::SetUp();
        // The popup tests compare exact English sentences, so the English texts are loaded before
        // a test builds its window.
        InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml");
    }
    void TearDown() override
    {
        // A popup left open would be listed by PopupTexts() in the next test and fail its
        // comparison.
        CloseAllPopups();
        UnInitXmlLanguage();
        vqapptest::SettingsTest::TearDown();
    }
};

// One pixel of border on each side: 354 x 290 leaves a view of 352 x 288 that starts at (1, 1).
// The other checks fix the state of a window that has not played yet: timer set to 500 ms but not
// running, times and slider at zero.
TEST_F(PlayWindowTest, ViewFillsTheWindowLessItsBorder)
{
    PreviewVideoFrame window;
    window.resize(354, 290);
    window.show();
    vqwintest::Pump(50);
    EXPECT_EQ(window.videoScreen()->geometry(), QRect(1, 1, 352, 288));
    EXPECT_TRUE(window.acceptDrops());
    EXPECT_EQ(window.statusTimer().interval(), 500);
    EXPECT_FALSE(window.statusTimer().isActive());
    EXPECT_EQ(window.getCurrentTime(), QString("00:00:00"));
    EXPECT_EQ(window.getTotalTime(), QString("00:00:00"));
    EXPECT_EQ(window.getSliderValue(), 0);
    // 2 is the mode of a window with no play; the tests below expect it again after commands
    // without a file and after a failed open.
    EXPECT_EQ(window.playMode(), 2);
    EXPECT_NE(window.videoScreen()->winId(), 0u) << "a native window of its own for the play library";
    // A null paint engine tells Qt that the widget is drawn by other means, so Qt does not paint
    // over the picture.
    EXPECT_EQ(window.videoScreen()->paintEngine(), nullptr) << "rendering is assumed until the first stop";
}

// Each command must return without a signal, a changed flag or a popup while no file is open. The
// calls run on one window in a row, so a state wrongly set by an early one would also show in the
// checks at the end.
TEST_F(PlayWindowTest, CommandsWithoutAFileDoNothing)
{
    PreviewVideoFrame window;
    QSignalSpy buttons(&window, &PreviewVideoFrame::changeBtnStatus);
    QSignalSpy times(&window, &PreviewVideoFrame::playTimeChanged);
    // PlayOrStopSignal has several overloads; qOverload picks the one with a single int.
    QSignalSpy runs(&window, qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal));
    window.Stop();
    window.Pause();
    window.Fast();
    window.Slow();
    window.SingleFrameFoward();
    window.videoSliderReleased(5000);
    window.OnTimer();
    window.Zoom();
    window.Capture();
    window.Record();
    window.renderProportion();
    window.SoundBtnClicked(true);
    window.SoundValueChanged(40);
    window.setMute(0);
    EXPECT_EQ(buttons.count(), 0);
    EXPECT_EQ(times.count(), 0);
    EXPECT_EQ(runs.count(), 0);
    EXPECT_EQ(window.playMode(), 2);
    EXPECT_FALSE(window.isZooming());
    EXPECT_FALSE(window.isRecording());
    EXPECT_FALSE(window.isSoundOpen());
    EXPECT_EQ(window.proportion(), 0);
    EXPECT_FALSE(window.statusTimer().isActive());
    EXPECT_TRUE(PopupTexts().isEmpty());
}

// The path lies in the test's own folder and is never written, so Play meets a name without a
// file. The message is the only visible effect: no handle is kept and no start is signalled.
TEST_F(PlayWindowTest, MissingFileShowsItsMessageAndStaysStopped)
{
    PreviewVideoFrame window;
    QSignalSpy runs(&window, qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal));
    window.Play(Path("gone.mp4"), 0, QString());
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(runs.count(), 0);
    EXPECT_EQ(PopupTexts(), QStringList{"The file does not exist!"});
}

// The file exists, so the message for a missing file does not apply, but its 64 equal bytes are no
// recording that can be opened. Here the failure shows only in the null handle and in the mode
// staying at 2.
TEST_F(PlayWindowTest, UnopenableFileLeavesTheWindowStoppedWithoutMessage)
{
    vqapptest::WriteFile(Path("junk.mp4"), QByteArray(64, 'x'));
    PreviewVideoFrame window;
    QSignalSpy runs(&window, qOverload<int>(&PreviewVideoFrame::PlayOrStopSignal));
    window.Play(Path("junk.mp4"), 0, QString());
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(window.playMode(), 2);
    EXPECT_EQ(runs.count(), 0);
    EXPECT_TRUE(PopupTexts().isEmpty());
}

TEST_F(PlayWindowTest, PasswordOfAPlayNeverReachesTheLog)
{
    vqapptest::WriteFile(Path("junk.vy"), QByteArray(64, 'x'));
    PreviewVideoFrame window;
    // Created after the window, so it holds only what is logged from Play on, and destroyed before
    // it, which restores the old handler first.
    vqwintest::LogCapture log;
    window.Play(Path("junk.vy"), 0, "Tr0ub4dor&3");
    // Checked first to prove that the capture works and that Play did log; with an empty log the
    // password check below would pass without meaning anything.
    EXPECT_TRUE(log.all().contains("PreviewVideoFrame::Play file = " + Path("junk.vy")));
    EXPECT_FALSE(log.all().contains("Tr0ub4dor&3"));
}

TEST_F(PlayWindowTest, TooLongTextsAreRefusedWithAMessage)
{
    vqapptest::WriteFile(Path("junk.vy"), QByteArray(64, 'x'));
    PreviewVideoFrame window;
    // 64 characters of one byte each, one more than the limit of 63. The file is written
    // beforehand so that the message cannot be the one for a missing file.
    window.Play(Path("junk.vy"), 0, QString(64, 'p'));
    EXPECT_EQ(window.handle(), nullptr);
    EXPECT_EQ(PopupTexts(), QStringList{"The password is too long (at most 63 bytes)."});
}

// Statuses with an empty list must stay silent. Each row gets a new window and closes its popups
// at the end, so a text can come only from the status of its own row.
TEST_F(PlayWindowTest, StatusMessagesShowTheirTexts)
{
    const struct {
        int status;
        QStringList texts;
    } cases[] = {
        {21, {"Not enough resources to play the file"}},
        {36, {"Wrong password"}},
        {37, {"Damaged data in the file"}},
        {11, {}},
        {39, {}},
        {43, {}},
    };
    for (const auto& c : cases) {
        PreviewVideoFrame window;
        QConnectEvent event(kZKEventPlayStatus, c.status, &window);
        // sendEvent delivers at once and does not take ownership, so the event can live on the
        // stack and the popups can be read on the next line without pumping events.
        QCoreApplication::sendEvent(&window, &event);
        EXPECT_EQ(PopupTexts(), c.texts) << c.status;
        CloseAllPopups();
    }
    PreviewVideoFrame window;
    // Reuses 21, which does show a text as a play status, so the silence can come only from the
    // event type.
    QConnectEvent other(kZKEventPreviewStatus, 21, &window);
    QCoreApplication::sendEvent(&window, &other);
    EXPECT_TRUE(PopupTexts().isEmpty()) << "other event types are ignored";
    // Only the address matters: it serves as a handle that differs from the one of this window,
    // which has no play. The events above leave that argument out and are accepted.
    int stranger = 0;
    QConnectEvent stale(kZKEventPlayStatus, 21, &window, &stranger);
    QCoreApplication::sendEvent(&window, &stale);
    EXPECT_TRUE(PopupTexts().isEmpty()) << "a status of a play this window does not hold";
}

// Sends a drag over the window and the drop of the given data, as a drag from the
// file manager arrives.
void Drop(PreviewVideoFrame& window, QMimeData* data)
{
    // The events only point to the data, so the caller keeps it alive during the call and deletes
    // it afterwards. The drag enter comes first, as in a real drag, and is accepted whatever the
    // data holds; the choice by file name falls at the drop.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &enter);
    EXPECT_TRUE(enter.isAccepted()) << "every drag is accepted";
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &drop);
}

// Each row drops one path, either as a file URL or as plain text, since both forms must work.
// a.avi.txt is taken because the name merely has to contain .avi, while a.AVI is refused because
// case counts.
TEST_F(PlayWindowTest, DropsByTheDefaultEditionsRules)
{
    const struct {
        const char* name;
        bool asUrl;
        int newFile;  // dropFileToScreen(path)
        int anyFile;  // dropFileToScreen(window, path)
    } cases[] = {
        {"a.avi", true, 1, 1},     {"a.avi.txt", true, 1, 1}, {"a.AVI", true, 0, 0},
        {"a.mp4", false, 1, 1},    {"a.mkv", true, 0, 0},     {"b.vy", true, 1, 1},
    };
    for (const auto& c : cases) {
        // A new window starts with an empty list, so an accepted path is always new to it and both
        // signals are due. With a shared window a repeated path would raise only the second one.
        PreviewVideoFrame window;
        QSignalSpy newFiles(&window, qOverload<QString>(&PreviewVideoFrame::dropFileToScreen));
        QSignalSpy anyFiles(&window, qOverload<QObject*, QString>(&PreviewVideoFrame::dropFileToScreen));
        const QString path = Path(c.name);
        auto* data = new QMimeData;
        if (c.asUrl)
            data->setUrls({QUrl::fromLocalFile(path)});
        else
            data->setText(path);
        Drop(window, data);
        delete data;
        EXPECT_EQ(newFiles.count(), c.newFile) << c.name;
        // ASSERT rather than EXPECT, because the lines below read the first recorded signal and
        // must not run when there is none.
        ASSERT_EQ(anyFiles.count(), c.anyFile) << c.name;
        if (c.anyFile) {
            EXPECT_EQ(anyFiles.at(0).at(0).value<QObject*>(), &window);
            EXPECT_EQ(anyFiles.at(0).at(1).toString(), path);
            // An accepted path is also added to the window's own list, which is what makes a later
            // drop of it count as known.
            EXPECT_EQ(window.fileList(), QStringList{path});
        }
    }
}

// The signal with one argument reports a path new to the list, the one with two reports any
// accepted drop along with its window. Dropping the listed a.avi therefore gives 0 and 1, and the
// list keeps its single entry.
TEST_F(PlayWindowTest, DropOfAListedFileOnlyNamesTheWindowAndEmptyDataIsIgnored)
{
    PreviewVideoFrame window;
    window.UpdateFileList({Path("a.avi")});
    QSignalSpy newFiles(&window, qOverload<QString>(&PreviewVideoFrame::dropFileToScreen));
    QSignalSpy anyFiles(&window, qOverload<QObject*, QString>(&PreviewVideoFrame::dropFileToScreen));
    auto* data = new QMimeData;
    data->setUrls({QUrl::fromLocalFile(Path("a.avi"))});
    Drop(window, data);
    delete data;
    EXPECT_EQ(newFiles.count(), 0);
    EXPECT_EQ(anyFiles.count(), 1);
    EXPECT_EQ(window.fileList().size(), 1);

    // Neither URLs nor text: the drag is still accepted, but the drop must not signal, so the
    // count stays at the 1 from before.
    auto* empty = new QMimeData;
    Drop(window, empty);
    delete empty;
    EXPECT_EQ(anyFiles.count(), 1);
}

// ---- Seek slider ----

class SliderTest : public ::testing::Test
{
protected:
    // A width of 400 pixels over a range of 10000 makes one pixel worth about 25, which the
    // positions and tolerances in the tests rely on. The slider is shown and events are pumped so
    // that it has its final size before the first click.
    void SetUp() override
    {
        slider = new Slider(nullptr, Qt::Horizontal);
        slider->setRange(0, 10000);
        slider->resize(400, 20);
        slider->show();
        vqwintest::Pump(30);
    }
    void TearDown() override { delete slider; }
    Slider* slider = nullptr;
};

// A click in the middle, pixel 200 of 400, must set about 5000 at once instead of moving by a page
// step. The tolerance of 30 allows for an error of roughly one pixel.
TEST_F(SliderTest, ClickJumpsToThePointAndTellsPressBeforeRelease)
{
    QStringList order;
    // Stores the value as it is while the signal is being sent, which a QSignalSpy could not show:
    // for a press at 200 the entry reads about "pressed5000".
    QObject::connect(slider, &Slider::mySliderPressed, [&] { order << "pressed" + QString::number(slider->value()); });
    QObject::connect(slider, &Slider::mySliderReleased, [&] { order << "released"; });
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    EXPECT_TRUE(slider->isPressed());
    EXPECT_NEAR(slider->value(), 5000, 30);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    EXPECT_FALSE(slider->isPressed());
    ASSERT_EQ(order.size(), 2);
    EXPECT_TRUE(order[0].startsWith("pressed"));
    // mid(7) cuts off the seven letters of "pressed" and leaves the number.
    EXPECT_NEAR(order[0].mid(7).toInt(), 5000, 30) << "the value is set before the owner hears of the press";
    EXPECT_EQ(order[1], QString("released"));
    EXPECT_NEAR(slider->value(), 5000, 30);
}

// By the scale of 25 per pixel, -80 would give -2000 and 520 would give 13000; the value must stop
// at 0 and 10000 instead.
TEST_F(SliderTest, DraggingPastEitherEndKeepsTheRangeEnd)
{
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(100, 10));
    // A move event names no button of its own but lists the left one as held down, which is what
    // marks it as part of a drag.
    QMouseEvent left(QEvent::MouseMove, QPointF(-80, 10), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(slider, &left);
    EXPECT_EQ(slider->value(), 0);
    QMouseEvent right(QEvent::MouseMove, QPointF(520, 10), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(slider, &right);
    EXPECT_EQ(slider->value(), 10000);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(399, 10));
}

// Pixel 300 would mean about 7500, so an unchanged 1234 shows that the press was ignored. Its
// release is signalled all the same, so an owner has to expect a release with no press before it.
TEST_F(SliderTest, RightButtonDoesNotMoveButItsReleaseIsTold)
{
    slider->setValue(1234);
    QSignalSpy pressed(slider, &Slider::mySliderPressed);
    QSignalSpy released(slider, &Slider::mySliderReleased);
    QTest::mousePress(slider, Qt::RightButton, Qt::NoModifier, QPoint(300, 10));
    EXPECT_EQ(slider->value(), 1234);
    EXPECT_EQ(pressed.count(), 0);
    QTest::mouseRelease(slider, Qt::RightButton, Qt::NoModifier, QPoint(300, 10));
    EXPECT_EQ(released.count(), 1);
}

// Qt withholds mouse events from a disabled widget, so neither signal comes and the click at about
// 7500 leaves the value alone. Setting it from code still works, which is how the 10 gets in.
TEST_F(SliderTest, DisabledSliderTellsNothing)
{
    slider->setEnabled(false);
    slider->setValue(10);
    QSignalSpy pressed(slider, &Slider::mySliderPressed);
    QSignalSpy released(slider, &Slider::mySliderReleased);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, QPoint(300, 10));
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, QPoint(300, 10));
    EXPECT_EQ(pressed.count(), 0);
    EXPECT_EQ(released.count(), 0);
    EXPECT_EQ(slider->value(), 10);
}

// ---- Control bar ----

TEST(ControlBar, FormLookAndRanges)
{
    // The bar is built without settings or a loaded language, so the checks cover the form as it
    // comes, before an owner fills in texts or states.
    Widget_ControlBar bar;
    EXPECT_EQ(bar.objectName(), QString("ControlBar"));
    EXPECT_EQ(bar.minimumHeight(), 80);
    EXPECT_EQ(bar.maximumHeight(), 80);
    EXPECT_EQ(bar.frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(bar.m_pBtnCBPlay->objectName(), QString("PlayButton"));
    EXPECT_EQ(bar.m_pBtnCBPlay->size(), QSize(50, 50));
    EXPECT_TRUE(bar.m_pBtnCBPlay->isCheckable());
    EXPECT_FALSE(bar.m_pBtnCBPlay->isChecked());
    // Icons are set through style sheets, so the tests look for the image name there. Play and
    // sound can be checked and start unchecked or off, hence the play and sound_off pictures.
    EXPECT_TRUE(bar.m_pBtnCBPlay->styleSheet().contains(":/icons/gray1/play.png"));
    for (QToolButton* b : {bar.m_pBtnCBStop, bar.m_pBtnCBFast, bar.m_pBtnCBSlow, bar.m_pBtnCBSingleBack,
                           bar.m_pBtnCBSingleFoward}) {
        EXPECT_EQ(b->objectName(), QString("ToolButton2"));
        EXPECT_EQ(b->size(), QSize(26, 26));
        EXPECT_TRUE(b->text().isEmpty());
    }
    EXPECT_TRUE(bar.m_pBtnCBSingleFoward->styleSheet().contains("singleFoward.png"));
    EXPECT_EQ(bar.m_pBtnCBSound->objectName(), QString("ToolButton"));
    EXPECT_TRUE(bar.m_pBtnCBSound->isCheckable());
    EXPECT_TRUE(bar.m_pBtnCBSound->styleSheet().contains("sound_off.png"));
    EXPECT_EQ(bar.m_pSlCBTime->minimum(), 0);
    // The same range of 0 to 10000 as in the slider tests: the bar gives a position as a share of
    // the whole, not as a time.
    EXPECT_EQ(bar.m_pSlCBTime->maximum(), 10000);
    EXPECT_EQ(bar.m_pSlCBSound->maximum(), 100);
    EXPECT_EQ(bar.m_pSlCBSound->size(), QSize(100, 20));
    EXPECT_EQ(bar.label->text(), QString("TextLabel"));
    EXPECT_EQ(bar.label_2->text(), QString("TextLabel"));
    // With tracking on, the bar gets mouse moves even while no button is held.
    EXPECT_TRUE(bar.hasMouseTracking());
}

TEST(ControlBar, ButtonsInTheirRowOrder)
{
    Widget_ControlBar bar;
    // The layout places the children only once the bar has a size and is shown, so both steps and
    // the pump come before positions are read.
    bar.resize(638, 80);
    bar.show();
    vqwintest::Pump(30);
    const QList<QWidget*> row = {bar.m_pBtnCBSlow,  bar.m_pBtnCBSingleBack, bar.m_pBtnCBPlay,
                                 bar.m_pBtnCBStop,  bar.m_pBtnCBSingleFoward, bar.m_pBtnCBFast,
                                 bar.m_pLabCBStatus, bar.m_pBtnCBSound,      bar.m_pSlCBSound};
    // Compares each widget with its left neighbour, eight pairs for nine widgets. Only the order
    // is fixed, so spacing and widths may change freely. x() counts from the parent, so the
    // comparison needs all of them to share one.
    for (int i = 1; i < row.size(); ++i)
        EXPECT_LT(row[i - 1]->x(), row[i]->x()) << i;
    EXPECT_LT(bar.label->x(), bar.m_pSlCBTime->x());
    EXPECT_LT(bar.m_pSlCBTime->x(), bar.label_2->x());
    EXPECT_LT(bar.m_pSlCBTime->y(), bar.m_pBtnCBPlay->y()) << "the time row above the buttons";
}

TEST(ControlBar, LeavingTheShownBarHidesIt)
{
    Widget_ControlBar bar;
    bar.show();
    vqwintest::Pump(30);
    // Without this check a bar that never appeared would pass the final test for being hidden.
    ASSERT_TRUE(bar.isVisible());
    QEvent leave(QEvent::Leave);
    // The leave event is sent directly, so the result does not depend on where the real mouse
    // pointer is.
    QCoreApplication::sendEvent(&bar, &leave);
    EXPECT_FALSE(bar.isVisible());
}

} // namespace
