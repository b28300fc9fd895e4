// Which dropped paths the file list and the start page take: a path that
// contains one of the edition's extensions (the play windows' rule) and names a
// regular file.
#pragma once

#include <QString>

class ZKAppSettings;

// True when the path contains one of the edition's extensions and is a regular
// file (or a link to one): folders, devices and pipes are never probed.
bool IsAcceptedDropPath(const QString& path, const ZKAppSettings& settings);
