/*
 * Keeps sixteen play windows for its whole life and rearranges them by replacing the layout around
 * them. mSelected, set in the constructor and never null afterwards, is the target of the
 * single-window commands; clicks, drops and layout changes move it through setSelectedVideo, which
 * also hands over the sound. Windows report starts and stops to OnPlayOrStop, which keeps the
 * count and tells listeners. A locked file goes from Play through the password dialog to
 * enterPassword, and both routes end in playInSelected.
 */
#include "grid/VQVideoScreen.h"

#include "language/XmlLanguage.h"
#include "password/PasswordDialog.h"
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/Slider.h"
#include "playwindow/Widget_ControlBar.h"
#include "popup/Model_MsgHelper.h"
#include "recordfile/RecordFileObject.h"
#include "settings/ZKAppSettings.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Ids passed to LoadStringFromID. In the arrays, index i labels action i of the matching submenu,
// so their order and length must agree with the loops in buildMenus.
constexpr int kTextFullScreen = 57;
constexpr int kTextStick = 36;
constexpr int kTextPlayCtrl = 58;
constexpr int kTextPlayMode = 59;
constexpr int kTextSound = 60;
constexpr int kTextFileInfo = 79;
constexpr int kTextLayout = 61;
constexpr int kTextCapture = 53;
constexpr int kTextRecord = 62;
constexpr int kTextZoom = 63;
constexpr int kTextSettings = 33;
constexpr int kTextProportion = 80;
constexpr int kTextStickValues[] = {37, 38, 39};
constexpr int kTextPlayCtrlEntries[VQVideoScreen::kPlayCtrlEntries] = {64, 65, 66, 67, 68};
constexpr int kTextPlayModes[] = {28, 29, 30, 31};
constexpr int kTextWindows = 69;
constexpr int kTextWrongPassword = 85;
// Entry i stands for a grid of i + 1 windows per side: index 2 is labelled "9-" and leads to
// ChangeLayout(3).
const char* const kLayoutPrefixes[] = {"1-", "4-", "9-", "16-"};
constexpr int kFirstGridSpacing = 0;
constexpr int kGridSpacing = 2;

} // namespace

const char* VQVideoScreen::selectedStyle()
{
    // The leading dot makes the selector match this exact class, so widgets inside the window get
    // no border. Both styles use the same 2px width, so a change of selection alters only the
    // colour.
    return ".PreviewVideoFrame { border:2px solid rgb(230, 192, 19); }";
}

const char* VQVideoScreen::unselectedStyle()
{
    return ".PreviewVideoFrame { border: 2px solid rgb(0, 0, 0); }";
}

VQVideoScreen::VQVideoScreen(QWidget* parent) : QWidget(parent), mSoundOn(kWindowCount, false)
{
    mControlBar = new Widget_ControlBar(this);
    mControlBar->setFixedHeight(kControlBarHeight);
    mControlBar->hide();

    auto* grid = new QGridLayout();
    grid->setContentsMargins(1, 1, 1, 1);
    grid->setHorizontalSpacing(kFirstGridSpacing);
    grid->setVerticalSpacing(1);
    auto* box = new QVBoxLayout();

    for (int i = 0; i < kWindowCount; ++i) {
        auto* frame = new PreviewVideoFrame(this);
        // An explicit hide keeps the window hidden when the parent is shown; it appears only
        // through a later show(), as in showSelected or ChangeLayout.
        frame->hide();
        frame->installEventFilter(this);
        // The signal has two overloads, told apart by qOverload. The one with only a path is
        // passed straight on as this class's own signal; the one that also names the window goes
        // through OnDropFileToScreen, which selects that window first.
        connect(frame, qOverload<QString>(&PreviewVideoFrame::dropFileToScreen), this,
                &VQVideoScreen::DropFileToVideoScreen);
        connect(frame, qOverload<QObject*, QString>(&PreviewVideoFrame::dropFileToScreen), this,
                &VQVideoScreen::OnDropFileToScreen);
        connect(frame, &PreviewVideoFrame::PlayOrStopSignal, this, &VQVideoScreen::OnPlayOrStop);
        mWindows.push_back(frame);
    }
    grid->addWidget(mWindows[0], 0, 0);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addLayout(grid);
    box->addWidget(mControlBar);
    setLayout(box);
    mLayoutCount = 1;
    // From here on mSelected is valid, which the command methods rely on without a check.
    setSelectedVideo(mWindows[0]);

    // buildMenus must come before setUiText and the connections, since both use the menus and
    // actions it creates.
    buildMenus();
    setUiText();
    connect(mStickMenu, &QMenu::triggered, this, &VQVideoScreen::OnMenuStickTriggered);
    connect(mPlayModeMenu, &QMenu::triggered, this, &VQVideoScreen::OnMenuPlayModeTriggered);
    connect(mLayoutMenu, &QMenu::triggered, this, &VQVideoScreen::OnMenuLayoutTriggered);
    // Without tracking, Qt reports moves only while a button is held, and mouseMoveEvent could not
    // bring up the control bar in full screen.
    setMouseTracking(true);
}

VQVideoScreen::~VQVideoScreen()
{
    // The dialog is created without a parent, so it is not deleted along with the child widgets.
    delete mPasswordDialog;
}

void VQVideoScreen::buildMenus()
{
    mMenu = new QMenu(this);
    mStickMenu = new QMenu(mMenu);
    mPlayCtrlMenu = new QMenu(mMenu);
    mPlayModeMenu = new QMenu(mMenu);
    mLayoutMenu = new QMenu(mMenu);

    auto action = [this](bool checkable) {
        auto* a = new QAction(mMenu);
        a->setCheckable(checkable);
        return a;
    };
    mActFullScreen = action(true);
    mActStick = action(false);
    mActStick->setMenu(mStickMenu);
    mActPlayCtrl = action(false);
    mActPlayCtrl->setMenu(mPlayCtrlMenu);
    mActPlayMode = action(false);
    mActPlayMode->setMenu(mPlayModeMenu);
    mActSound = action(true);
    mActFileInfo = action(true);
    mActLayout = action(false);
    mActLayout->setMenu(mLayoutMenu);
    mActCapture = action(false);
    mActRecord = action(true);
    mActZoom = action(true);
    // Part of the menu's action list but not visible in it; contextMenuEvent still keeps its
    // enabled and checked state up to date.
    mActZoom->setVisible(false);
    mActSettings = action(false);
    mActProportion = action(false);

    for (int i = 0; i < 3; ++i) {
        QAction* a = mStickMenu->addAction(QString());
        a->setCheckable(true);
        mStickActions << a;
    }
    for (int i = 0; i < kPlayCtrlEntries; ++i)
        mPlayCtrlActions << mPlayCtrlMenu->addAction(QString());
    // One loop fills two submenus, as play modes and layouts both have four entries.
    for (int i = 0; i < 4; ++i) {
        QAction* a = mPlayModeMenu->addAction(QString());
        a->setCheckable(true);
        mPlayModeActions << a;
        QAction* l = mLayoutMenu->addAction(QString());
        l->setCheckable(true);
        mLayoutActions << l;
    }

    QList<QAction*> entries{mActFullScreen, mActStick, mActPlayCtrl, mActPlayMode, mActSound};
    // The action exists in every edition and only its place in the menu depends on the flag, so
    // setUiText and contextMenuEvent can use it without a null check.
    if (ZKAppSettings::instance()->m_bCORMANTEL)
        entries << mActFileInfo;
    entries << mActLayout << mActCapture << mActRecord << mActZoom << mActSettings << mActProportion;
    mMenu->addActions(entries);
}

void VQVideoScreen::setUiText()
{
    // Only texts are replaced here, so the method can run again after a change of language without
    // touching check marks or connections.
    mActFullScreen->setText(LoadStringFromID(kTextFullScreen));
    mActStick->setText(LoadStringFromID(kTextStick).remove(':'));
    mActPlayCtrl->setText(LoadStringFromID(kTextPlayCtrl));
    mActPlayMode->setText(LoadStringFromID(kTextPlayMode));
    mActSound->setText(LoadStringFromID(kTextSound));
    mActFileInfo->setText(LoadStringFromID(kTextFileInfo));
    mActLayout->setText(LoadStringFromID(kTextLayout));
    mActCapture->setText(LoadStringFromID(kTextCapture));
    mActRecord->setText(LoadStringFromID(kTextRecord));
    mActZoom->setText(LoadStringFromID(kTextZoom));
    mActSettings->setText(LoadStringFromID(kTextSettings));
    mActProportion->setText(LoadStringFromID(kTextProportion));
    for (int i = 0; i < mStickActions.size(); ++i)
        mStickActions[i]->setText(LoadStringFromID(kTextStickValues[i]));
    for (int i = 0; i < mPlayCtrlActions.size(); ++i)
        mPlayCtrlActions[i]->setText(playCtrlText(i));
    for (int i = 0; i < mPlayModeActions.size(); ++i)
        mPlayModeActions[i]->setText(LoadStringFromID(kTextPlayModes[i]));
    for (int i = 0; i < mLayoutActions.size(); ++i)
        mLayoutActions[i]->setText(QString(kLayoutPrefixes[i]) + LoadStringFromID(kTextWindows));
}

QString VQVideoScreen::playCtrlText(int entry)
{
    // Any index outside the submenu yields an empty string instead of reading past the id array.
    return entry >= 0 && entry < kPlayCtrlEntries ? LoadStringFromID(kTextPlayCtrlEntries[entry]) : QString();
}

int VQVideoScreen::selectedIndex() const
{
    const auto it = std::find(mWindows.begin(), mWindows.end(), mSelected);
    return it == mWindows.end() ? -1 : int(it - mWindows.begin());
}

void VQVideoScreen::setSelectedVideo(PreviewVideoFrame* window)
{
    if (!window)
        return;
    // Choosing the current window again leaves style and sound alone but still emits the signal,
    // so listeners can refresh. playInSelected relies on this after starting a file.
    if (window == mSelected) {
        emit curVideoStatusChanged(window);
        return;
    }
    if (mSelected)
        mSelected->setStyleSheet(unselectedStyle());
    mSelected = window;
    mSelected->setStyleSheet(selectedStyle());

    // Only the selected window may sound.
    for (int i = 0; i < kWindowCount; ++i) {
        // Silences each window whose switch is on, including the one just left. The switches in
        // mSoundOn are not changed, so a window gets its sound back when it is selected again.
        if (soundSwitchOn(i))
            mWindows[size_t(i)]->setMute(0);
    }
    // Must follow the loop, which may just have silenced this very window. The value passed is 1
    // when its switch is on and 0 otherwise.
    mSelected->setMute(soundSwitchOn(selectedIndex()) ? 1 : 0);
    emit curVideoStatusChanged(mSelected);
}

void VQVideoScreen::showSelected()
{
    if (mSelected->isHidden())
        mSelected->show();
}

void VQVideoScreen::playInSelected(const QString& path, const QString& password)
{
    showSelected();
    mSelected->Play(path, 0, password);
    // The selection does not change here; the call serves to emit curVideoStatusChanged for the
    // file just started.
    setSelectedVideo(mSelected);
    emit NoVideoIsPlaying(mPlayingCount);
}

void VQVideoScreen::Play(RecordFileObject* file, unsigned long long)
{
    if (!file)
        return;
    // Asked only when no password is stored with the file; otherwise the stored one goes straight
    // to the window.
    if (file->m_needPassword && file->m_password.isEmpty()) {
        if (mPasswordDialog)
            return; // one question at a time
        mPasswordDialog = new PasswordDialog();
        mPasswordDialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        connect(mPasswordDialog, &PasswordDialog::enterPasswordSignal, this, &VQVideoScreen::enterPassword);
        mPasswordDialog->m_context = file;
        // exec() runs its own event loop, and enterPassword may clear the member during it. The
        // local pointer still reaches the dialog afterwards for the comparison and the release.
        PasswordDialog* dialog = mPasswordDialog;
        dialog->exec();
        // Cancelled: the dialog is still ours to release.
        if (mPasswordDialog == dialog)
            mPasswordDialog = nullptr;
        // Reached after an answer as well as after a cancel. Playback, if any, was already started
        // by enterPassword, so Play returns without starting the file itself.
        dialog->deleteLater();
        return;
    }
    playInSelected(file->m_filePath, file->m_password);
}

void VQVideoScreen::enterPassword(QString password, void* context)
{
    // Closes the dialog but does not delete it: Play is still inside exec() and releases it there.
    // Clearing the member lets the next locked file open a new question.
    if (mPasswordDialog) {
        mPasswordDialog->dismiss();
        mPasswordDialog = nullptr;
    }
    // The context has to be the RecordFileObject that Play stored in the dialog, since the cast
    // checks nothing; that object must outlive the question.
    auto* file = static_cast<RecordFileObject*>(context);
    if (!file)
        return;
    // The dialog is already closed at this point, so after a wrong password the user has to start
    // the file again to be asked once more.
    if (!file->verifyPassword(password)) {
        Msg()->Popup(LoadStringFromID(kTextWrongPassword), 0);
        return;
    }
    playInSelected(file->m_filePath, password);
}

void VQVideoScreen::onSelected(void (PreviewVideoFrame::*command)())
{
    (mSelected->*command)();
}

int VQVideoScreen::fromBarInFullScreen(const Slider* barSlider, int value) const
{
    return isFullScreen() ? barSlider->value() : value;
}

void VQVideoScreen::Pause()
{
    onSelected(&PreviewVideoFrame::Pause);
}

void VQVideoScreen::Stop()
{
    onSelected(&PreviewVideoFrame::Stop);
}

void VQVideoScreen::Fast()
{
    onSelected(&PreviewVideoFrame::Fast);
}

void VQVideoScreen::Slow()
{
    onSelected(&PreviewVideoFrame::Slow);
}

void VQVideoScreen::SingleFrameFoward()
{
    onSelected(&PreviewVideoFrame::SingleFrameFoward);
}

void VQVideoScreen::Capture()
{
    onSelected(&PreviewVideoFrame::Capture);
}

void VQVideoScreen::Record()
{
    onSelected(&PreviewVideoFrame::Record);
}

void VQVideoScreen::Zoom()
{
    onSelected(&PreviewVideoFrame::Zoom);
}

void VQVideoScreen::videoSliderPressed()
{
    onSelected(&PreviewVideoFrame::videoSliderPressed);
}

void VQVideoScreen::SoundBtnClicked(bool on)
{
    // Remembered per window before it is forwarded, because setSelectedVideo decides from this
    // entry whether the window sounds when it is selected later.
    mSoundOn[size_t(selectedIndex())] = on;
    mSelected->SoundBtnClicked(on);
}

void VQVideoScreen::SoundValueChanged(int volume)
{
    mSelected->SoundValueChanged(fromBarInFullScreen(mControlBar->m_pSlCBSound, volume));
}

void VQVideoScreen::videoSliderReleased(int value)
{
    // In full screen the argument is ignored and the position is read from the control bar's own
    // slider.
    mSelected->videoSliderReleased(fromBarInFullScreen(mControlBar->m_pSlCBTime, value));
}

VQPlayGetFileInfoParam VQVideoScreen::ShowFileInfo(bool)
{
    return mSelected->ShowFileInfo();
}

void VQVideoScreen::StopAll()
{
    onEveryWindow([](PreviewVideoFrame* frame) {
        if (frame->isPlaying())
            frame->Stop();
    });
}

void VQVideoScreen::PlayAllFile(QStringList paths)
{
    // Path i belongs to window i, and paths beyond the sixteenth are dropped.
    for (int i = 0; i < paths.size() && i < kWindowCount; ++i) {
        PreviewVideoFrame* frame = mWindows[size_t(i)];
        if (frame->isPlaying()) {
            frame->Pause();
        } else {
            showSelected();
            frame->Play(paths.at(i), 0, QString());
        }
    }
}

void VQVideoScreen::FileDeleteStopPlay(QString path)
{
    // The word "ALL" in place of a path stops every playing window. Any other text must equal a
    // window's path exactly, and each window holding that file is stopped.
    if (path == QLatin1String("ALL")) {
        StopAll();
        return;
    }
    onEveryWindow([&path](PreviewVideoFrame* frame) {
        if (frame->filePath() == path)
            frame->Stop();
    });
}

void VQVideoScreen::setWindowLayout(const std::vector<PreviewVideoFrame*>& windows, int perSide, int spacing)
{
    // Every window is hidden first, so those left out of the new grid do not linger on top of it.
    // The callers show the ones they want afterwards.
    for (PreviewVideoFrame* frame : mWindows)
        frame->hide();
    // The old layout has to go before setLayout below, as Qt refuses a second layout on a widget
    // that still has one.
    delete layout(); // the grid layout inside goes with it; the windows stay

    auto* grid = new QGridLayout();
    grid->setContentsMargins(1, 1, 1, 1);
    grid->setHorizontalSpacing(spacing);
    grid->setVerticalSpacing(spacing);
    // Fills row by row: with three per side, window 5 lands in row 1, column 2.
    for (size_t i = 0; i < windows.size(); ++i)
        grid->addWidget(windows[i], int(i) / perSide, int(i) % perSide);
    auto* box = new QVBoxLayout();
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    box->addLayout(grid);
    box->addWidget(mControlBar);
    setLayout(box);
}

void VQVideoScreen::ChangeLayout(int perSide)
{
    if (perSide < 1 || perSide > kMaxPerSide)
        return;
    // The range check above keeps this within the sixteen windows: four per side gives 16, three
    // gives windows 0 to 8.
    const int shown = perSide * perSide;
    setWindowLayout(std::vector<PreviewVideoFrame*>(mWindows.begin(), mWindows.begin() + shown), perSide,
                    kGridSpacing);
    for (int i = 0; i < shown; ++i)
        mWindows[size_t(i)]->show();
    mLayoutCount = perSide;
    // A selection left outside the layout would steer commands to a window that
    // cannot be seen: it goes to window 0.
    if (perSide == 1 || selectedIndex() >= shown)
        setSelectedVideo(mWindows[0]);
    update();
}

void VQVideoScreen::MaxmizeOrMinmize()
{
    if (mLayoutCount <= 1)
        return;
    // mLayoutCount is left alone while one window is enlarged, so it still tells which grid to
    // return to.
    if (mMaximized) {
        ChangeLayout(mLayoutCount);
        mMaximized = false;
    } else {
        setWindowLayout({mSelected}, 1, kGridSpacing);
        // Needed because setWindowLayout has just hidden this window together with the others.
        mSelected->show();
        mMaximized = true;
    }
    update();
}

void VQVideoScreen::EnterFullScreen()
{
    // Looked up once and kept, because going full screen clears the parent and the stack could not
    // be found from here on the way back.
    if (!mStack)
        mStack = qobject_cast<QStackedWidget*>(parentWidget());
    if (!mStack)
        return;
    // One method serves both directions. isWindow() is tested too, so a detached grid whose
    // full-screen state did not take effect still returns to the stack.
    if (isFullScreen() || isWindow()) {
        showNormal();
        setWindowFlags(Qt::Widget);
        setParent(mStack);
        mStack->addWidget(this);
        mStack->window()->show();
        if (mStack->parentWidget())
            mStack->parentWidget()->show();
        // addWidget appends, so index 1 is this page as long as the stack holds exactly one other.
        mStack->setCurrentIndex(1);
        mActFullScreen->setChecked(false);
        mControlBar->hide();
    } else {
        mStack->removeWidget(this);
        // A widget must be a top-level window to fill the screen, so it leaves the stack and its
        // parent before the main window is hidden.
        setParent(nullptr);
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        mStack->window()->hide();
        if (mStack->parentWidget())
            mStack->parentWidget()->hide();
        move(QCursor::pos());
        // Without a window manager the full-screen state alone does not size
        // the window: it is given the geometry of the screen under the pointer.
        if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
            setGeometry(screen->geometry());
        showFullScreen();
        // Lets keyPressEvent receive Escape, which leads back to the stack.
        setFocus();
        mActFullScreen->setChecked(true);
    }
}

void VQVideoScreen::SetFilePlayMode(int mode)
{
    onEveryWindow([mode](PreviewVideoFrame* frame) { frame->SetFilePlayMode(mode); });
}

void VQVideoScreen::UpdateFileList(QStringList paths)
{
    onEveryWindow([&paths](PreviewVideoFrame* frame) { frame->UpdateFileList(paths); });
}

void VQVideoScreen::updateFileObjList(QList<RecordFileObject*> entries)
{
    onEveryWindow([&entries](PreviewVideoFrame* frame) { frame->updateFileObjList(entries); });
}

void VQVideoScreen::RestoreState()
{
    mSelected = mWindows[0];
}

bool VQVideoScreen::getCurrentWindowPlayStatus() const
{
    return mSelected->isPlaying();
}

void VQVideoScreen::OnMenuStickTriggered(QAction* action)
{
    const int value = int(mStickActions.indexOf(action));
    // The setting is written before the signal goes out, so a receiver that reads it finds the new
    // value.
    if (value >= 0)
        ZKAppSettings::instance()->m_windowFlag.setValue(value);
    emit ChangeWindowFlags();
}

void VQVideoScreen::OnMenuPlayModeTriggered(QAction* action)
{
    // Only announces the choice and does not store it; contextMenuEvent takes its check mark from
    // m_playMode.
    emit PlayModeChanged(int(mPlayModeActions.indexOf(action)));
}

void VQVideoScreen::OnMenuLayoutTriggered(QAction* action)
{
    const int index = int(mLayoutActions.indexOf(action));
    if (index >= 0)
        ChangeLayout(index + 1);
}

void VQVideoScreen::OnPlayOrStop(int change)
{
    // A running sum of the changes the windows report, written nowhere else. The status signal
    // below carries the selected window even when another one started or stopped.
    mPlayingCount += change;
    emit NoVideoIsPlaying(mPlayingCount);
    emit curVideoStatusChanged(mSelected);
}

void VQVideoScreen::OnDropFileToScreen(QObject* window, QString path)
{
    auto* frame = qobject_cast<PreviewVideoFrame*>(window);
    // The pointer arrives as a plain QObject, so anything that is not one of the sixteen windows
    // is ignored.
    if (!frame || std::find(mWindows.begin(), mWindows.end(), frame) == mWindows.end())
        return;
    // Selecting comes before the signal, so that a receiver answering with Play reaches the window
    // the file was dropped on.
    setSelectedVideo(frame);
    emit dropFileToPlayView(path);
}

bool VQVideoScreen::eventFilter(QObject* watched, QEvent* event)
{
    auto* frame = qobject_cast<PreviewVideoFrame*>(watched);
    if (frame && std::find(mWindows.begin(), mWindows.end(), frame) != mWindows.end()) {
        // A press of any button selects, so a right click also makes its window the target of the
        // menu commands. In a double click the first press has already selected the window, so
        // MaxmizeOrMinmize enlarges the one under the pointer.
        if (event->type() == QEvent::MouseButtonPress) {
            setSelectedVideo(frame);
        } else if (event->type() == QEvent::MouseButtonDblClick
                   && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            if (mLayoutCount == 1)
                EnterFullScreen();
            else
                MaxmizeOrMinmize();
        }
    }
    // The base class returns false here, so the window itself still receives the event after the
    // grid has acted on it.
    return QWidget::eventFilter(watched, event);
}

void VQVideoScreen::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape)
        EnterFullScreen();
    event->ignore();
}

void VQVideoScreen::mouseMoveEvent(QMouseEvent* event)
{
    if (isFullScreen() && mControlBar->isHidden())
        mControlBar->show();
    QWidget::mouseMoveEvent(event);
}

void VQVideoScreen::contextMenuEvent(QContextMenuEvent* event)
{
    const int windowFlag = ZKAppSettings::instance()->m_windowFlag.value();
    // The entries are checkable but not in an exclusive group, so a click toggles only its own
    // mark. Setting all marks from the stored values before each showing leaves at most one set
    // per submenu.
    for (int i = 0; i < mStickActions.size(); ++i)
        mStickActions[i]->setChecked(i == windowFlag);
    const int playMode = ZKAppSettings::instance()->m_playMode.value();
    for (int i = 0; i < mPlayModeActions.size(); ++i)
        mPlayModeActions[i]->setChecked(i == playMode);
    for (int i = 0; i < mLayoutActions.size(); ++i)
        mLayoutActions[i]->setChecked(i + 1 == mLayoutCount);

    const bool playing = mSelected->isPlaying();
    mActFullScreen->setEnabled(playing);
    for (int i = 0; i < mPlayCtrlActions.size(); ++i) {
        // Play/pause stays available without a running video, unlike the other play commands.
        if (i != kEntryPlayPause)
            mPlayCtrlActions[i]->setEnabled(playing);
    }
    mActCapture->setEnabled(playing);
    mActRecord->setEnabled(playing);
    mActZoom->setEnabled(playing);
    mActFileInfo->setEnabled(playing);
    mActZoom->setChecked(mSelected->isZooming());
    mActRecord->setChecked(mSelected->isRecording());
    mMenu->exec(mapToGlobal(event->pos()));
}
