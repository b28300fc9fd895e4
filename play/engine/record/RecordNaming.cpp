/*
 * Builds the paths for the next piece of a split recording and its snapshot, picks a picture
 * format from a path's extension and turns times into report text. Path work rests on the last
 * '.': the stem lies before it, the extension after it. Dates go through one formatter, and the
 * caller decides whether the time was broken down as UTC or as local time. Calls share nothing
 * except one compiled pattern.
 */
#include "record/RecordNaming.h"

#include <cstdio>
#include <regex>

namespace vq {

namespace {

// `format` must take exactly six ints, year to second; tm counts years from 1900 and months from
// 0, hence the two offsets.
std::string Stamp(const char* format, const struct tm& t)
{
    char text[64];
    std::snprintf(text, sizeof text, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return text;
}

std::string DateText(const struct tm& t)
{
    return Stamp("%04d-%02d-%02d %02d:%02d:%02d", t);
}

// The path up to its last '.', or false when it has none.
bool StemOf(const std::string& path, std::string* stem)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return false;
    *stem = path.substr(0, dot);
    return true;
}

} // namespace

std::string ExtensionOf(const std::string& path, bool* has)
{
    const size_t dot = path.rfind('.');
    if (has)
        *has = dot != std::string::npos;
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

int CaptureFormatForPath(const std::string& path)
{
    // The match is exact and case-sensitive, so "BMP" falls through to JPEG 2000.
    const std::string ext = ExtensionOf(path);
    if (ext == "bmp")
        return kCaptureFormatBmp;
    if (ext == "png")
        return kCaptureFormatPng;
    if (ext == "rgb24")
        return kCaptureFormatRgb24;
    if (ext == "yuv420")
        return kCaptureFormatI420;
    return kCaptureFormatJp2;
}

SplitNames NextSplitNames(const std::string& currentPath, const std::string& pictureTemplate, const struct tm& localNow,
                          uint64_t frameTimeUs)
{
    static const std::regex kLocalStamp("_((?:19|20)\\d{2})([01]\\d)([0-3]\\d)([0-2]\\d)([0-5]\\d)([0-5]\\d)\\.",
                                        std::regex::ECMAScript);
    SplitNames names;
    bool templateHasDot = false;
    const std::string templateExt = ExtensionOf(pictureTemplate, &templateHasDot);

    // The dot belongs to both pattern and stamp: "a_20240131120000.mp4" split at 12:30:05 that day
    // becomes "a_20240131123005.mp4".
    if (std::regex_search(currentPath, kLocalStamp)) {
        const std::string stamp = Stamp("_%04d%02d%02d%02d%02d%02d.", localNow);
        names.recordPath = std::regex_replace(currentPath, kLocalStamp, stamp);
        std::string stem;
        // The snapshot takes the recording's new stem, so only the template's extension counts
        // here.
        if (!pictureTemplate.empty() && templateHasDot && StemOf(names.recordPath, &stem))
            names.picturePath = stem + "." + templateExt;
        return names;
    }

    // Adding half a second rounds to the nearest second: 1600000 gives 2, whereas FrameTimeText
    // cuts the same time down to 1.
    const time_t seconds = static_cast<time_t>((frameTimeUs + 500000) / 1000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    const std::string stamp = Stamp("_%04d-%02d-%02d-%02d-%02d-%02d.", utc);
    std::string stem;
    if (!StemOf(currentPath, &stem))
        return names; // no extension: the caller has no writer for it either
    names.recordPath = stem + stamp + ExtensionOf(currentPath);
    std::string pictureStem;
    if (!pictureTemplate.empty() && StemOf(pictureTemplate, &pictureStem))
        names.picturePath = pictureStem + stamp + templateExt;
    return names;
}

std::string FrameTimeText(uint64_t timeUs)
{
    if (timeUs == 0)
        return std::string();
    const time_t seconds = static_cast<time_t>(timeUs / 1000000);
    struct tm t {};
    gmtime_r(&seconds, &t);
    return DateText(t);
}

std::string WallTimeText(uint64_t seconds)
{
    if (seconds == 0)
        return std::string();
    const time_t s = static_cast<time_t>(seconds);
    struct tm t {};
    localtime_r(&s, &t);
    return DateText(t);
}

} // namespace vq
