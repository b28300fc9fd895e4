#include "playlist/AcceptedExtensions.h"

#include "settings/ZKAppSettings.h"

#include <QFileInfo>

QStringList AcceptedDropExtensions(const ZKAppSettings& settings)
{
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

bool PathHasAcceptedExtension(const QString& path, const ZKAppSettings& settings)
{
    for (const QString& extension : AcceptedDropExtensions(settings)) {
        if (path.contains(extension, Qt::CaseSensitive))
            return true;
    }
    return false;
}

bool IsAcceptedDropPath(const QString& path, const ZKAppSettings& settings)
{
    return PathHasAcceptedExtension(path, settings) && QFileInfo(path).isFile();
}
