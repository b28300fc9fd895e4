// The player as a user meets it: a window manager (openbox) on the test's own
// display, the pointer driven through xdotool, and the positions of the main
// window's controls read from a window of the same size built from the same form
// (same style sheet, language and layout), so the clicks land where a user's would.
#pragma once

#include "child_process.h"
#include "player_process_util.h"

#include "adapter/QZKAdapter.h"
#include "grid/VQVideoScreen.h"
#include "grid/Widget_LayoutMenu.h"
#include "language/XmlLanguage.h"
#include "mainwindow/Ui_window_main.h"
#include "mainwindow/window_main.h"
#include "playlist/RecordFileItems.h"
#include "playlist/Widget_Record_Item_TitleBar.h"
#include "playwindow/PreviewVideoFrame.h"
#include "settings/GlobalArg.h"
#include "settings/ZKAppSettings.h"
#include "widgets/Widget_TitleBar.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QThread>
#include <QToolButton>

// Xlib after Qt: Xlib defines names (Status, ...) that Qt headers use.
#include "x_window_property.h"

#include <iostream>
#include <memory>
#include <vector>

namespace vqapptest {

// Runs xdotool with the arguments; its standard output, or empty on failure.
inline QString Xdo(const QStringList& args, bool* ok = nullptr)
{
    QProcess xdo;
    xdo.start("xdotool", args);
    const bool done = xdo.waitForFinished(10000) && xdo.exitStatus() == QProcess::NormalExit;
    if (ok)
        *ok = done && xdo.exitCode() == 0;
    if (!done || xdo.exitCode() != 0)
        std::cerr << "xdotool " << args.join(' ').toStdString() << ": " << xdo.readAllStandardError().toStdString()
                  << std::endl;
    return QString::fromUtf8(xdo.readAllStandardOutput()).trimmed();
}

// The window ids xdotool finds with the search arguments.
inline QStringList XdoSearch(const QStringList& args)
{
    return Xdo(QStringList{"search"} + args).split('\n', Qt::SkipEmptyParts);
}

// A window's place on the screen as xdotool reports it.
inline QRect XdoGeometry(const QString& window)
{
    const QStringList lines = Xdo({"getwindowgeometry", "--shell", window}).split('\n');
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& line : lines) {
        const QString value = line.section('=', 1);
        if (line.startsWith("X="))
            x = value.toInt();
        else if (line.startsWith("Y="))
            y = value.toInt();
        else if (line.startsWith("WIDTH="))
            w = value.toInt();
        else if (line.startsWith("HEIGHT="))
            h = value.toInt();
    }
    return QRect(x, y, w, h);
}

// The names of the states the window manager gives a window (_NET_WM_STATE).
inline QStringList WindowStates(const QString& window)
{
    QStringList names;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return names;
    for (unsigned long atom : WindowProperty32(display, Window(window.toULong()), "_NET_WM_STATE", XA_ATOM)) {
        if (char* name = XGetAtomName(display, Atom(atom))) {
            names << QString::fromLatin1(name);
            XFree(name);
        }
    }
    XCloseDisplay(display);
    return names;
}

// openbox managing the display of this test process.
class WindowManager
{
public:
    ~WindowManager()
    {
        if (m_wm.state() != QProcess::NotRunning) {
            m_wm.terminate();
            if (!m_wm.waitForFinished(3000))
                m_wm.kill();
            m_wm.waitForFinished(2000);
        }
    }

    // True once the manager has announced itself on the root window.
    bool Start()
    {
        const QString openbox = QStandardPaths::findExecutable("openbox");
        if (openbox.isEmpty())
            return false;
        m_wm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_wm.start(openbox, {"--sm-disable"});
        if (!m_wm.waitForStarted(5000))
            return false;
        for (int i = 0; i < 200; ++i) {
            if (Announced())
                return true;
            QThread::msleep(50);
        }
        return false;
    }

private:
    static bool Announced()
    {
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return false;
        const bool found =
            WindowProperty32(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).size() == 1;
        XCloseDisplay(display);
        return found;
    }

    ChildProcess m_wm;
};

// Where the main window's controls are, relative to its top-left corner.
struct MainWindowPoints
{
    QPoint titleDrag; // empty part of the title bar
    QPoint minButton, maxButton, closeButton;
    QPoint play, capture, record, layout, stayOnTop;
    QPoint fourWindows; // the four-window choice of the layout pop-up
    QPoint corner; // inside the bottom-right resize zone
    std::vector<QPoint> rows; // the file list's rows
    std::vector<QPoint> panes; // the windows of the two-by-two grid
};

// Builds a main window of `size` from the form, with the player's delivered
// English texts and style sheet and `files` in its list, and reads where its
// controls are. The window itself is never put on the screen.
inline MainWindowPoints ProbeMainWindow(const QSize& size, const QString& scratchFolder,
                                        const QStringList& files = QStringList())
{
    ZKAppSettingItemBase::resetSharedSettings();
    GlobalArg::settingConfigPath() = scratchFolder + "/probe.ini";
    InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml");
    QFile sheet(":/qss/gray1/Software_gray1.qss");
    sheet.open(QIODevice::ReadOnly);
    qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));

    MainWindowPoints points;
    {
        auto probe = std::make_unique<window_main>(nullptr);
        probe->setAttribute(Qt::WA_DontShowOnScreen);
        probe->setGeometry(QRect(QPoint(0, 0), size));
        probe->show();
        if (!files.isEmpty())
            probe->openingLogic().openChosenFiles(files);
        QCoreApplication::processEvents();
        Ui_window_main& ui = *probe->ui();
        const auto centre = [&](QWidget* w) { return w->mapTo(probe.get(), w->rect().center()); };
        points.titleDrag = ui.m_pTitleBar->mapTo(probe.get(), QPoint(ui.m_pTitleBar->width() / 2,
                                                                     ui.m_pTitleBar->height() / 2));
        points.minButton = centre(ui.m_pTitleBar->minButton());
        points.maxButton = centre(ui.m_pTitleBar->maxButton());
        points.closeButton = centre(ui.m_pTitleBar->closeButton());
        points.play = centre(ui.m_pBtnPlay);
        points.capture = centre(ui.m_pBtnCapture);
        points.record = centre(ui.m_pBtnRecord);
        points.layout = centre(ui.m_pBtnChangeLayout);
        points.stayOnTop = centre(ui.m_pBtnTopOrNot);
        points.corner = QPoint(size.width() - 3, size.height() - 3);
        for (QWidget* row : ui.scrollAreaWidgetContents->items())
            points.rows.push_back(centre(row));
        // The pop-up is a window of its own, placed from the button's place on the
        // screen; the probe sits at the screen's origin, so its place on the screen
        // is its place relative to the main window.
        ui.m_pBtnChangeLayout->click();
        if (Widget_LayoutMenu* menu = probe->layoutMenu()) {
            QCoreApplication::processEvents();
            points.fourWindows = menu->geometry().topLeft() + menu->m_pBtn2->mapTo(menu, menu->m_pBtn2->rect().center());
            menu->close();
        }
        ui.stackedWidget->setCurrentIndex(1);
        probe->videoScreen()->ChangeLayout(2);
        QCoreApplication::processEvents();
        for (int i = 0; i < 4; ++i)
            points.panes.push_back(centre(probe->videoScreen()->window(i)));
        probe->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!files.isEmpty())
        QZKAdapterRelease(); // the list's rows asked the play library about the files
    qApp->setStyleSheet(QString());
    UnInitXmlLanguage();
    ZKAppSettingItemBase::resetSharedSettings();
    return points;
}

// The player under a window manager, driven with the pointer.
class PlayerDesktopTest : public PlayerProcessTest
{
protected:
    void SetUp() override
    {
        PlayerProcessTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is needed";
        ASSERT_TRUE(m_wm.Start()) << "openbox did not start";
    }

    // The visible top-level windows of the process. Every native window Qt makes
    // carries the process id, the play views inside the main window too; the
    // window manager's frames put the top-level ones two levels below the root.
    QStringList Windows(const QProcess& process)
    {
        return XdoSearch({"--maxdepth", "2", "--onlyvisible", "--pid", QString::number(process.processId())});
    }

    // Waits for the process's one visible window and reads the control positions,
    // with `listed` as the rows of the file list.
    bool FindMainWindow(QProcess& process, const QStringList& listed = QStringList())
    {
        if (!WaitFor(process, [&] { return Running() && Windows(process).size() == 1; })) {
            ADD_FAILURE() << "running " << Running() << ", windows: "
                          << Windows(process).join(' ').toStdString();
            return false;
        }
        m_window = Windows(process).first();
        // The window manager has placed it once its geometry stops changing.
        QRect last;
        WaitFor(process, [&] {
            const QRect now = XdoGeometry(m_window);
            const bool settled = now == last && now.width() > 0;
            last = now;
            return settled;
        }, 3000);
        m_probed = last.size();
        m_points = ProbeMainWindow(m_probed, m_folder, listed);
        return true;
    }

    QRect Geometry() { return XdoGeometry(m_window); }

    // A point of the probed window's right-anchored controls (title-bar buttons)
    // in the window as wide as it is now.
    QPoint AtRight(const QPoint& probed) { return QPoint(Geometry().width() - (m_probed.width() - probed.x()), probed.y()); }

    // A click (or `times` clicks in quick succession) at a point of the main
    // window. Each press waits out the
    // double-click time first, as a user's next action would: two presses at one
    // spot in quick succession are a double click. (Never "mousemove --sync":
    // it waits forever when the pointer is already there.)
    void Click(const QPoint& local, int times = 1)
    {
        const QPoint at = Geometry().topLeft() + local;
        Xdo({"sleep", kPause, "mousemove", QString::number(at.x()), QString::number(at.y()), "sleep", "0.1",
             "click", "--repeat", QString::number(times), "--delay", "80", "1"});
    }

    // Presses at a point of the main window, drags by `delta` in steps, releases.
    void Drag(const QPoint& local, const QPoint& delta)
    {
        const QPoint at = Geometry().topLeft() + local;
        QStringList args{"sleep", kPause, "mousemove", QString::number(at.x()), QString::number(at.y()),
                         "sleep", "0.1", "mousedown", "1", "sleep", "0.1"};
        constexpr int kSteps = 5;
        for (int i = 1; i <= kSteps; ++i) {
            // The pointer stops short of the screen's edges, where the window
            // manager keeps edge areas of its own.
            const QPoint to(qMax(2, at.x() + delta.x() * i / kSteps), qMax(2, at.y() + delta.y() * i / kSteps));
            args << "mousemove" << QString::number(to.x()) << QString::number(to.y()) << "sleep" << "0.05";
        }
        args << "mouseup" << "1";
        Xdo(args);
    }

    // The screen as it is now.
    static QImage Screenshot()
    {
        return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    }

    static constexpr const char* kPause = "0.6";

    WindowManager m_wm;
    QString m_window;
    MainWindowPoints m_points;
    QSize m_probed;
};

} // namespace vqapptest
