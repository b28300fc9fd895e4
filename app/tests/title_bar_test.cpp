// The title bar: language menu by mask, the three menu entries, the settings dialog
// kept and reloaded, drags and double clicks, titles by edition, and the logo read
// from the file beside the executable.
#include "settings_dialog/Ui_Widget_Settings.h"
#include "settings_dialog/Widget_Settings.h"
#include "widgets/Widget_About.h"
#include "widgets/Widget_TitleBar.h"

#include "settings_widgets_test_util.h"

#include "media_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Builds title bars, drives their actions, buttons and mouse events, and compares the resulting
// texts, states and signals. Cases that depend on the ini file or on an edition flag set it before
// they build the bar, and the shared settings object carries the values across. The fixture loads
// the English texts and clears the flags around each of its cases. The picture cases at the end do
// without the fixture: a parent case starts a copy of this program in a folder of its own, and an
// environment variable switches on the child case there and tells it which outcome to expect.
class TitleBarTest : public vqapptest::WidgetSettingsTest
{
protected:
    // Replaces the whole ini file, so settings written earlier in a case are lost. Both values are
    // stored as decimal numbers: a mask of 0b1011 is written as 11. The current language is given
    // as its bit value, not as a position in the menu.
    void SetLanguages(uint mask, uint current)
    {
        WriteIni(QString("[function-customize]\nLanguageMask=%1\nLanguageCurrent=%2\n")
                     .arg(mask)
                     .arg(current)
                     .toUtf8());
    }
};

// Keeps the order of the actions, so a comparison checks the order of the menu as well as its
// texts.
QStringList Texts(const QList<QAction*>& actions)
{
    QStringList texts;
    for (QAction* a : actions)
        texts << a->text();
    return texts;
}

// Gives one entry per action, in the same positions as Texts, so the two results can be read side
// by side.
QList<bool> Checked(const QList<QAction*>& actions)
{
    QList<bool> checked;
    for (QAction* a : actions)
        checked << a->isChecked();
    return checked;
}

TEST_F(TitleBarTest, LanguageMenuFollowsTheMask)
{
    // Bits 0, 1 and 3 are set, which gives three entries with bit 2 left out. The current value 8
    // is bit 3, so the third entry is the checked one.
    SetLanguages(0b1011, 8);
    Widget_TitleBar bar;
    const QList<QAction*>& actions = bar.languageActions();
    EXPECT_EQ(Texts(actions), QStringList({"English", "简体中文", "Deutsch"}));
    EXPECT_EQ(Checked(actions), QList<bool>({false, false, true}));
    // Compares the action pointers: the menu holds the very objects that languageActions returns.
    EXPECT_EQ(bar.languageMenu()->actions(), actions);
    EXPECT_EQ(bar.languageEntry()->menu(), bar.languageMenu());
    EXPECT_EQ(bar.languageEntry()->text(), QString("Language"));
    EXPECT_EQ(bar.settingsEntry()->text(), QString("Settings"));
    EXPECT_EQ(bar.aboutEntry()->text(), QString("About"));

    QSignalSpy requests(&bar, &Widget_TitleBar::ChangeLanguageRequest);
    actions.at(0)->trigger();
    EXPECT_EQ(Checked(actions), QList<bool>({true, false, false}));
    // Choosing the checked entry again changes no check mark but still sends a request, which is
    // why three requests are counted below.
    actions.at(0)->trigger();
    EXPECT_EQ(Checked(actions), QList<bool>({true, false, false})) << "the checked entry stays checked";
    actions.at(2)->trigger();
    EXPECT_EQ(Checked(actions), QList<bool>({false, false, true}));
    ASSERT_EQ(requests.count(), 3);
    EXPECT_EQ(requests.at(0).at(0).toInt(), 0);
    EXPECT_EQ(requests.at(1).at(0).toInt(), 0);
    // Deutsch has bit 3 but stands at position 2, because the unset bit 2 takes no place in the
    // menu. A receiver has to map the position back through the mask.
    EXPECT_EQ(requests.at(2).at(0).toInt(), 2) << "positions count set bits, not bit numbers";

    // An action that is not a language entry is reported as -1.
    QAction stranger;
    // Called directly, since an action outside the menu cannot be triggered through it.
    bar.ChangeLanguage(&stranger);
    EXPECT_EQ(requests.last().at(0).toInt(), -1);
    // No entry matches the foreign action, so the earlier check mark is gone and none replaces it.
    EXPECT_EQ(Checked(actions), QList<bool>({false, false, false}));
}

TEST_F(TitleBarTest, EmptyMaskAndUnknownCurrentLanguage)
{
    SetLanguages(0, 1);
    {
        // The inner block ends this bar before the ini file is written again for the second part.
        Widget_TitleBar bar;
        EXPECT_TRUE(bar.languageActions().isEmpty());
        EXPECT_TRUE(bar.languageMenu()->actions().isEmpty());
    }
    // A current value of 3 is two bits at once and equals neither 1 nor 8, so no entry is checked.
    // Testing it with a bitwise "and" would wrongly check English, as 3 & 1 is 1.
    SetLanguages(0b1001, 3);
    Widget_TitleBar bar;
    EXPECT_EQ(Texts(bar.languageActions()), QStringList({"English", "Deutsch"}));
    EXPECT_EQ(Checked(bar.languageActions()), QList<bool>({false, false}));
}

TEST_F(TitleBarTest, SetUiTextFollowsTheLanguageTable)
{
    SetLanguages(0b1001, 1);
    Widget_TitleBar bar;
    // The dialog exists only after it has been asked for, so it is opened while the texts are
    // still English; SetUiText then has an old dialog to update.
    bar.ShowSettingsWindow();
    ReloadLanguage(QStringLiteral(VQ_APP_SOURCE_DIR) + "/delivered/Language/GER.xml");
    const QString german = LoadStringFromID(33);
    // These two checks prove that the table really changed. Without them, an unchanged or empty
    // text could match below and hide a failed load.
    ASSERT_FALSE(german.isEmpty());
    ASSERT_NE(german, QString("Settings"));
    bar.SetUiText();
    EXPECT_EQ(bar.settingsEntry()->text(), german);
    // The mask has bits 0 and 3, whose names are texts 2 and 5 of the table.
    EXPECT_EQ(Texts(bar.languageActions()), QStringList({LoadStringFromID(2), LoadStringFromID(5)}));
    EXPECT_EQ(bar.settingsDialog()->form()->m_pLabTitle->text(), german) << "the dialog is re-texted too";
}

TEST_F(TitleBarTest, MenuButtonShowsTheThreeEntriesBelowIt)
{
    Widget_TitleBar bar;
    bar.resize(800, 30);
    bar.show();
    // The click returns while the menu is still open, so the checks below can look at it; a menu
    // that ran its own loop until closed would block the test here.
    bar.menuButton()->click();
    QMenu* menu = bar.popupMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions(), QList<QAction*>({bar.languageEntry(), bar.settingsEntry(), bar.aboutEntry()}));
    EXPECT_TRUE(menu->isVisible());
    // The menu's corner lies 26 pixels below that of the button, which is the button's height, so
    // the menu starts right at its lower edge.
    EXPECT_EQ(menu->pos(), bar.menuButton()->mapToGlobal(QPoint(0, 0)) + QPoint(0, 26));
    // Closed first, so that the second click opens the menu anew. The count of three then shows
    // that entries are not added again each time.
    menu->hide();
    bar.menuButton()->click();
    EXPECT_EQ(bar.popupMenu()->actions().size(), 3) << "the same three entries on every click";
    bar.popupMenu()->hide();
}

TEST_F(TitleBarTest, SettingsEntryKeepsOneDialogAndReloadsIt)
{
    WriteIni("[function-customize]\nWindowFlag=1\n");
    Widget_TitleBar bar;
    // The dialog is created on the first request, so callers of settingsDialog must expect null
    // before that.
    EXPECT_EQ(bar.settingsDialog(), nullptr);
    bar.settingsEntry()->trigger();
    Widget_Settings* dialog = bar.settingsDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dialog->form()->m_pRadNSOT->isChecked());
    // Changes a control and cancels, which leaves the kept dialog with a choice that was not
    // saved. The next opening has to replace it with the stored one.
    dialog->form()->m_pRadSOT->setChecked(true);
    dialog->form()->m_pBtnCancel->click();

    bar.settingsEntry()->trigger();
    EXPECT_EQ(bar.settingsDialog(), dialog) << "the same dialog object";
    EXPECT_TRUE(dialog->form()->m_pRadNSOT->isChecked()) << "the controls are reloaded from the settings";

    // Watching starts after the cancelled round, so the single signal counted belongs to the OK
    // button.
    QSignalSpy refreshed(&bar, &Widget_TitleBar::refreshSettings);
    dialog->form()->m_pBtnOk->click();
    EXPECT_EQ(refreshed.count(), 1) << "a save reaches the title bar's owner";
}

TEST_F(TitleBarTest, AboutEntryShowsTheHiddenAboutBox)
{
    Widget_TitleBar bar;
    Widget_About* about = bar.aboutBox();
    // Unlike the settings dialog, the about box exists as soon as the bar is built and is merely
    // hidden.
    ASSERT_NE(about, nullptr);
    EXPECT_FALSE(about->isVisible());
    EXPECT_TRUE(about->windowFlags() & Qt::FramelessWindowHint);
    bar.aboutEntry()->trigger();
    EXPECT_TRUE(about->isVisible());
    // The button is looked up by its object name, so renaming it in the about box would give a
    // null pointer here.
    about->findChild<QToolButton*>("ToolButton0")->click();
    EXPECT_FALSE(about->isVisible());
}

// Moves carry the button held during the drag, as real ones do.
void SendMouse(QWidget& w, QEvent::Type type, Qt::MouseButton button, const QPoint& global,
               Qt::MouseButtons held = Qt::NoButton)
{
    // For a press or a double click the held buttons include the one just pressed. A move keeps
    // what the caller passed, and a release keeps the default of none, since its button is already
    // up.
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        held = button;
    QMouseEvent event(type, w.mapFromGlobal(global), global, button, held, Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
    // The bar is a window without a parent here, so nothing above it can accept the event and the
    // flag still shows what the bar itself did.
    EXPECT_FALSE(event.isAccepted()) << "the event goes on to the parent window";
}

TEST_F(TitleBarTest, DragsAndDoubleClicksBecomeRequests)
{
    Widget_TitleBar bar;
    bar.resize(800, 30);
    bar.show();
    QSignalSpy moves(&bar, &Widget_TitleBar::moveWindowRequest);
    QSignalSpy maximise(&bar, &Widget_TitleBar::maxWindowRequest);

    SendMouse(bar, QEvent::MouseButtonPress, Qt::RightButton, QPoint(100, 10));
    SendMouse(bar, QEvent::MouseMove, Qt::NoButton, QPoint(150, 40), Qt::RightButton);
    SendMouse(bar, QEvent::MouseButtonRelease, Qt::RightButton, QPoint(150, 40));
    EXPECT_EQ(moves.count(), 0) << "the right button does not drag";

    SendMouse(bar, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(100, 10));
    SendMouse(bar, QEvent::MouseMove, Qt::NoButton, QPoint(130, 5), Qt::LeftButton);
    SendMouse(bar, QEvent::MouseMove, Qt::NoButton, QPoint(128, 25), Qt::LeftButton);
    SendMouse(bar, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(128, 25));
    // The left button is still reported as held, but the release before has ended the drag, so
    // this move adds no request to the two counted below.
    SendMouse(bar, QEvent::MouseMove, Qt::NoButton, QPoint(300, 300), Qt::LeftButton);
    ASSERT_EQ(moves.count(), 2);
    // Each request carries the step since the last position, not since the press: (130, 5) - (100,
    // 10) is (30, -5), and then (128, 25) - (130, 5) is (-2, 20). A receiver has to add the steps
    // up.
    EXPECT_EQ(moves.at(0).at(0).toPoint(), QPoint(30, -5));
    EXPECT_EQ(moves.at(1).at(0).toPoint(), QPoint(-2, 20));

    ASSERT_FALSE(bar.maxButton()->isChecked());
    SendMouse(bar, QEvent::MouseButtonDblClick, Qt::LeftButton, QPoint(100, 10));
    EXPECT_TRUE(bar.maxButton()->isChecked());
    EXPECT_EQ(maximise.count(), 1);
    // Double clicks do not look at the button: the right one toggles the state back and sends a
    // second request, although it cannot start a drag.
    SendMouse(bar, QEvent::MouseButtonDblClick, Qt::RightButton, QPoint(100, 10));
    EXPECT_FALSE(bar.maxButton()->isChecked());
    EXPECT_EQ(maximise.count(), 2);
}

TEST_F(TitleBarTest, WindowButtonsAndLooks)
{
    Widget_TitleBar bar;
    EXPECT_EQ(bar.objectName(), QString("widget_titlebar"));
    EXPECT_EQ(bar.height(), 30);
    // Equal lower and upper limits keep the height at 30 whatever a surrounding layout offers.
    EXPECT_EQ(bar.minimumHeight(), 30);
    EXPECT_EQ(bar.maximumHeight(), 30);
    EXPECT_TRUE(bar.maxButton()->isCheckable());
    EXPECT_EQ(bar.maxButton()->objectName(), QString("ToolButtonMax"));
    // Read without showing the bar, so the sizes must be set when the buttons are built and not by
    // a later layout pass.
    for (QToolButton* b : {bar.menuButton(), bar.minButton(), bar.maxButton(), bar.closeButton()})
        EXPECT_EQ(b->size(), QSize(26, 26));
    EXPECT_TRUE(bar.minButton()->styleSheet().contains("min.png"));
    EXPECT_TRUE(bar.closeButton()->styleSheet().contains("exit.png"));
    EXPECT_TRUE(bar.menuButton()->styleSheet().contains("menu.png"));
    EXPECT_EQ(bar.titleLabel()->width(), 300);
    EXPECT_EQ(bar.titleLabel()->objectName(), QString("TitleLabel"));
    // A click toggles the maximise button's own checked state.
    bar.maxButton()->click();
    EXPECT_TRUE(bar.maxButton()->isChecked());
}

TEST_F(TitleBarTest, TitleByEdition)
{
    struct EditionTitle {
        // Names the flag to set as a pointer to member, so one loop can serve all the editions;
        // null stands for no edition.
        bool ZKAppSettings::*flag;
        const char* text; // nullptr: hidden
        bool white;
    };
    // The empty text in the first row stands for the program name, while a null text means that
    // the label is hidden. The loop must keep these two apart.
    const EditionTitle cases[] = {
        {nullptr, "", false},
        {&ZKAppSettings::m_bKESTAN, "Kestan Video Player", false},
        {&ZKAppSettings::m_bSOLKI, nullptr, false},
        {&ZKAppSettings::m_bPELDORIAN, nullptr, false},
        {&ZKAppSettings::m_bVELMO, "Video Player", true},
        {&ZKAppSettings::m_bFELSKAR, "Video Player", true},
    };
    GlobalArg::programName() = "VQPlayer";
    for (const EditionTitle& c : cases) {
        // Clears the flag of the previous row, so that one edition at most is active when the bar
        // is built.
        ClearEditions();
        if (c.flag)
            ZKAppSettings::instance()->*c.flag = true;
        Widget_TitleBar bar;
        bar.resize(800, 30);
        bar.show();
        // Has to come before the text comparison, which reads the first character and would follow
        // a null pointer.
        if (!c.text) {
            EXPECT_FALSE(bar.titleLabel()->isVisible());
            continue;
        }
        EXPECT_TRUE(bar.titleLabel()->isVisible());
        // An empty text has a zero as its first character, so the first row expects "VQPlayer";
        // the others expect their own text.
        EXPECT_EQ(bar.titleLabel()->text(), *c.text ? QString(c.text) : QString("VQPlayer"));
        EXPECT_EQ(bar.titleLabel()->styleSheet(), c.white ? QString("color:#ffffff;") : QString());
    }
    // The program name is shared by the whole process and the fixture's visible set-up does not
    // reset it, so it is emptied here for later cases.
    GlobalArg::programName().clear();
}

// ---- The logo and the about box's icon, read from files beside the executable ----
//
// Each case runs a copy of this test program from a folder of its own, with or
// without the pictures beside it.

const char kChildEnv[] = "VQ_TITLEBAR_PICTURES_CHILD";

TEST(PicturesBesideTheExecutableChild, Run)
{
    const QByteArray expected = qgetenv(kChildEnv);
    // In an ordinary run of all the cases the variable is not set, and this one is skipped instead
    // of failing for want of pictures.
    if (expected.isEmpty())
        GTEST_SKIP() << "runs only as the child of the cases below";
    const bool present = expected == "present";
    QTemporaryDir settingsDir;
    ASSERT_TRUE(settingsDir.isValid());
    // Without the fixture nothing else sets the ini path in this case, so it is set before the bar
    // is built.
    GlobalArg::settingConfigPath() = settingsDir.filePath("vqplayerEx.ini");
    // Installed before the bar, so that messages written while it is built are collected too. The
    // handler takes a lock, as messages may come from other threads.
    vqapptest::MessageLog log;
    {
        // The bar lives in a block of its own, so messages written while it is destroyed are also
        // in the log when it is searched.
        Widget_TitleBar bar;
        bar.resize(800, 30);
        bar.show();
        EXPECT_FALSE(bar.logoLabel()->isVisible()) << "hidden until the picture arrives";
        // The label is shown in both cases, also when the file is missing, so waiting for it works
        // as the sign that loading has ended.
        ASSERT_TRUE(vqapptest::WaitFor([&] { return bar.logoLabel()->isVisible(); }, 5000));
        // Gives a pointer that is null when no picture was set, hence the null check before the
        // size is read.
        const QPixmap* logo = bar.logoLabel()->pixmap();
        if (present) {
            ASSERT_NE(logo, nullptr);
            EXPECT_EQ(logo->size(), QSize(24, 24));
        } else {
            EXPECT_TRUE(logo == nullptr || logo->isNull()) << "a missing file leaves the label empty";
        }
        const QPixmap* icon = bar.aboutBox()->findChild<QLabel*>("m_pLabIcon")->pixmap();
        if (present) {
            ASSERT_NE(icon, nullptr);
            EXPECT_EQ(icon->size(), QSize(96, 96));
        } else {
            EXPECT_TRUE(icon == nullptr || icon->isNull());
        }
    }
    // Above all no warning that a pixmap was made outside the main thread.
    for (QtMsgType type : {QtWarningMsg, QtCriticalMsg}) {
        for (const QString& line : log.lines(type)) {
            EXPECT_FALSE(line.contains("thread", Qt::CaseInsensitive) || line.contains("pixmap", Qt::CaseInsensitive))
                << line.toStdString();
        }
    }
    // Done while settingsDir still exists, because the folder is deleted only when the function
    // returns.
    ZKAppSettingItemBase::resetSharedSettings();
}

// The pictures are looked up beside the running executable, so a fresh folder with a copy of the
// program decides what is found, and the real build folder stays untouched.
void RunChild(bool withPictures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString copy = dir.filePath("titlebar_child");
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    // The copy has to be executable by its owner, or it could not be started below.
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    if (withPictures) {
        for (const char* name : {"logo_small.png", "window.png"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(VQ_APP_SOURCE_DIR) + "/delivered/" + name, dir.filePath(name)));
    }
    // The child inherits this variable. It is removed right after the run, since the parent cases
    // skip themselves while it is set.
    ASSERT_EQ(::setenv(kChildEnv, withPictures ? "present" : "missing", 1), 0);
    // Starts with a value that counts as failure, so the check below passes only if a status of 0
    // was stored.
    int status = -1;
    const std::string out = vqtest::RunCapture(
        {copy.toStdString(), "--gtest_filter=PicturesBesideTheExecutableChild.Run"}, &status);
    ::unsetenv(kChildEnv);
    EXPECT_EQ(status, 0) << out;
    // The exit status alone is not enough: a run in which the case was skipped, or the filter
    // matched nothing, also ends with 0 but reports no passed test.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(PicturesBesideTheExecutable, LogoAndIconAreShown)
{
    // Keeps a process that is itself a child from starting further copies.
    if (!qgetenv(kChildEnv).isEmpty())
        GTEST_SKIP();
    RunChild(true);
}

TEST(PicturesBesideTheExecutable, MissingFilesLeaveEmptyLabelsWithoutWarnings)
{
    if (!qgetenv(kChildEnv).isEmpty())
        GTEST_SKIP();
    RunChild(false);
}

} // namespace
