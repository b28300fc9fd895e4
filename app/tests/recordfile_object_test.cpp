// The file list's entry object: its size and length texts, the probe of a real
// recording, and a protected recording going from locked to opened by its password.
#include "recordfile/PlayLengthText.h"
#include "recordfile/RecordFileObject.h"

#include "adapter/QZKAdapter.h"

#include "adapter_test_util.h"
#include "app_test_util.h"
#include "playwindow_test_util.h"

#include <QDateTime>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using vqwintest::CloseAllPopups;
using vqwintest::LogCapture;

// The unit changes at exact powers of 1024, with one decimal for B and KB and two for MB and GB.
// It is chosen before rounding: 1048575 bytes are 1023.999 KB, still below the limit, and so read
// "1024.0KB". GB is the largest unit, so 5000 GB stay as they are.
TEST(RecordFileSizeText, UnitsOfTheFullSize)
{
    const struct {
        quint64 bytes;
        const char* text;
    } cases[] = {
        {0, "0.0B"},
        {512, "512.0B"},
        {1023, "1023.0B"},
        {1024, "1.0KB"},
        {1536, "1.5KB"},
        {1048575, "1024.0KB"},
        {1048576, "1.00MB"},
        {5ULL * 1024 * 1024 + 512 * 1024, "5.50MB"},
        {1073741824ULL, "1.00GB"},
        {3ULL * 1024 * 1024 * 1024, "3.00GB"},
        {5000ULL * 1024 * 1024 * 1024, "5000.00GB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RecordFileObject::CalculateFileSize(c.bytes), QString(c.text)) << c.bytes;
}

// Lengths are in microseconds and fractions of a second are dropped: 3725.4 s is 1 h, 2 min and 5
// s. Hours go on past 24, so 25 h and 61 s give "25:01:01".
TEST(RecordFileLengthText, HoursMinutesSecondsNotWrappedAtADay)
{
    const quint64 begin = 1700000000000000ULL;
    const struct {
        quint64 lengthUs;
        const char* text;
    } cases[] = {
        {0, "00:00:00"},
        {999999, "00:00:00"},
        {59ULL * 1000000, "00:00:59"},
        {3725ULL * 1000000 + 400000, "01:02:05"},
        {100ULL * 3600 * 1000000, "100:00:00"},
        {25ULL * 3600 * 1000000 + 61000000, "25:01:01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlayLengthText(begin, begin + c.lengthUs), QString(c.text)) << c.lengthUs;
    // Both times are unsigned, so a plain subtraction would wrap round to an enormous length; the
    // result must be zero.
    EXPECT_EQ(PlayLengthText(begin, begin - 5000000), QString("00:00:00")) << "an end before its begin";
}

TEST(RecordFileLengthText, TimeRangeHalvesAreLocalTime)
{
    // The last three digits fall below a millisecond, hence the expected value built from
    // 1700000000123. Qt formats that in local time, so the test holds in any time zone.
    const quint64 us = 1700000000123456ULL;
    EXPECT_EQ(PlayDateTimeText(us),
              QDateTime::fromMSecsSinceEpoch(1700000000123LL).toString("yyyy-MM-dd hh:mm:ss"));
    // Zero is an ordinary time, the start of the epoch, and does not give an empty text.
    EXPECT_EQ(PlayDateTimeText(0), QDateTime::fromMSecsSinceEpoch(0).toString("yyyy-MM-dd hh:mm:ss"));
}

class RecordFileObjectTest : public vqapptest::SettingsTest
{
protected:
    // An override replaces the settings fixture's TearDown, so that one is called explicitly, and
    // last, after the pop-ups are deleted and the adapter is released.
    void TearDown() override
    {
        CloseAllPopups();
        QZKAdapterRelease();
        vqapptest::SettingsTest::TearDown();
    }
};

// Failing to open and needing a password are separate states: a missing file sets only the first,
// and the texts taken from a recording stay empty.
TEST_F(RecordFileObjectTest, MissingFileIsFailedWithZeroSize)
{
    RecordFileObject entry(Path("gone.mp4"));
    EXPECT_EQ(entry.m_fileName, QString("gone.mp4"));
    EXPECT_EQ(entry.m_filePath, Path("gone.mp4"));
    EXPECT_EQ(entry.m_fileSize, QString("0.0B"));
    EXPECT_TRUE(entry.m_openFailed);
    EXPECT_FALSE(entry.m_needPassword);
    EXPECT_TRUE(entry.m_TotalTime.isEmpty());
    EXPECT_TRUE(entry.m_timeRange.isEmpty());
    EXPECT_TRUE(entry.m_password.isEmpty());
}

TEST_F(RecordFileObjectTest, NameWithoutSlashIsThePathAndSizeComesFromDisk)
{
    vqapptest::WriteFile(Path("junk.mp4"), QByteArray(1536, 'x'));
    // Without a folder the name is relative to the current directory, so only the name is checked
    // for this entry.
    RecordFileObject bare("junk.mp4");
    EXPECT_EQ(bare.m_fileName, QString("junk.mp4"));
    RecordFileObject entry(Path("junk.mp4"));
    EXPECT_EQ(entry.m_fileName, QString("junk.mp4"));
    // The size is known even though opening fails: 1536 / 1024 = 1.5.
    EXPECT_EQ(entry.m_fileSize, QString("1.5KB"));
    EXPECT_TRUE(entry.m_openFailed) << "no recording inside";
    EXPECT_FALSE(entry.m_needPassword);
}

TEST_F(RecordFileObjectTest, TooLongPasswordIsRefusedWithAMessage)
{
    vqapptest::WriteFile(Path("junk.vy"), QByteArray(100, 'x'));
    RecordFileObject entry(Path("junk.vy"));
    QSignalSpy refreshed(&entry, &RecordFileObject::refreshFileInfo);
    // 64 one-byte characters are one more than the limit of 63 bytes. The refusal must neither
    // store the password nor signal a refresh.
    EXPECT_FALSE(entry.verifyPassword(QString(64, 'p')));
    EXPECT_EQ(refreshed.count(), 0);
    EXPECT_TRUE(entry.m_password.isEmpty());
    EXPECT_TRUE(vqwintest::PopupTexts().contains("The password is too long (at most 63 bytes)."));
}

TEST_F(RecordFileObjectTest, PasswordNeverReachesTheLog)
{
    const QString secret = "s3cret-Word-4711";
    vqapptest::WriteFile(Path("junk.vy"), QByteArray(100, 'x'));
    // Capturing begins before the entry is constructed, so lines written by its constructor are
    // searched too.
    LogCapture log;
    RecordFileObject entry(Path("junk.vy"));
    entry.verifyPassword(secret);
    // An empty log would satisfy the next check without proving anything.
    EXPECT_FALSE(log.all().isEmpty()) << "the probe writes its debug lines";
    EXPECT_FALSE(log.all().contains(secret));
}

TEST_F(RecordFileObjectTest, ProbeOfARealRecordingGivesLengthAndRange)
{
    VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 3);
    ASSERT_FALSE(media.empty());
    RecordFileObject entry(QString::fromStdString(media));
    EXPECT_FALSE(entry.m_openFailed);
    EXPECT_FALSE(entry.m_needPassword);
    // Since fractions are dropped, a recording only just short of three seconds reads "00:00:02".
    EXPECT_TRUE(entry.m_TotalTime == "00:00:02" || entry.m_TotalTime == "00:00:03") << entry.m_TotalTime.toStdString();
    // The slash separates begin from end and does not occur in the date format, so exactly two
    // parts are expected.
    const QStringList halves = entry.m_timeRange.split('/');
    ASSERT_EQ(halves.size(), 2);
    for (const QString& half : halves)
        EXPECT_TRUE(QDateTime::fromString(half, "yyyy-MM-dd hh:mm:ss").isValid()) << half.toStdString();
}

// Takes one entry through its states in order: locked, still locked after a wrong password, and
// open after the right one.
TEST_F(RecordFileObjectTest, LockedThenWrongPasswordThenRightPassword)
{
    VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 2);
    ASSERT_FALSE(media.empty());
    const std::string locked =
        vqwintest::WritePrivateRecording(media, Path("locked.vy").toStdString(), "right horse");
    ASSERT_FALSE(locked.empty());

    LogCapture log;
    RecordFileObject entry(QString::fromStdString(locked));
    EXPECT_TRUE(entry.m_openFailed);
    EXPECT_TRUE(entry.m_needPassword) << "locked";
    EXPECT_TRUE(entry.m_password.isEmpty());
    // Attached after construction, so the counts below come from verifyPassword alone.
    QSignalSpy refreshed(&entry, &RecordFileObject::refreshFileInfo);

    // A wrong password must leave the entry as it was, with nothing stored and no refresh
    // signalled.
    EXPECT_FALSE(entry.verifyPassword("wrong horse"));
    EXPECT_TRUE(entry.m_openFailed) << "still locked";
    EXPECT_TRUE(entry.m_needPassword);
    EXPECT_TRUE(entry.m_password.isEmpty());
    EXPECT_TRUE(entry.m_TotalTime.isEmpty());
    EXPECT_EQ(refreshed.count(), 0);

    EXPECT_TRUE(entry.verifyPassword("right horse"));
    EXPECT_FALSE(entry.m_openFailed);
    // m_needPassword alone therefore does not mean locked; m_openFailed tells the two states
    // apart.
    EXPECT_TRUE(entry.m_needPassword) << "stays set; the stored password answers the question now";
    EXPECT_EQ(entry.m_password, QString("right horse"));
    EXPECT_EQ(entry.m_TotalTime, QString("00:00:01"));
    EXPECT_TRUE(entry.m_timeRange.isEmpty()) << "not recomputed by a verification";
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_FALSE(log.all().contains("right horse"));
    EXPECT_FALSE(log.all().contains("wrong horse"));
}

} // namespace
