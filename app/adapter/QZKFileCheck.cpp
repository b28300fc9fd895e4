/*
 * Fills fixed-size file list entries from Qt strings and checks entries before use. Filling
 * measures the UTF-8 bytes first and writes both fields or neither. The checks establish that a
 * field is terminated before reading it as a string.
 */
#include "adapter/QZKFileCheck.h"

#include <QByteArray>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>

namespace {

void CopyField(char* field, const QByteArray& bytes)
{
    std::memcpy(field, bytes.constData(), static_cast<size_t>(bytes.size()));
    field[bytes.size()] = '\0';
}

} // namespace

QZKEntryFill QZKFillFileEntry(QZKFileListEntry& entry, const QString& path, const QString& password)
{
    std::memset(&entry, 0, sizeof entry);
    const QByteArray pathBytes = path.toUtf8();
    QByteArray passwordBytes = password.toUtf8();
    QZKEntryFill result = QZKEntryFill::Ok;
    // Sizes are in bytes, not characters, and a text as long as its field is refused because the
    // NUL needs the last byte.
    if (pathBytes.isEmpty())
        result = QZKEntryFill::EmptyPath;
    else if (pathBytes.size() >= static_cast<int>(sizeof entry.path))
        result = QZKEntryFill::PathTooLong;
    else if (passwordBytes.size() >= static_cast<int>(sizeof entry.password))
        result = QZKEntryFill::PasswordTooLong;
    if (result == QZKEntryFill::Ok) {
        CopyField(entry.path, pathBytes);
        CopyField(entry.password, passwordBytes);
    }
    // Reached on refusal too, so the temporary UTF-8 password is wiped on every result; the
    // caller's string and the entry keep theirs.
    if (!passwordBytes.isEmpty())
        OPENSSL_cleanse(passwordBytes.data(), static_cast<size_t>(passwordBytes.size()));
    return result;
}

bool QZKFieldTerminated(const char* field, size_t capacity)
{
    return field && std::memchr(field, '\0', capacity) != nullptr;
}

bool QZKIsRegularFile(const char* path)
{
    struct stat info;
    return path && path[0] != '\0' && ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool QZKUsablePath(const char* field, size_t capacity)
{
    // The order matters: stat() would read past an unterminated field.
    return QZKFieldTerminated(field, capacity) && QZKIsRegularFile(field);
}

bool QZKUsableEntry(const QZKFileListEntry& entry)
{
    return QZKUsablePath(entry.path, sizeof entry.path) &&
           QZKFieldTerminated(entry.password, sizeof entry.password);
}
