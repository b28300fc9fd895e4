// The about box's version, information text and close button, and the background
// widget stretching its picture.
#include "widgets/CustomWidget.h"
#include "widgets/Ui_Widget_About.h"
#include "widgets/Widget_About.h"

#include "settings_widgets_test_util.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class AboutBoxTest : public vqapptest::WidgetSettingsTest
{
};

TEST_F(AboutBoxTest, VersionComesFromTheIni)
{
    struct VersionCase {
        QByteArray ini;
        const char* shown;
    };
    // The second ini has no version key, so it checks the default.
    const VersionCase cases[] = {
        {"[function-customize]\nversion=2.3.1\n", "Version: 2.3.1"},
        {"[function-customize]\nLanguageCurrent=1\n", "Version: 1.0.0"},
    };
    for (const VersionCase& c : cases) {
        WriteIni(c.ini);
        Widget_About about;
        EXPECT_EQ(about.form()->m_pLabVersion->text(), QString(c.shown));
    }
    // The version the start-up stored wins.
    ZKAppSettings::instance()->m_version = "4.5.6";
    // The ini left by the last case names no version, so 4.5.6 can only come from the settings
    // object.
    Widget_About about;
    EXPECT_EQ(about.form()->m_pLabVersion->text(), QString("Version: 4.5.6"));
}

TEST_F(AboutBoxTest, InformationNamesTheRunningQtVersion)
{
    Widget_About about;
    const QString info = about.form()->m_pLabelInfo->text();
    // qVersion gives the version of the Qt library loaded at run time, not the one compiled
    // against.
    EXPECT_TRUE(info.contains(QString("Qt ") + qVersion())) << info.toStdString();
    EXPECT_TRUE(info.contains("LGPLv3"));
    EXPECT_EQ(info.count('\n'), 2) << "three lines";

    ZKAppSettings::instance()->m_bVELMO = true;
    Widget_About velmo;
    const QStringList lines = velmo.form()->m_pLabelInfo->text().split('\n');
    // One line break here, against two in the ordinary edition. ASSERT ends the test before a line
    // is indexed.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines.at(0), QString("Velmo Video Player"));
}

TEST_F(AboutBoxTest, FormAndCloseButton)
{
    Widget_About about;
    EXPECT_EQ(about.objectName(), QString("AboutWidget"));
    EXPECT_EQ(about.size(), QSize(400, 300));
    QToolButton* close = about.form()->m_pBtnClose;
    EXPECT_EQ(close->objectName(), QString("ToolButton0"));
    EXPECT_EQ(close->styleSheet(), QString("background-image:url(:/icons/gray1/exit.png)"));
    EXPECT_TRUE(close->text().isEmpty());
    EXPECT_TRUE(about.form()->m_pLabIcon->hasScaledContents());
    // Shown first, since a box that was never shown would pass the visibility check without the
    // click doing anything.
    about.show();
    close->click();
    EXPECT_FALSE(about.isVisible());
}

// Mean absolute difference of two pictures of the same size, per channel.
double MeanDifference(const QImage& a, const QImage& b)
{
    // One common format lets the pixels be compared channel by channel, without alpha.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    }
    // Three channels per pixel: if each channel differs by 6 everywhere, the result is 6.0. The
    // pictures must not be empty, or this divides by zero.
    return sum / (3.0 * x.width() * x.height());
}

TEST(CustomWidget, PictureIsStretchedToTheWidgetInBothDirections)
{
    const QImage picture(":/icons/gray1/background.png");
    ASSERT_FALSE(picture.isNull());
    QWidget page;
    // Declared after its parent, so it is destroyed first and detaches itself; otherwise the page
    // would delete an object on the stack.
    CustomWidget background(&page);
    // One tall and one wide size, so the picture has to give up its proportions in at least one of
    // them.
    for (const QSize size : {QSize(200, 400), QSize(900, 120)}) {
        background.resize(size);
        // grab renders the widget into a pixmap without the page ever being shown.
        const QImage shown = background.grab().toImage();
        ASSERT_EQ(shown.size(), size);
        // Composed over the same white ground the widget paints on.
        QImage expected(size, QImage::Format_RGB32);
        expected.fill(background.palette().window().color());
        {
            // The inner block ends the painter before the image is read.
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRect(QPoint(0, 0), size), picture);
        }
        // Allows a mean of under 2 steps out of 255 for rounding in the scaling.
        EXPECT_LT(MeanDifference(shown, expected), 2.0) << size.width() << "x" << size.height();
        // Kept aspect ratio would leave a band; a stretched picture differs from it.
        QImage kept(size, QImage::Format_RGB32);
        kept.fill(background.palette().window().color());
        {
            QPainter painter(&kept);
            // The largest size that keeps the proportions: a square picture would become 200x200
            // in the 200x400 widget and leave the lower half as plain ground.
            const QImage scaled = picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            painter.drawImage(0, 0, scaled);
        }
        EXPECT_GT(MeanDifference(shown, kept), 2.0);
    }
}

} // namespace
