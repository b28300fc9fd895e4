/*
 * Works out the two ini paths and makes sure that where one file exists the other does too.
 */
#include "settings/EditionIni.h"

#include <QFile>

EditionIniFiles EditionIniPaths(const QString& exeFolder, const QString& exeBaseName)
{
    // Only the base name is lower-cased: "Player" in /opt/app gives /opt/app/player.ini and
    // /opt/app/playerEx.ini.
    const QString stem = exeFolder + "/" + exeBaseName.toLower();
    return {stem + ".ini", stem + "Ex.ini"};
}

EditionIniFiles SettleEditionIni(const QString& exeFolder, const QString& exeBaseName)
{
    const EditionIniFiles files = EditionIniPaths(exeFolder, exeBaseName);
    // This runs before the copy because QFile::copy passes the source's permissions on, so a new
    // working copy is writable too.
    QFile::setPermissions(files.delivered,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const bool haveDelivered = QFile::exists(files.delivered);
    const bool haveWorking = QFile::exists(files.working);
    if (haveDelivered && !haveWorking)
        QFile::copy(files.delivered, files.working);
    else if (!haveDelivered && haveWorking)
        QFile::copy(files.working, files.delivered);
    return files;
}
