/*
 * Gathers what the file list shows about one recording by opening it briefly without a window. The
 * constructor derives name and size from the path, then getVideoInfo() probes the file without a
 * password. If that fails for want of one, verifyPassword() repeats the probe with the user's
 * password and fills in the length. Both close the probe through ReadRangeAndClose(), so no handle
 * outlives the call.
 */
#include "recordfile/RecordFileObject.h"

#include "adapter/QZKAdapter.h"
#include "log/PlayerLog.h"
#include "popup/Model_MsgHelper.h"
#include "recordfile/LocalFileOpen.h"
#include "recordfile/PlayLengthText.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// Both times are in microseconds, the unit the text functions expect.
struct TimeRange {
    unsigned long long begin = 0;
    unsigned long long end = 0;
};

// Reads the time range of an open probe and closes it; a failed read leaves 0 and 0.
TimeRange ReadRangeAndClose(const LocalFileOpen& open)
{
    TimeRange range;
    QZKAdapterGetPlayTimeRange(open.handle, static_cast<unsigned long>(open.playInstance), range.begin, range.end);
    qCDebug(vqPlayerLog).noquote() << "m_beginTime = " << range.begin << "m_endTime" << range.end;
    // The handle is finished after this; callers may use only the returned range.
    QZKAdapterStopLocalPlayHandle(open.handle);
    return range;
}

} // namespace

RecordFileObject::RecordFileObject(const QString& path, QObject* parent) : QObject(parent), m_filePath(path)
{
    const int slash = path.lastIndexOf('/');
    // "/rec/a.mp4" gives "a.mp4"; a path without a slash is taken whole.
    m_fileName = slash < 0 ? path : path.mid(slash + 1);
    const QFileInfo info(path);
    m_fileSize = CalculateFileSize(info.exists() ? static_cast<quint64>(info.size()) : 0);
    // The probe comes last because it reads m_filePath and passes this object to the adapter as
    // receiver.
    getVideoInfo();
}

RecordFileObject::~RecordFileObject()
{
    qCDebug(vqPlayerLog) << "RecordFileObject::~RecordFileObject()";
}

QString RecordFileObject::CalculateFileSize(quint64 bytes)
{
    constexpr quint64 kKiB = 1024ULL;
    constexpr quint64 kMiB = kKiB * 1024ULL;
    constexpr quint64 kGiB = kMiB * 1024ULL;
    const double value = static_cast<double>(bytes);
    // The comparisons are strict, so 1023 bytes show as "1023.0B" and 1024 as "1.0KB". Each limit
    // is the first size of the next unit.
    if (bytes < kKiB)
        return QString::asprintf("%.1fB", value);
    if (bytes < kMiB)
        return QString::asprintf("%.1fKB", value / 1024.0);
    if (bytes < kGiB)
        return QString::asprintf("%.2fMB", value / 1024.0 / 1024.0);
    return QString::asprintf("%.2fGB", value / 1024.0 / 1024.0 / 1024.0);
}

void RecordFileObject::getVideoInfo()
{
    qCDebug(vqPlayerLog).noquote() << "listInfo.sFilePath = " + m_filePath;
    const LocalFileOpen open = OpenLocalRecording(nullptr, this, m_filePath);
    if (open.fill == QZKEntryFill::PathTooLong)
        Msg()->Popup(EntryRefusalText(open.fill), 0);
    // Set before the handle is checked, because a missing password is itself a reason for the open
    // to fail and the flag must survive the early return.
    m_needPassword = open.passwordNeeded;
    if (!open.handle) {
        m_openFailed = true;
        return;
    }
    const TimeRange range = ReadRangeAndClose(open);
    m_timeRange = PlayDateTimeText(range.begin) + "/" + PlayDateTimeText(range.end);
    m_TotalTime = PlayLengthText(range.begin, range.end);
    m_openFailed = false;
}

bool RecordFileObject::verifyPassword(const QString& password)
{
    qCDebug(vqPlayerLog).noquote() << "listInfo.sFilePath = " + m_filePath;
    const LocalFileOpen open = OpenLocalRecording(nullptr, this, m_filePath, password);
    // A refused entry brings up a message, while a password that does not open the file only
    // returns false, leaving it to the caller to tell the user.
    if (open.fill != QZKEntryFill::Ok) {
        Msg()->Popup(EntryRefusalText(open.fill), 0);
        return false;
    }
    if (!open.handle)
        return false;
    const TimeRange range = ReadRangeAndClose(open);
    m_TotalTime = PlayLengthText(range.begin, range.end);
    m_openFailed = false;
    m_password = password;
    // Emitted after the fields are set, so that connected slots read the new length, state and
    // password.
    emit refreshFileInfo();
    return true;
}
