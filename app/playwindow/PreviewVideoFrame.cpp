/*
 * Turns the play commands into adapter calls on one handle and play instance, and keeps the
 * window's own record of speed, position, sound and file list. Play opens a recording and starts
 * the poll timer; OnTimer then turns the adapter's position into texts and a slider value until
 * Pause or Stop halts the timer. Status events arrive in customEvent, and an end of file leads
 * through PlayFileList to Stop, the choice of an entry and Play again. The sound switch, the
 * volume and the file play mode outlive a Stop and apply to the next play.
 */
#include "playwindow/PreviewVideoFrame.h"

#include "adapter/QZKAdapter.h"
#include "adapter/QZKEvents.h"
#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "playwindow/FilePlayOrder.h"
#include "playwindow/PlaySpeedLadder.h"
#include "playwindow/VideoScreen.h"
#include "popup/Model_MsgHelper.h"
#include "recordfile/LocalFileOpen.h"
#include "recordfile/PlayLengthText.h"
#include "recordfile/RecordFileObject.h"
#include "settings/ZKAppSettings.h"

#include <QDebug>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QResizeEvent>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kStatusEndOfFile = VQPLAY_MSG_END_OF_STREAM;
constexpr int kStatusNoResources = VQPLAY_MSG_RESOURCE_SHORTAGE;
constexpr int kStatusReadingStopped = VQPLAY_MSG_READ_STOPPED_PASSWORD;
constexpr int kStatusDamagedFrame = VQPLAY_MSG_READ_STOPPED_DAMAGED;

constexpr int kNoResourcesTextId = 91;
constexpr int kDamagedFrameTextId = 84;
constexpr int kWrongPasswordTextId = 85;

// Arguments the player passes along with every play-mode change and position read.
constexpr int kPlayModeArgument = 256;

const char kZeroTime[] = "00:00:00";

// A status message names the play it came from: the window's own, or none at all.
bool FromThisPlay(const QConnectEvent& event, unsigned long long playInstance)
{
    return !event.playInstance || reinterpret_cast<uintptr_t>(event.playInstance) == playInstance;
}

// Whole seconds of a signed number of microseconds, as a signed 32-bit number.
qint64 WholeSeconds(qint64 microseconds)
{
    // The division drops the fraction towards zero: 2500000 gives 2 and -1500000 gives -1. The
    // casts then keep only the low 32 bits of the result.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(microseconds / 1000000)));
}

} // namespace

PreviewVideoFrame::PreviewVideoFrame(QWidget* parent)
    : QFrame(parent), mCurTime(kZeroTime), mTotalTime(kZeroTime), mTimer(this)
{
    mVideoScreen = new VideoScreen(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mVideoScreen);
    // Mouse events of the screen must pass through eventFilter, which is where zoom dragging is
    // handled.
    mVideoScreen->installEventFilter(this);
    mTimer.setInterval(kStatusPollMs);
    setAcceptDrops(true);
    connect(&mTimer, &QTimer::timeout, this, &PreviewVideoFrame::OnTimer);
}

PreviewVideoFrame::~PreviewVideoFrame() = default;

void PreviewVideoFrame::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    const QRect r = rect();
    // Keeps one pixel of the frame free on each side: a 400 by 300 window gets a 398 by 298
    // screen.
    mVideoScreen->setGeometry(1, 1, r.width() - 2, r.height() - 2);
}

// ---- Starting and stopping ----

void PreviewVideoFrame::Play(QString path, unsigned long long startTime, QString password)
{
    Q_UNUSED(startTime);
    // The password itself never reaches the log.
    qCDebug(vqPlayerLog).noquote() << "PreviewVideoFrame::Play file = " + path;

    // Another path on a window that is not paused stops the old play, which clears mHandle, so the
    // code goes on to open the new file. In the other cases the open play just returns to normal
    // speed and nothing is opened.
    if (mHandle) {
        if (!mIsPaused && path != mFilePath)
            Stop();
        if (mHandle) {
            mPlayMode = kPlayNormal;
            QZKAdapterSetPlayMode(mHandle, play(), kPlayNormal, kPlayModeArgument, 0, 0);
            emit changeBtnStatus(kPlayNormal);
            // Pause stopped the timer; without this the position display would stay frozen after
            // resuming.
            if (!mTimer.isActive())
                mTimer.start();
            mIsPlaying = true;
            mIsPaused = false;
            return;
        }
    }

    if (!QFileInfo::exists(path)) {
        Msg()->Popup("The file does not exist!", 0);
        return;
    }

    // Nothing in the window's state changes before the open has succeeded, so a refused file
    // leaves the window as it was.
    const LocalFileOpen open = OpenLocalRecording(mVideoScreen, this, path, password);
    if (open.fill != QZKEntryFill::Ok) {
        Msg()->Popup(EntryRefusalText(open.fill), 0);
        return;
    }
    mHandle = open.handle;
    if (!mHandle)
        return;

    mPlayMode = kPlayNormal;
    mPlayInstance = open.playInstance;
    // The screen holds its own copies of the handle and instance; Stop has to clear them together
    // with the window's.
    mVideoScreen->mHandle = mHandle;
    mVideoScreen->mPlayInstance = mPlayInstance;
    mVideoScreen->mIsRendering = true;
    if (ZKAppSettings::instance()->m_bMAVIK)
        QZKAdapterPlayRegisterDrawFun(mHandle, play(), [](void*, unsigned, unsigned, void*, unsigned, unsigned) {},
                                      this, mVideoScreen);
    mStartUs = 0;
    mEndUs = 0;
    QZKAdapterGetPlayTimeRange(mHandle, play(), mStartUs, mEndUs);
    // The times are unsigned, so an end before the start would wrap to a huge length; it counts as
    // 0 instead.
    mTotalUs = mEndUs >= mStartUs ? mEndUs - mStartUs : 0;
    mTimer.start();
    mIsPlaying = true;
    mIsPaused = false;
    qCDebug(vqPlayerLog).noquote() << "file = " + path;
    mFilePath = path;
    mFilePassword = password;
    // If the path is listed more than once, the last place counts. A file outside the list leaves
    // mCurIndex alone, so list play goes on from the old place.
    const int index = mFileList.lastIndexOf(path);
    if (index >= 0)
        mCurIndex = index;

    if (mSoundOn && !mMuted)
        openSound();
    emit changeBtnStatus(mPlayMode);
    emit PlayOrStopSignal(1);
}

void PreviewVideoFrame::Stop()
{
    if (!mHandle)
        return;
    // Zoom, sound and recording are ended first because their calls need the handle and play
    // instance that are released and cleared below. Zoom and Record are toggles, hence the tests
    // before calling them.
    if (mIsZooming)
        Zoom();
    if (mSoundOpen)
        closeSound();
    if (mIsRecording)
        Record();
    QZKAdapterStopLocalPlayHandle(mHandle);
    mVideoScreen->setAttribute(Qt::WA_PaintOnScreen, false);
    mVideoScreen->mIsRendering = false;
    mVideoScreen->mHandle = nullptr;
    mVideoScreen->mPlayInstance = 0;

    // mFilePath, mFilePassword and mCurIndex are kept on purpose: PlayFileList calls this method
    // first and then needs them to find what to play.
    mPlayMode = kPlayStopped;
    mHandle = nullptr;
    mPlayInstance = 0;
    mTotalUs = 0;
    mStartUs = 0;
    mEndUs = 0;
    mTimer.stop();
    mCurTime = kZeroTime;
    mTotalTime = kZeroTime;
    mSliderValue = 0;
    mIsPlaying = false;
    mIsPaused = false;
    emit playTimeChanged(kZeroTime, kZeroTime, 0, 0);
    emit PlayOrStopSignal(-1);
    update();
}

// ---- Speed ----

void PreviewVideoFrame::sendPlayMode(int mode)
{
    // Callers check mHandle beforehand. The new mode is stored without looking at the adapter's
    // answer, and the next Fast or Slow steps from it.
    mPlayMode = mode;
    QZKAdapterSetPlayMode(mHandle, play(), mPlayMode, kPlayModeArgument, 0, 0);
    emit changeBtnStatus(mPlayMode);
}

void PreviewVideoFrame::Pause()
{
    if (!mHandle)
        return;
    mPlayMode = kPlayPaused;
    mTimer.stop();
    QZKAdapterSetPlayMode(mHandle, play(), kPlayPaused, kPlayModeArgument, 0, 0);
    mIsPlaying = false;
    // This flag makes the next Play resume the open handle instead of stopping it.
    mIsPaused = true;
    emit changeBtnStatus(kPlayPaused);
}

void PreviewVideoFrame::Fast()
{
    if (mHandle)
        sendPlayMode(FasterPlayState(mPlayMode));
}

void PreviewVideoFrame::Slow()
{
    if (mHandle)
        sendPlayMode(SlowerPlayState(mPlayMode));
}

void PreviewVideoFrame::SingleFrameFoward()
{
    if (mHandle)
        sendPlayMode(kPlaySingleFrame);
}

// ---- Position ----

void PreviewVideoFrame::OnTimer()
{
    if (!mHandle)
        return;
    const unsigned long long t = QZKAdapterGetCurPlayedTime(mHandle, play(), kPlayModeArgument, 0);
    // Without a position the last shown texts and slider value stay.
    if (t == 0)
        return;
    // A position before the start wraps in the unsigned subtraction and becomes negative through
    // the cast; the clamp below then holds the slider at 0.
    const qint64 elapsed = static_cast<qint64>(t - mStartUs);
    mCurTime = PlaySecondsText(WholeSeconds(elapsed));
    mTotalTime = PlaySecondsText(WholeSeconds(static_cast<qint64>(mTotalUs)));
    // Guards the division below; a play of unknown length sends no playTimeChanged.
    if (mTotalUs == 0)
        return;
    // With a length of 120 s and 30 s played, the share is 0.25 and the slider value 2500 of
    // 10000.
    const double share = static_cast<double>(elapsed) / static_cast<double>(mTotalUs) * kSliderScale;
    mSliderValue = static_cast<int>(std::clamp(share, 0.0, static_cast<double>(kSliderScale)));
    emit playTimeChanged(mCurTime, mTotalTime, mSliderValue, t);
}

void PreviewVideoFrame::videoSliderPressed()
{
    // While the slider is held, no poll may report a position that competes with the user's hand.
    mTimer.stop();
}

void PreviewVideoFrame::videoSliderReleased(int value)
{
    if (!mHandle)
        return;
    // The reverse of the sum in OnTimer: value 2500 of a 120 s file gives 30000000 microseconds,
    // added to the start time because the adapter takes absolute positions.
    const double offset = static_cast<double>(mTotalUs) * (static_cast<double>(value) / kSliderScale);
    const auto position = mStartUs + static_cast<unsigned long long>(std::max(0.0, offset));
    QZKAdapterSetPlayTimePos(mHandle, play(), position);
    mTimer.start();
}

// ---- Sound ----

void PreviewVideoFrame::openSound()
{
    QZKAdapterPlayOpenSound(mHandle, play(), 1, 0);
    mSoundOpen = true;
    // mVolume may have changed while no file was open, so it is sent after each opening of the
    // sound.
    QZKAdapterSetPlayVolume(mHandle, play(), mVolume, 0, 0);
}

void PreviewVideoFrame::closeSound()
{
    QZKAdapterPlayCloseSound(mHandle, play(), 1, 0);
    mSoundOpen = false;
}

void PreviewVideoFrame::SoundBtnClicked(bool on)
{
    // The choice is stored even with no file open; Play reads both flags to decide whether to open
    // the sound.
    mSoundOn = on;
    mMuted = !on;
    if (!mHandle)
        return;
    if (on)
        openSound();
    else
        closeSound();
}

void PreviewVideoFrame::SoundValueChanged(int volume)
{
    mVolume = volume;
    if (mHandle)
        QZKAdapterSetPlayVolume(mHandle, play(), volume, 0, 0);
}

void PreviewVideoFrame::setMute(int on)
{
    // Nonzero turns the sound on and zero turns it off. Only mMuted changes here; the user's
    // switch in mSoundOn stays as it was.
    qCDebug(vqPlayerLog) << "----------" << on;
    if (on) {
        mMuted = false;
        if (mPlayInstance) {
            QZKAdapterPlayOpenSound(mHandle, play(), 1, 0);
            QZKAdapterSetPlayVolume(mHandle, play(), mVolume, 0, 0);
        }
    } else {
        mMuted = true;
        if (mPlayInstance)
            QZKAdapterPlayCloseSound(mHandle, play(), 1, 0);
    }
}

// ---- File list ----

void PreviewVideoFrame::SetFilePlayMode(int mode)
{
    mFilePlayMode = mode;
}

void PreviewVideoFrame::UpdateFileList(QStringList paths)
{
    mFileList = paths;
}

void PreviewVideoFrame::updateFileObjList(QList<RecordFileObject*> entries)
{
    mFileObjList = entries;
}

void PreviewVideoFrame::playEntry(int index)
{
    // The two lists are matched by index, but mFileObjList can be shorter, since a dropped file is
    // appended to mFileList alone. Such an entry plays with an empty password. The index must lie
    // inside mFileList.
    const RecordFileObject* entry = index < mFileObjList.size() ? mFileObjList.at(index) : nullptr;
    Play(mFileList.at(index), 0, entry ? entry->m_password : QString());
}

void PreviewVideoFrame::PlayFileList()
{
    // Has to come first: with the handle still open, Play would take a repeat of the same path as
    // a resume and not open the file afresh.
    Stop();
    if (mFilePlayMode == kSingleCircle) {
        // The file that just ended is found again by its path: the list may have
        // changed while it played.
        const int index = mFileList.lastIndexOf(mFilePath);
        if (index >= 0) {
            playEntry(index);
        } else if (!mFilePath.isEmpty()) {
            // No longer listed, so the remembered path and password are used to repeat it.
            Play(mFilePath, 0, mFilePassword);
        }
        return;
    }
    const NextFileChoice choice = ChooseNextFile(mFilePlayMode, mFileList.size(), mCurIndex, [this](int k) {
        const RecordFileObject* entry = k < mFileObjList.size() ? mFileObjList.at(k) : nullptr;
        // An entry without a file object counts as openable; only a known failure is skipped.
        return !entry || !entry->m_openFailed;
    });
    // Stored even when nothing plays, so the next search starts from where this one ended.
    mCurIndex = choice.curIndex;
    if (choice.play >= 0)
        playEntry(choice.play);
}

// ---- Status messages ----

void PreviewVideoFrame::customEvent(QEvent* event)
{
    if (event->type() != static_cast<QEvent::Type>(kZKEventPlayStatus))
        return;
    // The event type is only a number, so the cast confirms the class before its fields are read.
    auto* status = dynamic_cast<QConnectEvent*>(event);
    if (!status)
        return;
    qCDebug(vqPlayerLog) << "-----------GetStatus: " << status->message;
    // An event still queued from an earlier play carries that play's instance and is dropped here;
    // otherwise its end of file could stop the file now playing.
    if (!FromThisPlay(*status, mPlayInstance))
        return;
    onStatus(status->message);
}

void PreviewVideoFrame::onStatus(int status)
{
    switch (status) {
    case kStatusEndOfFile:
        PlayFileList();
        break;
    case kStatusNoResources:
        Stop();
        Msg()->Popup(LoadStringFromID(kNoResourcesTextId), 0);
        break;
    case kStatusReadingStopped:
        // Reading has stopped for a wrong password or an undecryptable frame: the
        // window stops instead of showing a frozen picture, and says why.
        Stop();
        Msg()->Popup(LoadStringFromID(kWrongPasswordTextId), 0);
        break;
    // Only a message: unlike the cases above, this one leaves the play open.
    case kStatusDamagedFrame:
        Msg()->Popup(LoadStringFromID(kDamagedFrameTextId), 0);
        break;
    default:
        break;
    }
}
