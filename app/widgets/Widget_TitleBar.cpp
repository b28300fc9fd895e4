/*
 * Builds the window's title bar and turns what the user does on it into signals: moving,
 * maximising, choosing a language and changed settings. The logo takes a detour: CreateLayout
 * queues its path to a loader on a worker thread, and the decoded image comes back through
 * setPixmap to setPixmapSlot. m_languageActions holds one entry per set bit of the language mask,
 * lowest bit first, and both SetUiText and ChangeLanguage count on that order. The settings window
 * and the about box have no parent, so the bar deletes them itself.
 */
#include "widgets/Widget_TitleBar.h"

#include "language/XmlLanguage.h"
#include "log/PlayerLog.h"
#include "settings/GlobalArg.h"
#include "settings/ZKAppSettings.h"
#include "settings_dialog/Widget_Settings.h"
#include "widgets/LogoLoader.h"
#include "widgets/Widget_About.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMetaType>
#include <QMouseEvent>
#include <QPixmap>
#include <QThread>
#include <QToolButton>

namespace {

constexpr int kTitleBarHeight = 30;
constexpr int kButtonSize = 26;
constexpr int kTitleWidth = 300;
constexpr int kLanguageBits = 32;
constexpr int kLoaderStopWaitMs = 500;
const char kLogoFile[] = "logo_small.png";
const char kWhiteTitle[] = "color:#ffffff;";

enum TextId : int {
    kTextLanguage = 32,
    kTextSettings = 33,
    kTextAbout = 34,
    kTextFirstLanguage = 2, // bit i of the mask has the text i + 2
};

const Qt::WindowFlags kSecondaryWindowFlags = Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;

} // namespace

// The order matters: CreateWidget makes the labels, buttons and actions that the later steps lay
// out, style, name and connect.
Widget_TitleBar::Widget_TitleBar(QWidget* parent) : QFrame(parent)
{
    qRegisterMetaType<QAction*>("QAction*");
    m_pAbout = new Widget_About(nullptr);
    m_pAbout->setWindowFlags(kSecondaryWindowFlags);
    m_pAbout->hide();
    CreateWidget();
    CreateLayout();
    SetStyle();
    SetUiText();
    CreateConnection();
}

Widget_TitleBar::~Widget_TitleBar()
{
    // Ends the thread's event loop, but a load already running is finished first. The loader lives
    // in that thread, so it is deleted only after the wait has returned.
    m_pLoaderThread->quit();
    // A thread deleted while it runs ends the process; the loader reads one small
    // file, so a longer wait only happens when that file blocks.
    if (!m_pLoaderThread->wait(kLoaderStopWaitMs))
        m_pLoaderThread->wait();
    delete m_pLoader;
    delete m_pLoaderThread;
    // Still null if the settings were never opened, which delete accepts.
    delete m_pSettings;
    delete m_pAbout;
}

void Widget_TitleBar::CreateWidget()
{
    m_pLoaderThread = new QThread(this);
    // Has no parent because Qt does not move an object with a parent to another thread.
    m_pLoader = new LogoLoader;
    m_pLoader->moveToThread(m_pLoaderThread);

    m_pLabLogo = new QLabel;
    // Stays hidden until setPixmapSlot has a picture for it; CreateLayout makes it a child of the
    // bar.
    m_pLabLogo->hide();
    m_pLoaderThread->start();

    const ZKAppSettings* settings = ZKAppSettings::instance();
    m_pLabTitle = new QLabel(GlobalArg::programName(), this);
    // The first matching edition decides, and one that matches none keeps the program name.
    if (settings->m_bKESTAN) {
        m_pLabTitle->setText("Kestan Video Player");
    } else if (settings->m_bPELDORIAN || settings->m_bSOLKI || settings->m_bNERDAL || settings->m_bMarquetil) {
        m_pLabTitle->hide();
    } else if (settings->m_bFELSKAR || settings->m_bVELMO) {
        m_pLabTitle->setText("Video Player");
        m_pLabTitle->setStyleSheet(kWhiteTitle);
    }
    m_pLabTitle->setAlignment(Qt::AlignVCenter);
    m_pLabTitle->setObjectName("TitleLabel");

    m_pBtnMenu = new QToolButton(this);
    m_pBtnMin = new QToolButton(this);
    m_pBtnMax = new QToolButton(this);
    m_pBtnClose = new QToolButton(this);
    for (QToolButton* b : {m_pBtnMenu, m_pBtnMin, m_pBtnMax, m_pBtnClose})
        b->setFixedSize(kButtonSize, kButtonSize);
    m_pLabTitle->setFixedWidth(kTitleWidth);

    m_pLanguageMenu = new QMenu(this);
    m_pActLanguage = new QAction(this);
    m_pActSettings = new QAction(this);
    m_pActAbout = new QAction(this);
    const uint mask = settings->m_languageMask.value();
    const uint current = settings->m_languageCurrent.value();
    // Bits become consecutive entries: a mask of binary 101 gives entry 0 for bit 0 with text 2,
    // and entry 1 for bit 2 with text 4.
    for (int i = 0; i < kLanguageBits; ++i) {
        const uint bit = 1u << i;
        if (!(mask & bit))
            continue;
        auto* action = new QAction(m_pLanguageMenu);
        action->setCheckable(true);
        m_languageActions.append(action);
        action->setText(LoadStringFromID(i + kTextFirstLanguage));
        qCDebug(vqPlayerLog).noquote() << action->text();
        // The current language is itself a mask with one bit, not an index, so it is compared with
        // the whole bit.
        action->setChecked(current == bit);
        m_pLanguageMenu->addAction(action);
    }
    m_pActLanguage->setMenu(m_pLanguageMenu);
}

void Widget_TitleBar::CreateLayout()
{
    auto* row = new QHBoxLayout(this);
    row->setSpacing(0);
    row->setContentsMargins(0, 0, 0, 0);
    const ZKAppSettings* settings = ZKAppSettings::instance();
    if (settings->m_bPELDORIAN || settings->m_bMarquetil)
        row->addSpacing(16);
    row->addWidget(m_pLabLogo);
    row->addSpacing(10);
    row->addWidget(m_pLabTitle);
    row->addSpacing(10);
    row->addStretch(1);
    row->addWidget(m_pBtnMenu);
    row->addWidget(m_pBtnMin);
    row->addWidget(m_pBtnMax);
    row->addWidget(m_pBtnClose);

    // The worker sends the decoded picture; the pixmap is made here, on the main
    // thread, by setPixmapSlot.
    connect(this, &Widget_TitleBar::setPixmap, this, &Widget_TitleBar::setPixmapSlot);
    // The loader emits from its own thread while the bar lives in another, so this connection
    // queues the image to the bar's thread.
    connect(m_pLoader, &LogoLoader::loaded, this, &Widget_TitleBar::setPixmap);
    const QString executable = QCoreApplication::applicationFilePath();
    const QString logo = executable.left(executable.lastIndexOf('/') + 1) + kLogoFile;
    // Queued so that load runs in the loader's thread and not here. The connections above are made
    // first, so the result finds its receiver.
    QMetaObject::invokeMethod(m_pLoader, "load", Qt::QueuedConnection, Q_ARG(QString, logo));
}

void Widget_TitleBar::SetStyle()
{
    setObjectName("widget_titlebar");
    setFixedHeight(kTitleBarHeight);
    m_pBtnMenu->setObjectName("ToolButton0");
    m_pBtnMenu->setStyleSheet("background-image:url(:/icons/gray1/menu.png)");
    m_pBtnMin->setObjectName("ToolButton0");
    m_pBtnMin->setStyleSheet("background-image:url(:/icons/gray1/min.png)");
    m_pBtnMax->setObjectName("ToolButtonMax");
    m_pBtnMax->setCheckable(true);
    m_pBtnMax->setChecked(false);
    m_pBtnClose->setObjectName("ToolButton0");
    m_pBtnClose->setStyleSheet("background-image:url(:/icons/gray1/exit.png)");
}

void Widget_TitleBar::SetUiText()
{
    m_pActLanguage->setText(LoadStringFromID(kTextLanguage));
    m_pActSettings->setText(LoadStringFromID(kTextSettings));
    m_pActAbout->setText(LoadStringFromID(kTextAbout));
    const uint mask = ZKAppSettings::instance()->m_languageMask.value();
    int position = 0;
    // Walks the mask in the same order as CreateWidget, with position counting only set bits: for
    // binary 101, bit 2 renames entry 1. The check on position keeps the index in range if the
    // mask has gained bits since.
    for (int i = 0; i < kLanguageBits && position < m_languageActions.size(); ++i) {
        if (mask & (1u << i))
            m_languageActions.at(position++)->setText(LoadStringFromID(i + kTextFirstLanguage));
    }
    // The window exists only after its first opening.
    if (m_pSettings)
        m_pSettings->setUiText();
}

void Widget_TitleBar::CreateConnection()
{
    connect(m_pBtnMenu, &QToolButton::clicked, this, &Widget_TitleBar::OnMenuBtnClicked);
    connect(m_pActSettings, &QAction::triggered, this, &Widget_TitleBar::ShowSettingsWindow);
    connect(m_pLanguageMenu, &QMenu::triggered, this, &Widget_TitleBar::ChangeLanguage);
    connect(m_pActAbout, &QAction::triggered, this, &Widget_TitleBar::ShowAboutWindow);
}

void Widget_TitleBar::OnMenuBtnClicked()
{
    // One popup menu, reused: it always holds the same three entries.
    if (!m_pPopupMenu) {
        m_pPopupMenu = new QMenu(this);
        m_pPopupMenu->addAction(m_pActLanguage);
        m_pPopupMenu->addAction(m_pActSettings);
        m_pPopupMenu->addAction(m_pActAbout);
    }
    // Opens at the button's lower left corner: its top left corner on the screen, moved down by
    // the button's height.
    m_pPopupMenu->popup(m_pBtnMenu->mapToGlobal(QPoint(0, 0)) + QPoint(0, kButtonSize));
}

void Widget_TitleBar::ChangeLanguage(QAction* action)
{
    // Sends the entry's position in the list, not its mask bit: with binary 101, choosing the
    // second entry sends 1 although it stands for bit 2. An action that is not in the list sends
    // -1.
    int chosen = -1;
    for (int i = 0; i < m_languageActions.size(); ++i) {
        QAction* entry = m_languageActions.at(i);
        if (entry == action) {
            // A click toggles a checkable action, so choosing the current language again would
            // uncheck it; this sets the mark back.
            entry->setChecked(true);
            chosen = i;
        } else {
            entry->setChecked(false);
        }
    }
    emit ChangeLanguageRequest(chosen);
}

void Widget_TitleBar::ShowSettingsWindow()
{
    // Made on first use and kept. The refresh signal is connected here, once, so reopening does
    // not deliver it twice.
    if (!m_pSettings) {
        m_pSettings = new Widget_Settings(nullptr);
        connect(m_pSettings, &Widget_Settings::refreshSettings, this, &Widget_TitleBar::refreshSettings);
        m_pSettings->setWindowFlags(kSecondaryWindowFlags);
    }
    // Runs at each opening, not just the first, before the window shows.
    m_pSettings->InitParamter();
    m_pSettings->show();
}

void Widget_TitleBar::ShowAboutWindow()
{
    m_pAbout->show();
}

void Widget_TitleBar::setPixmapSlot(const QImage& picture)
{
    m_pLabLogo->setPixmap(QPixmap::fromImage(picture));
    m_pLabLogo->show();
}

void Widget_TitleBar::resizeEvent(QResizeEvent* event)
{
    // Puts the title beneath its sibling widgets, so its fixed width of 300 cannot cover the
    // buttons when the bar is narrow.
    m_pLabTitle->lower();
    QFrame::resizeEvent(event);
}

void Widget_TitleBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Screen coordinates, because positions within the bar shift as the window moves under the
        // pointer.
        m_lastGlobal = event->globalPos();
        m_dragging = true;
    }
    // An ignored event goes on to the parent widget; the other mouse handlers do the same.
    event->ignore();
}

void Widget_TitleBar::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging) {
        // Sends the step since the last event, not since the press: from (100,100) to (105,103)
        // sends (5,3), then on to (106,103) sends (1,0). The stored point must therefore be
        // updated after each step.
        emit moveWindowRequest(event->globalPos() - m_lastGlobal);
        m_lastGlobal = event->globalPos();
    }
    event->ignore();
}

void Widget_TitleBar::mouseReleaseEvent(QMouseEvent* event)
{
    // Releasing another button leaves a drag with the left button going.
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    event->ignore();
}

void Widget_TitleBar::mouseDoubleClickEvent(QMouseEvent* event)
{
    // setChecked does not emit clicked, so the request is sent separately below.
    m_pBtnMax->setChecked(!m_pBtnMax->isChecked());
    emit maxWindowRequest();
    event->ignore();
}
