/*
 * Picks a list of path fragments by the edition flags in the settings and accepts a path as soon
 * as one fragment occurs in it.
 */
#include "playwindow/DropRules.h"

#include "settings/ZKAppSettings.h"

QStringList DroppedFileTexts(const ZKAppSettings& settings)
{
    // The flags are tested from top to bottom, so with two set the earlier one decides.
    if (settings.m_bWEX)
        return {".Dwex", ".264", ".avi", ".mp4"};
    if (settings.m_bMAVIK)
        return {".zt", ".264", ".avi", ".mp4", ".vy"};
    if (settings.m_bPELDORIAN || settings.m_bMarquetil)
        return {".KOX", ".264", ".avi", ".mp4", ".vy"};
    if (settings.m_bFELSKAR)
        return {".yh", ".264", ".avi", ".mp4", ".vy", ".avf"};
    return {".vy", ".264", ".avi", ".mp4", ".avf"};
}

bool AcceptsDroppedPath(const QString& path, const ZKAppSettings& settings)
{
    for (const QString& text : DroppedFileTexts(settings)) {
        if (path.contains(text, Qt::CaseSensitive))
            return true;
    }
    return false;
}
