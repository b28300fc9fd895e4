// Which dropped paths the file list and the start page take: the extensions
// follow the edition, and a path is taken when it contains one of them anywhere
// (case matters) and names a regular file.
#pragma once

#include <QString>
#include <QStringList>

class ZKAppSettings;

// The edition's extensions in the order they are tried.
QStringList AcceptedDropExtensions(const ZKAppSettings& settings);

// True when the path contains one of the edition's extensions.
bool PathHasAcceptedExtension(const QString& path, const ZKAppSettings& settings);

// True when the path contains one of the edition's extensions and is a regular
// file (or a link to one): folders, devices and pipes are never probed.
bool IsAcceptedDropPath(const QString& path, const ZKAppSettings& settings);
