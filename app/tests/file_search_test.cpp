/*
 * Checks how FileSearch names snapshots and recordings, turns play positions into times and copies
 * text into fixed-size fields. The naming calls are static and share state that outlives a test:
 * the last stamp handed out and the clock. The fixture therefore resets the stamps and installs a
 * clock that returns g_now, which a test sets before it asks for a name. A name joins the folder
 * from the settings, a day folder, the source file's base name, a number, the stamp and an
 * extension. The time and copy tests need none of this state and run without the fixture.
 */
#include "app_test_util.h"
#include "capture/FileSearch.h"
#include "popup/Widget_Popup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <limits>

using vqapptest::WriteFile;

namespace {

QDateTime g_now;
QDateTime fixedNow()
{
    return g_now;
}

QDateTime local(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// The popup is not handed back to the caller of FileSearch, so the tests look for it among the
// application's top-level widgets.
QList<Widget_Popup*> popups()
{
    QList<Widget_Popup*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<Widget_Popup*>(w))
            found.append(p);
    }
    return found;
}

class FileSearchTest : public vqapptest::SettingsTest
{
protected:
    void SetUp() override
    {
        vqapptest::SettingsTest::SetUp();
        GlobalArg::programName() = "vqapp_core_tests";
        m_pictures = Path("pictures");
        m_videos = Path("videos");
        ZKAppSettings::instance()->m_picturePath.setValue(m_pictures);
        ZKAppSettings::instance()->m_videoPath.setValue(m_videos);
        // Without the reset, a second already used by an earlier test would come back with a
        // suffix such as _001 or move on to a later second.
        FileSearch::resetStamps();
        FileSearch::setClock(fixedNow);
    }
    void TearDown() override
    {
        FileSearch::setClock(nullptr);
        // A popup left open would be counted by the next test that calls popups().
        qDeleteAll(popups());
        vqapptest::SettingsTest::TearDown();
    }
    QString m_pictures;
    QString m_videos;
};

TEST_F(FileSearchTest, TwoSnapshotsInOneSecond)
{
    // The two times are 5.250 s and 5.850 s. The stamp drops the fraction and does not round it,
    // so both give second 05 and the second name needs a suffix.
    g_now = local(2024, 3, 1, 10, 0, 5).addMSecs(250);
    const QString first = FileSearch::getCaptureFileName("/recordings/cam1.vy");
    g_now = g_now.addMSecs(600);
    const QString second = FileSearch::getCaptureFileName("/recordings/cam1.vy");
    EXPECT_EQ(first, m_pictures + "/20240301/cam1_512_20240301100005.png");
    EXPECT_EQ(second, m_pictures + "/20240301/cam1_512_20240301100005_001.png");
    EXPECT_TRUE(QFileInfo(m_pictures + "/20240301").isDir());
}

TEST_F(FileSearchTest, StampsWithinOneSecondAndBeyond)
{
    const QDateTime t = local(2024, 3, 1, 10, 0, 5);
    // The same time is asked for 1001 times: index 0 is plain, indexes 1 to 999 carry the suffixes
    // _001 to _999, and index 1000 finds the second used up.
    QStringList stamps;
    for (int i = 0; i < 1001; ++i)
        stamps << FileSearch::createGeneralFileName(t);
    EXPECT_EQ(stamps[0], QString("20240301100005"));
    EXPECT_EQ(stamps[1], QString("20240301100005_001"));
    EXPECT_EQ(stamps[999], QString("20240301100005_999"));
    EXPECT_EQ(stamps[1000], QString("20240301100006")) << "the 1001st moves on to the next second";
    // The time asked for is still second 05, but stamps do not go back: the last one was second
    // 06, so this one continues there.
    EXPECT_EQ(FileSearch::createGeneralFileName(t), QString("20240301100006_001"));
    // removeDuplicates returns how many entries it removed, so 0 means the 1001 stamps all differ.
    EXPECT_EQ(stamps.removeDuplicates(), 0);

    // A later second starts plain again.
    EXPECT_EQ(FileSearch::createGeneralFileName(local(2024, 3, 1, 10, 0, 9)), QString("20240301100009"));
}

TEST_F(FileSearchTest, EarlierTimeTakesTheLastStampWithTheGivenDate)
{
    EXPECT_EQ(FileSearch::createGeneralFileName(local(2024, 3, 1, 10, 0, 5)), QString("20240301100005"));
    // A recording at a play position earlier in the day, on another date.
    const QString name = FileSearch::getRecordFileName("/rec/a.vy", local(2023, 12, 24, 8, 30, 0));
    // 08:30:00 on 2023-12-24 lies before the last stamp, so the time of day stays 100005 and the
    // suffix moves on to _001. The given date replaces the date in both the folder and the stamp.
    EXPECT_EQ(name, m_videos + "/20231224/a_1025_20231224100005_001.vy");
}

TEST_F(FileSearchTest, NamesFromTheSourceFile)
{
    g_now = local(2024, 3, 1, 10, 0, 5);
    EXPECT_EQ(FileSearch::getCaptureFileName("/rec/noext"), m_pictures + "/20240301/noext_512_20240301100005.png");
    // Only the last extension is cut off. The clock stands still, so this second name gets _001
    // although its source file is a different one.
    EXPECT_EQ(FileSearch::getCaptureFileName("/rec/a.b.c.mp4"),
              m_pictures + "/20240301/a.b.c_512_20240301100005_001.png");
    EXPECT_EQ(FileSearch::getRecordFileName("/rec/x y.avi", local(2024, 3, 1, 11, 0, 0)),
              m_videos + "/20240301/x y_1025_20240301110000.avi");
    // The picture that belongs to a recording keeps the recording's folder and stamp; just the
    // extension changes, and no new stamp is used up.
    EXPECT_EQ(FileSearch::getRecordSnapName(m_videos + "/20240301/a_1025_20240301100005.avi"),
              m_videos + "/20240301/a_1025_20240301100005.png");
    EXPECT_EQ(FileSearch::getRecordSnapName("/v/noext"), QString("/v/noext.png"));
}

TEST_F(FileSearchTest, NeverReusesAnExistingFile)
{
    g_now = local(2024, 3, 1, 10, 0, 5);
    ASSERT_TRUE(QDir().mkpath(m_pictures + "/20240301"));
    WriteFile(m_pictures + "/20240301/cam1_512_20240301100005.png", "earlier run");
    // The stamps were reset and know nothing of the earlier file, so the name can be avoided only
    // by looking at the disk.
    const QString capture = FileSearch::getCaptureFileName("/rec/cam1.vy");
    EXPECT_EQ(capture, m_pictures + "/20240301/cam1_512_20240301100005_001.png");

    // A recording that a previous run wrote with the container's extension.
    FileSearch::resetStamps();
    ASSERT_TRUE(QDir().mkpath(m_videos + "/20240301"));
    WriteFile(m_videos + "/20240301/cam1_1025_20240301100005.mp4", "earlier run");
    // The name asked for ends in .vy while the file on disk ends in .mp4, yet it counts as taken:
    // the comparison must not depend on the extension.
    const QString record = FileSearch::getRecordFileName("/rec/cam1.vy", local(2024, 3, 1, 10, 0, 5));
    EXPECT_EQ(record, m_videos + "/20240301/cam1_1025_20240301100005_001.vy");
}

TEST_F(FileSearchTest, FolderFailures)
{
    g_now = local(2024, 3, 1, 10, 0, 5);
    // 2 and -1 are no valid folder kinds and give an empty path without a popup.
    EXPECT_EQ(FileSearch::generateFilePath(g_now, 2), QString());
    EXPECT_EQ(FileSearch::generateFilePath(g_now, -1), QString());
    EXPECT_TRUE(popups().isEmpty());

    // A day folder that cannot be created: empty, without a message.
    WriteFile(Path("plainfile"), "x");
    // The picture folder is now a regular file, so no day folder can be created below it, whatever
    // rights the test runs with.
    ZKAppSettings::instance()->m_picturePath.setValue(Path("plainfile"));
    EXPECT_EQ(FileSearch::getCaptureFileName("/rec/a.vy"), QString());
    EXPECT_TRUE(popups().isEmpty());

    // A trailing "/" is not doubled.
    ZKAppSettings::instance()->m_picturePath.setValue(m_pictures + "/");
    EXPECT_EQ(FileSearch::generateFilePath(g_now, FileSearch::Picture), m_pictures + "/20240301");

    // An empty folder setting: "dir is Empty" and no name.
    ZKAppSettings::instance()->m_videoPath.setValue(QString());
    EXPECT_EQ(FileSearch::getRecordFileName("/rec/a.vy", g_now), QString());
    const QList<Widget_Popup*> shown = popups();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0]->text(), QString("dir is Empty"));
    EXPECT_EQ(shown[0]->kind(), 0);
}

TEST(FileSearchTime, PlayPositionRoundsToTheSecondInUtc)
{
    struct Case {
        quint64 us;
        qint64 seconds;
    };
    // Half a second rounds up: 1499999 gives 1 and 1500000 gives 2. For the largest value, adding
    // the half second in 64 bits before dividing would wrap and give 0.
    const Case cases[] = {
        {1500000, 2}, {1499999, 1}, {0, 0}, {499999, 0}, {500000, 1},
        {1709287205000000ull, 1709287205},
        {std::numeric_limits<quint64>::max(), 18446744073710}, // 18446744073709.551615 s rounds up
    };
    for (const Case& c : cases) {
        const QDateTime t = FileSearch::changeQuint64ToTime(c.us);
        EXPECT_EQ(t.timeSpec(), Qt::UTC);
        EXPECT_EQ(t.toSecsSinceEpoch(), c.seconds) << c.us;
    }
    EXPECT_EQ(FileSearch::changeQuint64ToTime(1500000).toString("yyyy-MM-dd hh:mm:ss"),
              QString("1970-01-01 00:00:02"));
}

TEST(FileSearchCopy, FixedSizeFields)
{
    char field[260];
    std::memset(field, 'x', sizeof field);
    // The result says whether the whole text fitted. Of 300 characters, 259 are kept, since the
    // last byte of the field is reserved for the zero.
    EXPECT_FALSE(FileSearch::QMemcpy(field, QString(300, 'a'), sizeof field));
    EXPECT_EQ(std::strlen(field), 259u);
    EXPECT_EQ(field[259], '\0');

    std::memset(field, 'x', sizeof field);
    EXPECT_TRUE(FileSearch::QMemcpy(field, "short", sizeof field));
    EXPECT_STREQ(field, "short");
    EXPECT_EQ(field[200], '\0') << "the whole field is zeroed";

    // A character is never cut: "aää" is 5 bytes; 3 fit in front of the zero.
    char small[4];
    EXPECT_FALSE(FileSearch::QMemcpy(small, QString::fromUtf8("a\xc3\xa4\xc3\xa4"), sizeof small));
    EXPECT_STREQ(small, "a\xc3\xa4");
    char tiny[3];
    // Two bytes are free in front of the zero and the character needs three, so the field ends up
    // empty, not with a broken character.
    EXPECT_FALSE(FileSearch::QMemcpy(tiny, QString::fromUtf8("\xe2\x82\xac"), sizeof tiny)); // euro sign, 3 bytes
    EXPECT_STREQ(tiny, "");
    char emoji[5];
    // Four bytes and the zero fill the field exactly. QString holds this character as two UTF-16
    // units, which must be kept together.
    EXPECT_TRUE(FileSearch::QMemcpy(emoji, QString::fromUtf8("\xf0\x9f\x98\x80"), sizeof emoji));
    EXPECT_STREQ(emoji, "\xf0\x9f\x98\x80");

    // Nothing to copy, nowhere to copy: the field is untouched.
    std::memset(field, 'x', sizeof field);
    // A null text does not clear the field, so a caller that reuses a field has to zero it first.
    FileSearch::QMemcpy(field, QString(), sizeof field);
    FileSearch::QMemcpy(field, "abc", 0);
    EXPECT_EQ(field[0], 'x');
    EXPECT_FALSE(FileSearch::QMemcpy(nullptr, "abc", 10));
}

TEST(FileSearchContainers, ExtensionBySetting)
{
    EXPECT_EQ(FileSearch::recordFileExtension(0), QString(".avf"));
    EXPECT_EQ(FileSearch::recordFileExtension(1), QString(".vy"));
    EXPECT_EQ(FileSearch::recordFileExtension(2), QString(".avi"));
    EXPECT_EQ(FileSearch::recordFileExtension(3), QString(".mp4"));
    // A setting outside the known range gets the same extension as 3.
    EXPECT_EQ(FileSearch::recordFileExtension(-7), QString(".mp4"));
}

} // namespace
