#include "settings/GlobalArg.h"

// Function-local statics: created on first use under the runtime's own lock,
// destroyed at process exit.

QString& GlobalArg::companyName()
{
    static QString text;
    return text;
}

QString& GlobalArg::programName()
{
    static QString text;
    return text;
}

QString& GlobalArg::settingConfigPath()
{
    static QString text;
    return text;
}

QString& GlobalArg::statusConfigPath()
{
    static QString text;
    return text;
}

QString& GlobalArg::windowIconPath()
{
    static QString text;
    return text;
}
