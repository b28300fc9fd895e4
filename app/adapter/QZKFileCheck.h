// What the adapter accepts as a file to open: a path and a password that fit the play
// library's fields whole (a text that does not fit is refused, never cut), naming a
// regular file (never a FIFO, a device or a folder, which could block or mislead the
// reader).
#pragma once

#include "adapter/QZKAdapterTypes.h"

#include <QString>

#include <cstddef>

enum class QZKEntryFill {
    Ok,
    EmptyPath,
    PathTooLong,      // 1024 UTF-8 bytes or more
    PasswordTooLong,  // 64 UTF-8 bytes or more
};

// Zeroes the entry and fills path and password as UTF-8. On any result but Ok the
// entry stays zeroed; the caller shows why (the adapter shows no messages).
QZKEntryFill QZKFillFileEntry(QZKFileListEntry& entry, const QString& path, const QString& password = QString());

// True when the field holds a NUL within its capacity.
bool QZKFieldTerminated(const char* field, size_t capacity);
// True for a regular file (symbolic links followed).
bool QZKIsRegularFile(const char* path);
// A path field that is terminated, not empty and names a regular file.
bool QZKUsablePath(const char* field, size_t capacity);
// An entry whose path is usable and whose password is terminated.
bool QZKUsableEntry(const QZKFileListEntry& entry);
