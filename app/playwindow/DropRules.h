// Which dropped paths a play window takes: the path must contain one of the edition's
// texts anywhere (a case-sensitive substring test, not a test of the ending).
#pragma once

#include <QString>
#include <QStringList>

class ZKAppSettings;

// The edition's texts, in the order they are looked for.
QStringList DroppedFileTexts(const ZKAppSettings& settings);
bool AcceptsDroppedPath(const QString& path, const ZKAppSettings& settings);
