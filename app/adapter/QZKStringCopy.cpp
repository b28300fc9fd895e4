/*
 * Copies a text into a fixed field and fills the rest with zeros, so nothing of an older, longer
 * text remains. An empty source leaves the field as it was.
 */
#include "adapter/QZKStringCopy.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

void QMemcpy(char* dst, QString& src, int size)
{
    if (!dst || src.isEmpty() || size <= 0)
        return;
    std::memset(dst, 0, static_cast<size_t>(size));
    const QByteArray bytes = src.toLatin1();
    // With size 8, a 9-byte text gives 7 bytes and a NUL.
    const int count = std::min(bytes.size(), size - 1);
    std::memcpy(dst, bytes.constData(), static_cast<size_t>(count));
}

void QMemcpy(char* dst, char* src, int size)
{
    if (!dst || !src || src[0] == '\0' || size <= 0)
        return;
    const void* end = std::memchr(src, '\0', static_cast<size_t>(size));
    const size_t count = end ? static_cast<size_t>(static_cast<const char*>(end) - src) : static_cast<size_t>(size);
    // Source and destination may be the same field.
    std::memmove(dst, src, count);
    // Zeroing comes after the move, since clearing dst first would wipe a source in the same
    // field.
    std::memset(dst + count, 0, static_cast<size_t>(size) - count);
}
