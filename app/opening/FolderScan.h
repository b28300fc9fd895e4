// Which files of a folder the folder opening takes: the regular files directly in
// the folder whose name holds one of the edition's strings.
#pragma once

#include <QString>
#include <QStringList>

class ZKAppSettings;

// The strings a file name is tested for, in order, for the edition the settings
// carry. None of the lists holds ".265".
QStringList FolderScanStrings(const ZKAppSettings& settings);

// The paths (folder + "/" + file name) of the regular files directly in `folder`
// whose file name contains one of `strings` anywhere, case-sensitively; in the
// order of a directory listing (by name, ignoring case), hidden entries left out,
// sub-folders not entered. Empty for a folder that cannot be read.
QStringList ScanFolderForRecordings(const QString& folder, const QStringList& strings);
