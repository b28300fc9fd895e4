// The password dialog: the typed text and the owner's context come back by the
// signal, the reveal action shows and hides the text, Cancel emits nothing and
// dismiss() leaves an empty field for the next time.
#include "password/PasswordDialog.h"

#include "language/XmlLanguage.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Loads the English texts before each test builds its dialog, since the captions come from the
// language file, and unloads them afterwards so no test depends on another. The tests drive the
// real widgets with simulated clicks and keys and watch the signal, the echo mode and the
// visibility.
class PasswordDialogTest : public ::testing::Test
{
protected:
    void SetUp() override { InitXmlLanguage(QString(VQ_APP_SOURCE_DIR) + "/delivered/Language/ENU.xml"); }
    void TearDown() override { UnInitXmlLanguage(); }
};

TEST_F(PasswordDialogTest, FormNamesTextsAndHiddenEcho)
{
    PasswordDialog dialog;
    EXPECT_EQ(dialog.objectName(), QString("PasswordDialog"));
    EXPECT_EQ(dialog.size(), QSize(329, 176));
    EXPECT_EQ(dialog.titleLabel()->objectName(), QString("TitleLab"));
    EXPECT_EQ(dialog.titleLabel()->text(), QString("Enter Password"));
    EXPECT_EQ(dialog.okButton()->objectName(), QString("PushButton"));
    EXPECT_EQ(dialog.cancelButton()->objectName(), QString("PushButton"));
    EXPECT_EQ(dialog.okButton()->text(), QString("OK"));
    EXPECT_EQ(dialog.cancelButton()->text(), QString("Cancel"));
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    // Equal minimum and maximum mean a fixed width, as with the button height below.
    EXPECT_EQ(dialog.passwordEdit()->minimumWidth(), 150);
    EXPECT_EQ(dialog.passwordEdit()->maximumWidth(), 150);
    EXPECT_EQ(dialog.okButton()->minimumHeight(), 28);
    EXPECT_EQ(dialog.okButton()->maximumHeight(), 28);
    ASSERT_NE(dialog.revealAction(), nullptr);
    EXPECT_TRUE(dialog.revealAction()->isCheckable());
    EXPECT_FALSE(dialog.revealAction()->isChecked());
    EXPECT_TRUE(dialog.passwordEdit()->actions().contains(dialog.revealAction()));
}

TEST_F(PasswordDialogTest, OkEmitsTheTextWithTheContextAndStaysOpen)
{
    PasswordDialog dialog;
    int owner = 0;
    // The dialog hands this pointer back as the signal's second argument. Only the address is
    // compared, so any object will do.
    dialog.m_context = &owner;
    QSignalSpy entered(&dialog, &PasswordDialog::enterPasswordSignal);
    dialog.show();
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    ASSERT_EQ(entered.count(), 1);
    // QString's comparison treats null and empty as equal, so either passes.
    EXPECT_EQ(entered.at(0).at(0).toString(), QString()) << "an empty field gives an empty password";
    EXPECT_EQ(entered.at(0).at(1).value<void*>(), &owner);

    QTest::keyClicks(dialog.passwordEdit(), "pass word");
    // The two bytes are the UTF-8 form of one character, ä. It is inserted directly instead of
    // through simulated key presses, and must reach the signal unchanged.
    dialog.passwordEdit()->insert(QString::fromUtf8("\xc3\xa4"));
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    ASSERT_EQ(entered.count(), 2);
    EXPECT_EQ(entered.at(1).at(0).toString(), QString::fromUtf8("pass word\xc3\xa4"));
    EXPECT_TRUE(dialog.isVisible()) << "the owner dismisses it";
}

TEST_F(PasswordDialogTest, RevealActionTogglesEchoAndIcon)
{
    PasswordDialog dialog;
    // The cache key identifies an icon's data. Getting the same key after two toggles means the
    // first icon is reused, since one loaded anew from the same picture would have another key.
    const qint64 hiddenKey = dialog.revealAction()->icon().cacheKey();
    dialog.revealAction()->toggle();
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Normal);
    const qint64 shownKey = dialog.revealAction()->icon().cacheKey();
    EXPECT_NE(shownKey, hiddenKey);
    EXPECT_FALSE(dialog.revealAction()->icon().pixmap(16, 16).isNull()) << "the Visible picture is in the bundle";
    dialog.revealAction()->toggle();
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.revealAction()->icon().cacheKey(), hiddenKey) << "the Invisible picture again";
}

TEST_F(PasswordDialogTest, CancelEmitsNothingAndKeepsTheText)
{
    PasswordDialog dialog;
    QSignalSpy entered(&dialog, &PasswordDialog::enterPasswordSignal);
    dialog.show();
    QTest::keyClicks(dialog.passwordEdit(), "abc");
    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(entered.count(), 0);
    EXPECT_FALSE(dialog.isVisible());
    // Cancel only hides the dialog, so the typed text is still there; emptying the field is left
    // to dismiss().
    EXPECT_EQ(dialog.passwordEdit()->text(), QString("abc"));
}

TEST_F(PasswordDialogTest, DismissEmptiesTheFieldAndCloses)
{
    PasswordDialog dialog;
    dialog.show();
    QTest::keyClicks(dialog.passwordEdit(), "abc");
    dialog.dismiss();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty());
    // Showing the dialog again must not bring the old text back.
    dialog.show();
    EXPECT_TRUE(dialog.passwordEdit()->text().isEmpty()) << "shown again, it starts empty";
}

} // namespace
