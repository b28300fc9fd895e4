// Names of split recordings and their snapshots, capture formats by extension, and the
// date texts of the begin and end reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "record/RecordNaming.h"

namespace {

struct tm LocalTm(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// 2023-11-14 22:13:20 UTC.
constexpr uint64_t kFrameTime = 1700000000000000ULL;

TEST(RecordNaming, SplitNamesFollowBothPatterns)
{
    const struct tm now = LocalTm(2026, 12, 13, 7, 8, 9);
    struct Case {
        const char* current;
        const char* pictureTemplate;
        uint64_t frameTime;
        const char* record;
        const char* picture;
    };
    const Case cases[] = {
        // A local-time stamp in the name is replaced with the time now.
        {"/r/clip_20240131235959.mp4", "", kFrameTime, "/r/clip_20261213070809.mp4", ""},
        {"/r/clip_20240131235959.mp4", "/p/first.png", kFrameTime, "/r/clip_20261213070809.mp4",
         "/r/clip_20261213070809.png"},
        // Every stamp is replaced.
        {"/r/a_19991231235959.b_20000101000000.vy", "", kFrameTime, "/r/a_20261213070809.b_20261213070809.vy", ""},
        // A template without an extension gives no snapshot.
        {"/r/clip_20240131235959.avi", "/p/first", kFrameTime, "/r/clip_20261213070809.avi", ""},
        // Not a stamp (minute 60, or no dot after it): the frame's UTC time is appended.
        {"/r/clip_20240131236059.vy", "", kFrameTime, "/r/clip_20240131236059_2023-11-14-22-13-20.vy", ""},
        {"/r/clip_20240131235959x.vy", "", kFrameTime, "/r/clip_20240131235959x_2023-11-14-22-13-20.vy", ""},
        {"/r/clip.vy", "", kFrameTime, "/r/clip_2023-11-14-22-13-20.vy", ""},
        {"/r/clip.vy", "/p/first.png", kFrameTime, "/r/clip_2023-11-14-22-13-20.vy",
         "/p/first_2023-11-14-22-13-20.png"},
        // Seconds are rounded from the microseconds.
        {"/r/clip.vy", "", kFrameTime + 499999, "/r/clip_2023-11-14-22-13-20.vy", ""},
        {"/r/clip.vy", "", kFrameTime + 500000, "/r/clip_2023-11-14-22-13-21.vy", ""},
        // No extension: no name.
        {"/r/clip", "/p/first.png", kFrameTime, "", ""},
    };
    for (const Case& c : cases) {
        const vq::SplitNames names = vq::NextSplitNames(c.current, c.pictureTemplate, now, c.frameTime);
        EXPECT_EQ(names.recordPath, c.record) << c.current;
        EXPECT_EQ(names.picturePath, c.picture) << c.current << " " << c.pictureTemplate;
    }
}

TEST(RecordNaming, CaptureFormatComesFromTheWholeExtension)
{
    const struct {
        const char* path;
        int format;
    } cases[] = {
        {"a.bmp", 0}, {"a.png", 1}, {"a.jp2", 2}, {"a.jpg", 2}, {"a.rgb24", 3}, {"a.yuv420", 4},
        {"a.BMP", 2},  // compared as written
        {"a.pngx", 2}, {"noext", 2}, {"dir.png/file", 2}, {"a.png.bmp", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vq::CaptureFormatForPath(c.path), c.format) << c.path;
}

TEST(RecordNaming, ReportTimesAreUtcForFramesAndLocalForTheComputer)
{
    EXPECT_EQ(vq::FrameTimeText(0), "");
    EXPECT_EQ(vq::FrameTimeText(kFrameTime + 999999), "2023-11-14 22:13:20");
    EXPECT_EQ(vq::WallTimeText(0), "");
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    setenv("TZ", "Asia/Tokyo", 1); // UTC+9, no daylight saving
    tzset();
    EXPECT_EQ(vq::WallTimeText(1700000000), "2023-11-15 07:13:20");
    if (previous)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
