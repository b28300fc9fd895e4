// Process-wide texts that the start-up fills once: program name, settings paths.
#pragma once

#include <QString>

class GlobalArg
{
public:
    // Company name read from the edition ini file ("software" when absent).
    static QString& companyName();
    // The executable's base name; names the base folder and the main window.
    static QString& programName();
    // Absolute path of the working copy of the edition ini file.
    static QString& settingConfigPath();
    // Path of "statusConfig.ini" beside the executable; kept, never read.
    static QString& statusConfigPath();
    // Stays empty.
    static QString& windowIconPath();
};
