// The edition ini files beside the executable: the delivered file (lower-case
// executable name + ".ini") and the working copy (lower-case name + "Ex.ini")
// that the settings are read from and written to.
#pragma once

#include <QString>

struct EditionIniFiles {
    QString delivered;
    QString working;
};

// Both paths for an executable base name in a folder.
EditionIniFiles EditionIniPaths(const QString& exeFolder, const QString& exeBaseName);

// Makes the delivered file writable for its owner, then copies the delivered file
// to a missing working copy, or a lone working copy back to the delivered file;
// when both or neither exist nothing is copied. Returns the paths.
EditionIniFiles SettleEditionIni(const QString& exeFolder, const QString& exeBaseName);
