/*
 * Requests pop-ups through the message helper and checks the windows that result, from their place
 * on the screen to their deletion. The fixture finds a new pop-up by comparing the application's
 * top-level windows before and after a request, then the tests read its label and timer or send it
 * mouse events. Rich text is parsed back into link target and shown text, and what a press reveals
 * is read from a FakeRevealLauncher created before the press. Pop-ups are deleted before and after
 * each test, so that counts start from zero.
 */
#include "app_test_util.h"
#include "fake_reveal_launcher.h"
#include "popup/Model_MsgHelper.h"
#include "popup/Picture_label.h"
#include "popup/Widget_Popup.h"
#include "popup_test_util.h"

#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

using vqapptest::CloseAllPopups;
using vqapptest::FakeRevealLauncher;
using vqapptest::Popups;
using vqapptest::WaitFor;

namespace {

// Compared character by character, the spaces around the equals sign included; what follows
// depends on the path.
const char kLinkStart[] = "<a style=\"color:green;\" href = \"";

class PopupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // If the sheet cannot be opened, the fatal assertion here keeps the test body from
        // running, while TearDown still runs.
        QFile sheet(":/qss/gray1/Software_gray1.qss");
        ASSERT_TRUE(sheet.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
        // The pointer rests far from the corner where pop-ups appear.
        QCursor::setPos(10, 10);
        CloseAllPopups();
    }
    // Runs before the fixture's members are destroyed, so the pop-ups go while m_helper and m_dir
    // still exist.
    void TearDown() override { CloseAllPopups(); }

    // Returns the first pop-up that was not there before the request, or nullptr if none appeared,
    // so callers assert on the result before using it.
    Widget_Popup* Show(const QString& text, int kind)
    {
        const QList<Widget_Popup*> before = Popups();
        m_helper.Popup(text, kind);
        for (Widget_Popup* p : Popups()) {
            if (!before.contains(p)) {
                // An ASSERT cannot stand here, because it returns without a value and this
                // function returns a pointer. The wait runs the event loop, so later mouse and
                // geometry checks meet a window that is on the screen.
                EXPECT_TRUE(QTest::qWaitForWindowExposed(p));
                return p;
            }
        }
        return nullptr;
    }
    QString File(const QString& name)
    {
        const QString path = m_dir.filePath(name);
        vqapptest::WriteFile(path, "x");
        return path;
    }

    Model_MsgHelper m_helper;
    QTemporaryDir m_dir;
};

// The link target and the shown text of a label's rich text.
struct Link {
    QString href;
    QString shown;
};

// Walks only the first block and stops at the first anchor, so a text without a link gives two
// empty strings. The HTML parser has already undone the entities in both parts.
Link ParseLink(const QString& html)
{
    QTextDocument doc;
    doc.setHtml(html);
    for (QTextBlock::iterator it = doc.firstBlock().begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        if (format.isAnchor())
            return {format.anchorHref(), it.fragment().text()};
    }
    return {};
}

TEST_F(PopupTest, ShownAtTheLowerRightOfTheScreen)
{
    Widget_Popup* popup = Show("Capture Failed", 0);
    ASSERT_NE(popup, nullptr);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->size(), QSize(200, 150));
    EXPECT_EQ(popup->sizeHint(), QSize(200, 150));
    // For an available area of 1920 by 1080 starting at (0, 0) this is (1719, 930): one pixel
    // column stays free at the right and the bottom edge is flush.
    EXPECT_EQ(popup->pos(), QPoint(area.width() - 200 - 1, area.height() - 150));
    EXPECT_EQ(popup->frameGeometry().topLeft(), popup->pos()) << "no frame";
    EXPECT_TRUE(popup->windowFlags() & Qt::ToolTip);
    EXPECT_EQ(popup->objectName(), QString("PopupWidget"));
    EXPECT_EQ(popup->label()->text(), QString("Capture Failed"));
    EXPECT_TRUE(popup->timer()->isActive());
    EXPECT_EQ(popup->timer()->interval(), 4000);

    // The style sheet paints the dark gradient behind the white text.
    const QImage face = popup->grab().toImage();
    // In a window 150 pixels high, row 146 is as far from the bottom as row 3 is from the top, so
    // the two samples show green falling from 28 to 24 or less.
    EXPECT_EQ(face.pixelColor(3, 3), QColor(0, 28, 39));
    EXPECT_EQ(face.pixelColor(3, 146).red(), 0);
    EXPECT_LE(face.pixelColor(3, 146).green(), 24);
}

TEST_F(PopupTest, SeveralPopupsShareThePlace)
{
    // Three routes lead to a pop-up here: the stream operator, the same operator through Msg(),
    // and Popup() itself.
    m_helper << "one";
    *Msg() << "two";
    m_helper.Popup("three", 0);
    const QList<Widget_Popup*> all = Popups(); // in no particular order
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0]->pos(), all[1]->pos());
    EXPECT_EQ(all[1]->pos(), all[2]->pos());
    EXPECT_EQ(Msg(), &m_helper) << "the live helper serves Msg()";
}

TEST_F(PopupTest, NothingForAnEmptyTextOrAnUnknownKind)
{
    for (int kind : {-1, 4, 7})
        m_helper.Popup("text", kind);
    m_helper.Popup(QString(), 0);
    m_helper.Popup(QString(), 1);
    // Runs pending events before the count, so that a window opened by a queued call would be
    // noticed too.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Popups().isEmpty()) << "no window and no object left behind";

    // Created after the count above, since Popups() would find this window as well. It lives on
    // the stack and must be gone before TearDown, which deletes every pop-up it finds.
    Widget_Popup direct;
    EXPECT_FALSE(direct.setText("text", 7));
    EXPECT_FALSE(direct.timer()->isActive());
}

TEST_F(PopupTest, PlainTextStaysTextAndWraps)
{
    const QString longText = QString("word ").repeated(60); // 300 characters
    Widget_Popup* popup = Show(longText, 0);
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->label()->wordWrap());
    EXPECT_EQ(popup->label()->textFormat(), Qt::PlainText);
    EXPECT_LE(popup->label()->width(), 160);
    // The height needed at the label's real width exceeds three font heights only if the text is
    // broken into several lines.
    EXPECT_GT(popup->label()->heightForWidth(popup->label()->width()), popup->label()->fontMetrics().height() * 3);

    // Markup in a plain message is shown, not interpreted.
    Widget_Popup* markup = Show("<b>bold</b> <a href=\"x\">link</a>", 0);
    ASSERT_NE(markup, nullptr);
    EXPECT_EQ(markup->label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(markup->label()->text(), QString("<b>bold</b> <a href=\"x\">link</a>"));
}

TEST_F(PopupTest, PathShownAsAnElidedLink)
{
    // No file is created at this path, so the link has to be built from the text alone.
    const QString path = m_dir.filePath("long folder name/" + QString("segment/").repeated(12) + "cam1_1025_20240301100005.mp4");
    Widget_Popup* popup = Show(path, 2);
    ASSERT_NE(popup, nullptr);
    const QString html = popup->label()->text();
    EXPECT_TRUE(html.startsWith(kLinkStart)) << html.toStdString();
    EXPECT_TRUE(html.endsWith("</a>"));
    EXPECT_EQ(popup->label()->textFormat(), Qt::RichText);
    const Link link = ParseLink(html);
    // The target must carry the whole path even though the visible text is cut.
    EXPECT_EQ(QUrl(link.href).toLocalFile(), path);
    EXPECT_TRUE(link.shown.contains(QChar(0x2026))) << "an ellipsis in the middle";
    // If the label shows "/tmp/lon…005.mp4", then "/tmp/lon" must begin the path and "005.mp4"
    // must end it.
    EXPECT_TRUE(path.startsWith(link.shown.left(link.shown.indexOf(QChar(0x2026)))));
    EXPECT_TRUE(path.endsWith(link.shown.mid(link.shown.indexOf(QChar(0x2026)) + 1)));
    EXPECT_LE(QFontMetrics(QApplication::font()).horizontalAdvance(link.shown), 160);
}

TEST_F(PopupTest, MarkupInAPathStaysText)
{
    // A quote or angle bracket could end the attribute or open a tag, and an ampersand could start
    // an entity, if the name went into the HTML unescaped.
    for (const char* name : {"<\"angle.png", "a\"><b>x</b>.png", "it's & more.png", "-rf x.png"}) {
        SCOPED_TRACE(name);
        const QString path = m_dir.filePath(QString::fromUtf8(name));
        Widget_Popup* popup = Show(path, 1);
        ASSERT_NE(popup, nullptr);
        const Link link = ParseLink(popup->label()->text());
        EXPECT_EQ(QUrl(link.href).toLocalFile(), path);
        QTextDocument doc;
        doc.setHtml(popup->label()->text());
        // Takes the text of the whole document, not just the anchor, so characters swallowed as a
        // tag or spilled outside the link make the comparison fail.
        EXPECT_EQ(doc.toPlainText(), QFontMetrics(QApplication::font()).elidedText(path, Qt::ElideMiddle, 160));
    }
}

TEST_F(PopupTest, TimeoutClosesAndDeletes)
{
    Widget_Popup* popup = Show("bye", 0);
    ASSERT_NE(popup, nullptr);
    QPointer<Widget_Popup> watch(popup);
    // Emits the timer's signal directly, which spares the test the four seconds.
    ASSERT_TRUE(QMetaObject::invokeMethod(popup->timer(), "timeout"));
    EXPECT_FALSE(popup->isVisible());
    // Hiding is immediate but deletion may be deferred, so it is awaited. WaitFor sends deferred
    // deletes itself, because processEvents alone can leave them queued.
    EXPECT_TRUE(WaitFor([&] { return watch.isNull(); }, 2000));
}

TEST_F(PopupTest, PointerOverThePopupHoldsTheCount)
{
    Widget_Popup* popup = Show("hold me", 0);
    ASSERT_NE(popup, nullptr);
    QCursor::setPos(popup->geometry().center());
    EXPECT_TRUE(WaitFor([&] { return !popup->timer()->isActive(); }, 3000)) << "the pointer's arrival stops the count";
    QCursor::setPos(10, 10);
    ASSERT_TRUE(WaitFor([&] { return popup->timer()->isActive(); }, 3000)) << "leaving starts it again";
    // The margin of 200 ms covers the delay between the restart and this reading.
    EXPECT_GT(popup->timer()->remainingTime(), 3800) << "from the full 4000 ms";
}

TEST_F(PopupTest, PressOnAPathRevealsTheFile)
{
    FakeRevealLauncher fake;
    for (const char* name : {"with space.png", "double\"quote.png", "-leading dash.png", "<\"angle.png"}) {
        SCOPED_TRACE(name);
        const QString path = File(QString::fromUtf8(name));
        Widget_Popup* popup = Show(path, 1);
        ASSERT_NE(popup, nullptr);
        // The launcher outlives the loop, so it is emptied for the size of 1 below to mean this
        // press alone.
        fake.shown.clear();
        QTest::mousePress(popup->label(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        QTest::mouseRelease(popup->label(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
        ASSERT_EQ(fake.shown.size(), 1);
        ASSERT_EQ(fake.shown[0].size(), 1);
        EXPECT_EQ(QUrl(fake.shown[0][0]).toLocalFile(), path);
    }
    // A recording (kind 2) too.
    const QString recording = File("rec 1025.mp4");
    Widget_Popup* popup = Show(recording, 2);
    ASSERT_NE(popup, nullptr);
    fake.shown.clear();
    // Without a position the click lands in the middle of the label.
    QTest::mouseClick(popup->label(), Qt::LeftButton);
    ASSERT_EQ(fake.shown.size(), 1);
    EXPECT_EQ(QUrl(fake.shown[0][0]).toLocalFile(), recording);
}

TEST_F(PopupTest, PressWithoutAFileRevealsNothing)
{
    FakeRevealLauncher fake;
    // A plain message naming an existing file is still only a message.
    const QString existing = File("exists.png");
    // Kind 0 makes the text a plain message, and the file's existence must not change that.
    Widget_Popup* plain = Show(existing, 0);
    ASSERT_NE(plain, nullptr);
    QTest::mouseClick(plain->label(), Qt::LeftButton);
    // A path that is gone by the time of the press.
    Widget_Popup* gone = Show(m_dir.filePath("gone.png"), 1);
    ASSERT_NE(gone, nullptr);
    QTest::mouseClick(gone->label(), Qt::LeftButton);
    EXPECT_TRUE(fake.shown.isEmpty());
    EXPECT_TRUE(fake.folders.isEmpty());
}

// Counts presses without consuming them: returning false lets the watched object handle the event
// as usual.
class PressCounter : public QObject
{
public:
    int presses = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        return false;
    }
};

TEST_F(PopupTest, PressOnTheLabelTravelsOnToThePopup)
{
    FakeRevealLauncher fake;
    Widget_Popup* popup = Show(File("travel.png"), 1);
    ASSERT_NE(popup, nullptr);
    PressCounter counter;
    // The filter sits on the pop-up, not on the label, so it sees a press on the label only when
    // the label ignores it and Qt passes it on to the parent.
    popup->installEventFilter(&counter);
    QSignalSpy requests(popup->label(), &Picture_label::openFileReq);
    QTest::mouseClick(popup->label(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    EXPECT_EQ(requests.count(), 1);
    EXPECT_EQ(counter.presses, 1) << "the label leaves the press to its parent";
    EXPECT_EQ(fake.shown.size(), 1);
}

// A picture of pop-ups on the screen, for a reviewer's eye.
TEST_F(PopupTest, ScreenshotForReview)
{
    // Saved outside m_dir, which is removed together with the fixture.
    const QString shots = QString(VQ_BINARY_DIR) + "/screenshots";
    ASSERT_TRUE(QDir().mkpath(shots));
    Widget_Popup* message = Show("The file does not exist!", 0);
    ASSERT_NE(message, nullptr);
    const QString snapshot = m_dir.filePath("20240301/cam1_512_20240301100005_001.png");
    // Shown second and at the same place, so this pop-up covers the message in the screen grab.
    Widget_Popup* link = Show(snapshot, 1);
    ASSERT_NE(link, nullptr);
    QTest::qWait(100);

    const QImage single = link->grab().toImage();
    ASSERT_TRUE(single.save(shots + "/popup_link.png"));
    ASSERT_TRUE(message->grab().toImage().save(shots + "/popup_message.png"));

    QScreen* screen = QGuiApplication::primaryScreen();
    // Grows the 200 by 150 window to a cut of 241 by 190, taking in the free column at the right.
    // The window's own origin then lies at (40, 40) of the copy, which the last check relies on.
    const QImage corner = screen->grabWindow(0).toImage().copy(link->geometry().adjusted(-40, -40, 1, 0));
    ASSERT_TRUE(corner.save(shots + "/popup_corner.png"));
    // The corner of the screen shows the pop-up's own face.
    EXPECT_EQ(corner.pixelColor(40 + 3, 40 + 3), single.pixelColor(3, 3));
}

} // namespace
