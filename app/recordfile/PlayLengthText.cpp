/*
 * Formats lengths and times for display; PlayLengthText() reduces microseconds to seconds and
 * leaves the layout to PlaySecondsText().
 */
#include "recordfile/PlayLengthText.h"

#include <QDateTime>

#include <cstdint>

QString PlaySecondsText(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    // 3725 gives 01:02:05 and 90000 gives 25:00:00; from 100 hours on the first field simply grows
    // wider.
    return QString::asprintf("%02d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>((seconds % 3600) / 60),
                             static_cast<int>(seconds % 60));
}

QString PlayLengthText(quint64 beginUs, quint64 endUs)
{
    // The values are unsigned, so subtracting a later begin would wrap to a huge length.
    if (endUs < beginUs)
        return PlaySecondsText(0);
    // Part seconds are dropped: 1999999 microseconds count as 1 second.
    const auto seconds = static_cast<int32_t>(static_cast<uint32_t>((endUs - beginUs) / 1000000ULL));
    return PlaySecondsText(seconds);
}

QString PlayDateTimeText(quint64 microseconds)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(microseconds / 1000ULL))
        .toString("yyyy-MM-dd hh:mm:ss");
}
