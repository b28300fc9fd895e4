// The settings dialog against the ini file: loading, Restore, Cancel, OK, Apply, the
// decode choice, the pages, the edition's sections and the clamped drag.
#include "settings_dialog/Ui_Widget_Settings.h"
#include "settings_dialog/Widget_Settings.h"

#include "settings_widgets_test_util.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using vqapptest::ReadFile;

// Apart from CaptureFormat, these values differ from what Restore sets, so a test can tell a
// loaded value from a default. Hardware=false, for instance, turns into true after Restore.
const QByteArray kStoredIni = "[function-customize]\n"
                              "WindowFlag=1\n"
                              "SaveFileFlag=1\n"
                              "CaptureFormat=0\n"
                              "RecordFileTypeFlag=2\n"
                              "Hardware=false\n"
                              "[file]\n"
                              "picture=/somewhere/pictures\n";

class SettingsDialogTest : public vqapptest::WidgetSettingsTest
{
protected:
    // The ini has to be in place before a test creates its dialog, because the constructor already
    // loads the stored values into the controls.
    void SetUp() override
    {
        WidgetSettingsTest::SetUp();
        WriteIni(kStoredIni);
    }
};

TEST_F(SettingsDialogTest, ControlsShowTheStoredValues)
{
    Widget_Settings dialog;
    const Ui_Widget_Settings& ui = *dialog.form();
    EXPECT_EQ(ui.m_pEditPath->text(), QString("/somewhere/pictures"));
    EXPECT_TRUE(ui.m_pChkSaveFile->isChecked());
    // WindowFlag maps to three radio buttons: 0 is m_pRadSOTWP, 1 is m_pRadNSOT, and 2 or an
    // unknown number is m_pRadSOT.
    EXPECT_TRUE(ui.m_pRadNSOT->isChecked());
    EXPECT_FALSE(ui.m_pRadSOTWP->isChecked());
    EXPECT_EQ(ui.m_pComFormat->currentIndex(), 0);
    // RecordFileTypeFlag=2 selects the entry ".avi". The text is compared rather than the index,
    // so a changed order of the entries would fail here.
    EXPECT_EQ(ui.m_pComRecordType->currentText(), QString(".avi"));
    // The stored software choice is shown, so that a save of other settings keeps it.
    EXPECT_TRUE(ui.m_pSoftDecode->isChecked());
    EXPECT_FALSE(ui.m_pHardDecode->isChecked());
    EXPECT_EQ(ui.m_pLabTitle->text(), QString("Settings"));
    EXPECT_EQ(ui.m_pBtnOk->text(), QString("OK"));
    EXPECT_EQ(ui.m_pBtnConvert->text(), QString("Convert"));
}

TEST_F(SettingsDialogTest, DecodeChoiceFollowsTheIniOnEveryLoad)
{
    Widget_Settings dialog;
    EXPECT_TRUE(dialog.form()->m_pSoftDecode->isChecked());
    // This write goes past the settings object, so UseIni points the settings at the file again
    // before InitParamter reloads the controls. The new file has no WindowFlag, which then reads
    // as 0, so the 2 expected at the end can only come from the button set below.
    vqapptest::WriteFile(GlobalArg::settingConfigPath(), "[function-customize]\nHardware=true\n");
    UseIni(GlobalArg::settingConfigPath());
    dialog.InitParamter();
    EXPECT_TRUE(dialog.form()->m_pHardDecode->isChecked());
    EXPECT_FALSE(dialog.form()->m_pSoftDecode->isChecked());
    // Saving another change keeps the stored decode choice.
    dialog.form()->m_pRadSOT->setChecked(true);
    dialog.form()->m_pBtnApply->click();
    EXPECT_EQ(IniValue("function-customize/Hardware").toBool(), true);
    EXPECT_EQ(IniValue("function-customize/WindowFlag").toInt(), 2);
}

TEST_F(SettingsDialogTest, RestoreThenCancelLeavesTheIniUntouched)
{
    // Flushes pending writes first, so that the bytes taken next are the settled state of the
    // file.
    ZKAppSettings::instance()->sync();
    const QByteArray before = ReadFile(GlobalArg::settingConfigPath());
    Widget_Settings dialog;
    QSignalSpy refreshed(&dialog, &Widget_Settings::refreshSettings);
    dialog.show();
    dialog.form()->m_pBtnRestore->click();
    EXPECT_TRUE(dialog.form()->m_pRadSOTWP->isChecked()) << "Restore sets the controls";
    dialog.form()->m_pBtnCancel->click();
    EXPECT_FALSE(dialog.isVisible());
    // Without this sync, a value wrongly changed by Restore or Cancel could still sit in memory
    // and the comparison would miss it.
    ZKAppSettings::instance()->sync();
    EXPECT_EQ(ReadFile(GlobalArg::settingConfigPath()), before);
    // The signal tells listeners to take over saved settings, so a cancelled dialog must not send
    // it.
    EXPECT_EQ(refreshed.count(), 0);
    // The close button also hides without saving.
    dialog.show();
    dialog.form()->m_pBtnRestore->click();
    dialog.form()->m_pBtnClose->click();
    EXPECT_FALSE(dialog.isVisible());
    ZKAppSettings::instance()->sync();
    EXPECT_EQ(ReadFile(GlobalArg::settingConfigPath()), before);
}

TEST_F(SettingsDialogTest, RestoreThenOkWritesTheDefaults)
{
    Widget_Settings dialog;
    QSignalSpy refreshed(&dialog, &Widget_Settings::refreshSettings);
    dialog.show();
    dialog.form()->m_pBtnRestore->click();
    dialog.form()->m_pBtnOk->click();
    EXPECT_FALSE(dialog.isVisible());
    // OK saves, signals once and hides; Apply does the same but leaves the dialog open.
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(IniValue("function-customize/WindowFlag").toInt(), 0);
    EXPECT_EQ(IniValue("function-customize/SaveFileFlag").toInt(), 0);
    EXPECT_EQ(IniValue("function-customize/CaptureFormat").toInt(), 0);
    // Restore chooses 0 here, although a missing RecordFileTypeFlag key reads as 3 from the
    // settings item. The two defaults are separate.
    EXPECT_EQ(IniValue("function-customize/RecordFileTypeFlag").toInt(), 0);
    // Compared as text, to pin the form in which the flag is stored.
    EXPECT_EQ(IniValue("function-customize/Hardware").toString(), QString("true"));
    // The default folder is built from the program's own folder and name, so it replaces the
    // stored "/somewhere/pictures" and does not depend on the ini.
    const QString picture = QCoreApplication::applicationDirPath() + "/" + GlobalArg::programName() + "File/picture";
    EXPECT_EQ(IniValue("file/picture").toString(), picture);
}

TEST_F(SettingsDialogTest, UnknownWindowFlagShowsAlwaysOnTopAndSavesTwo)
{
    // Both numbers lie outside what the dialog offers: the window flag falls back to a button,
    // while the format list is left without a selection.
    WriteIni("[function-customize]\nWindowFlag=5\nCaptureFormat=7\n");
    Widget_Settings dialog;
    EXPECT_TRUE(dialog.form()->m_pRadSOT->isChecked());
    EXPECT_EQ(dialog.form()->m_pComFormat->currentIndex(), -1) << "an index outside the list selects nothing";
    dialog.form()->m_pBtnApply->click();
    // Saving takes the value from the checked button, so the unknown 5 is not kept: it was shown
    // as m_pRadSOT and is written as 2.
    EXPECT_EQ(IniValue("function-customize/WindowFlag").toInt(), 2);
}

TEST_F(SettingsDialogTest, ApplySavesAndStaysOpen)
{
    Widget_Settings dialog;
    QSignalSpy refreshed(&dialog, &Widget_Settings::refreshSettings);
    dialog.show();
    // Each of these three controls is set to the opposite of the stored state or to another
    // choice, so the values checked below must come from Apply.
    dialog.form()->m_pRadSOTWP->setChecked(true);
    dialog.form()->m_pChkSaveFile->setChecked(false);
    dialog.form()->m_pHardDecode->setChecked(true);
    dialog.form()->m_pBtnApply->click();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(refreshed.count(), 1);
    EXPECT_EQ(IniValue("function-customize/WindowFlag").toInt(), 0);
    EXPECT_EQ(IniValue("function-customize/SaveFileFlag").toInt(), 0);
    EXPECT_EQ(IniValue("function-customize/Hardware").toBool(), true);
    // Apply also writes the controls nobody touched, so the loaded path has to come through
    // unchanged.
    EXPECT_EQ(IniValue("file/picture").toString(), QString("/somewhere/pictures"));
    dialog.form()->m_pSoftDecode->setChecked(true);
    dialog.form()->m_pBtnApply->click();
    EXPECT_EQ(IniValue("function-customize/Hardware").toBool(), false);
    EXPECT_TRUE(dialog.form()->m_pSoftDecode->isChecked());
    EXPECT_FALSE(dialog.form()->m_pHardDecode->isChecked()) << "the two decode buttons are exclusive";
}

TEST_F(SettingsDialogTest, PageButtonsSwitchPagesAndStyles)
{
    Widget_Settings dialog;
    const Ui_Widget_Settings& ui = *dialog.form();
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 0);
    EXPECT_TRUE(ui.m_pBtnBasic->isChecked());
    EXPECT_FALSE(ui.m_pBtnCapture->isChecked());
    // The button of the current page has white text and the other one dark text. Both colours have
    // to be set on each switch, which is why the button left behind is checked too.
    EXPECT_TRUE(ui.m_pBtnBasic->styleSheet().contains("color:rgb(255, 255, 255)"));
    ui.m_pBtnCapture->click();
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 1);
    EXPECT_TRUE(ui.m_pBtnCapture->isChecked());
    EXPECT_FALSE(ui.m_pBtnBasic->isChecked());
    EXPECT_TRUE(ui.m_pBtnCapture->styleSheet().contains("color:rgb(255, 255, 255)"));
    EXPECT_TRUE(ui.m_pBtnBasic->styleSheet().contains("color:rgb(40, 44, 75)"));
    // The page stays as it was across hide and show.
    dialog.show();
    ui.m_pBtnCancel->click();
    // Reloads the values as before a new showing of the dialog; it must not go back to the first
    // page.
    dialog.InitParamter();
    dialog.show();
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 1);
    ui.m_pBtnBasic->click();
    EXPECT_EQ(ui.stackedWidget->currentIndex(), 0);
    EXPECT_TRUE(ui.m_pBtnBasic->isChecked());
}

TEST_F(SettingsDialogTest, ConversionSectionOnlyInTheSolkiEdition)
{
    {
        Widget_Settings dialog;
        dialog.show();
        // isVisible is true only when all parents are visible too. Without showing the dialog and
        // switching to this page, the checks for hidden controls would pass for the wrong reason.
        dialog.form()->m_pBtnCapture->click();
        EXPECT_FALSE(dialog.form()->m_pBtnConvert->isVisible());
        EXPECT_FALSE(dialog.form()->m_pComRecordType->isVisible());
        // This control is on the same page and visible, which proves that the conversion controls
        // are hidden by the edition and not by the page.
        EXPECT_TRUE(dialog.form()->m_pEditPath->isVisible());
        // The hidden record type is still saved: the value loaded at the last show.
        dialog.form()->m_pBtnApply->click();
        EXPECT_EQ(IniValue("function-customize/RecordFileTypeFlag").toInt(), 2);
    }
    // Set before the second dialog is created, so that its whole setup sees the edition flag.
    ZKAppSettings::instance()->m_bSOLKI = true;
    Widget_Settings dialog;
    dialog.show();
    dialog.form()->m_pBtnCapture->click();
    EXPECT_TRUE(dialog.form()->m_pBtnConvert->isVisible());
    EXPECT_TRUE(dialog.form()->m_pComRecordType->isVisible());
    QStringList targets;
    for (int i = 0; i < dialog.form()->m_pComConvertTarget->count(); ++i)
        targets << dialog.form()->m_pComConvertTarget->itemText(i);
    EXPECT_EQ(targets, QStringList({".avf", ".vy", ".avi", ".mp4"}));
}

// Drags the dialog by sending the pointer events a real drag gives.
void Drag(QWidget& w, Qt::MouseButton button, const QPoint& fromGlobal, const QPoint& toGlobal)
{
    // sendEvent delivers straight to the widget and returns when it is handled, so no event loop
    // or real mouse is needed. The local position is worked out from the global one for each
    // event, because the widget may have moved in between.
    QMouseEvent press(QEvent::MouseButtonPress, w.mapFromGlobal(fromGlobal), fromGlobal, button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &press);
    EXPECT_FALSE(press.isAccepted()) << "the press goes on to the parent";
    // As in a real move event, no button causes it, and the held button appears only in the set of
    // pressed buttons. The dialog can tell from that set which button is dragging.
    QMouseEvent move(QEvent::MouseMove, w.mapFromGlobal(toGlobal), toGlobal, Qt::NoButton, button, Qt::NoModifier);
    QApplication::sendEvent(&w, &move);
    EXPECT_FALSE(move.isAccepted());
    QMouseEvent release(QEvent::MouseButtonRelease, w.mapFromGlobal(toGlobal), toGlobal, button, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&w, &release);
    EXPECT_FALSE(release.isAccepted());
}

TEST_F(SettingsDialogTest, DragIsClampedToTheAvailableArea)
{
    Widget_Settings dialog;
    // Without a frame, pos() is the corner of the dialog itself, so the positions below need no
    // allowance for a title bar.
    dialog.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    dialog.show();
    QCursor::setPos(100, 100);
    const QRect area = QGuiApplication::screenAt(QPoint(100, 100))->availableGeometry();
    // The limits below are computed from this size, so the test stops here on another screen.
    ASSERT_EQ(area, QRect(0, 0, 1280, 1024)) << "the test display has no panels";

    dialog.move(200, 200);
    // The pointer travels by (30, 10), and so does the dialog: (200, 200) becomes (230, 210).
    Drag(dialog, Qt::LeftButton, QPoint(300, 300), QPoint(330, 310));
    EXPECT_EQ(dialog.pos(), QPoint(230, 210)) << "a move inside the area is taken as it is";

    // Starts from (230, 210), as there is no move back before it. 230 + 5000 = 5230 is beyond the
    // limit; the last column of the area is 1279, and 3 less gives 1276.
    Drag(dialog, Qt::LeftButton, QPoint(300, 300), QPoint(5300, 300));
    EXPECT_EQ(dialog.pos(), QPoint(1276, 210)) << "3 pixels left of the right edge";

    dialog.move(200, 200);
    // 200 + 5000 = 5200 is cut to 1020, which is the last row 1023 less 3.
    Drag(dialog, Qt::LeftButton, QPoint(300, 300), QPoint(300, 5300));
    EXPECT_EQ(dialog.pos(), QPoint(200, 1020)) << "3 pixels above the bottom edge";

    dialog.move(200, 200);
    // 200 - 1000 = -800 is raised to 0. At the top there is no 3 pixel margin.
    Drag(dialog, Qt::LeftButton, QPoint(300, 300), QPoint(300, -700));
    EXPECT_EQ(dialog.pos(), QPoint(200, 0)) << "never above the top";

    dialog.move(200, 200);
    // 200 - 300 = -100 is kept, so the left edge is the one side without a limit.
    Drag(dialog, Qt::LeftButton, QPoint(300, 300), QPoint(0, 300));
    EXPECT_EQ(dialog.pos(), QPoint(-100, 200)) << "a position left of the area is not limited";

    dialog.move(200, 200);
    Drag(dialog, Qt::RightButton, QPoint(300, 300), QPoint(400, 400));
    EXPECT_EQ(dialog.pos(), QPoint(200, 200)) << "only the left button drags";
}

} // namespace
