/*
 * Loads and stores the saved paths as plain text lines. Reading goes line by line through
 * ReadWholeLine, which caps the memory used, and writing replaces the whole file. Neither
 * direction checks that a listed path exists.
 */
#include "opening/SavedFileList.h"

#include "log/PlayerLog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

const char kSavedFileListName[] = "/recordfiles.dat";

// Reads one line into `line` ("\n" kept); a line longer than the limit is read to
// its end and reported as too long. False at the end of the file.
bool ReadWholeLine(QFile& file, QByteArray& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    char chunk[4096];
    bool readAny = false;
    for (;;) {
        // readLine stores at most 4095 bytes and a closing zero, so a 10000-byte line arrives in
        // pieces of 4095, 4095 and 1810.
        const qint64 n = file.readLine(chunk, sizeof chunk);
        // A last line without "\n" still counts: readAny is then true at the end of the file.
        if (n <= 0)
            return readAny;
        readAny = true;
        if (!tooLong) {
            // Once over the limit, the rest of the line is still consumed but dropped, so the next
            // call starts at a new line.
            if (line.size() + n > kSavedFileListMaxLine) {
                tooLong = true;
                line.clear();
            } else {
                line.append(chunk, static_cast<int>(n));
            }
        }
        if (chunk[n - 1] == '\n')
            return true;
    }
}

} // namespace

QString SavedFileListPath()
{
    return QCoreApplication::applicationDirPath() + kSavedFileListName;
}

QStringList ReadSavedFileList(const QString& path)
{
    QStringList paths;
    if (!QFileInfo(path).isFile())
        return paths;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return paths;
    QByteArray line;
    bool tooLong = false;
    while (ReadWholeLine(file, line, tooLong)) {
        if (tooLong) {
            qCDebug(vqPlayerLog) << "recordfiles.dat: a line of more than" << kSavedFileListMaxLine << "bytes skipped";
            continue;
        }
        QString text = QString::fromLocal8Bit(line);
        text.remove(QLatin1Char('\n'));
        if (!text.isEmpty())
            paths.append(text);
    }
    return paths;
}

bool WriteSavedFileList(const QString& path, const QStringList& paths)
{
    const QFileInfo info(path);
    QFile file(path);
    // The file type is tested before opening, since opening a FIFO for writing could block.
    if ((info.exists() && !info.isFile()) || !file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCDebug(vqPlayerLog) << "file open fail";
        return false;
    }
    bool ok = true;
    for (const QString& p : paths) {
        qCDebug(vqPlayerLog).noquote() << p;
        const QByteArray bytes = p.toLocal8Bit() + '\n';
        if (file.write(bytes) != bytes.size())
            ok = false;
    }
    // Closing flushes buffered bytes, so an error such as a full disk may show up only here.
    file.close();
    if (file.error() != QFileDevice::NoError)
        ok = false;
    return ok;
}
