// The saved file list "recordfiles.dat" beside the executable: one path per line,
// each ended by "\n", in the local 8-bit encoding (UTF-8 from start-up on).
#pragma once

#include <QString>
#include <QStringList>

// A line longer than this cannot name a file; it is skipped whole, so that a
// damaged file never makes the reader hold more than this at once.
constexpr qint64 kSavedFileListMaxLine = 64 * 1024;

// The saved list's path: the executable's folder + "/recordfiles.dat".
QString SavedFileListPath();

// The paths of the saved list, one per whole line, "\n" removed; blank lines add
// nothing. Nothing when the file is missing, is no regular file (a FIFO or a
// device would block or never end) or cannot be opened.
QStringList ReadSavedFileList(const QString& path);

// Writes the paths, truncating the file. False (with the debug line "file open
// fail") when it cannot be opened or is no regular file, or when a write fails.
bool WriteSavedFileList(const QString& path, const QStringList& paths);
