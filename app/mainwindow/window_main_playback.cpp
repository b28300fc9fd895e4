// The main window's play commands and its mirror of the selected play window:
// times, slider, volume, the play/pause icon, which controls are enabled, the
// speed text, sound, record and zoom marks, play modes, layouts, playing the
// whole list, the file-information panel and the list's play times. Each shown
// state is set by one show... function; which controls give which command is the
// table in window_main_controls.cpp.
#include "mainwindow/window_main.h"

#include "VQPlayTypes.h"

#include "fileinfo/FileInfoFrame.h"
#include "grid/VQVideoScreen.h"
#include "grid/Widget_LayoutMenu.h"
#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "mainwindow/IconSheet.h"
#include "mainwindow/Ui_window_main.h"
#include "playlist/RecordFileItems.h"
#include "playlist/Widget_Record_Item_TitleBar.h"
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/Slider.h"
#include "playwindow/Widget_ControlBar.h"
#include "recordfile/RecordFileObject.h"
#include "settings/ZKAppSettings.h"

#include <QAction>
#include <QDebug>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

namespace {

constexpr int kTextNothingPlaying = 1;
constexpr int kTextPlaying = 26;
constexpr int kGridPage = 1;
constexpr int kAllWindowsPerSide = 4;
constexpr int kLayoutPopupWidth = 250;
constexpr int kLayoutPopupHeight = 60;
constexpr int kStickOnWhilePlaying = 0;
constexpr int kSingleCircle = 2;
constexpr int kListCircle = 3;

// The speed text of a slow or fast status, or null for the others.
const char* SpeedText(int status)
{
    static const char* const kSlow[VQPLAY_SPEED_STEPS] = {"1/2", "1/4", "1/8", "1/16"};
    static const char* const kFast[VQPLAY_SPEED_STEPS] = {"x2", "x4", "x8", "x16"};
    // The sign of the step picks the table and its size the entry: 2 gives kSlow[1], "1/4", and -3
    // gives kFast[2], "x8". Steps count from 1, hence the subtraction, and must not exceed
    // VQPLAY_SPEED_STEPS in size.
    const int step = VQPlaySpeedStep(status);
    if (step > 0)
        return kSlow[step - 1];
    if (step < 0)
        return kFast[-step - 1];
    return nullptr;
}

QString FileNameOf(const QString& path)
{
    // "/rec/a.mp4" gives "a.mp4". A path without a slash is returned whole.
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

} // namespace

bool window_main::gridFullScreen() const
{
    // Full screen is recognised by the grid being a top-level window of its own instead of a child
    // of the main window.
    return m_pVideoScreen->isWindow();
}

void window_main::OnCurVideoStatusChanged(PreviewVideoFrame* video)
{
    Ui_window_main& ui = *m_pUi;
    // The window selected before is disconnected first, so its later time and status signals can't
    // overwrite what is shown for the new one. It also keeps a second call for the same window
    // from connecting it twice.
    if (m_pCurVideo) {
        disconnect(m_pCurVideo, &PreviewVideoFrame::playTimeChanged, this, &window_main::ResetPlayInfo);
        disconnect(m_pCurVideo, &PreviewVideoFrame::changeBtnStatus, this, &window_main::OnChangeBtnStatus);
    }
    if (!video)
        return;
    showPlayTimes(video->getCurrentTime(), video->getTotalTime(), video->getSliderValue());
    ui.m_pSlSound->setValue(video->volume());
    if (video->isPlaying()) {
        ui.label->setText(LoadStringFromID(kTextPlaying));
        ui.label_2->setText(FileNameOf(video->filePath()));
        showPlayIcon(true);
        ui.m_pBtnRecord->setChecked(video->isRecording());
        ui.m_pBtnZoom->setChecked(video->isZooming());
    } else {
        showNothingPlaying();
        showPlayIcon(false);
    }
    connect(video, &PreviewVideoFrame::playTimeChanged, this, &window_main::ResetPlayInfo);
    connect(video, &PreviewVideoFrame::changeBtnStatus, this, &window_main::OnChangeBtnStatus);
    m_pCurVideo = video;
    // Must follow the icon code above: it stores the window's status in m_nPlayStatus, so the next
    // PlayOrPause acts on the newly selected window, and it sets the play icon again from that
    // status.
    OnChangeBtnStatus(video->playMode());

    // The check marks of the sound button and of the grid's sound entry show the
    // sound as switched on, the same as after SoundBtnClicked.
    const bool full = gridFullScreen();
    showSoundState(video->soundOn(), full);
    if (full) {
        Widget_ControlBar* bar = m_pVideoScreen->controlBar();
        bar->m_pSlCBTime->setValue(video->getSliderValue());
        bar->m_pSlCBSound->setValue(video->volume());
    }
}

void window_main::showPlayTimes(const QString& current, const QString& total, int slider)
{
    Ui_window_main& ui = *m_pUi;
    ui.m_pLabCurrentTime->setText(current);
    ui.m_pLabTotalTime->setText(total);
    ui.m_pSlTime->setValue(slider);
}

void window_main::showNothingPlaying()
{
    m_pUi->label->setText(LoadStringFromID(kTextNothingPlaying));
    m_pUi->label_2->clear();
}

void window_main::ResetPlayInfo(QString current, QString total, int slider, unsigned long long time)
{
    showPlayTimes(current, total, slider);
    if (gridFullScreen()) {
        Widget_ControlBar* bar = m_pVideoScreen->controlBar();
        bar->m_pSlCBTime->setValue(slider);
        bar->label->setText(current);
        bar->label_2->setText(total);
    }
    // A total time of zero is taken to mean that no file is open, so the file name is removed as
    // well.
    if (total == QLatin1String("00:00:00"))
        showNothingPlaying();
    // The panel exists only after the first ShowFileInfo. From then on it gets the time even while
    // hidden.
    if (m_pFileInfoFrame)
        m_pFileInfoFrame->setTime(time);
}

void window_main::OnChangeBtnStatus(int status)
{
    Ui_window_main& ui = *m_pUi;
    Widget_ControlBar* bar = m_pVideoScreen->controlBar();
    const bool full = gridFullScreen();
    const ControlRule all;
    if (status == kStatusPlaying) {
        enablePlayControls(all, full, all);
        ui.m_pLabStatus->clear();
        bar->m_pLabCBStatus->clear();
    } else if (status == kStatusStopped) {
        enablePlayControls({nullptr, ui.m_pBtnPlay}, full, {nullptr, bar->m_pBtnCBPlay});
        bar->m_pLabCBStatus->clear();
    } else if (status == kStatusPaused) {
        enablePlayControls({ui.m_pBtnRecord, nullptr}, full, {bar->m_pBtnCBStop, nullptr});
        // A slow or fast status changes only the speed texts here; this branch leaves the enabled
        // state of the controls as the previous status set it.
        bar->m_pLabCBStatus->clear();
    } else if (const char* speed = SpeedText(status)) {
        ui.m_pLabStatus->setText(QString::fromLatin1(speed));
        bar->m_pLabCBStatus->setText(QString::fromLatin1(speed));
    } else if (status == kStatusStep) {
        enablePlayControls(all, full, all);
        if (full)
            bar->m_pLabCBStatus->clear();
    }
    // Only plain playing shows the pause icon. Slow, fast and single-frame statuses show the play
    // icon, which fits PlayOrPause: a press in one of those states starts normal play instead of
    // pausing.
    setPlayOrPauseState(status == kStatusPlaying, status);
}

void window_main::showPlayIcon(bool playing)
{
    const QString icon = IconSheet(playing ? "pause.png" : "play.png");
    m_pUi->m_pBtnPlay->setStyleSheet(icon);
    m_pVideoScreen->controlBar()->m_pBtnCBPlay->setStyleSheet(icon);
}

void window_main::setPlayOrPauseState(bool playing, int status)
{
    showPlayIcon(playing);
    // PlayOrPause chooses its action from this value, so the icon and the status are set together.
    m_nPlayStatus = status;
}

void window_main::showGridAs(int perSide)
{
    m_pUi->stackedWidget->setCurrentIndex(kGridPage);
    // Tells m_opening that the grid is in front. Without it, the next open-document request would
    // bring the grid forward again as one window and undo the layout chosen here.
    m_opening.setVideoShown(1);
    m_pVideoScreen->ChangeLayout(perSide);
}

void window_main::bringGridForwardAsOneWindow()
{
    showGridAs(1);
}

void window_main::PlayOrPause()
{
    Ui_window_main& ui = *m_pUi;
    RecordFileItems* list = ui.scrollAreaWidgetContents;
    const int index = list->m_selectedIndex;
    qCDebug(vqPlayerLog) << "index = " << index;
    // -1 means that no row is selected, so there is nothing to play or pause.
    if (index == -1)
        return;
    if (m_nPlayStatus == kStatusStopped || m_nPlayStatus == kStatusPaused) {
        // Page 0 is the welcome page. If the grid is already in front, its layout is kept.
        if (ui.stackedWidget->currentIndex() == 0)
            bringGridForwardAsOneWindow();
        Play();
        if (index < 0 || index >= list->items().size())
            return;
        // Play has already been asked for. When the file is gone from the disk, the method leaves
        // here, so the icon and the status don't claim that it is playing.
        const RecordFileObject* file = list->items().at(index)->fileObject();
        if (!file || !QFileInfo::exists(file->m_filePath))
            return;
        setPlayOrPauseState(true, kStatusPlaying);
    } else if (m_nPlayStatus == kStatusPlaying) {
        m_pVideoScreen->Pause();
        setPlayOrPauseState(false, kStatusPaused);
    } else {
        // Reached from a slow, fast or single-frame status: playing the selected row again returns
        // to the playing state.
        Play();
        setPlayOrPauseState(true, kStatusPlaying);
    }
    // Fast and Slow disable the sound button, so it is enabled again on return from them.
    ui.m_pBtnSound->setEnabled(true);
}

void window_main::Play()
{
    RecordFileItems* list = m_pUi->scrollAreaWidgetContents;
    const int index = list->m_selectedIndex;
    // The selected index may be -1 or lie past the end of the list; either way nothing is played.
    if (index < 0 || index >= list->items().size())
        return;
    m_pVideoScreen->Play(list->items().at(index)->fileObject(), 0);
}

void window_main::Stop()
{
    // Set before the grid stops, so that if the stop leads to OnNoVideoIsPlaying(0), that method
    // can tell a stop by the user from a file that ended. It is reset there once something plays
    // again.
    m_bUserStopped = true;
    m_pVideoScreen->Stop();
    m_pUi->m_pLabStatus->clear();
    setPlayOrPauseState(false, kStatusStopped);
}

void window_main::PlayRecordResponse(int)
{
    // Only the first play since the list was cleared forces a single window; later ones keep the
    // current layout. The row argument is not used: Play takes the list's selected index.
    if (m_opening.videoShown() == 0)
        bringGridForwardAsOneWindow();
    Stop();
    Play();
}

void window_main::Fast()
{
    m_pVideoScreen->Fast();
    m_pUi->m_pBtnSound->setEnabled(false);
}

void window_main::Slow()
{
    m_pVideoScreen->Slow();
    m_pUi->m_pBtnSound->setEnabled(false);
}

void window_main::SingleFrameFoward()
{
    m_pVideoScreen->SingleFrameFoward();
}

void window_main::PlayAll()
{
    showGridAs(kAllWindowsPerSide);
    // takeLayoutMenu clears the member before the pop-up is deleted, so showLayoutMenu builds a
    // new one next time instead of using a dangling pointer. With no pop-up this deletes null,
    // which does nothing.
    delete takeLayoutMenu();
    activateWindow();
    m_pVideoScreen->PlayAllFile(m_opening.fileList());
}

void window_main::StopAll()
{
    m_pVideoScreen->StopAll();
}

void window_main::showSoundState(bool on, bool onBarToo)
{
    Ui_window_main& ui = *m_pUi;
    const QString icon = IconSheet(on ? "sound_on.png" : "sound_off.png");
    ui.m_pBtnSound->setStyleSheet(icon);
    ui.m_pSlSound->setEnabled(on);
    ui.m_pBtnSound->setChecked(on);
    // The grid's menu entry is kept in step with the button, whichever of the two was used.
    m_pVideoScreen->mActSound->setChecked(on);
    if (onBarToo) {
        Widget_ControlBar* bar = m_pVideoScreen->controlBar();
        bar->m_pBtnCBSound->setStyleSheet(icon);
        bar->m_pBtnCBSound->setChecked(on);
        bar->m_pSlCBSound->setEnabled(on);
    }
}

void window_main::SoundBtnClicked(bool)
{
    PreviewVideoFrame* selected = m_pVideoScreen->selected();
    if (!selected)
        return;
    // The new state is the opposite of the selected window's own, not the button's check mark,
    // which a click may already have flipped. The control bar is updated even when the grid is not
    // full screen.
    const bool on = !selected->soundOn();
    showSoundState(on, true);
    m_pVideoScreen->SoundBtnClicked(on);
}

void window_main::SoundValueChanged(int value)
{
    m_pVideoScreen->SoundValueChanged(value);
}

void window_main::videoSliderPressed()
{
    m_pVideoScreen->videoSliderPressed();
}

void window_main::videoSliderReleased()
{
    m_pVideoScreen->videoSliderReleased(m_pUi->m_pSlTime->value());
}

void window_main::OnBtnCaptureClicked()
{
    m_pVideoScreen->Capture();
}

void window_main::OnBtnRecordClicked()
{
    m_pVideoScreen->Record();
    // The mark is read back from the window after the command, so it shows whether recording is
    // really on and not merely that the button was clicked. OnZoomClicked does the same for zoom.
    if (PreviewVideoFrame* selected = m_pVideoScreen->selected())
        m_pUi->m_pBtnRecord->setChecked(selected->isRecording());
}

void window_main::OnZoomClicked()
{
    m_pVideoScreen->Zoom();
    if (PreviewVideoFrame* selected = m_pVideoScreen->selected())
        m_pUi->m_pBtnZoom->setChecked(selected->isZooming());
}

void window_main::OnRenderClicked()
{
    PreviewVideoFrame* selected = m_pVideoScreen->selected();
    if (selected && selected->isPlaying())
        selected->renderProportion();
}

void window_main::OnBtnFullScreenClicked()
{
    m_pVideoScreen->EnterFullScreen();
}

void window_main::placeFileInfoFrame()
{
    // The panel is a window of its own: its bottom-left corner goes on the grid's
    // bottom-left corner in screen coordinates.
    const QRect grid = m_pVideoScreen->frameGeometry();
    // With the grid's top at 100, a height of 600 and a panel 200 high, the panel's top goes to
    // 500 and both end at 700. frameGeometry is relative to the parent, so the point is mapped
    // through the parent; a grid without one is already in screen coordinates.
    QPoint at(grid.left(), grid.top() + grid.height() - m_pFileInfoFrame->height());
    if (QWidget* holder = m_pVideoScreen->parentWidget())
        at = holder->mapToGlobal(at);
    m_pFileInfoFrame->move(at);
}

void window_main::ShowFileInfo(bool show)
{
    // Built on first use, even when the call is to hide it, and then kept for later calls.
    if (!m_pFileInfoFrame) {
        m_pFileInfoFrame = new FileInfoFrame(nullptr);
        m_pFileInfoFrame->m_action = m_pVideoScreen->mActFileInfo;
        m_pFileInfoFrame->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }
    if (!show) {
        m_pFileInfoFrame->hide();
        return;
    }
    m_pFileInfoFrame->setFileInfo(m_pVideoScreen->ShowFileInfo(true));
    // The flags are passed again because setParent without them would turn the panel into a plain
    // child widget inside the grid. setParent also hides the widget, so show has to come last. As
    // its parent, the grid now owns the panel.
    m_pFileInfoFrame->setParent(m_pVideoScreen, m_pFileInfoFrame->windowFlags());
    placeFileInfoFrame();
    m_pFileInfoFrame->show();
}

void window_main::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // A hidden panel needs no move, since ShowFileInfo places it before showing it.
    if (m_pFileInfoFrame && !m_pFileInfoFrame->isHidden())
        placeFileInfoFrame();
}

void window_main::OnPlayModeBtnClicked()
{
    m_pPlayModeMenu->popup(m_pUi->m_pBtnPlayMode->mapToGlobal(QPoint(0, m_pUi->m_pBtnPlayMode->height())));
}

void window_main::SinglePlayTriggered()
{
    OnPlayModeChanged(0);
}

void window_main::ListPlayTriggered()
{
    OnPlayModeChanged(1);
}

void window_main::SingleCircleTriggered()
{
    OnPlayModeChanged(kSingleCircle);
}

void window_main::ListCircleTriggered()
{
    OnPlayModeChanged(kListCircle);
}

void window_main::OnPlayModeChanged(int mode)
{
    ZKAppSettings::instance()->m_playMode.setValue(mode);
    if (mode < 0 || mode > kListCircle)
        return;
    m_pVideoScreen->SetFilePlayMode(mode);
    // Every mode's action is set, not just the chosen one, so exactly one stays checked: mode 2
    // checks action 2 and clears 0, 1 and 3.
    for (int m = 0; m <= kListCircle; ++m)
        playModeAction(m)->setChecked(m == mode);
}

void window_main::showLayoutMenu()
{
    // The pop-up is discarded after a layout is chosen, so it is built and connected again on the
    // next use. While it exists, this method switches it between shown and hidden.
    if (!m_pLayoutMenu) {
        m_pLayoutMenu = new Widget_LayoutMenu(nullptr);
        m_pLayoutMenu->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        connect(m_pLayoutMenu, &Widget_LayoutMenu::currentIndexChanged, this, &window_main::switchScreenLayout);
    }
    const QPoint corner = m_pUi->m_pBtnChangeLayout->mapToGlobal(QPoint(0, 0));
    const int x = corner.x();
    const int y = corner.y();
    if (m_pLayoutMenu->isHidden()) {
        // A QRect made from two points includes both corners, hence the -1. For a button corner at
        // (800, 600), the pop-up covers (550, 540) to (799, 599), which is 250 by 60 and ends just
        // above and left of the button.
        m_pLayoutMenu->setGeometry(QRect(QPoint(x - kLayoutPopupWidth, y - kLayoutPopupHeight), QPoint(x - 1, y - 1)));
        m_pLayoutMenu->show();
    } else {
        m_pLayoutMenu->setGeometry(QRect(QPoint(x - kLayoutPopupWidth + 1, y - kLayoutPopupHeight + 1), QPoint(x, y)));
        m_pLayoutMenu->hide();
    }
}

Widget_LayoutMenu* window_main::takeLayoutMenu()
{
    Widget_LayoutMenu* popup = m_pLayoutMenu;
    // The member is cleared before close, so nothing that runs during the close can reach the
    // pop-up through it. The caller must delete the returned pop-up, which is null when there was
    // none.
    m_pLayoutMenu = nullptr;
    if (popup)
        popup->close();
    return popup;
}

void window_main::switchScreenLayout(int index)
{
    // The index is used directly as the number of windows per side, so 3 gives a grid of nine.
    showGridAs(index);
    // The pop-up's own button click is still on the stack: delete it later.
    if (Widget_LayoutMenu* popup = takeLayoutMenu())
        popup->deleteLater();
    activateWindow();
}

void window_main::OnNoVideoIsPlaying(int count)
{
    Ui_window_main& ui = *m_pUi;
    if (count != 0) {
        m_pPlayTimer->start();
        PreviewVideoFrame* selected = m_pVideoScreen->selected();
        if (selected && !selected->isRecording())
            ui.m_pBtnRecord->setChecked(false);
        m_bUserStopped = false;
    } else {
        OnChangeBtnStatus(kStatusStopped);
        // Run once more by hand: with nothing playing it removes the old play times from the rows,
        // which would otherwise stay there once the timer has stopped.
        OnTimerOut();
        m_pPlayTimer->stop();
    }

    const ZKAppSettings& settings = *ZKAppSettings::instance();
    // What follows applies only to the setting that keeps the window on top while something plays,
    // and not while the grid is a window of its own.
    if (settings.m_windowFlag.value() != kStickOnWhilePlaying || gridFullScreen())
        return;
    if (count != 0) {
        // Changing the flags of a window hides it in Qt, so show must follow. The test skips this
        // when the window is already on top and a further play starts.
        if (!(windowFlags() & Qt::WindowStaysOnTopHint)) {
            applyTopLevelFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            show();
        }
    } else {
        const int playMode = settings.m_playMode.value();
        // In the two circle modes a count of 0 leaves the window on top, so it does not drop back
        // and rise again around each repeat. A stop by the user ends that, whatever the mode.
        if ((playMode != kSingleCircle && playMode != kListCircle) || m_bUserStopped) {
            applyTopLevelFlags(Qt::FramelessWindowHint);
            show();
        }
    }
}

void window_main::OnTimerOut()
{
    RecordFileItems* list = m_pUi->scrollAreaWidgetContents;
    for (Widget_Record_Item_TitleBar* row : list->items()) {
        row->m_playTimes.clear();
        for (int i = 0; i < VQVideoScreen::kWindowCount; ++i) {
            PreviewVideoFrame* window = m_pVideoScreen->window(i);
            // A window counts only while it has a play handle. A file playing in windows 0 and 5
            // gives its row two times, in window order, and a file that isn't playing ends with
            // none.
            if (window->handle() && window->filePath() == row->filePath())
                row->m_playTimes.append(window->getCurrentTime());
        }
    }
    // Called once after all rows are filled, so the list is not refreshed for each row.
    list->refreshFileItemData();
}
