#include "log/PlayerLog.h"

#include <QByteArray>

extern "C" {
#include <libavutil/log.h>
}

#include <utility>

// Debug and info lines of the category are off by default, warnings and errors on.
Q_LOGGING_CATEGORY(vqPlayerLog, "vqplayer", QtWarningMsg)

void ApplyFfmpegLogLevel()
{
    static const std::pair<const char*, int> kLevels[] = {
        {"quiet", AV_LOG_QUIET}, {"panic", AV_LOG_PANIC},     {"fatal", AV_LOG_FATAL},
        {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
        {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
    };
    const QByteArray asked = qgetenv("VQPLAYER_FFMPEG_LOG");
    int level = AV_LOG_ERROR;
    for (const auto& [name, value] : kLevels)
        if (asked == name)
            level = value;
    av_log_set_level(level);
}
