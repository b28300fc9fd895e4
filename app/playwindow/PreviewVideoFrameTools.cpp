// The play window's tools: digital zoom by dragging over the picture, snapshots,
// local recording of the played file, the display proportion, the file information
// record, files dropped on the window and the idle background of one edition.
#include "log/PlayerLog.h"
#include "playwindow/PreviewVideoFrame.h"

#include "adapter/QZKAdapter.h"
#include "capture/FileSearch.h"
#include "language/XmlLanguage.h"
#include "playwindow/DropRules.h"
#include "playwindow/VideoScreen.h"
#include "popup/Model_MsgHelper.h"
#include "settings/ZKAppSettings.h"

#include <QCursor>
#include <QDebug>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QUrl>

#include <cstring>

namespace {

constexpr int kRecordFailedTextId = 75;
constexpr int kRecordStartedTextId = 76;
// Snapshot of a local play (the other value asks a device).
constexpr int kCaptureOfLocalPlay = 1;
constexpr uint32_t kCaptureValue = 256;
// A drag must leave this many pixels around the press point to select anything.
constexpr int kDragThreshold = 3;

constexpr int kPopupText = 0;
constexpr int kPopupSnapshot = 1;
constexpr int kPopupRecording = 2;

// Zoom wants a draw callback registered; it draws nothing of its own.
void NoDrawing(void*, unsigned, unsigned, void*, unsigned, unsigned) {}

// QRect's right and bottom are the last pixels inside: a rectangle at 10, 20 of size 100 by 50
// gives 10, 20, 109, 69.
tagMYRECT ToViewArea(const QRect& r)
{
    return tagMYRECT{r.left(), r.top(), r.right(), r.bottom()};
}

} // namespace

QString PreviewVideoFrame::getFileSuffix()
{
    return FileSearch::recordFileExtension(ZKAppSettings::instance()->m_recordFileTypeFlag.value());
}

// ---- Zoom ----

void PreviewVideoFrame::Zoom()
{
    // A toggle: the first call turns zoom on, the next turns it off and restores the whole
    // picture. Stop relies on this to end zoom while the handle is still valid.
    if (!mHandle || !mPlayInstance)
        return;
    if (mIsZooming) {
        QZKAdapterPlayRegisterDrawFun(mHandle, play(), nullptr, this, mVideoScreen);
        tagMYRECT whole{0, 0, 0, 0};
        // An empty area with a zero screen size stands for the whole picture, the same request a
        // plain click makes in zoomRelease.
        QZKAdapterSetViewArea(mHandle, play(), whole, 0, 0, 0);
        mVideoScreen->unsetCursor();
        mIsZooming = false;
        return;
    }
    // If the callback is refused, zoom stays off and the cursor is unchanged.
    if (QZKAdapterPlayRegisterDrawFun(mHandle, play(), NoDrawing, this, mVideoScreen) != 0)
        return;
    const QPixmap cursor(":/icons/gray1/cursor.png");
    // The hot spot is the middle of the picture, so the drag starts where the cursor's centre
    // points.
    mVideoScreen->setCursor(QCursor(cursor, cursor.width() / 2, cursor.height() / 2));
    mIsZooming = true;
}

bool PreviewVideoFrame::eventFilter(QObject* watched, QEvent* event)
{
    // Outside zoom the mouse is left alone. During zoom the events are only watched: they still go
    // to the base class at the end and reach the screen.
    if (watched != mVideoScreen || !mIsZooming)
        return QFrame::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const QPoint at = static_cast<QMouseEvent*>(event)->localPos().toPoint();
        mIsDragging = true;
        mPressPoint = at;
        mMovePoint = at;
        break;
    }
    case QEvent::MouseMove: {
        if (!mIsDragging)
            break;
        const QPoint at = static_cast<QMouseEvent*>(event)->localPos().toPoint();
        // Passing the threshold in one direction is enough: from a press at 100, 100 a move to
        // 103, 103 selects nothing, but 104, 100 does.
        if (qAbs(at.x() - mPressPoint.x()) > kDragThreshold || qAbs(at.y() - mPressPoint.y()) > kDragThreshold) {
            mMovePoint = at;
            // Dragging up or left gives a rectangle with negative size; zoomRelease normalizes it
            // before use.
            mZoomRect = QRect(mPressPoint, at);
            mVideoScreen->update();
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        zoomRelease();
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

void PreviewVideoFrame::zoomRelease()
{
    tagMYRECT area = ToViewArea(mZoomRect.normalized());
    // The rectangle is null when the button was released without a real drag, so a plain click
    // returns to the whole picture. Otherwise the screen size goes along, as the area is in screen
    // pixels.
    if (mZoomRect.isNull())
        QZKAdapterSetViewArea(mHandle, play(), area, 0, 0, 0);
    else
        QZKAdapterSetViewArea(mHandle, play(), area, mVideoScreen->width(), mVideoScreen->height(), 0);
    mIsDragging = false;
    // Must be cleared, or the next plain click would zoom to this old selection again.
    mZoomRect = QRect();
    mVideoScreen->update();
}

// ---- Snapshots and recording ----

void PreviewVideoFrame::Capture()
{
    if (!mHandle)
        return;
    const QString name = FileSearch::getCaptureFileName(mFilePath);
    if (name.isEmpty())
        return;
    QZKNetDevCaptureParam param;
    std::memset(&param, 0, sizeof param);
    param.user = this;
    // A name that does not fit the field whole would write somewhere else.
    if (!FileSearch::QMemcpy(param.path, name, sizeof param.path)) {
        Msg()->Popup("Capture Failed", kPopupText);
        return;
    }
    param.flags = kCaptureValue;
    // The adapter answers 0 for success; the snapshot popup then receives the file name instead of
    // a message text.
    if (QZKAdapterCapture(mHandle, &param, kCaptureOfLocalPlay, play()) != 0)
        Msg()->Popup("Capture Failed", kPopupText);
    else
        Msg()->Popup(name, kPopupSnapshot);
}

void PreviewVideoFrame::Record()
{
    if (!mHandle || !mPlayInstance)
        return;
    // The second call ends the recording. The flag drops only when the adapter answers 0, so after
    // a failed stop another call tries to stop again.
    if (mIsRecording) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        if (QZKAdapterStoplocalrecord(mHandle, play(), begin, end, 0, 0) == 0) {
            mIsRecording = false;
            Msg()->Popup(mRecordFileName, kPopupRecording);
        }
        return;
    }
    // The play position goes into the file name, so without one no recording starts.
    const unsigned long long t = QZKAdapterGetCurPlayedTime(mHandle, play(), 256, 0);
    if (t == 0)
        return;
    QString name = FileSearch::getRecordFileName(mFilePath, FileSearch::changeQuint64ToTime(t));
    if (name.isEmpty())
        return;
    // Matches from the last dot to the end, so in cam.1.mp4 only .mp4 gives way to the suffix from
    // the settings.
    name.replace(QRegularExpression("\\.(?!.*\\.).+$"), getFileSuffix());
    mRecordFileName = name;
    // Derived from the final name, so it has to follow the suffix change.
    const QString pictureName = FileSearch::getRecordSnapName(mRecordFileName);

    ZKLocalRecordParamEx param;
    std::memset(&param, 0, sizeof param);
    const bool fits = FileSearch::QMemcpy(param.targetPath, mRecordFileName, sizeof param.targetPath) &&
                      FileSearch::QMemcpy(param.secondName, pictureName, sizeof param.secondName);
    qCDebug(vqPlayerLog).noquote() << "============:mRecordFileName " + mRecordFileName;
    // The adapter is not called when a path did not fit, so no recording starts under a shortened
    // name.
    if (!fits || QZKAdapterStartlocalrecordEx(mHandle, play(), &param) != 0) {
        Msg()->Popup(LoadStringFromID(kRecordFailedTextId), kPopupText);
        return;
    }
    mIsRecording = true;
    Msg()->Popup(LoadStringFromID(kRecordStartedTextId), kPopupText);
}

// ---- Proportion and file information ----

void PreviewVideoFrame::renderProportion()
{
    if (!mHandle || !mPlayInstance)
        return;
    // Each call moves one step round the cycle 0, 2, 3 and back to 0, then sends the new value.
    switch (mProportion) {
    case 0:
        mProportion = 2;
        break;
    case 2:
        mProportion = 3;
        break;
    case 3:
        mProportion = 0;
        break;
    default:
        break;
    }
    QZKAdapterChangeRenderProportion(mHandle, play(), mProportion);
}

VQPlayGetFileInfoParam PreviewVideoFrame::ShowFileInfo()
{
    VQPlayGetFileInfoParam param;
    // Zeroed first, so fields that the adapter does not fill read as 0 for the caller.
    std::memset(&param, 0, sizeof param);
    FileSearch::QMemcpy(param.path, mFilePath, sizeof param.path);
    QZKAdapterGetFileInfo(mHandle, &param);
    qCDebug(vqPlayerLog) << "param.time = " << param.beginTime;
    return param;
}

// ---- Painting and drops ----

void PreviewVideoFrame::paintEvent(QPaintEvent* event)
{
    // Idle background for this edition only, stretched to the window size without keeping its
    // proportions.
    if (ZKAppSettings::instance()->m_bOBRU && !mIsPlaying) {
        QPainter painter(this);
        const QPixmap background(":/icons/gray1/background.png");
        painter.drawPixmap(rect(), background.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        event->accept();
        return;
    }
    QFrame::paintEvent(event);
}

void PreviewVideoFrame::dragEnterEvent(QDragEnterEvent* event)
{
    // Every drag is accepted at this point; the path is checked only on dropping.
    event->acceptProposedAction();
}

void PreviewVideoFrame::dropEvent(QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    if (!data)
        return;
    QString path;
    // Of several dropped URLs only the first counts, and one that is not a local file gives an
    // empty path and ends below. A row dragged from the file list carries its path as plain text
    // instead.
    if (data->hasUrls() && !data->urls().isEmpty())
        path = data->urls().first().toLocalFile();
    else
        path = data->text();
    if (path.isEmpty())
        return;
    if (!AcceptsDroppedPath(path, *ZKAppSettings::instance()))
        return;
    // A path new to this window is appended and announced on its own first. The second signal,
    // which also names the window, follows for known paths too.
    if (!mFileList.contains(path)) {
        mFileList.append(path);
        emit dropFileToScreen(path);
    }
    emit dropFileToScreen(this, path);
}
