/*
 * Hands out the process's one configuration object, built at first use.
 */
#include "core/PlayConfig.h"

CPlayConfig& CPlayConfig::Instance()
{
    static CPlayConfig config;
    return config;
}
