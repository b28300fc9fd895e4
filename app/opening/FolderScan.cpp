#include "opening/FolderScan.h"

#include "playwindow/DropRules.h"
#include "settings/ZKAppSettings.h"

#include <QDir>
#include <QFileInfo>

// A folder is scanned for the same name texts a drop accepts.
QStringList FolderScanStrings(const ZKAppSettings& settings)
{
    return DroppedFileTexts(settings);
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
