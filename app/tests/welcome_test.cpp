// The start page takes one dropped recording and hands its path on.
#include "playlist_test_util.h"

#include "playlist/RecordFileItems.h"
#include "playlist/Widget_Record_Item_TitleBar.h"
#include "welcome/Widget_Welcome.h"

#include <QSignalSpy>
#include <QTest>

using vqapptest::DropOn;
using vqapptest::UrlData;

namespace {

// The page is a member, built anew for each test; SetUp shows it and waits until it is exposed, so
// the drops meet a window that is on the display.
class WelcomeTest : public vqapptest::AppWidgetTest
{
protected:
    void SetUp() override
    {
        AppWidgetTest::SetUp();
        m_page.resize(400, 300);
        m_page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_page));
    }

    // Reads the first argument of each recorded signal, in order. The spy is not emptied, so a
    // later check also sees the paths of earlier drops.
    QStringList Emitted(QSignalSpy& spy)
    {
        QStringList paths;
        for (const QList<QVariant>& args : spy)
            paths << args.at(0).toString();
        return paths;
    }

    Widget_Welcome m_page;
};

TEST_F(WelcomeTest, TakesOnlyTheFirstOfSeveralFiles)
{
    QSignalSpy spy(&m_page, &Widget_Welcome::DropFileToWelcome);
    EXPECT_TRUE(m_page.acceptDrops());
    const QString first = MakeFile("first.mp4");
    EXPECT_TRUE(DropOn(&m_page, UrlData({first, MakeFile("second.avi")})));
    EXPECT_EQ(Emitted(spy), QStringList({first}));

    // The first not accepted: nothing, even when the second would be.
    DropOn(&m_page, UrlData({MakeFile("notes.txt"), MakeFile("third.avi")}));
    // Still the one path from the first drop, so the second drop emitted nothing.
    EXPECT_EQ(Emitted(spy), QStringList({first}));
}

TEST_F(WelcomeTest, TakesARowDraggedOutOfTheFileList)
{
    RecordFileItems list;
    const QString path = MakeFile("from list.264");
    list.addItem(path);
    QSignalSpy spy(&m_page, &Widget_Welcome::DropFileToWelcome);
    DropOn(&m_page, list.items().at(0)->createDragData());
    EXPECT_EQ(Emitted(spy), QStringList({path}));
}

TEST_F(WelcomeTest, RefusesTextsFoldersAndPathsWithoutAnAcceptedExtension)
{
    QSignalSpy spy(&m_page, &Widget_Welcome::DropFileToWelcome);
    auto text = [](const QString& t) {
        auto* data = new QMimeData;
        data->setText(t);
        return data;
    };
    // A folder named like a recording: its extension would pass, so the refusal must come from its
    // not being a file.
    QDir(m_dir.path()).mkdir("folder.mp4");
    DropOn(&m_page, text("just some words"));
    DropOn(&m_page, text(""));
    DropOn(&m_page, new QMimeData);
    // The file exists, so this refusal hangs on the upper-case extension.
    DropOn(&m_page, text(MakeFile("clip.MP4")));
    DropOn(&m_page, UrlData({m_dir.filePath("folder.mp4")}));
    DropOn(&m_page, text(m_dir.filePath("folder.mp4")));
    DropOn(&m_page, UrlData({"http://example.invalid/x.mp4"}));
    // No file of this name was made; the extension alone must not be enough.
    DropOn(&m_page, UrlData({m_dir.filePath("missing.mp4")}));
    EXPECT_TRUE(Emitted(spy).isEmpty());
}

TEST_F(WelcomeTest, ExtensionsFollowTheEdition)
{
    QSignalSpy spy(&m_page, &Widget_Welcome::DropFileToWelcome);
    const QString avf = MakeFile("a.avf");
    DropOn(&m_page, UrlData({avf}));
    // The same page stays in use, so dropEvent has to consult the settings at each drop.
    SetEdition(3); // WEX
    DropOn(&m_page, UrlData({avf}));
    const QString dwex = MakeFile("b.Dwex");
    DropOn(&m_page, UrlData({dwex}));
    // a.avf was dropped under both editions but is expected once, so exactly one of them may take
    // it.
    EXPECT_EQ(Emitted(spy), QStringList({avf, dwex}));
}

} // namespace
