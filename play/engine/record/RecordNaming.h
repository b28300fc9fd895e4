// Names and texts of local recording and capture: which picture format a capture path
// asks for, the name of the next file when a recording is split, the snapshot name that
// goes with it, and the date texts of the begin and end reports.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "VQPlayTypes.h"

namespace vq {

// Capture formats.
constexpr int kCaptureFormatBmp = VQPLAY_CAPTURE_BMP;
constexpr int kCaptureFormatPng = VQPLAY_CAPTURE_PNG;
constexpr int kCaptureFormatJp2 = VQPLAY_CAPTURE_JPEG2000;
constexpr int kCaptureFormatRgb24 = VQPLAY_CAPTURE_RGB24;
constexpr int kCaptureFormatI420 = VQPLAY_CAPTURE_I420;

// Text after the path's last '.', or empty (has = false) when there is none.
std::string ExtensionOf(const std::string& path, bool* has = nullptr);

// Format of a capture file from the whole extension: "bmp" 0, "png" 1, "rgb24" 3,
// "yuv420" 4, anything else (a missing extension included) 2.
int CaptureFormatForPath(const std::string& path);

// Name of the next file of a split recording and of its snapshot.
struct SplitNames {
    std::string recordPath;
    std::string picturePath; // empty: no snapshot for the new file
};

// `localNow` is the local calendar time now; `frameTimeUs` the time of the key frame
// that starts the new file. A current path holding "_YYYYMMDDhhmmss." gets every such
// stamp replaced by the local time now; any other path gets "_YYYY-MM-DD-hh-mm-ss" (UTC
// time of the frame, rounded to the second) before its extension. `pictureTemplate`
// (may be empty) gives the snapshot's extension, and its name for the second form.
SplitNames NextSplitNames(const std::string& currentPath, const std::string& pictureTemplate, const struct tm& localNow,
                          uint64_t frameTimeUs);

// "YYYY-MM-DD hh:mm:ss" in UTC of a frame time in microseconds; empty for 0.
std::string FrameTimeText(uint64_t timeUs);
// "YYYY-MM-DD hh:mm:ss" in local time of seconds since 1970; empty for 0.
std::string WallTimeText(uint64_t seconds);

} // namespace vq
