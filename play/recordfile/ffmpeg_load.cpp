/*
 * Defines the shared readiness flag, which is false at program start.
 */
#include "ffmpeg_load.h"

std::atomic<bool> ffmpeg_load::s_ffmpeg_init_success{false};
