// Conversion names and the checks that need no play instance: the target name, the
// temporary name, the refusal of a target that is its own source, and a missing
// source or folder.
#include "adapter/QZKAdapter.h"
#include "settings_dialog/ConvertNaming.h"
#include "settings_dialog/FileConversion.h"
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

#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using vqapptest::PopupTexts;

// The strings are UTF-8, and the extension includes its dot. The target is the expected result.
struct NameCase {
    const char* source;
    const char* folder;
    const char* extension;
    const char* target;
};

TEST(ConvertNaming, TargetIsTheSourceNameWithItsExtensionReplaced)
{
    // Only a dot in the last path component starts an extension: /rec/a.b.avf loses just .avf,
    // while /rec.d/ch1 has none, so .vy is appended and the folder's dot is left alone. The
    // /rec/ch1.avi case shows that the source's own folder is allowed when the extension differs.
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
    // Occupying the first name forces the next call to choose another one for the same target.
    vqapptest::WriteFile(first, "taken");
    const QString second = ConvertTemporaryPath(target);
    EXPECT_NE(second, first) << "a name in use is not taken";
    EXPECT_TRUE(second.endsWith(".mp4"));
    // The call only picks a name; creating the file is left to whoever writes it.
    EXPECT_FALSE(QFile::exists(second));
}

TEST(ConvertNaming, SameFileUnderAnyNameIsTheSource)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString source = dir.filePath("cam.mp4");
    vqapptest::WriteFile(source, "recording");
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    // On Linux QFile::link makes a symbolic link, which resolving the path leads back to cam.mp4.
    ASSERT_TRUE(QFile::link(source, dir.filePath("link.mp4")));
    // A hard link is a second name for the same file, and resolving paths cannot reveal that. This
    // case passes only if the files themselves are compared.
    ASSERT_EQ(::link(QFile::encodeName(source).constData(), QFile::encodeName(dir.filePath("hard.mp4")).constData()),
              0);
    EXPECT_TRUE(ConvertTargetIsSource(source, source));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.path() + "/sub/../cam.mp4"));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.path() + "//cam.mp4"));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.filePath("link.mp4")));
    EXPECT_TRUE(ConvertTargetIsSource(source, dir.filePath("hard.mp4")));
    // Neither of these two paths exists. A target still to be created is not the source, and
    // sharing the name cam.mp4 in another folder is not enough either.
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

    // Must return void, because the ASSERT inside needs that. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    void Convert(Widget_Settings& dialog, const QString& source, const QString& folder, const QString& extension)
    {
        const Ui_Widget_Settings& ui = *dialog.form();
        ui.m_pEditConvertSource->setText(source);
        ui.m_pEditConvertTarget->setText(folder);
        ui.m_pComConvertTarget->setCurrentText(extension);
        // A combo box that is not editable ignores setCurrentText when no item matches. Without
        // this check the click would convert to whatever extension was selected before.
        ASSERT_EQ(ui.m_pComConvertTarget->currentText(), extension);
        ui.m_pBtnConvert->click();
    }
};

// A file that cannot be read gives the checksum of empty data, so a deleted source differs from
// any source that had content.
QByteArray Checksum(const QString& path)
{
    return QCryptographicHash::hash(vqapptest::ReadFile(path), QCryptographicHash::Sha256);
}

TEST_F(ConvertRefusalTest, TargetEqualToTheSourceIsRefusedAndTheSourceKept)
{
    const QString source = Path("cam1.mp4");
    // The source gets 64 KiB of patterned bytes (3, 10, 17 and so on, wrapping at 256), so
    // truncating or overwriting it changes the checksum.
    QByteArray bytes(64 * 1024, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + 3);
    vqapptest::WriteFile(source, bytes);
    const QByteArray before = Checksum(source);
    // Taken before the click and with hidden files, so that a temporary file left beside the
    // source would show as a difference.
    const QStringList filesBefore = QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden);

    Widget_Settings dialog;
    vqapptest::MessageLog log;
    // Nothing waits after the click: the refusal has to be complete, popup included, by the time
    // click() returns.
    Convert(dialog, source, m_dir.path(), ".mp4");
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    EXPECT_EQ(Checksum(source), before);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), filesBefore) << "nothing written";
    // The logged path is the target, here equal to the source. The name is therefore built and
    // logged before the refusal.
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
    // The conversion leaves no file, so the logged target is the only evidence of the name:
    // a.b.avf with .mp4 in the out folder gives out/a.b.mp4.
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
    // Each folder adds 201 bytes with its slash, 1005 in all, and /cam1.avf adds 9 more. The
    // temporary folder's own path supplies the rest, which the ASSERT_GE below confirms. A single
    // name of 200 characters still fits the usual limit of 255.
    for (int i = 0; i < 5; ++i) {
        folder += "/" + QString(200, QChar('a' + i));
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    const QString source = folder + "/cam1.avf";
    vqapptest::WriteFile(source, "recording");
    ASSERT_GE(source.toUtf8().size(), 1024);
    Widget_Settings dialog;
    // The target, cam1.mp4 directly in the temporary folder, is short. Only the length of the
    // source path can cause this refusal.
    Convert(dialog, source, m_dir.path(), ".mp4");
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_EQ(PopupTexts(), QStringList{Widget_Settings::convertFailureText()});
    // The pattern covers a temporary file as well, since its name keeps the .mp4 extension.
    EXPECT_EQ(QDir(m_dir.path()).entryList({"*.mp4"}, QDir::Files | QDir::Hidden), QStringList()) << "nothing written";
}

TEST_F(ConvertRefusalTest, MissingSourceOrFolderDoesNothing)
{
    const QString source = Path("cam1.avf");
    vqapptest::WriteFile(source, "x");
    Widget_Settings dialog;
    vqapptest::MessageLog log;
    // Three inputs in turn: a folder that does not exist, a source that does not exist, and an
    // empty source. Unlike the other refusals they end silently, without a failure popup.
    Convert(dialog, source, Path("deleted-folder"), ".mp4");
    Convert(dialog, Path("gone.avf"), m_dir.path(), ".mp4");
    Convert(dialog, QString(), m_dir.path(), ".mp4");
    EXPECT_EQ(dialog.runningConversions(), 0);
    EXPECT_TRUE(PopupTexts().isEmpty());
    // No such line may appear, which shows that the dialog stops before it logs a target.
    for (const QString& line : log.lines(QtDebugMsg))
        EXPECT_FALSE(line.startsWith("OnConvertBtnClicked")) << line.toStdString();
}

} // namespace

namespace {

// The end of a conversion without a play instance: the library's reports are fed to
// the progress callback by hand and the temporary file is made by the test.
class ConversionEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_source = m_dir.filePath("cam1.avf");
        m_target = m_dir.filePath("cam1.mp4");
        vqapptest::WriteFile(m_source, "not a recording");
    }
    void TearDown() override { QZKAdapterRelease(); }

    // The callback captures this and writes to m_ends, so a conversion must not outlive the
    // fixture. Each conversion gets the id 7, so entries in m_ends are told apart by their order.
    std::unique_ptr<FileConversion> Make()
    {
        auto conversion = std::make_unique<FileConversion>(7, m_source, m_target, [this](quint64 id, bool complete) {
            m_ends.push_back({id, complete});
        });
        // Opening fails here, but the temporary name is chosen.
        EXPECT_EQ(conversion->start(false, nullptr), FileConversion::StartResult::OpenFailed);
        EXPECT_FALSE(conversion->temporaryPath().isEmpty());
        return conversion;
    }

    QTemporaryDir m_dir;
    QString m_source;
    QString m_target;
    std::vector<std::pair<quint64, bool>> m_ends;
};

TEST_F(ConversionEndTest, OnlyTheFirstEndReportCounts)
{
    auto conversion = Make();
    // Codes from 0 to 90 are progress, 100 is a complete end and -1 a failed one.
    for (int code : {0, 10, 50, 90})
        EXPECT_EQ(FileConversion::ProgressCallback(code, conversion.get()), 0);
    EXPECT_TRUE(m_ends.empty()) << "progress is not an end";
    FileConversion::ProgressCallback(100, conversion.get());
    FileConversion::ProgressCallback(100, conversion.get());
    // A failure after the end must not turn the result around: 100, 100, -1 leaves the single
    // entry {7, true}.
    FileConversion::ProgressCallback(-1, conversion.get());
    ASSERT_EQ(m_ends.size(), 1u);
    EXPECT_EQ(m_ends[0], std::make_pair(quint64(7), true));
    // A null conversion is tolerated: the answer is 0 and no end is recorded, as the count of 2
    // further down confirms.
    EXPECT_EQ(FileConversion::ProgressCallback(100, nullptr), 0);

    // The end is remembered per conversion, so the first one being over does not stop this one
    // from reporting {7, false}.
    auto failing = Make();
    FileConversion::ProgressCallback(30, failing.get());
    FileConversion::ProgressCallback(-1, failing.get());
    ASSERT_EQ(m_ends.size(), 2u);
    EXPECT_EQ(m_ends[1], std::make_pair(quint64(7), false));
}

TEST_F(ConversionEndTest, CompleteCopyReplacesTheTarget)
{
    vqapptest::WriteFile(m_target, "an older target");
    auto conversion = Make();
    // Stands in for the library's output, as start() failed in Make and wrote no conversion.
    vqapptest::WriteFile(conversion->temporaryPath(), "the whole conversion");
    const QString temporary = conversion->temporaryPath();
    // A reported success with a non-empty temporary file replaces the older target, and the
    // temporary name is gone afterwards.
    EXPECT_TRUE(conversion->finish(true));
    EXPECT_EQ(vqapptest::ReadFile(m_target), QByteArray("the whole conversion"));
    EXPECT_FALSE(QFile::exists(temporary));
}

TEST_F(ConversionEndTest, FailedOrEmptyCopyLeavesNoTarget)
{
    struct EndCase {
        bool reported;
        QByteArray written;
    };
    // Success needs both a good report and some content: half a file reported as failed is
    // refused, and so is an empty file reported as complete.
    for (const EndCase& c : {EndCase{false, "half a conversion"}, EndCase{true, ""}}) {
        QString temporary;
        {
            // The conversion lives only in this inner block. The checks after it hold whether
            // finish() or the destructor removes the temporary file.
            auto conversion = Make();
            temporary = conversion->temporaryPath();
            vqapptest::WriteFile(temporary, c.written);
            EXPECT_FALSE(conversion->finish(c.reported));
        }
        EXPECT_FALSE(QFile::exists(m_target));
        EXPECT_FALSE(QFile::exists(temporary)) << "the unfinished file is removed";
    }
    // An earlier target stays as it was.
    vqapptest::WriteFile(m_target, "kept");
    {
        // Here a target already exists. A failed conversion must leave it alone, so the older
        // content is still there to read.
        auto conversion = Make();
        vqapptest::WriteFile(conversion->temporaryPath(), "half");
        EXPECT_FALSE(conversion->finish(false));
    }
    EXPECT_EQ(vqapptest::ReadFile(m_target), QByteArray("kept"));
}

} // namespace
