/*
 * Builds the paths under which new snapshots and recordings are saved, and holds small helpers for
 * times and text fields. Both name builders get the day folder first, then draw stamps until one
 * names no existing file. The stamps come from one static time and counter shared by both kinds,
 * so a snapshot and a recording made in the same second differ. No file is created here; that is
 * left to the caller.
 */
#include "capture/FileSearch.h"

#include "log/PlayerLog.h"
#include "popup/Model_MsgHelper.h"
#include "settings/ZKAppSettings.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstring>
#include <initializer_list>

// The whole second of the last stamp, invalid until the first one is made. Together with
// suffixNumber it decides the next stamp.
QTime FileSearch::lastTime;
int FileSearch::suffixNumber = 0;
QMutex FileSearch::numberMutex;
QMutex FileSearch::timeMutex;

namespace {

constexpr int kLastSuffix = 999;
// Stamps tried for one name before giving up when every one names an existing
// file (a thousand per second of the folder's day).
constexpr int kMaxNameAttempts = 20000;

// Read only through now(), which serves snapshot names; recording names use the time their caller
// passes in.
FileSearch::Clock g_clock = nullptr;

QDateTime now()
{
    return g_clock ? g_clock() : QDateTime::currentDateTime();
}

// The file name without its folder, up to its last "." (all of it without one).
QString baseName(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    // Only the last extension goes: "a.b.avf" gives "a.b".
    const int dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.left(dot);
}

// A name is taken when a file exists under any of the extensions the stem may
// end up with (the recording's container may still change it).
bool stemTaken(const QString& stem, std::initializer_list<QString> extensions)
{
    for (const QString& ext : extensions) {
        if (QFileInfo::exists(stem + ext))
            return true;
    }
    return false;
}

} // namespace

QString FileSearch::generateFilePath(const QDateTime& time, int type)
{
    ZKAppSettings* settings = ZKAppSettings::instance();
    QString dir;
    if (type == Picture)
        dir = settings->m_picturePath.value();
    else if (type == Video)
        dir = settings->m_videoPath.value();
    else
        return QString();
    if (dir.isEmpty()) {
        *Msg() << QStringLiteral("dir is Empty");
        return QString();
    }
    if (!dir.endsWith('/'))
        dir += '/';
    dir += time.date().toString("yyyyMMdd");
    // mkpath also creates missing parent folders. The returned path has no trailing slash, so the
    // name builders add one.
    if (QDir(dir).exists() || QDir().mkpath(dir)) {
        qCDebug(vqPlayerLog).noquote() << "====================dirStr: " + dir;
        return dir;
    }
    return QString();
}

// The first stamp in a second is plain, as in 20240305100005, and the next ones end in _001, _002
// and so on. After _999 the stamp moves ahead to the plain 20240305100006, even if the clock still
// shows second 05.
QString FileSearch::createGeneralFileName(const QDateTime& time)
{
    const QTime given = time.time();
    // Milliseconds are dropped so that calls within one second compare equal to lastTime.
    QTime t(given.hour(), given.minute(), given.second(), 0);
    // A time behind the last stamp, after a rollover or a clock set back, continues from that
    // stamp instead of reusing an older one.
    if (lastTime.isValid() && lastTime > t)
        t = lastTime;
    if (suffixNumber >= kLastSuffix && t == lastTime) {
        {
            QMutexLocker lock(&numberMutex);
            // The increment below turns -1 into 0, so the new second starts without a suffix.
            suffixNumber = -1;
        }
        t = t.addSecs(1);
        QMutexLocker lock(&timeMutex);
        lastTime = lastTime.addSecs(1);
    }
    if (t == lastTime) {
        int suffix;
        {
            QMutexLocker lock(&numberMutex);
            suffix = ++suffixNumber;
        }
        // The counter travels in the millisecond field, so "zzz" prints it with three digits: 7
        // becomes _007. That field ends at 999, hence kLastSuffix.
        const QTime stamped(t.hour(), t.minute(), t.second(), suffix);
        const QDateTime out(time.date(), stamped, time.timeSpec());
        return out.toString(suffix != 0 ? "yyyyMMddhhmmss_zzz" : "yyyyMMddhhmmss");
    }
    {
        QMutexLocker lock(&numberMutex);
        suffixNumber = 0;
    }
    {
        QMutexLocker lock(&timeMutex);
        lastTime = t;
    }
    return QDateTime(time.date(), t, time.timeSpec()).toString("yyyyMMddhhmmss");
}

QString FileSearch::getCaptureFileName(const QString& sourcePath)
{
    const QString base = baseName(sourcePath);
    // Read once, so that the folder's date and the stamp come from the same moment.
    const QDateTime taken = now();
    const QString folder = generateFilePath(taken, Picture);
    if (folder.isEmpty())
        return QString();
    const QString prefix = folder + "/" + base + "_" + QString::number(kCaptureNumber) + "_";
    // Each attempt uses up a stamp, which steps past files left by an earlier run. For "cam.avf"
    // the first name could be cam_512_20240305100005.png.
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const QString path = prefix + createGeneralFileName(taken) + ".png";
        if (!QFileInfo::exists(path))
            return path;
    }
    return QString();
}

QString FileSearch::getRecordFileName(const QString& sourcePath, QDateTime time)
{
    const int dot = sourcePath.lastIndexOf('.');
    const QString extension = dot < 0 ? QString() : sourcePath.mid(dot);
    const QString base = baseName(sourcePath);
    const QString folder = generateFilePath(time, Video);
    if (folder.isEmpty())
        return QString();
    const QString prefix = folder + "/" + base + "_" + QString::number(kRecordNumber) + "_";
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const QString stem = prefix + createGeneralFileName(time);
        // ".png" is tested too because getRecordSnapName puts the recording's snapshot at the same
        // stem.
        if (!stemTaken(stem, {extension, ".avf", ".vy", ".avi", ".mp4", ".png"}))
            return stem + extension;
    }
    return QString();
}

QString FileSearch::getRecordSnapName(const QString& recordPath)
{
    const int dot = recordPath.lastIndexOf('.');
    return (dot < 0 ? recordPath : recordPath.left(dot)) + ".png";
}

// 1499999 gives second 1 and 1500000 gives second 2.
QDateTime FileSearch::changeQuint64ToTime(quint64 microseconds)
{
    // Rounded to the nearest second without overflowing near the top of the range.
    const quint64 seconds = microseconds / 1000000u + (microseconds % 1000000u >= 500000u ? 1u : 0u);
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds), Qt::UTC);
}

bool FileSearch::QMemcpy(char* target, const QString& text, int size)
{
    if (!target || size < 1 || text.isEmpty())
        return false;
    const QByteArray bytes = text.toUtf8();
    // One byte stays free for the terminating zero. With "aé" (3 bytes) and size 3, n starts at 2,
    // inside the "é", and backs up to 1: only "a" is copied and the result is false.
    int n = bytes.size() < size - 1 ? bytes.size() : size - 1;
    // Back up to the start of a character that would be cut.
    while (n > 0 && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80)
        --n;
    std::memset(target, 0, static_cast<size_t>(size));
    std::memcpy(target, bytes.constData(), static_cast<size_t>(n));
    return n == bytes.size();
}

QString FileSearch::recordFileExtension(int recordFileTypeFlag)
{
    switch (recordFileTypeFlag) {
    case 0:
        return ".avf";
    case 1:
        return ".vy";
    case 2:
        return ".avi";
    default:
        return ".mp4";
    }
}

void FileSearch::setClock(Clock clock)
{
    g_clock = clock;
}

void FileSearch::resetStamps()
{
    // The only place that holds both mutexes at once; createGeneralFileName releases one before
    // taking the other.
    QMutexLocker numberLock(&numberMutex);
    QMutexLocker timeLock(&timeMutex);
    suffixNumber = 0;
    lastTime = QTime();
}
