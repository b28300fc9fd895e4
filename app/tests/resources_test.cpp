/*
 * Checks the pictures and the style sheet compiled into the program, and the files delivered
 * beside it. The table kPictures is the common reference: one test compares its rows with the
 * bundled images, another searches the application's sources for resource paths and looks the
 * pictures up in it. A picture that is added therefore needs a row here, and one under the icon
 * folder also changes the expected count. The style sheet is applied to sample widgets whose fonts
 * are then read.
 */
#include "app_test_util.h"

#include <QApplication>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSize>

namespace {

// The height is that of the whole strip and must be a multiple of the states: 104 rows in 4 states
// give cells of 26, and 300 in 3 give cells of 100.
struct Picture {
    const char* path;
    int width;
    int height;
    int states; // cells of a vertical strip; 1 for a single picture
};

// Every picture of the bundle with its size and state cells.
const Picture kPictures[] = {
    {":/qss/gray1/search.png", 45, 180, 4},
    {":/qss/gray1/handle.png", 16, 16, 1},
    {":/icons/gray1/sound_off.png", 26, 104, 4},
    {":/icons/gray1/sound_on.png", 26, 104, 4},
    {":/icons/gray1/slow.png", 26, 104, 4},
    {":/icons/gray1/fast.png", 26, 104, 4},
    {":/icons/gray1/fullScreen.png", 26, 104, 4},
    {":/icons/gray1/singleFoward.png", 26, 104, 4},
    {":/icons/gray1/singleBack.png", 26, 104, 4},
    {":/icons/gray1/zoom.png", 26, 104, 4},
    {":/icons/gray1/record.png", 26, 104, 4},
    {":/icons/gray1/open.png", 26, 104, 4},
    {":/icons/gray1/layout.png", 26, 104, 4},
    {":/icons/gray1/add.png", 26, 104, 4},
    {":/icons/gray1/playall.png", 26, 104, 4},
    {":/icons/gray1/stopall.png", 26, 104, 4},
    {":/icons/gray1/stick0.png", 26, 104, 4},
    {":/icons/gray1/stick1.png", 26, 104, 4},
    {":/icons/gray1/stick2.png", 26, 104, 4},
    {":/icons/gray1/playMode.png", 26, 104, 4},
    {":/icons/gray1/stop.png", 26, 104, 4},
    {":/icons/gray1/clear.png", 26, 104, 4},
    {":/icons/gray1/capture.png", 26, 104, 4},
    {":/icons/gray1/show.png", 26, 104, 4},
    {":/icons/gray1/hide.png", 26, 104, 4},
    {":/icons/gray1/max_normal.png", 24, 72, 3},
    {":/icons/gray1/max_max.png", 24, 72, 3},
    {":/icons/gray1/min.png", 24, 72, 3},
    {":/icons/gray1/menu.png", 24, 72, 3},
    {":/icons/gray1/exit.png", 24, 72, 3},
    {":/icons/gray1/play.png", 50, 200, 4},
    {":/icons/gray1/pause.png", 50, 200, 4},
    {":/icons/gray1/search.png", 45, 180, 4},
    {":/icons/gray1/close.png", 20, 60, 3},
    {":/icons/gray1/1x1.png", 17, 51, 3},
    {":/icons/gray1/2x2.png", 17, 51, 3},
    {":/icons/gray1/3x3.png", 17, 51, 3},
    {":/icons/gray1/4x4.png", 17, 51, 3},
    {":/icons/gray1/capture2.png", 80, 300, 3},
    {":/icons/gray1/basic.png", 80, 300, 3},
    {":/icons/gray1/openDir.png", 33, 126, 3},
    {":/icons/gray1/openFile.png", 123, 126, 3},
    {":/icons/gray1/leftFrame.png", 249, 45, 1},
    {":/icons/gray1/rightFrame.png", 280, 45, 1},
    {":/icons/gray1/title.png", 600, 34, 1},
    {":/icons/gray1/titleBackground.png", 260, 70, 1},
    {":/icons/gray1/background.png", 662, 417, 1},
    {":/icons/gray1/photo.png", 70, 54, 1},
    {":/icons/gray1/cursor.png", 26, 26, 1},
    {":/icons/gray1/Visible.png", 20, 20, 1},
    {":/icons/gray1/Invisible.png", 20, 20, 1},
    {":/icons/gray1/groove.png", 800, 4, 1},
    {":/icons/gray1/subpage.png", 200, 2, 1},
    {":/icons/gray1/addpage.png", 200, 2, 1},
};

const char kStyleSheet[] = ":/qss/gray1/Software_gray1.qss";

// Takes its start as a pixel row. A single pixel that is not fully transparent ends the search, so
// an image without an alpha channel never counts as blank. The rows asked for must lie inside the
// image.
bool cellIsBlank(const QImage& image, int top, int height)
{
    for (int y = top; y < top + height; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
        }
    }
    return true;
}

// Unlike cellIsBlank this takes cell numbers: with a height of 26, cell 3 starts at row 78.
bool cellsEqual(const QImage& image, int a, int b, int height)
{
    return image.copy(0, a * height, image.width(), height) == image.copy(0, b * height, image.width(), height);
}

TEST(ResourceBundle, EveryPictureHasItsSizeAndStates)
{
    for (const Picture& p : kPictures) {
        SCOPED_TRACE(p.path);
        QImage image(p.path);
        // Ends the whole test at the first picture that does not load, since the pixel checks
        // below need an image.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(p.width, p.height));
        // Each further state is compared with cell 0 only, so two of them may look alike. For a
        // single picture that comparison loop does not run.
        const int cell = p.height / p.states;
        for (int s = 0; s < p.states; ++s)
            EXPECT_FALSE(cellIsBlank(image, s * cell, cell)) << "state " << s;
        // The state cells of a strip look different from each other.
        for (int s = 1; s < p.states; ++s)
            EXPECT_FALSE(cellsEqual(image, 0, s, cell)) << "state " << s << " equals the normal state";
    }
    // The bundle holds exactly these pictures under the icon folder (52 of them).
    QStringList bundled;
    QDirIterator it(":/icons/gray1", QDirIterator::Subdirectories);
    while (it.hasNext())
        bundled << it.next();
    // The loop above has shown that the listed icons exist, and 52 rows of the table lie under
    // this folder, so an equal count leaves no room for an unlisted one.
    EXPECT_EQ(bundled.size(), 52);
}

// Every resource path the application's sources name exists, and a picture has
// the size listed above.
TEST(ResourceBundle, EveryPathUsedInTheSourcesExists)
{
    QMap<QString, QSize> sizes;
    for (const Picture& p : kPictures)
        sizes.insert(p.path, QSize(p.width, p.height));

    // Finds a path that follows a double quote or "url(" and captures it from the colon up to the
    // first character outside the set: url(:/qss/gray1/handle.png) gives :/qss/gray1/handle.png.
    const QRegularExpression resourcePath(R"((?:"|url\()(:/[A-Za-z0-9_./-]*))");
    QDirIterator files(VQ_APP_SOURCE_DIR, {"*.cpp", "*.h", "*.qss"}, QDir::Files, QDirIterator::Subdirectories);
    int found = 0;
    while (files.hasNext()) {
        const QString file = files.next();
        // Test sources are skipped, so the paths in the table above do not count as uses by the
        // application.
        if (file.contains("/tests/"))
            continue;
        QFile source(file);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(source.readAll());
        auto matches = resourcePath.globalMatch(text);
        while (matches.hasNext()) {
            const QString path = matches.next().captured(1);
            ++found;
            SCOPED_TRACE((file + ": " + path).toStdString());
            if (path.endsWith('/')) { // a folder that a name is appended to at run time
                EXPECT_TRUE(QFileInfo(path).isDir());
                continue;
            }
            ASSERT_TRUE(QFileInfo::exists(path));
            if (path.endsWith(".png")) {
                // Fatal, because a lookup of an unknown path would only yield an invalid size to
                // compare with.
                ASSERT_TRUE(sizes.contains(path)) << "a picture missing from the size table";
                EXPECT_EQ(QImage(path).size(), sizes.value(path));
            }
        }
    }
    // Guards against a search that matches nothing, for which the loop would pass without checking
    // a path. Repeated uses count each time.
    EXPECT_GE(found, 8) << "the style sheet alone names eight pictures";
}

TEST(ResourceBundle, StyleSheetParsesAndApplies)
{
    QFile file(kStyleSheet);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString sheet = QString::fromUtf8(file.readAll());
    ASSERT_FALSE(sheet.isEmpty());

    // Static because a lambda must capture nothing to serve as a message handler. Being static, it
    // keeps its contents when the test is repeated in one process, hence the clear.
    static QStringList warnings;
    warnings.clear();
    // No fatal assertion may stand between here and the restoring call, or the early return would
    // leave this handler installed.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type != QtDebugMsg)
                warnings << text;
        });
    qApp->setStyleSheet(sheet);

    QPushButton plain;
    // The widgets are not shown, so polishing is forced for the sheet's fonts to take effect.
    plain.ensurePolished();
    QLabel size;
    // Set before polishing, so that rules selecting by object name can match.
    size.setObjectName("SizeLabel");
    size.ensurePolished();
    QComboBox combo;
    combo.ensurePolished();
    qInstallMessageHandler(previous);

    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
    EXPECT_EQ(plain.font().pixelSize(), 12);
    EXPECT_EQ(plain.font().family(), QString("Arial"));
    EXPECT_EQ(size.font().pixelSize(), 11);
    EXPECT_EQ(combo.font().pixelSize(), 14);
    // The sheet belongs to the whole application and would otherwise reach widgets of later tests.
    qApp->setStyleSheet(QString());
}

// The build puts the delivered files beside the executable.
TEST(DeliveredFiles, SitBesideTheProgram)
{
    // These files are read from disk, not from the resource bundle.
    const QString folder = VQ_PLAYER_DIR;
    for (const char* name : {"/vqplayer.ini", "/Language/ENU.xml", "/Language/GER.xml"})
        EXPECT_TRUE(QFileInfo(folder + name).isFile()) << name;
    const QImage logo(folder + "/logo_small.png");
    ASSERT_FALSE(logo.isNull());
    EXPECT_LE(logo.height(), 30) << "the logo fits the 30-pixel title bar";
    const QImage about(folder + "/window.png");
    ASSERT_FALSE(about.isNull());
    // The picture must be square and at least 48 pixels wide.
    EXPECT_GE(about.width(), 48);
    EXPECT_EQ(about.width(), about.height());
}

} // namespace
