// What a system frame would do for the frameless main window: minimise,
// maximise and restore, close, move by the title bar, resize by the bottom-right
// corner; the three stay-on-top modes; showing and hiding the file panel; and
// switching the interface language.
#include "mainwindow/window_main.h"

#include "dialogs/NativeDialogs.h"
#include "grid/VQVideoScreen.h"
#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "mainwindow/IconSheet.h"
#include "mainwindow/Ui_window_main.h"
#include "playlist/RecordFileItems.h"
#include "playlist/RecordPlayList.h"
#include "playwindow/PreviewVideoFrame.h"
#include "settings/ZKAppSettings.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QToolButton>

namespace {

// These values are what the settings store and what the stay-on-top button steps through, so
// renumbering them changes both the meaning of saved settings and the order of the button.
constexpr int kModeWhilePlaying = 0;
constexpr int kModeNever = 1;
constexpr int kModeAlways = 2;
// Pixels kept between the window's top-left corner and the right and bottom screen edges, so a
// strip of the title bar can still be grabbed.
constexpr int kScreenEdgeInset = 3;

// Language files by bit of the language mask, beside the executable.
const char* const kLanguageFiles[] = {
    "/Language/ENU.xml",   "/Language/CHS.xml", "/Language/RUS_TORVANE.xml", "/Language/GER.xml",
    "/Language/CH-T.xml", "/Language/JAP.xml", "/Language/PTB_TUVEX.xml",
};
// The loop over the language mask stops here, so a mask bit at or above this count is never
// offered as a language.
constexpr int kLanguageFileCount = int(sizeof(kLanguageFiles) / sizeof(kLanguageFiles[0]));

} // namespace

void window_main::showMinResponse()
{
    MiniMizedWindow(this);
}

// Maximising is a plain geometry change tracked by m_bMaximized, not a Qt window state.
void window_main::MaxButtonClicked()
{
    if (m_bMaximized) {
        m_bMaximized = false;
        setGeometry(m_normalGeometry);
        return;
    }
    m_bMaximized = true;
    // Must be read before the setGeometry below, or restoring would return to the maximised
    // rectangle.
    m_normalGeometry = geometry();
    if (QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(screen->availableGeometry());
}

void window_main::CloseButtonClicked()
{
    close();
}

void window_main::closeEvent(QCloseEvent* event)
{
    // However the window is closed (its own button or the window manager), a
    // paused window keeps its play instance through StopAll; stopping it too
    // finishes any local recording it holds and writes its index before the
    // libraries are released.
    m_pVideoScreen->StopAll();
    for (int i = 0; i < VQVideoScreen::kWindowCount; ++i) {
        PreviewVideoFrame* window = m_pVideoScreen->window(i);
        if (window->handle())
            window->Stop();
    }
    QFrame::closeEvent(event);
}

// The argument is an offset from the current position, not a target point. Only the top-left
// corner is kept in bounds, so the rest of the window may hang off the screen. With an available
// area of 1920 x 1040 at the origin the limits are x 1916 and y 1036: a target of (2000, -20)
// becomes (1916, 0), while a target of (-50, 500) keeps its negative x.
void window_main::MoveWindow(QPoint delta)
{
    if (m_bMaximized)
        return;
    QPoint target = pos() + delta;
    // The screen under the cursor sets the limits, so a drag can carry the window to another
    // monitor; screenAt gives null when the cursor is on no screen.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect bounds = screen->availableGeometry();
        bounds.setRight(bounds.right() - kScreenEdgeInset);
        bounds.setBottom(bounds.bottom() - kScreenEdgeInset);
        if (!bounds.contains(target)) {
            if (target.x() > bounds.right())
                target.setX(bounds.right());
            target.setY(qBound(0, target.y(), bounds.bottom()));
        }
    }
    move(target);
}

// The tens digit is the row and the units digit the column. In an 800 x 600 window the point (795,
// 595) gives 30 + 3 = 33, the resizing corner, while (790, 590) is still inside and gives 22.
int window_main::resizeZone(const QPoint& local) const
{
    const int column = local.x() < kResizeBand ? 1 : (local.x() > width() - kResizeBand ? 3 : 2);
    const int row = local.y() < kResizeBand ? 10 : (local.y() > height() - kResizeBand ? 30 : 20);
    return row + column;
}

void window_main::setResizeCursor(const QPoint& local)
{
    setCursor(resizeZone(local) == kResizeCorner ? Qt::SizeFDiagCursor : Qt::ArrowCursor);
}

// Each step adds only the pointer's travel since the last one, which is why m_lastGlobalPos moves
// on at the end. The left and top edges stay put: with the right edge at 799, a move from x 1000
// to 1010 puts it at 809.
void window_main::resizeStep(const QPoint& global)
{
    QRect rect = geometry();
    if (m_nResizeZone == kResizeCorner) {
        rect.setRight(rect.right() + global.x() - m_lastGlobalPos.x());
        rect.setBottom(rect.bottom() + global.y() - m_lastGlobalPos.y());
    }
    setGeometry(rect);
    m_lastGlobalPos = global;
}

bool window_main::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != this)
        return QFrame::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseMove: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        setResizeCursor(mouse->pos());
        if (m_bLeftPressed)
            resizeStep(mouse->globalPos());
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return QFrame::eventFilter(watched, event);
        m_bLeftPressed = true;
        m_lastGlobalPos = mouse->globalPos();
        // The zone is fixed at the press, so a drag goes on resizing after the pointer has left
        // the corner.
        m_nResizeZone = resizeZone(mouse->pos());
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        setResizeCursor(mouse->pos());
        // Without a left press first, m_lastGlobalPos is stale and must not feed a resize step.
        if (!m_bLeftPressed)
            return true;
        m_bLeftPressed = false;
        resizeStep(mouse->globalPos());
        return true;
    }
    default:
        return QFrame::eventFilter(watched, event);
    }
}

void window_main::applyTopLevelFlags(Qt::WindowFlags flags)
{
    // QWidget::setWindowFlags re-creates the native window of a shown window, and
    // with it the native children the play library draws into; a live window
    // therefore only changes the hints of its existing native window.
    QWindow* native = windowHandle();
    if (native && testAttribute(Qt::WA_WState_Created)) {
        // overrideWindowFlags changes only the widget's own record, so the native window needs the
        // same flags on the next line. Both need Qt::Window added, which setWindowFlags would
        // otherwise see to for a top-level widget.
        overrideWindowFlags(flags | Qt::Window);
        native->setFlags(flags | Qt::Window);
    } else {
        setWindowFlags(flags);
    }
}

void window_main::setWindowStayOnTop(int mode)
{
    // Also means that a repeated call with the while-playing mode does not look at the playing
    // count again.
    if (mode == m_nWindowFlag)
        return;
    switch (mode) {
    case kModeAlways:
        applyTopLevelFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        break;
    case kModeNever:
        applyTopLevelFlags(Qt::FramelessWindowHint);
        break;
    case kModeWhilePlaying:
        if (m_pVideoScreen->playingCount() > 0)
            applyTopLevelFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        else
            applyTopLevelFlags(Qt::FramelessWindowHint);
        break;
    default:
        // An unknown mode is remembered but leaves the flags and the icon as they were.
        m_nWindowFlag = mode;
        return;
    }
    setStickIcon(mode);
    // setWindowFlags hides a widget, so it has to be shown again, except while the grid fills the
    // screen.
    if (!gridFullScreen())
        show();
    m_nWindowFlag = mode;
}

void window_main::OnBtnTopOrNotClicked()
{
    ZKAppSettings* settings = ZKAppSettings::instance();
    const int current = settings->m_windowFlag.value();
    // Steps 0, 1, 2 and back to 0, starting from the saved setting rather than from m_nWindowFlag.
    const int next = current == kModeAlways ? kModeWhilePlaying : current + 1;
    settings->m_windowFlag.setValue(next);
    setWindowStayOnTop(next);
}

void window_main::refreshSettingsResponse()
{
    setWindowStayOnTop(ZKAppSettings::instance()->m_windowFlag.value());
}

void window_main::ShowOrHideFiles()
{
    Ui_window_main& ui = *m_pUi;
    if (ui.m_pScrollArea->isVisible()) {
        ui.m_pBtnHideFile->setStyleSheet(IconSheet("hide.png", true));
        ui.m_pScrollArea->hide();
        ui.m_pFrameLeft->hide();
        // The search box is hidden with the panel but not brought back with it.
        ui.m_pSearchWidget->hide();
    } else {
        ui.m_pBtnHideFile->setStyleSheet(IconSheet("show.png", true));
        ui.m_pScrollArea->show();
        ui.m_pFrameLeft->show();
    }
    // showtimeout() stops this timer again, so one toggle leads to one delayed repaint of the
    // button.
    m_pRepaintTimer->start();
}

void window_main::showtimeout()
{
    if (m_pRepaintTimer->isActive())
        m_pRepaintTimer->stop();
    m_pUi->m_pBtnHideFile->repaint();
}

// The index counts only the languages whose bit is set in the mask. With mask 11 (bits 0, 1 and
// 3), index 2 means bit 3, so the value saved is 8 and the file is GER.xml.
void window_main::ChangeLanguageResponse(int index)
{
    ZKAppSettings* settings = ZKAppSettings::instance();
    const uint mask = settings->m_languageMask.value();
    QList<int> keptBits;
    QStringList keptFiles;
    for (int bit = 0; bit < kLanguageFileCount; ++bit) {
        if (mask & (1u << bit)) {
            keptBits << bit;
            keptFiles << QString::fromLatin1(kLanguageFiles[bit]);
        }
    }
    // An entry for a bit without a language file is ignored.
    if (index < 0 || index >= keptBits.size())
        return;
    const int bit = keptBits.at(index);
    const uint value = 1u << bit;
    if (value == settings->m_languageCurrent.value())
        return;
    qCDebug(vqPlayerLog) << "languageList = " << keptFiles;
    qCDebug(vqPlayerLog) << "nLanguageMsk =" << mask;
    qCDebug(vqPlayerLog) << "languageIndex =" << value;
    // The texts must be loaded before the list and the window set theirs again below.
    ReloadLanguage(QDir(QCoreApplication::applicationDirPath()).absolutePath() + keptFiles.at(index));
    settings->m_languageCurrent.setValue(value);
    m_pUi->scrollAreaWidgetContents->updateLanguage();
    setUiText();
}
