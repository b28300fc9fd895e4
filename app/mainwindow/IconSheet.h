// The style sheet that puts one of the bundle's gray icons on a button.
#pragma once

#include <QString>

// "background-image:url(:/icons/gray1/<file>)", ending in ");" where the form asks.
inline QString IconSheet(const char* file, bool withSemicolon = false)
{
    return QStringLiteral("background-image:url(:/icons/gray1/") + QLatin1String(file) +
           (withSemicolon ? QStringLiteral(");") : QStringLiteral(")"));
}
