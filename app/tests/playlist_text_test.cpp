// File-list texts and measures that need no display: shortened names, time
// texts, the played-part width and which dropped paths are taken.
#include "app_test_util.h"

#include "playlist/AcceptedExtensions.h"
#include "playlist/RowText.h"
#include "settings/ZKAppSettings.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/stat.h>

namespace {

TEST(PlaylistRowText, NamesUpToTwentyCharactersAreShownWhole)
{
    // A longer name keeps its first 8 characters and its last 7 around three dots: the 21 letters
    // a to u become abcdefgh, the dots, then opqrstu.
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"", ""},
        {"a.mp4", "a.mp4"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},   // 20
        {"abcdefghijklmnopqrstu", "abcdefgh...opqrstu"},    // 21
        {"2023-05-07_recording_channel01.mp4", "2023-05-...l01.mp4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playlist::ShortenedFileName(QString::fromUtf8(c.name)), QString::fromUtf8(c.shown)) << c.name;
    // 8 + 3 + 7 = 18, so a name of 21 characters comes out shorter than the 20 that are still
    // shown whole.
    EXPECT_EQ(playlist::ShortenedFileName("abcdefghijklmnopqrstu").size(), 18);
}

TEST(PlaylistRowText, TimeTextsCountHoursMinutesSeconds)
{
    // Fields weigh from the right, so 02:05 is 2 * 60 + 5 = 125 and a lone 7 is seconds. Hours may
    // run past two digits, and a field that is no number counts as 0: aa:01:bb leaves 60.
    const struct {
        const char* text;
        qint64 seconds;
    } cases[] = {
        {"", 0},         {"00:00:00", 0},  {"00:01:10", 70},     {"01:02:05", 3725},
        {"100:00:00", 360000}, {"02:05", 125}, {"7", 7},        {"aa:01:bb", 60},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playlist::TimeTextSeconds(c.text), c.seconds) << c.text;
}

TEST(PlaylistRowText, PlayedWidthGrowsFromRowLessShortfallToFullRow)
{
    // The played part starts 265 short of the row and makes that up in proportion to the time: 270
    // - 265 = 5 at 0 seconds, 270 at the end.
    EXPECT_EQ(playlist::PlayedBarWidth(270, 0, 120), 5);
    EXPECT_EQ(playlist::PlayedBarWidth(270, 120, 120), 270);
    // 70 of 120 seconds: 270 + trunc(-265 * 50/120) = 270 - 110.
    EXPECT_EQ(playlist::PlayedBarWidth(270, 70, 120), 160);
    // Truncation toward zero, not flooring: -265 * (1 - 1/3) = -176.67 -> -176.
    EXPECT_EQ(playlist::PlayedBarWidth(270, 1, 3), 94);
    // No length: nothing meaningful to draw, and nothing divides by zero.
    EXPECT_EQ(playlist::PlayedBarWidth(270, 70, 0), -1);
    // A row narrower than the shortfall at the start draws nothing.
    EXPECT_EQ(playlist::PlayedBarWidth(200, 0, 120), -1);
}

using AcceptedExtensionsTest = vqapptest::SettingsTest;

TEST_F(AcceptedExtensionsTest, OnlyRegularFilesAreTakenFromDrops)
{
    ZKAppSettings plain(m_dir.path());
    const QString file = Path("clip.mp4");
    vqapptest::WriteFile(file, "x");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.mp4"));
    const QString fifo = Path("pipe.mp4");
    // The pipe and the folder carry the .mp4 suffix too, so their refusal below can't come from
    // the name.
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString link = Path("link.mp4");
    ASSERT_EQ(symlink(file.toLocal8Bit().constData(), link.toLocal8Bit().constData()), 0);

    EXPECT_TRUE(IsAcceptedDropPath(file, plain));
    // The link counts as what it points to, a regular file.
    EXPECT_TRUE(IsAcceptedDropPath(link, plain));
    EXPECT_FALSE(IsAcceptedDropPath(Path("folder.mp4"), plain));
    EXPECT_FALSE(IsAcceptedDropPath(fifo, plain));
    EXPECT_FALSE(IsAcceptedDropPath(Path("missing.mp4"), plain));
}

} // namespace
