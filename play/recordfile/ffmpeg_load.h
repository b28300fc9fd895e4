// Whether the codec library has been made ready by the play library's start. The
// fallback readers of the AVI and MP4 record files use FFmpeg only while it is set.
#pragma once

#include <atomic>

struct ffmpeg_load {
    static std::atomic<bool> s_ffmpeg_init_success;
};
