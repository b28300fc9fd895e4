// Conversions of real recordings from the settings dialog: a private recording made
// from an ffmpeg fixture is converted to MP4 and AVI and ffprobe counts the frames.
// They need the play library's local-file play instance and skip, saying so, while it
// is not built.
#include "adapter/QZKAdapter.h"
#include "settings_dialog/Ui_Widget_Settings.h"
#include "settings_dialog/Widget_Settings.h"

#include "adapter_test_util.h"
#include "settings_widgets_test_util.h"

#include "BaseRecordFile.h"
#include "media_fixture.h"
#include "media_frames.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vqapptest::PopupTexts;

// Both constants go into each MediaFixture call here. Two seconds at 25 frames per second come to
// about 50 frames, but the tests compare with the counted frames instead of that number.
constexpr int kFps = 25;
constexpr int kSeconds = 2;
// Limit for one WaitForPopups call, not for one conversion, so two conversions started together
// share the 60 seconds.
constexpr int kConvertWaitMs = 60000;

// Writes the frames into a private recording with the record-file writer.
bool WritePrivateRecording(const std::string& path, std::vector<vqtest::MediaFrame> frames)
{
    // The writer is chosen from the file name, so the extension of the path matters. A null writer
    // counts as a failure.
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path.c_str()));
    if (!file || file->Open(path.c_str(), false, nullptr, false, nullptr, false, 0, nullptr, 0) != 0)
        return false;
    // The vector was taken by value: the writer gets a mutable pointer into this copy, and the
    // caller's frames stay as they were.
    for (vqtest::MediaFrame& frame : frames) {
        int size = frame.length();
        if (file->WriteFrame(frame.bytes.data(), size, nullptr) < 0)
            return false;
    }
    // Closing is part of the result: a recording that was written but could not be closed is
    // reported as failed.
    return file->Close() == 0;
}

// Video frames that ffprobe decodes from the file, or -1.
int FfprobeFrameCount(const QString& path)
{
    int status = -1;
    // With -count_frames ffprobe reads through the stream, so the number does not rest on what the
    // container header claims. The csv option p=0 leaves the bare number for stoi.
    const std::string out =
        vqtest::RunCapture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path.toStdString()},
                           &status);
    if (status != 0)
        return -1;
    // stoi stops at the newline after the digits, and throws when the output is empty or does not
    // start with a number.
    try {
        return std::stoi(out);
    } catch (...) {
        return -1;
    }
}

// Each test starts from its own source recording and an empty output folder. Convert only clicks
// the button; the outcome shows up later as a popup, so tests wait with WaitForPopups before they
// look at the files.
class ConversionTest : public vqapptest::WidgetSettingsTest
{
protected:
    void SetUp() override
    {
        WidgetSettingsTest::SetUp();
        // The macro must stand directly in SetUp, because GTEST_SKIP returns from the function it
        // is in. The test body is then left out, but TearDown still runs.
        VQ_SKIP_WITHOUT_LOCAL_FILE_KIND();
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ZKAppSettings::instance()->m_bSOLKI = true;
        const std::string media = vqtest::MediaFixture("h264", "none", "mp4", kSeconds, "352x288", kFps);
        ASSERT_FALSE(media.empty());
        std::string error;
        ASSERT_TRUE(vqtest::LoadMediaFrames(media, m_frames, &error)) << error;
        ASSERT_FALSE(m_frames.empty());
        // The second dot checks that only the last part of the name is replaced: a.b.avf becomes
        // a.b.mp4.
        m_source = Path("a.b.avf");
        ASSERT_TRUE(WritePrivateRecording(m_source.toStdString(), m_frames));
        ASSERT_TRUE(QDir(m_dir.path()).mkdir("out"));
        m_out = Path("out");
    }
    void TearDown() override
    {
        QZKAdapterRelease();
        WidgetSettingsTest::TearDown();
    }

    void Convert(Widget_Settings& dialog, const QString& source, const QString& extension)
    {
        const Ui_Widget_Settings& ui = *dialog.form();
        ui.m_pEditConvertSource->setText(source);
        ui.m_pEditConvertTarget->setText(m_out);
        ui.m_pComConvertTarget->setCurrentText(extension);
        ui.m_pBtnConvert->click();
    }

    // Popups add up until they are closed, so count includes those left over from an earlier
    // conversion.
    bool WaitForPopups(int count)
    {
        return vqapptest::WaitFor([&] { return PopupTexts().size() >= count; }, kConvertWaitMs);
    }

    // Temporary files have names starting with a dot, so without QDir::Hidden a leftover would go
    // unnoticed. Sorting by name puts .avi before .mp4.
    QStringList OutFiles() const { return QDir(m_out).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    std::vector<vqtest::MediaFrame> m_frames;
    QString m_source;
    QString m_out;
};

TEST_F(ConversionTest, PrivateRecordingToMp4AndAviKeepsEveryFrame)
{
    const int sourceFrames = FfprobeFrameCount(QString::fromStdString(vqtest::MediaFixture("h264", "none", "mp4",
                                                                                           kSeconds, "352x288", kFps)));
    // The loader and ffprobe must agree on the source first, or comparing the targets by ffprobe's
    // count would prove nothing about lost frames.
    ASSERT_EQ(sourceFrames, static_cast<int>(m_frames.size()));
    for (const QString extension : {".mp4", ".avi"}) {
        // A success popup left from the .mp4 pass would satisfy WaitForPopups(1) at once in the
        // .avi pass.
        vqapptest::CloseAllPopups();
        Widget_Settings dialog;
        Convert(dialog, m_source, extension);
        ASSERT_TRUE(WaitForPopups(1)) << extension.toStdString();
        EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertSuccessText()});
        EXPECT_EQ(dialog.runningConversions(), 0);
        const QString target = m_out + "/a.b" + extension;
        EXPECT_EQ(FfprobeFrameCount(target), sourceFrames) << target.toStdString();
    }
    EXPECT_EQ(OutFiles(), QStringList({"a.b.avi", "a.b.mp4"})) << "no temporary file left";
}

TEST_F(ConversionTest, TargetEqualToTheSourceIsRefusedAndTheSourceUnchanged)
{
    const QByteArray before = QCryptographicHash::hash(vqapptest::ReadFile(m_source), QCryptographicHash::Sha256);
    Widget_Settings dialog;
    dialog.form()->m_pEditConvertSource->setText(m_source);
    // The source's own folder together with .avf gives the source path again. The Convert helper
    // cannot be used, as it fills in m_out.
    dialog.form()->m_pEditConvertTarget->setText(m_dir.path());
    dialog.form()->m_pComConvertTarget->setCurrentText(".avf");
    dialog.form()->m_pBtnConvert->click();
    // The condition never holds, so this waits the full 500 ms and gives a late popup or write
    // time to appear.
    vqapptest::WaitFor([] { return false; }, 500);
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    EXPECT_EQ(QCryptographicHash::hash(vqapptest::ReadFile(m_source), QCryptographicHash::Sha256), before);
}

TEST_F(ConversionTest, TruncatedSourceShowsAFailure)
{
    const QString cut = Path("cut.avf");
    QByteArray bytes = vqapptest::ReadFile(m_source);
    // Keeps the first 60 percent: 1000 bytes become 600. The order matters, since 6 / 10 on its
    // own is 0 in integers.
    bytes.truncate(bytes.size() * 6 / 10);
    vqapptest::WriteFile(cut, bytes);
    Widget_Settings dialog;
    Convert(dialog, cut, ".mp4");
    ASSERT_TRUE(WaitForPopups(1));
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(OutFiles(), QStringList()) << "neither a target nor a temporary file";
}

TEST_F(ConversionTest, TwoConversionsInARowEachFinishTheirOwn)
{
    Widget_Settings dialog;
    Convert(dialog, m_source, ".mp4");
    // Started without waiting for the first one. The extensions differ, so the two have different
    // targets although they share a source.
    Convert(dialog, m_source, ".avi");
    ASSERT_TRUE(WaitForPopups(2));
    EXPECT_EQ(PopupTexts(), QStringList({Widget_Settings::convertSuccessText(), Widget_Settings::convertSuccessText()}));
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(FfprobeFrameCount(m_out + "/a.b.mp4"), static_cast<int>(m_frames.size()));
    EXPECT_EQ(FfprobeFrameCount(m_out + "/a.b.avi"), static_cast<int>(m_frames.size()));
    EXPECT_EQ(OutFiles(), QStringList({"a.b.avi", "a.b.mp4"}));
}

} // namespace
