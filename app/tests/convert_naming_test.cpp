// Conversion names and the checks that need no play instance: the target name, the
// temporary name, the refusal of a target that is its own source, and a missing
// source or folder.
#include "adapter/QZKAdapter.h"
#include "settings_dialog/ConvertNaming.h"
#include "settings_dialog/Ui_Widget_Settings.h"
#include "settings_dialog/Widget_Settings.h"

#include "settings_widgets_test_util.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using vqapptest::PopupTexts;

struct NameCase {
    const char* source;
    const char* folder;
    const char* extension;
    const char* target;
};

TEST(ConvertNaming, TargetIsTheSourceNameWithItsExtensionReplaced)
{
    const NameCase cases[] = {
        {"/rec/cam1.avf", "/out", ".mp4", "/out/cam1.mp4"},
        {"/rec/a.b.avf", "/out", ".mp4", "/out/a.b.mp4"},
        {"/rec/ch1.avf", "/rec", ".avi", "/rec/ch1.avi"},
        {"/rec/ch1", "/out", ".avf", "/out/ch1.avf"},
        {"/rec.d/ch1", "/out", ".vy", "/out/ch1.vy"},
        {"/rec/kamera-ü.mp4", "/out dir", ".avf", "/out dir/kamera-ü.avf"},
        {"/rec/long.name.with.dots.vy", "/o", ".mp4", "/o/long.name.with.dots.mp4"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(ConvertTargetPath(QString::fromUtf8(c.source), QString::fromUtf8(c.folder), c.extension),
                  QString::fromUtf8(c.target))
            << c.source;
}

TEST(ConvertNaming, TemporaryNameKeepsTheExtensionAndIsFree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath("a.b.mp4");
    const QString first = ConvertTemporaryPath(target);
    EXPECT_TRUE(first.endsWith(".mp4")) << first.toStdString();
    EXPECT_TRUE(first.startsWith(dir.path() + "/.")) << "hidden, beside the target";
    EXPECT_NE(first, target);
    vqapptest::WriteFile(first, "taken");
    const QString second = ConvertTemporaryPath(target);
    EXPECT_NE(second, first) << "a name in use is not taken";
    EXPECT_TRUE(second.endsWith(".mp4"));
    EXPECT_FALSE(QFile::exists(second));
}

TEST(ConvertNaming, SameFileUnderAnyNameIsTheSource)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("cam.mp4");
    vqapptest::WriteFile(source, "recording");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    ASSERT_TRUE(QFile::link(source, dir.filePath("link.mp4")));
    ASSERT_EQ(::link(QFile::encodeName(source).constData(), QFile::encodeName(dir.filePath("hard.mp4")).constData()),
              0);
    EXPECT_TRUE(ConvertTargetIsSource(source, source));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.path() + "/sub/../cam.mp4"));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.path() + "//cam.mp4"));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.filePath("link.mp4")));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.filePath("hard.mp4")));
    EXPECT_FALSE(ConvertTargetIsSource(source, dir.filePath("cam.avi")));
    EXPECT_FALSE(ConvertTargetIsSource(source, dir.filePath("sub/cam.mp4")));
}

class ConvertRefusalTest : public vqapptest::WidgetSettingsTest
{
protected:
    void SetUp() override
    {
        WidgetSettingsTest::SetUp();
        ZKAppSettings::instance()->m_bSOLKI = true;
    }
    void TearDown() override
    {
        QZKAdapterRelease();
        WidgetSettingsTest::TearDown();
    }

    void Convert(Widget_Settings& dialog, const QString& source, const QString& folder, const QString& extension)
    {
        const Ui_Widget_Settings& ui = *dialog.form();
        ui.m_pEditConvertSource->setText(source);
        ui.m_pEditConvertTarget->setText(folder);
        ui.m_pComConvertTarget->setCurrentText(extension);
        ASSERT_EQ(ui.m_pComConvertTarget->currentText(), extension);
        ui.m_pBtnConvert->click();
    }
};

QByteArray Checksum(const QString& path)
{
    return QCryptographicHash::hash(vqapptest::ReadFile(path), QCryptographicHash::Sha256);
}

TEST_F(ConvertRefusalTest, TargetEqualToTheSourceIsRefusedAndTheSourceKept)
{
    const QString source = Path("cam1.mp4");
    QByteArray bytes(64 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    vqapptest::WriteFile(source, bytes);
    const QByteArray before = Checksum(source);
    const QStringList filesBefore = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);

    Widget_Settings dialog;
    vqapptest::MessageLog log;
    Convert(dialog, source, m_dir.path(), ".mp4");
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    EXPECT_EQ(Checksum(source), before);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), filesBefore) << "nothing written";
    EXPECT_TRUE(log.lines(QtDebugMsg).contains("OnConvertBtnClicked = " + source));
}

TEST_F(ConvertRefusalTest, DialogBuildsTheTargetByTheNameRule)
{
    const QString source = Path("a.b.avf");
    vqapptest::WriteFile(source, "not a recording");
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("out"));
    Widget_Settings dialog;
    vqapptest::MessageLog log;
    Convert(dialog, source, Path("out"), ".mp4");
    EXPECT_TRUE(log.lines(QtDebugMsg).contains("OnConvertBtnClicked = " + Path("out/a.b.mp4")))
        << log.lines(QtDebugMsg).join("\n").toStdString();
    // A source the play library cannot convert ends as a failure, never as a success.
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    EXPECT_EQ(QDir(Path("out")).entryList(QDir::Files | QDir::Hidden), QStringList()) << "no file left behind";
}

TEST_F(ConvertRefusalTest, PathsTooLongForTheRecordsAreRefusedWhole)
{
    // Five folders of 200 characters: the source path passes 1024 bytes.
    QString folder = m_dir.path();
    for (int i = 0; i < 5; ++i) {
        folder += "/" + QString(200, QChar('a' + i));
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    const QString source = folder + "/cam1.avf";
    vqapptest::WriteFile(source, "recording");
    ASSERT_GE(source.toUtf8().size(), 1024);
    Widget_Settings dialog;
    Convert(dialog, source, m_dir.path(), ".mp4");
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    EXPECT_EQ(QDir(m_dir.path()).entryList({"*.mp4"}, QDir::Files | QDir::Hidden), QStringList()) << "nothing written";
}

TEST_F(ConvertRefusalTest, MissingSourceOrFolderDoesNothing)
{
    const QString source = Path("cam1.avf");
    vqapptest::WriteFile(source, "x");
    Widget_Settings dialog;
    vqapptest::MessageLog log;
    Convert(dialog, source, Path("deleted-folder"), ".mp4");
    Convert(dialog, Path("gone.avf"), m_dir.path(), ".mp4");
    Convert(dialog, QString(), m_dir.path(), ".mp4");
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_TRUE(PopupTexts().isEmpty());
    for (const QString& line : log.lines(QtDebugMsg))
        EXPECT_FALSE(line.startsWith("OnConvertBtnClicked")) << line.toStdString();
}

} // namespace
