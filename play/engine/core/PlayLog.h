// The play library's log file: timestamped lines, at most 1023 bytes each, appended to
// the file opened by VQPlayInitLog and closed by VQPlayDeinitPlayLib. Without an open
// file, lines are dropped.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace vq {

constexpr size_t kPlayLogLineBuffer = 1024;

// Opens `path` for appending when no log is open and the path is not empty; true when a
// log is open afterwards.
bool PlayLogOpen(const char* path);
void PlayLogClose();
bool PlayLogIsOpen();

// Builds one log line (prefix, message, newline) into `line` (kPlayLogLineBuffer bytes)
// and returns its length.
size_t PlayLogFormatLine(char* line, const char* format, va_list args);

} // namespace vq

void PlayLogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
