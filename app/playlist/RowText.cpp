/*
 * Pure calculations for a row, with no state: a shortened name, a time text in seconds and a bar
 * width.
 */
#include "playlist/RowText.h"

#include <QStringList>

#include <climits>
#include <cmath>

namespace playlist {

QString ShortenedFileName(const QString& name)
{
    if (name.size() <= kMaxShownNameLength)
        return name;
    return name.left(kNameHeadLength) + "..." + name.right(kNameTailLength);
}

qint64 TimeTextSeconds(const QString& text)
{
    if (text.isEmpty())
        return 0;
    const QStringList parts = text.split(':');
    static const qint64 kWeights[] = {1, 60, 3600};
    qint64 seconds = 0;
    // "1:02:03" gives 3 + 2 * 60 + 1 * 3600 = 3723; parts left of the hours are ignored.
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        bool ok = false;
        const qint64 value = parts.at(parts.size() - 1 - i).toLongLong(&ok, 10);
        if (ok)
            seconds += value * kWeights[i];
    }
    return seconds;
}

int PlayedBarWidth(int rowWidth, qint64 playedSeconds, qint64 totalSeconds)
{
    if (totalSeconds <= 0)
        return -1;
    const double fraction = double(playedSeconds) / double(totalSeconds);
    // Row width 400, half played: -265 * 0.5 = -132.5 is truncated to -132, which gives 268.
    const double width = double(rowWidth) + std::trunc(-double(kBarShortfall) * (1.0 - fraction));
    if (!(width > 0.0) || width > double(INT_MAX))
        return -1;
    return int(width);
}

} // namespace playlist
