/*
 * Appends timestamped lines to one shared log file, whose handle is read and changed only under
 * g_logMutex. PlayLogPrintf first asks whether a file is open, builds the line in a stack buffer
 * without the lock, then locks to write it.
 */
#include "core/PlayLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {

std::mutex g_logMutex;
FILE* gVQPlayLogFile = nullptr; // guarded by g_logMutex

} // namespace

namespace vq {

bool PlayLogOpen(const char* path)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!gVQPlayLogFile && path && *path)
        gVQPlayLogFile = std::fopen(path, "a");
    return gVQPlayLogFile != nullptr;
}

void PlayLogClose()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (gVQPlayLogFile) {
        std::fclose(gVQPlayLogFile);
        gVQPlayLogFile = nullptr;
    }
}

bool PlayLogIsOpen()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return gVQPlayLogFile != nullptr;
}

size_t PlayLogFormatLine(char* line, const char* format, va_list args)
{
    // Zeroed first because the newline added at the end overwrites vsnprintf's terminator; the
    // zero byte after it then ends the string.
    std::memset(line, 0, kPlayLogLineBuffer);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    const int prefix = std::snprintf(line, kPlayLogLineBuffer, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ",
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                     local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    const size_t used = prefix > 0 ? static_cast<size_t>(prefix) : 0;
    const int n = format ? std::vsnprintf(line + used, kPlayLogLineBuffer - used, format, args) : -1;
    // The usual prefix takes 26 bytes. A message of 996 gives 1022, so the newline still fits at
    // index 1022; one of 997 gives 1023 and is cut.
    if (n < 0 || used + static_cast<size_t>(n) >= kPlayLogLineBuffer - 1) {
        // Cut: the line ends with a newline in its last byte before the terminator.
        line[kPlayLogLineBuffer - 2] = '\n';
        line[kPlayLogLineBuffer - 1] = '\0';
        return kPlayLogLineBuffer - 1;
    }
    size_t length = used + static_cast<size_t>(n);
    if (length == 0 || line[length - 1] != '\n')
        line[length++] = '\n';
    return length;
}

} // namespace vq

void PlayLogPrintf(const char* format, ...)
{
    if (!vq::PlayLogIsOpen())
        return;
    char line[vq::kPlayLogLineBuffer];
    va_list args;
    va_start(args, format);
    const size_t length = vq::PlayLogFormatLine(line, format, args);
    va_end(args);
    // Formatting happens outside the lock; the file is checked again under it.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (gVQPlayLogFile) {
        std::fwrite(line, 1, length, gVQPlayLogFile);
        // Flushed line by line, so what was logged before a crash has already left the stdio
        // buffer.
        std::fflush(gVQPlayLogFile);
    }
}
