/*
 * Converts one recording by letting the play library write a temporary file that is renamed to the
 * target at the end. start() opens the source, then hands the library a record with the callback
 * and this object. The callback runs on a library thread and only passes the first end code to the
 * notice; the owner then calls finish(), which stops the copy, checks the file and renames it. The
 * destructor undoes whatever is left.
 */
#include "settings_dialog/FileConversion.h"

#include "adapter/QZKAdapter.h"
#include "adapter/QZKFileCheck.h"
#include "log/PlayerLog.h"
#include "settings_dialog/ConvertNaming.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr int kConvertComplete = 100;
// No window, no sync group: the play instance only reads the source.
constexpr int kConvertPreviewFlags = 0x140;

// The path as UTF-8 in a field of the conversion record, whole or not at all.
bool CopyPathField(char (&field)[kZKPathCapacity], const QString& path)
{
    const QByteArray bytes = path.toUtf8();
    // The size is counted in UTF-8 bytes, not characters, and one byte stays reserved for the
    // terminator.
    if (bytes.isEmpty() || bytes.size() >= kZKPathCapacity)
        return false;
    std::memcpy(field, bytes.constData(), static_cast<size_t>(bytes.size()));
    field[bytes.size()] = '\0';
    return true;
}

} // namespace

FileConversion::FileConversion(quint64 id, const QString& source, const QString& target, EndNotice notice)
    : m_id(id), m_source(source), m_target(target), m_notice(std::move(notice))
{
}

FileConversion::~FileConversion()
{
    // Stopping comes first, so that the library has closed the temporary file before it is
    // removed. After a successful finish() the name is empty and nothing is removed.
    stopAndRelease();
    if (!m_temporary.isEmpty() && QFileInfo::exists(m_temporary))
        QFile::remove(m_temporary);
}

FileConversion::StartResult FileConversion::start(bool hardwareDecode, QObject* receiver)
{
    m_temporary = ConvertTemporaryPath(m_target);

    QZKFileListEntry entry;
    if (QZKFillFileEntry(entry, m_source) != QZKEntryFill::Ok)
        return StartResult::PathTooLong;
    // The record and its 256 further bytes, zeroed.
    struct ConvertRecord {
        // Must stay the first member, because the library gets the address of this part with the
        // reserved bytes behind it.
        QZKConvertParam param;
        char reserved[256];
    };
    auto record = std::make_unique<ConvertRecord>();
    std::memset(record.get(), 0, sizeof *record);
    if (!CopyPathField(record->param.source, m_source) || !CopyPathField(record->param.target, m_temporary))
        return StartResult::PathTooLong;

    qCDebug(vqPlayerLog).noquote() << "Convert listInfo.sFilePath = " + m_source;
    PlayPreviewParam preview{nullptr, nullptr, kConvertPreviewFlags};
    QZKLocalRecordPlayFileListParam list{};
    list.entries = &entry;
    list.count = 1;
    list.receiver = receiver;
    list.user = receiver;
    bool passwordNeeded = false;
    m_handle = QZKAdapterStartLocalFileListPlay(0, &preview, &list, &passwordNeeded, hardwareDecode);
    if (!m_handle)
        return StartResult::OpenFailed;
    m_play = reinterpret_cast<unsigned long>(list.playInstance);

    record->param.playInstance = list.playInstance;
    // The library hands this pointer back from its own thread, so the object must not move or die
    // before the stop call has returned.
    record->param.user = this;
    record->param.callback = &FileConversion::ProgressCallback;
    if (QZKAdapterPlayConvertFileStart(m_handle, &record->param) != 0)
        return StartResult::StartRefused;
    m_started = true;
    return StartResult::Started;
}

int FileConversion::ProgressCallback(int code, void* user)
{
    auto* conversion = static_cast<FileConversion*>(user);
    // Code 42 is dropped as progress, 100 ends as complete, and -1 ends as failed.
    if (!conversion || (code != kConvertComplete && code >= 0))
        return 0;
    // One end per conversion, whatever the library sends after it.
    if (conversion->m_ended.exchange(true))
        return 0;
    if (conversion->m_notice)
        conversion->m_notice(conversion->m_id, code == kConvertComplete);
    return 0;
}

bool FileConversion::finish(bool reportedComplete)
{
    // Must precede the size check and the rename, which need a closed file. When a check below
    // fails, the name is kept and the destructor removes the file.
    stopAndRelease();
    if (!reportedComplete || !QFileInfo(m_temporary).isFile() || QFileInfo(m_temporary).size() <= 0)
        return false;
    // rename() replaces an earlier target in one step.
    if (std::rename(QFile::encodeName(m_temporary).constData(), QFile::encodeName(m_target).constData()) != 0)
        return false;
    // Once renamed, the name is free for another conversion, whose file the destructor must not
    // delete.
    m_temporary.clear();
    return true;
}

void FileConversion::stopAndRelease()
{
    // Clearing the flag and the handle makes a second call harmless, as when the destructor
    // follows finish(). The copy is stopped before the handle it runs on is released.
    if (m_started) {
        // Returns once the library's copy task has ended and closed both files.
        QZKAdapterPlayConvertFileStop(m_handle, m_play);
        m_started = false;
    }
    if (m_handle) {
        QZKAdapterStopLocalPlayHandle(m_handle);
        m_handle = nullptr;
        m_play = 0;
    }
}
