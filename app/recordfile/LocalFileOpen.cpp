/*
 * Opens a single recording as a file list of one and reports the outcome in a LocalFileOpen. The
 * entry is filled first, and a refusal ends the call before the adapter is reached. Otherwise the
 * adapter gets the entry, the view and the receiver, and the password bytes are wiped whether or
 * not the open succeeded. EntryRefusalText() turns the refusal into a message for the user.
 */
#include "recordfile/LocalFileOpen.h"

#include "adapter/QZKAdapter.h"
#include "settings/ZKAppSettings.h"

#include <openssl/crypto.h>

#include <cstdint>

namespace {

// Flags of every local open of the player: 0x40 starts playing at once.
constexpr int kLocalPlayFlags = 0x140;

} // namespace

LocalFileOpen OpenLocalRecording(QWidget* view, QObject* receiver, const QString& path, const QString& password)
{
    LocalFileOpen result;
    QZKFileListEntry entry;
    result.fill = QZKFillFileEntry(entry, path, password);
    if (result.fill != QZKEntryFill::Ok) {
        // A refused entry may be partly filled, so all of it is wiped. OPENSSL_cleanse is used
        // because a compiler may drop a plain memset on a variable about to go out of scope.
        OPENSSL_cleanse(&entry, sizeof entry);
        return result;
    }
    PlayPreviewParam preview{};
    preview.window = view;
    preview.syncGroup = nullptr;
    preview.flags = kLocalPlayFlags;
    QZKLocalRecordPlayFileListParam list{};
    // The list only points at the local entry, which therefore has to stay alive and unwiped until
    // the adapter call returns.
    list.entries = &entry;
    list.count = 1;
    list.receiver = receiver;
    list.user = receiver;
    const bool hardware = ZKAppSettings::instance()->m_hardware.value();
    result.handle = QZKAdapterStartLocalFileListPlay(0, &preview, &list, &result.passwordNeeded, hardware);
    OPENSSL_cleanse(entry.password, sizeof entry.password);
    // The instance is taken over only for a successful open; after a failure it stays 0.
    if (result.handle)
        result.playInstance = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(list.playInstance));
    return result;
}

QString EntryRefusalText(QZKEntryFill fill)
{
    switch (fill) {
    case QZKEntryFill::Ok:
        return QString();
    case QZKEntryFill::EmptyPath:
        return QStringLiteral("The file does not exist!");
    case QZKEntryFill::PathTooLong:
        return QStringLiteral("The file path is too long to be opened.");
    case QZKEntryFill::PasswordTooLong:
        return QStringLiteral("The password is too long (at most 63 bytes).");
    }
    return QString();
}
