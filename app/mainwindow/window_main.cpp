// Construction of the main window: members, form, texts, styles by edition and
// the wiring of its own widgets, the title bar, the file list and the grid.
#include "mainwindow/window_main.h"

#include "fileinfo/FileInfoFrame.h"
#include "grid/VQVideoScreen.h"
#include "grid/Widget_LayoutMenu.h"
#include "language/XmlLanguage.h"
#include "mainwindow/IconSheet.h"
#include "mainwindow/Ui_window_main.h"
#include "opening/SavedFileList.h"
#include "playlist/RecordFileItems.h"
#include "playlist/RecordPlayList.h"
#include "playwindow/PreviewVideoFrame.h"
#include "playwindow/Slider.h"
#include "playwindow/Widget_ControlBar.h"
#include "popup/Model_MsgHelper.h"
#include "settings/GlobalArg.h"
#include "settings/ZKAppSettings.h"
#include "welcome/Widget_Welcome.h"
#include "widgets/CustomWidget.h"
#include "widgets/Widget_TitleBar.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>

namespace {

// Language ids of the texts this window shows.
constexpr int kTextPlayList = 0;
constexpr int kTextNothingPlaying = 1;
constexpr int kTextSearch = 27;
// Indexed by play mode, so the order must match playModeAction: mode 2 shows text 30.
constexpr int kTextPlayModes[] = {28, 29, 30, 31};
// Used for the welcome page button, the menu entry and a tooltip, so a change of this id shows in
// all three places.
constexpr int kTextOpenFile = 54;
constexpr int kTextSearchHint = 55;
constexpr int kTextPlayMode = 59;
constexpr int kTextLayout = 61;
constexpr int kTextClearList = 71;
constexpr int kTextSearchButton = 73;
constexpr int kTextOpenFolder = 74;

// Fixed scale of the time slider, on which the middle is 5000.
constexpr int kSliderMax = 10000;
constexpr int kVolumeMax = 100;
constexpr int kSolkiTitleHeight = 40;

} // namespace

// One pointer for the whole class: it is null until a window is constructed, and a further window
// would replace it.
Model_MsgHelper* window_main::msg = nullptr;

// m_normalGeometry starts with a negative width and height, which no real window has. m_opening
// keeps working with this window, so it depends on the members that the body sets up.
window_main::window_main(QWidget* parent)
    : QFrame(parent), m_normalGeometry(0, 0, -1, -1), m_opening(*this, *ZKAppSettings::instance())
{
    m_pUi = new Ui_window_main;
    // Has to come first, since the steps below reach the widgets through m_pUi.
    m_pUi->setupUi(this);
    setWindowTitle(GlobalArg::programName());
    msg = new Model_MsgHelper(this);
    msg->setWinMain(this);
    setMouseTracking(true);
    // Removes the system's title bar and border, so minimising, maximising, closing and moving
    // depend on the signals of Widget_TitleBar connected in CreateConnection.
    setWindowFlags(Qt::FramelessWindowHint);

    // Init goes before the others because it creates the grid, menus, actions and timers that they
    // label and connect.
    Init();
    setUiText();
    CreateConnection();
    CreateMenuConnection();
    CreateControlBarConnection();
    setUiObjectName();
    setAcceptDrops(true);

    // Called by hand because no signal has announced the saved mode yet. Init has checked mode 0,
    // so a saved mode 2 takes effect here.
    OnPlayModeChanged(ZKAppSettings::instance()->m_playMode.value());
    OnChangeBtnStatus(kStatusStopped);
}

window_main::~window_main()
{
    // The children outlive this body; what they report while they are taken down
    // must not reach a window that is half gone.
    m_pPlayTimer->stop();
    m_pRepaintTimer->stop();
    // The null signal and slot drop all connections from the grid to this window at once; its
    // connections to other objects remain.
    disconnect(m_pVideoScreen, nullptr, this, nullptr);
    if (m_pCurVideo)
        disconnect(m_pCurVideo, nullptr, this, nullptr);
    disconnect(m_pUi->scrollAreaWidgetContents, nullptr, this, nullptr);
    // Saved at this point because the form and its widgets still exist; m_pUi is deleted further
    // down.
    m_opening.saveFilesWhenAsked(ZKAppSettings::instance()->m_saveFileFlag.value(), SavedFileListPath());
    if (m_pFileInfoFrame)
        m_pFileInfoFrame->hide();
    delete m_pLayoutMenu;
    m_pLayoutMenu = nullptr;
    // The panel was given the grid as parent when first shown; one never shown has none.
    if (m_pFileInfoFrame && !m_pFileInfoFrame->parent())
        delete m_pFileInfoFrame;
    // Frees the holder of pointers only. The widgets are children of the window and are deleted by
    // the base class destructor after this body.
    delete m_pUi;
    m_pUi = nullptr;
}

Model_MsgHelper* window_main::getMsgHelper()
{
    return msg;
}

// Maps the stored mode number to its menu action. A number outside 0 to 3 gives null, so a caller
// with an unchecked number has to test the result; the loops in Init and setUiText stay inside the
// range.
QAction* window_main::playModeAction(int mode) const
{
    switch (mode) {
    case 0: return m_pActSinglePlay;
    case 1: return m_pActListPlay;
    case 2: return m_pActSingleCircle;
    case 3: return m_pActListCircle;
    default: return nullptr;
    }
}

// Kept apart from the constructor: main calls it after the saved window flag has been applied and
// before the window is shown.
void window_main::InitFiles()
{
    m_opening.InitFiles(ZKAppSettings::instance()->m_saveFileFlag.value(), SavedFileListPath());
}

// Creates what the form leaves out: the grid, the two menus and the timers. It must run once and
// before any connection is made, since CreateConnection and CreateMenuConnection use these objects
// directly.
void window_main::Init()
{
    Ui_window_main& ui = *m_pUi;
    ui.m_pLabCurrentTime->setText(QStringLiteral("00:00:00"));
    ui.m_pLabTotalTime->setText(QStringLiteral("00:00:00"));
    ui.label_2->clear();
    // No slot of this window is connected to the sliders yet, so setting the ranges triggers
    // nothing.
    ui.m_pSlTime->setRange(0, kSliderMax);
    ui.m_pSlSound->setRange(0, kVolumeMax);
    ui.stackedWidget->setCurrentIndex(0);
    // Made without a parent because addWidget hands it to the stack, which then owns it. It
    // becomes index 1, and the welcome page stays the visible one.
    m_pVideoScreen = new VQVideoScreen(nullptr);
    ui.stackedWidget->addWidget(m_pVideoScreen);
    ui.m_pSearchWidget->hide();

    m_pPlayModeMenu = new QMenu(this);
    // The actions start without text. setUiText fills them in, so a change of language can relabel
    // the same objects and keep their connections.
    m_pActSinglePlay = m_pPlayModeMenu->addAction(QString());
    m_pActListPlay = m_pPlayModeMenu->addAction(QString());
    m_pActSingleCircle = m_pPlayModeMenu->addAction(QString());
    m_pActListCircle = m_pPlayModeMenu->addAction(QString());
    // The actions are not put into a QActionGroup here, so checking one does not by itself uncheck
    // the others.
    for (int mode = 0; mode < 4; ++mode) {
        playModeAction(mode)->setCheckable(true);
        playModeAction(mode)->setChecked(mode == 0);
    }
    // In QToolButton's default popup mode the menu opens when the button is held down; a short
    // click still arrives as clicked, which CreateConnection handles.
    ui.m_pBtnPlayMode->setMenu(m_pPlayModeMenu);

    m_pOpenMenu = new QMenu(this);
    m_pActOpenFile = m_pOpenMenu->addAction(QString());
    m_pActOpenDir = m_pOpenMenu->addAction(QString());
    ui.m_pBtnOpenFile_3->setMenu(m_pOpenMenu);

    m_pPlayTimer = new QTimer(this);
    m_pPlayTimer->setInterval(kPlayTimerMs);
    // This timer repeats until it is stopped, whereas m_pRepaintTimer fires once for each start.
    m_pPlayTimer->setSingleShot(false);
    m_pRepaintTimer = new QTimer(this);
    m_pRepaintTimer->setInterval(kRepaintTimerMs);
    m_pRepaintTimer->setSingleShot(true);
    m_playControls = playControls();
}

// Takes the texts from the language table by number, so after a change of language the table must
// be reloaded before this runs. It may be called repeatedly: it overwrites texts and creates
// nothing.
void window_main::setUiText()
{
    Ui_window_main& ui = *m_pUi;
    const ZKAppSettings& settings = *ZKAppSettings::instance();
    ui.label->setText(LoadStringFromID(kTextNothingPlaying));
    if (settings.m_bWEX) {
        // Style sheet selectors compare this name letter by letter, so its spelling must stay the
        // same as in the sheets that use it.
        ui.m_pLabPlayList->setObjectName(QStringLiteral("playListLable"));
        ui.m_pLabPlayList->setStyleSheet(QStringLiteral("color:rgb(2, 31, 80)"));
    }
    // Comes after the WEX block, so its black text wins for m_pLabPlayList if both flags are set.
    if (settings.m_bVELMO) {
        for (QLabel* l : {ui.label, ui.label_2, ui.m_pLabPlayList, ui.m_pLabCurrentTime, ui.m_pLabTotalTime,
                          ui.m_pLabStatus})
            l->setStyleSheet(QStringLiteral("color:#000000"));
        ui.m_pLabSearch->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    ui.m_pLabPlayList->setText(LoadStringFromID(kTextPlayList));
    ui.m_pLabSearch->setText(LoadStringFromID(kTextSearch));
    for (int mode = 0; mode < 4; ++mode)
        playModeAction(mode)->setText(LoadStringFromID(kTextPlayModes[mode]));
    ui.m_pBtnOpenFile_2->setText(LoadStringFromID(kTextOpenFile));
    ui.m_pEdtSearch->setPlaceholderText(LoadStringFromID(kTextSearchHint));
    m_pActOpenFile->setText(LoadStringFromID(kTextOpenFile));
    m_pActOpenDir->setText(LoadStringFromID(kTextOpenFolder));
    ui.m_pBtnOpenFile->setToolTip(LoadStringFromID(kTextOpenFile));
    ui.m_pBtnClearList->setToolTip(LoadStringFromID(kTextClearList));
    ui.m_pBtnPlayMode->setToolTip(LoadStringFromID(kTextPlayMode));
    ui.m_pBtnSearch->setToolTip(LoadStringFromID(kTextSearchButton));
    ui.m_pBtnChangeLayout->setToolTip(LoadStringFromID(kTextLayout));
    setPlayControlTips();

    ui.m_pTitleBar->SetUiText();
    m_pVideoScreen->setUiText();
    // The panel may not exist yet, as on the call from the constructor.
    if (m_pFileInfoFrame)
        m_pFileInfoFrame->setUiText();
    // Qt keeps one installation per filter object: installing again moves it to
    // the front instead of adding a second one.
    installEventFilter(this);
    // The form fixes the height by setting both limits to 30, so both have to change to get a
    // fixed height of 40.
    if (settings.m_bSOLKI) {
        ui.m_pTitleBar->setMinimumHeight(kSolkiTitleHeight);
        ui.m_pTitleBar->setMaximumHeight(kSolkiTitleHeight);
    }
}

// Must run exactly once: connect does not filter duplicates by default, so a second run would make
// each click call its slot twice.
void window_main::CreateConnection()
{
    Ui_window_main& ui = *m_pUi;
    RecordFileItems* list = ui.scrollAreaWidgetContents;
    Widget_TitleBar* title = ui.m_pTitleBar;

    connect(m_pRepaintTimer, &QTimer::timeout, this, &window_main::showtimeout);
    connect(title->minButton(), &QToolButton::clicked, this, &window_main::showMinResponse);
    connect(title->maxButton(), &QToolButton::clicked, this, &window_main::MaxButtonClicked);
    connect(title->closeButton(), &QToolButton::clicked, this, &window_main::CloseButtonClicked);
    connect(title, &Widget_TitleBar::refreshSettings, this, &window_main::refreshSettingsResponse);
    // The title bar's request and its maximise button share one slot, so both ways of maximising
    // behave the same.
    connect(title, &Widget_TitleBar::maxWindowRequest, this, &window_main::MaxButtonClicked);
    connect(title, &Widget_TitleBar::moveWindowRequest, this, &window_main::MoveWindow);
    connect(title, &Widget_TitleBar::ChangeLanguageRequest, this, &window_main::ChangeLanguageResponse);

    connect(ui.m_pBtnOpenFile, &QToolButton::clicked, this, &window_main::OpenFileDialog);
    connect(ui.m_pBtnOpenFile_2, &QPushButton::clicked, this, &window_main::OpenFileDialog);
    connect(ui.m_pBtnOpenDir, &QPushButton::clicked, this, &window_main::OpenDirDialog);
    // The lambda drops the checked flag that clicked carries, so it cannot end up as an argument
    // of ClearFileList.
    connect(ui.m_pBtnClearList, &QToolButton::clicked, this, [this] { ClearFileList(); });
    connect(ui.m_pBtnPlayMode, &QToolButton::clicked, this, &window_main::OnPlayModeBtnClicked);
    connect(ui.m_pBtnSearch, &QToolButton::clicked, this, &window_main::OnSearchBtnClicked);
    connect(ui.m_pEdtSearch, &QLineEdit::textChanged, this, &window_main::SearchFileByName);

    connect(list, &RecordFileItems::PlayRecordRequest, this, &window_main::PlayRecordResponse);
    connect(list, &RecordFileItems::dropFileToList, this, &window_main::DropFileAddToList);
    connect(list, &RecordFileItems::DeleteFileRequest, this, &window_main::DeleteRecordFile);

    connect(m_pVideoScreen, &VQVideoScreen::DropFileToVideoScreen, this, &window_main::DropFileToScreenResponse);
    connect(m_pVideoScreen, &VQVideoScreen::dropFileToPlayView, this, &window_main::OnDropFileToPlayView);
    connect(m_pVideoScreen, &VQVideoScreen::curVideoStatusChanged, this, &window_main::OnCurVideoStatusChanged);
    connect(m_pVideoScreen, &VQVideoScreen::NoVideoIsPlaying, this, &window_main::OnNoVideoIsPlaying);

    connectPlayControls();
    connect(ui.m_pBtnHideFile, &QToolButton::clicked, this, &window_main::ShowOrHideFiles);
    connect(ui.m_pBtnChangeLayout, &QToolButton::clicked, this, &window_main::showLayoutMenu);
    connect(ui.page_1, &Widget_Welcome::DropFileToWelcome, this, &window_main::DropFIleToWelcomeResponse);
    // The time slider is wired by press and release, so videoSliderPressed and videoSliderReleased
    // frame a drag. The volume slider uses valueChanged, which is also sent when code sets a new
    // value.
    connect(ui.m_pSlTime, &Slider::mySliderPressed, this, &window_main::videoSliderPressed);
    connect(ui.m_pSlTime, &Slider::mySliderReleased, this, &window_main::videoSliderReleased);
    connect(ui.m_pSlSound, &Slider::valueChanged, this, &window_main::SoundValueChanged);
    connect(m_pActSinglePlay, &QAction::triggered, this, &window_main::SinglePlayTriggered);
    connect(m_pActListPlay, &QAction::triggered, this, &window_main::ListPlayTriggered);
    connect(m_pActSingleCircle, &QAction::triggered, this, &window_main::SingleCircleTriggered);
    connect(m_pActListCircle, &QAction::triggered, this, &window_main::ListCircleTriggered);
    connect(ui.m_pBtnOpenFile_3, &QToolButton::clicked, this, &window_main::ShowOpenFileMenu);
    connect(m_pActOpenFile, &QAction::triggered, this, &window_main::PostOpenFile);
    connect(m_pActOpenDir, &QAction::triggered, this, &window_main::PostOpenDir);
    connect(ui.m_pBtnTopOrNot, &QToolButton::clicked, this, &window_main::OnBtnTopOrNotClicked);
    connect(m_pPlayTimer, &QTimer::timeout, this, &window_main::OnTimerOut);
}

// Connects the grid's own signals to slots that other controls use too: ChangeWindowFlags ends in
// the same refreshSettingsResponse as the title bar's refreshSettings.
void window_main::CreateMenuConnection()
{
    VQVideoScreen* grid = m_pVideoScreen;
    connect(grid->mActSettings, &QAction::triggered, m_pUi->m_pTitleBar, &Widget_TitleBar::ShowSettingsWindow);
    connect(grid, &VQVideoScreen::ChangeWindowFlags, this, &window_main::refreshSettingsResponse);
    connect(grid, &VQVideoScreen::PlayModeChanged, this, &window_main::OnPlayModeChanged);
}

void window_main::CreateControlBarConnection()
{
    // The bar's buttons are wired with their commands (connectPlayControls).
    Ui_window_main& ui = *m_pUi;
    Widget_ControlBar* bar = m_pVideoScreen->controlBar();
    // Connects signal to signal: a press on the bar's slider makes the form's slider emit the same
    // signal, which runs videoSliderPressed. The form's slider does not move through this.
    connect(bar->m_pSlCBTime, &Slider::mySliderPressed, ui.m_pSlTime, &Slider::mySliderPressed);
    connect(bar->m_pSlCBTime, &Slider::mySliderReleased, ui.m_pSlTime, &Slider::mySliderReleased);
    // A value of 40 on the bar is sent on as valueChanged(40) of m_pSlSound and so reaches
    // SoundValueChanged, without changing the value that m_pSlSound holds.
    connect(bar->m_pSlCBSound, &Slider::valueChanged, ui.m_pSlSound, &Slider::valueChanged);
    // Both step-back buttons are hidden but still exist, so code that uses their pointers keeps
    // working.
    ui.m_pBtnSingleFrameBack->hide();
    bar->m_pBtnCBSingleBack->hide();
}

// Gives the widgets the names that style sheets select by, their icons, the edition's colours and
// their first state. It uses the saved window flag, so the settings must be loaded before the
// window is constructed.
void window_main::setUiObjectName()
{
    Ui_window_main& ui = *m_pUi;
    const ZKAppSettings& settings = *ZKAppSettings::instance();
    // The first edition flag that is set decides the colour; with none of them set the window's
    // sheet is left alone. The selector window_main keeps the colour from spreading to the child
    // widgets.
    if (settings.m_bKESTAN) {
        setStyleSheet(QStringLiteral("window_main{background-color: rgb(153, 155, 158);}"));
    } else if (settings.m_bWEX) {
        setStyleSheet(QStringLiteral("window_main{background-color: rgb(173, 173, 173);}"));
    } else if (settings.m_bBROVANTIS) {
        setStyleSheet(QStringLiteral("window_main{background-color: rgb(28, 29, 34);}"));
        ui.m_pScrollArea->setStyleSheet(QStringLiteral("RecordPlayList{background-color: rgb(46, 51, 57);}"));
    } else if (settings.m_bTuvex) {
        setStyleSheet(QStringLiteral("window_main{background-color: rgb(207, 69, 0);}"));
    } else if (settings.m_bPELDORIAN || settings.m_bMarquetil) {
        setStyleSheet(QStringLiteral("window_main{background-color: rgb(32,78,147);}"));
    }

    // One row per widget. A null name keeps the name given by the form, and a null icon leaves the
    // widget's style sheet untouched.
    struct Look {
        QWidget* widget;
        const char* name;
        const char* icon;
        bool semicolon;
    };
    // Several widgets share one name so that a single style rule covers them; a search by object
    // name therefore cannot tell them apart. m_pBtnTopOrNot has no icon here because setStickIcon
    // chooses it.
    const Look looks[] = {
        {ui.m_pSearchWidget, "SearchWidget", nullptr, false},
        {ui.m_pLabSearch, "SearchLabel", nullptr, false},
        {ui.m_pBtnOpenFile, "ToolButton1", "add.png", false},
        {ui.m_pBtnClearList, "ToolButton1", "clear.png", false},
        {ui.m_pBtnPlayMode, "ToolButton1", "playMode.png", false},
        {ui.m_pBtnStop, "ToolButton2", "stop.png", false},
        {ui.m_pBtnSingleFrameBack, "ToolButton2", "singleBack.png", false},
        {ui.m_pBtnSingleFrameFoward, "ToolButton2", "singleFoward.png", false},
        {ui.m_pBtnFast, "ToolButton2", "fast.png", false},
        {ui.m_pBtnSync, "ToolButton2", "playall.png", false},
        {ui.m_pBtnBack, "ToolButton2", "stopall.png", false},
        {ui.m_pBtnSlow, "ToolButton2", "slow.png", false},
        {ui.m_pBtnFullScreen, "ToolButton2", "fullScreen.png", false},
        {ui.m_pBtnCapture, "ToolButton2", "capture.png", false},
        {ui.m_pBtnTopOrNot, "ToolButton2", nullptr, false},
        {ui.m_pBtnChangeLayout, "ToolButton2", "layout.png", false},
        {ui.m_pBtnOpenFile_3, "ToolButton2", "open.png", false},
        {ui.m_pBtnSound, "ToolButton", "sound_off.png", false},
        {ui.m_pBtnHideFile, "ToolButton", "show.png", true},
        {ui.m_pBtnZoom, "ToolButton3", "zoom.png", true},
        {ui.m_pBtnRecord, "ToolButton3", "record.png", true},
        {ui.m_pBtnPlay, "PlayButton", "play.png", false},
        {ui.m_pBtnSearch, "SearchBtn", "search.png", false},
        {ui.m_pBtnOpenFile_2, "OpenFile", "openFile.png", false},
        {ui.m_pBtnOpenDir, "OpenFile", "openDir.png", false},
        {ui.widget, nullptr, "background.png", false},
        {ui.stackedWidget, "mainStacedWidget", nullptr, false},
        {ui.m_pFrameLeft, "FrameLeft", nullptr, false},
        {ui.m_pFrameRight, "FrameRight", nullptr, false},
    };
    for (const Look& look : looks) {
        // The name goes first because Qt matches name selectors when a style sheet is applied, not
        // when the name changes.
        if (look.name)
            look.widget->setObjectName(QString::fromLatin1(look.name));
        if (look.icon)
            look.widget->setStyleSheet(IconSheet(look.icon, look.semicolon));
    }

    // Kept in a member as the current flag and used at once for the icon: a saved 1 shows
    // "stick1.png".
    m_nWindowFlag = settings.m_windowFlag.value();
    setStickIcon(m_nWindowFlag);

    ui.m_pBtnSync->setVisible(settings.m_bQUINOR);
    ui.m_pBtnBack->setVisible(settings.m_bQUINOR);
    // Must come before the setChecked calls, which have no effect on a button that is not
    // checkable.
    for (QToolButton* b : {ui.m_pBtnSound, ui.m_pBtnHideFile, ui.m_pBtnZoom, ui.m_pBtnRecord, ui.m_pBtnPlay,
                           ui.m_pBtnSearch})
        b->setCheckable(true);
    ui.m_pBtnSound->setChecked(false);
    // Starts checked to match the file list, which the form leaves visible. setChecked does not
    // emit clicked, so ShowOrHideFiles does not run here.
    ui.m_pBtnHideFile->setChecked(true);
    ui.m_pBtnZoom->setChecked(false);
    ui.m_pBtnZoom->hide();
    ui.m_pBtnRecord->setChecked(false);
    ui.m_pBtnPlay->setChecked(false);
    // Starts unchecked to match the search box that Init has hidden.
    ui.m_pBtnSearch->setChecked(false);
}

// Accepts 0 to 2, the indexes of the icon table. Any other number, such as -1 or 3, leaves the
// present icon in place instead of reading outside the array.
void window_main::setStickIcon(int mode)
{
    static const char* const kStickIcons[] = {"stick0.png", "stick1.png", "stick2.png"};
    if (mode >= 0 && mode <= 2)
        m_pUi->m_pBtnTopOrNot->setStyleSheet(IconSheet(kStickIcons[mode], false));
}
