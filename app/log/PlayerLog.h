// What the player writes to its standard error. Its own progress lines (files opened,
// windows played, paths chosen) go to the logging category "vqplayer" at debug level, which
// is off unless Qt's logging rules turn it on (QT_LOGGING_RULES="vqplayer.debug=true");
// warnings and errors are always written. FFmpeg, which the play library uses, writes
// only its errors unless VQPLAYER_FFMPEG_LOG names another of its levels.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(vqPlayerLog)

// Sets FFmpeg's log level from VQPLAYER_FFMPEG_LOG ("quiet", "panic", "fatal", "error",
// "warning", "info", "verbose", "debug", "trace"); unset or any other text: "error".
void ApplyFfmpegLogLevel();
