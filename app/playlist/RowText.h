// Texts and measures of one file-list row that need no widget.
#pragma once

#include <QString>

namespace playlist {

// Names up to this many characters are shown whole.
constexpr int kMaxShownNameLength = 20;
constexpr int kNameHeadLength = 8;
constexpr int kNameTailLength = 7;
// The played-part picture is this much narrower than the row at the start of a file.
constexpr int kBarShortfall = 265;

// The name as the row shows it: whole up to 20 characters, otherwise its first 8
// characters, "..." and its last 7.
QString ShortenedFileName(const QString& name);

// Seconds of a time text "hours:minutes:seconds" (the parts read from the right
// as seconds, minutes and hours, each a decimal number). An empty text or a part
// that is no number counts 0.
qint64 TimeTextSeconds(const QString& text);

// Width of the played-part picture for a row of the given width: the row's width
// less 265 pixels at the start, the full width at the end (truncated toward
// zero). -1 when there is nothing meaningful to draw (no total length, or a
// width that is not positive).
int PlayedBarWidth(int rowWidth, qint64 playedSeconds, qint64 totalSeconds);

} // namespace playlist
