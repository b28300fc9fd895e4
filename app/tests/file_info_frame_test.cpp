// The watermark panel: time text, the fields of the play library's file
// information, and the close button.
#include "app_test_util.h"

#include "fileinfo/FileInfoFrame.h"

#include <QAction>
#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Zeroing the whole struct turns its character arrays into empty strings. A test can then write
// single characters into a field and still find a terminator behind them.
VQPlayGetFileInfoParam ZeroInfo()
{
    VQPlayGetFileInfoParam info;
    std::memset(&info, 0, sizeof info);
    return info;
}

TEST(FileInfoTime, RoundsToTheNearestSecondInUtc)
{
    // Half a second rounds up: 950.499999 s stays at :10, while 950.500000 s becomes :11. The
    // sixth case lies 0.4 s before midnight of New Year's Eve, so rounding has to carry through to
    // the year. Month and day have no leading zero, the time of day has.
    const struct {
        quint64 microseconds;
        const char* text;
    } cases[] = {
        {1683446950000000ull, "2023-5-7 08:09:10"},
        {1683446950499999ull, "2023-5-7 08:09:10"},
        {1683446950500000ull, "2023-5-7 08:09:11"},
        {0, "1970-1-1 00:00:00"},
        {499999, "1970-1-1 00:00:00"},
        {1704067199600000ull, "2024-1-1 00:00:00"},
        {946684800000000ull, "2000-1-1 00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toDateTime(c.microseconds), QString(c.text)) << c.microseconds;
}

TEST(FileInfoTime, DoesNotDependOnTheViewersTimeZone)
{
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", "Asia/Tokyo");
    // The C library keeps the zone it has read, so a changed TZ takes effect for certain once
    // tzset has run.
    tzset();
    const QString tokyo = toDateTime(1683446950000000ull);
    // A null result means TZ was not set at all, which differs from set but empty, so it is
    // removed again instead of being set to an empty text.
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    // The old zone is back before the check, so a failure here cannot shift the local times of
    // later tests.
    tzset();
    EXPECT_EQ(tokyo, QString("2023-5-7 08:09:10"));
}

TEST(FileInfoTime, LargestTimesNeitherWrapTheRoundingNorCrash)
{
    // Seconds are taken as an unsigned 32-bit count.
    EXPECT_EQ(toDateTime(4294967295ull * 1000000ull), QString("2106-2-7 06:28:15"));
    // This value is about 1.8e13 seconds, which does not fit in 32 bits, so the check asks for
    // some text and not for a certain date.
    EXPECT_FALSE(toDateTime(~0ull).isEmpty());
}

TEST(FileInfoFrameTest, StartsWithFixedCaptionsAndPlaceholders)
{
    FileInfoFrame frame;
    EXPECT_EQ(frame.objectName(), QString("FileInfoFrame"));
    EXPECT_EQ(frame.size(), QSize(368, 276));
    EXPECT_EQ(frame.m_pTitle->text(), QString("WaterMark"));
    EXPECT_EQ(frame.m_pMac->text(), QString("Mac"));
    EXPECT_EQ(frame.m_pDeviceSN->text(), QString("SN"));
    EXPECT_EQ(frame.m_pChannel->text(), QString("Channel"));
    EXPECT_EQ(frame.m_pBeginTime->text(), QString("GTime"));
    EXPECT_EQ(frame.m_pDeviceType->text(), QString("DeviceType"));
    EXPECT_EQ(frame.m_pMacInfo->text(), QString("TextLabel"));
    EXPECT_EQ(frame.m_pFrameTitle->objectName(), QString("FileInfoFrameTitle"));
    EXPECT_EQ(frame.m_pBtnClose->objectName(), QString("ToolButton0"));
    EXPECT_EQ(frame.m_pBtnClose->size(), QSize(26, 26));
    // Children of a hidden window report isVisible() as false, so the checks below mean something
    // only once the frame is shown.
    frame.show();
    EXPECT_FALSE(frame.m_pFrameCount->isVisible());
    EXPECT_FALSE(frame.m_pFrameCountInfo->isVisible());
    EXPECT_TRUE(frame.m_pMacInfo->isVisible());
}

TEST(FileInfoFrameTest, ShowsTheWatermarkFields)
{
    VQPlayGetFileInfoParam info = ZeroInfo();
    std::strcpy(info.mac, "00:1A:2B:3C:4D:5E");
    std::strcpy(info.serialNo, "SN-0042");
    std::strcpy(info.deviceType, "NVR-16");
    // The channel counts from zero in the struct and from one on the panel: 4 is shown as 5.
    info.channel = 4;
    info.beginTime = 1683446950000000ull;

    FileInfoFrame frame;
    frame.setFileInfo(info);
    EXPECT_EQ(frame.m_pMacInfo->text(), QString("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(frame.m_pDeviceSNInfo->text(), QString("SN-0042"));
    EXPECT_EQ(frame.m_pChannelInfo->text(), QString("5"));
    EXPECT_EQ(frame.m_pBeginTimeInfo->text(), QString("2023-5-7 08:09:10"));
    EXPECT_EQ(frame.m_pDeviceTypeInfo->text(), QString("NVR-16"));

    // setTime writes the same label as setFileInfo, with the same rounding.
    frame.setTime(1683446950500000ull);
    EXPECT_EQ(frame.m_pBeginTimeInfo->text(), QString("2023-5-7 08:09:11"));
}

TEST(FileInfoFrameTest, RecordWithoutWatermarkShowsEmptyTextsAndChannelOne)
{
    FileInfoFrame frame;
    frame.setFileInfo(ZeroInfo());
    EXPECT_EQ(frame.m_pMacInfo->text(), QString(""));
    EXPECT_EQ(frame.m_pDeviceSNInfo->text(), QString(""));
    EXPECT_EQ(frame.m_pDeviceTypeInfo->text(), QString(""));
    EXPECT_EQ(frame.m_pChannelInfo->text(), QString("1"));
}

TEST(FileInfoFrameTest, FullTextFieldsStopAtTheirOwnEnd)
{
    // The three texts fill their arrays to the last byte and have no terminator, so the panel has
    // to stop at the array size, 32 characters.
    VQPlayGetFileInfoParam info = ZeroInfo();
    std::memset(info.mac, 'M', sizeof info.mac);
    std::memset(info.serialNo, 'S', sizeof info.serialNo);
    std::memset(info.deviceType, 'D', sizeof info.deviceType);
    info.exportOffset = 0x41414141; // bytes after the last field are not text
    info.channel = 0xFFFFFFFFu;

    FileInfoFrame frame;
    frame.setFileInfo(info);
    EXPECT_EQ(frame.m_pMacInfo->text(), QString(32, 'M'));
    EXPECT_EQ(frame.m_pDeviceSNInfo->text(), QString(32, 'S'));
    EXPECT_EQ(frame.m_pDeviceTypeInfo->text(), QString(32, 'D'));
    // The one is added in a type wider than 32 bits; in 32 bits the sum would wrap to 0.
    EXPECT_EQ(frame.m_pChannelInfo->text(), QString("4294967296"));
}

TEST(FileInfoFrameTest, TextsAreReadAsLatin1)
{
    VQPlayGetFileInfoParam info = ZeroInfo();
    // A lone 0xE9 followed by 'x' is not valid UTF-8, so decoding the field as UTF-8 would not
    // give this letter.
    info.deviceType[0] = char(0xE9); // é in Latin-1
    info.deviceType[1] = 'x';
    FileInfoFrame frame;
    frame.setFileInfo(info);
    EXPECT_EQ(frame.m_pDeviceTypeInfo->text(), QString::fromUtf8("\xC3\xA9x"));
}

// The button works through the entry: it unchecks m_action, whose toggled signal hides the frame.
// If it hid the frame alone, the entry would stay checked and its next trigger would uncheck it
// instead of showing the panel.
TEST(FileInfoFrameTest, CloseUnchecksTheMenuEntrySoItsNextTriggerShowsThePanelAgain)
{
    FileInfoFrame frame;
    QAction entry("info", nullptr);
    entry.setCheckable(true);
    frame.m_action = &entry;
    QObject::connect(&entry, &QAction::toggled, &frame, &QWidget::setVisible);

    entry.trigger();
    ASSERT_TRUE(entry.isChecked());
    ASSERT_TRUE(frame.isVisible());

    frame.m_pBtnClose->click();
    EXPECT_FALSE(entry.isChecked());
    EXPECT_FALSE(frame.isVisible());

    entry.trigger();
    EXPECT_TRUE(entry.isChecked());
    EXPECT_TRUE(frame.isVisible());
}

// With m_action null no toggled signal comes back, so the button has to hide the frame itself.
TEST(FileInfoFrameTest, CloseWithoutAMenuEntryOnlyHides)
{
    FileInfoFrame frame;
    frame.show();
    frame.m_pBtnClose->click();
    EXPECT_FALSE(frame.isVisible());
}

} // namespace
