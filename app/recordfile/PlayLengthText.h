// Texts of play lengths and positions: "hh:mm:ss" with hours not wrapped at 24.
#pragma once

#include <QString>

// "%02d:%02d:%02d" of a number of whole seconds (negative values show 00:00:00).
QString PlaySecondsText(qint64 seconds);
// The length from begin to end (microseconds), in whole seconds taken as a signed
// 32-bit number. An end before its begin has no meaningful length and shows 00:00:00.
QString PlayLengthText(quint64 beginUs, quint64 endUs);
// A time in microseconds since 1970 as local "yyyy-MM-dd hh:mm:ss".
QString PlayDateTimeText(quint64 microseconds);
