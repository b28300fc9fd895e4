// The delivered player under a window manager, driven with the pointer: the
// frameless window moves by its title bar but never above the screen's top edge,
// resizes from its bottom-right corner, minimises, maximises and restores; a
// second start leaves one window, which plays the files handed to it.
#include "player_desktop_util.h"

#include "media_fixture.h"

#include <QSettings>

namespace {

using vqapptest::PlayerDesktopTest;
using vqapptest::XdoSearch;

TEST_F(PlayerDesktopTest, FrameMovesResizesMinimisesMaximisesAndRestores)
{
    Start(m_first, {});
    ASSERT_TRUE(FindMainWindow(m_first)) << m_log.toStdString();
    vqapptest::Xdo({"windowmove", "--sync", m_window, "100", "100"});
    ASSERT_TRUE(WaitFor(m_first, [&] { return Geometry().topLeft() == QPoint(100, 100); }, 5000))
        << Geometry().x() << "," << Geometry().y();
    const QSize size = Geometry().size();

    // Dragged by the title bar it follows the pointer...
    Drag(m_points.titleDrag, QPoint(60, 80));
    EXPECT_TRUE(WaitFor(m_first, [&] { return Geometry().topLeft() == QPoint(160, 180); }, 5000))
        << Geometry().x() << "," << Geometry().y();
    // ...but the pointer dragged off the top leaves its top edge on the screen.
    Drag(m_points.titleDrag, QPoint(-40, -400));
    EXPECT_TRUE(WaitFor(m_first, [&] { return Geometry().topLeft() == QPoint(120, 0); }, 5000))
        << Geometry().x() << "," << Geometry().y();
    EXPECT_EQ(Geometry().size(), size) << "moving resizes nothing";

    // The bottom-right corner resizes it.
    Drag(m_points.corner, QPoint(40, 30));
    EXPECT_TRUE(WaitFor(m_first, [&] { return Geometry().size() == size + QSize(40, 30); }, 5000))
        << Geometry().width() << "x" << Geometry().height();
    const QRect normal = Geometry();

    // Maximised it fills the screen; the same button restores the frame it had.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    Click(AtRight(m_points.maxButton));
    EXPECT_TRUE(WaitFor(m_first, [&] { return Geometry() == screen; }, 5000))
        << Geometry().width() << "x" << Geometry().height();
    Click(AtRight(m_points.maxButton));
    EXPECT_TRUE(WaitFor(m_first, [&] { return Geometry() == normal; }, 5000))
        << Geometry().x() << "," << Geometry().y() << " " << Geometry().width() << "x" << Geometry().height();

    // Minimised it leaves the screen and the process goes on; activated it comes back.
    Click(AtRight(m_points.minButton));
    EXPECT_TRUE(WaitFor(m_first, [&] { return Windows(m_first).isEmpty(); }, 5000));
    EXPECT_EQ(m_first.state(), QProcess::Running);
    vqapptest::Xdo({"windowactivate", "--sync", m_window});
    EXPECT_TRUE(WaitFor(m_first, [&] { return Windows(m_first).size() == 1; }, 5000));
    EXPECT_EQ(Geometry(), normal);
}

// The pin button's three modes (on top while playing, never, always) reach the
// window manager and the working ini file.
TEST_F(PlayerDesktopTest, StayOnTopModesReachTheWindowManagerAndTheIni)
{
    Start(m_first, {});
    ASSERT_TRUE(FindMainWindow(m_first)) << m_log.toStdString();
    const auto stored = [this] {
        return QSettings(m_folder + "/vqplayerEx.ini", QSettings::IniFormat).value("function-customize/WindowFlag");
    };
    ASSERT_EQ(stored().toInt(), 0);
    const auto above = [this] {
        const QStringList windows = Windows(m_first);
        return windows.size() == 1 && vqapptest::WindowStates(windows.first()).contains("_NET_WM_STATE_ABOVE");
    };
    EXPECT_FALSE(above()) << "nothing plays yet";
    struct Step
    {
        int mode;
        bool onTop;
    };
    for (const Step& step : {Step{1, false}, Step{2, true}, Step{0, false}}) {
        SCOPED_TRACE(step.mode);
        Click(AtRight(m_points.stayOnTop));
        EXPECT_TRUE(WaitFor(m_first, [&] { return stored().toInt() == step.mode; }, 5000)) << stored().toInt();
        EXPECT_TRUE(WaitFor(m_first, [&] { return above() == step.onTop; }, 5000));
    }
}

TEST_F(PlayerDesktopTest, SecondStartLeavesOneWindowWhichPlaysTheHandedFile)
{
    const std::string media = vqtest::MediaFixture("h264", "none", "mp4", 4, "320x240", 25);
    ASSERT_FALSE(media.empty()) << "ffmpeg is needed";
    Start(m_first, {});
    ASSERT_TRUE(FindMainWindow(m_first)) << m_log.toStdString();
    Start(m_second, {QString::fromStdString(media)});
    ASSERT_TRUE(m_second.waitForFinished(vqapptest::kPlayerStartLimitMs));
    EXPECT_EQ(m_second.exitCode(), 0);
    const QByteArray played = "PreviewVideoFrame::Play file = " + QByteArray::fromStdString(media);
    EXPECT_TRUE(WaitFor(m_first, [&] { return m_log.contains(played); })) << m_log.toStdString();
    Pass(m_first, 500);
    EXPECT_EQ(XdoSearch({"--maxdepth", "2", "--onlyvisible", "--class", "VQPlayer"}).size(), 1);
    EXPECT_EQ(Windows(m_first).size(), 1);
}

} // namespace
