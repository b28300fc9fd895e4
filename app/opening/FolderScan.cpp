#include "opening/FolderScan.h"

#include "settings/ZKAppSettings.h"

#include <QDir>
#include <QFileInfo>

QStringList FolderScanStrings(const ZKAppSettings& settings)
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

QStringList ScanFolderForRecordings(const QString& folder, const QStringList& strings)
{
    QStringList found;
    const QDir dir(folder);
    // Files only (symbolic links followed to what they name); the default listing
    // leaves hidden entries out.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        if (!entry.isFile())
            continue;
        const QString name = entry.fileName();
        for (const QString& s : strings) {
            if (name.contains(s, Qt::CaseSensitive)) {
                found.append(folder + "/" + name);
                break;
            }
        }
    }
    return found;
}
