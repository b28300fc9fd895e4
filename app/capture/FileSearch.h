// Names of snapshots and local recordings: one folder per day under the picture
// or video folder of the settings, and a time stamp that never repeats within a
// run ("yyyyMMddhhmmss", then "_001" to "_999" within the same second).
#pragma once

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTime>

class FileSearch : public QObject
{
public:
    enum BaseType {
        Picture = 0, // "file/picture"
        Video = 1,   // "file/video"
    };

    // Middle number of snapshot and recording names.
    static constexpr int kCaptureNumber = 512;
    static constexpr int kRecordNumber = 1025;

    // The day folder of `time` under the chosen folder, created when missing;
    // empty on failure ("dir is Empty" is shown for an empty folder setting).
    static QString generateFilePath(const QDateTime& time, int type);
    // The unique stamp for `time`.
    static QString createGeneralFileName(const QDateTime& time);
    // Full path of a new ".png" snapshot of the source file, taken now.
    static QString getCaptureFileName(const QString& sourcePath);
    // Full path of a new recording cut from the source file at `time`, with the
    // source's extension; the caller puts the container's extension in its place.
    static QString getRecordFileName(const QString& sourcePath, QDateTime time);
    // The snapshot that goes with a recording: its path with ".png" in place of
    // the extension.
    static QString getRecordSnapName(const QString& recordPath);
    // A play position in microseconds since 1970, rounded to whole seconds, in UTC.
    static QDateTime changeQuint64ToTime(quint64 microseconds);
    // Copies the UTF-8 text into a field of `size` bytes: the field is zeroed,
    // then at most size - 1 bytes are copied, never cutting a character. A null
    // target, a size below 1 or an empty text leave the field untouched. Returns
    // true when the whole text fitted.
    static bool QMemcpy(char* target, const QString& text, int size);

    // Extension of local recordings for the setting "RecordFileTypeFlag".
    static QString recordFileExtension(int recordFileTypeFlag);

    // Where "now" comes from; nullptr restores the system clock. For tests.
    using Clock = QDateTime (*)();
    static void setClock(Clock clock);
    // Forgets the stamps handed out. For tests; the program never resets them.
    static void resetStamps();

    static QTime lastTime;
    static int suffixNumber;
    static QMutex numberMutex;
    static QMutex timeMutex;
};
