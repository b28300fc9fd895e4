/*
 * Applies the edition's name rule first and makes the regular-file check only for paths that pass.
 */
#include "playlist/AcceptedExtensions.h"

#include "playwindow/DropRules.h"

#include <QFileInfo>

bool IsAcceptedDropPath(const QString& path, const ZKAppSettings& settings)
{
    return AcceptsDroppedPath(path, settings) && QFileInfo(path).isFile();
}
