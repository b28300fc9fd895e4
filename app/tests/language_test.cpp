/*
 * Checks the table of window texts read from XML: which elements become texts, how they are
 * numbered, and what is left after errors, reloads and unknown ids. Each test writes small files
 * into a temporary folder, reads them and compares texts by id. Two ways in are covered:
 * CXmlLanguage objects made by a test, and the process-wide table behind InitXmlLanguage,
 * ReloadLanguage, LoadStringFromID and UnInitXmlLanguage. The process-wide table outlives a test,
 * so the fixture releases it after each one. The last test reads the delivered English and German
 * files instead and compares their id attributes with the element order.
 */
#include "app_test_util.h"
#include "language/XmlLanguage.h"

#include <QTemporaryDir>
#include <QFile>

#include <limits>
#include <QXmlStreamReader>

using vqapptest::WriteFile;

namespace {

class LanguageTest : public ::testing::Test
{
protected:
    // Runs after tests that never called InitXmlLanguage too, so releasing must also work when
    // nothing was loaded or when a test has released the table itself.
    void TearDown() override { UnInitXmlLanguage(); }
    QString Write(const QString& name, const QByteArray& xml)
    {
        const QString path = m_dir.filePath(name);
        WriteFile(path, xml);
        return path;
    }
    // Removed with its files when the fixture is destroyed, which gtest does after each test, so
    // file names can repeat between tests.
    QTemporaryDir m_dir;
};

TEST_F(LanguageTest, StringsAcrossGroupsAreNumberedInDocumentOrder)
{
    CXmlLanguage table;
    // Five elements count: zero, one, the empty one, three and vier. The elements other, String
    // and strings take no id, so the name must match exactly, case included, while the depth of
    // nesting does not matter.
    table.ReadXml(Write("a.xml",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<lang>\n"
                        "  <group name=\"one\"><string id=\"9\">zero</string><other>not a text</other>\n"
                        "    <sub><deeper><string>one</string></deeper></sub></group>\n"
                        "  <String>wrong case</String><strings>plural</strings>\n"
                        "  <group name=\"two\"><string/><string>three &amp; &lt;more&gt;</string>"
                        "<string>vier \xc3\xa4\xc3\xb6\xc3\xbc</string></group>\n"
                        "</lang>\n"));
    ASSERT_EQ(table.count(), 5);
    EXPECT_EQ(table.LoadStringFromID(0), QString("zero")) << "attributes are ignored";
    EXPECT_EQ(table.LoadStringFromID(1), QString("one"));
    EXPECT_EQ(table.LoadStringFromID(2), QString()) << "an empty element takes an id";
    EXPECT_EQ(table.LoadStringFromID(3), QString("three & <more>"));
    EXPECT_EQ(table.LoadStringFromID(4), QString::fromUtf8("vier \xc3\xa4\xc3\xb6\xc3\xbc"));
}

TEST_F(LanguageTest, MalformedFileKeepsTheTextsBeforeTheError)
{
    CXmlLanguage table;
    // The attribute without a value is the XML error. Both texts before it are kept, and the one
    // after it is never reached.
    table.ReadXml(Write("tail.xml", "<lang><string>a</string><string>b</string><broken attr=></lang>"
                                    "<string>never</string>"));
    EXPECT_EQ(table.count(), 2);
    EXPECT_EQ(table.LoadStringFromID(1), QString("b"));

    // An element inside a text ends the reading; the text before it is kept.
    CXmlLanguage nested;
    nested.ReadXml(Write("nested.xml", "<lang><string>a</string><string>before<b>bold</b>after</string>"
                                       "<string>never</string></lang>"));
    ASSERT_EQ(nested.count(), 2);
    EXPECT_EQ(nested.LoadStringFromID(1), QString("before"));

    CXmlLanguage garbage;
    // The length is given because the first byte is zero: taken as a C string, the data would be
    // empty instead of ten bytes.
    garbage.ReadXml(Write("garbage.xml", QByteArray("\x00\xff\xfe binary", 10)));
    EXPECT_EQ(garbage.count(), 0);
}

TEST_F(LanguageTest, IdsOutsideTheTableGiveEmptyText)
{
    CXmlLanguage table;
    table.ReadXml(Write("two.xml", "<l><string>a</string><string>b</string></l>"));
    // With two texts the valid ids are 0 and 1, so 2 is the first id past the end.
    for (int id : {-1, 2, 91, 1 << 30, std::numeric_limits<int>::min()})
        EXPECT_EQ(table.LoadStringFromID(id), QString()) << id;

    // The process-wide table: before start, with a missing file, after release.
    EXPECT_EQ(LoadStringFromID(0), QString());
    InitXmlLanguage(m_dir.filePath("missing.xml"));
    EXPECT_EQ(LoadStringFromID(0), QString());
    UnInitXmlLanguage();
    EXPECT_EQ(LoadStringFromID(0), QString());
}

TEST_F(LanguageTest, ReloadReplacesTheTexts)
{
    const QString english = Write("en.xml", "<l><string>Play</string><string>Stop</string></l>");
    const QString german = Write("de.xml", "<l><string>Wiedergabe</string></l>");
    InitXmlLanguage(english);
    EXPECT_EQ(LoadStringFromID(1), QString("Stop"));
    // The German file has one text against two in the English one, so id 1 would show a leftover.
    ReloadLanguage(german);
    EXPECT_EQ(LoadStringFromID(0), QString("Wiedergabe"));
    EXPECT_EQ(LoadStringFromID(1), QString()) << "nothing of the previous file stays";

    // A missing file leaves an empty table, not the previous texts.
    CXmlLanguage table;
    table.ReadXml(english);
    table.ReloadLanguage(m_dir.filePath("missing.xml"));
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.LoadStringFromID(0), QString());

    // A folder path (a language without a file) reads nothing either.
    table.ReloadLanguage(m_dir.path());
    EXPECT_EQ(table.count(), 0);
}

// The delivered language files carry every text the windows show (ids 0 to 91)
// in order.
TEST_F(LanguageTest, DeliveredFilesHoldEveryWindowText)
{
    const int kWindowTexts = 92;
    const QString folder = QString(VQ_APP_SOURCE_DIR) + "/delivered";
    CXmlLanguage english;
    english.ReadXml(folder + "/Language/ENU.xml");
    CXmlLanguage german;
    german.ReadXml(folder + "/Language/GER.xml");
    for (CXmlLanguage* table : {&english, &german}) {
        ASSERT_GE(table->count(), kWindowTexts);
        for (int id = 0; id < kWindowTexts; ++id)
            EXPECT_FALSE(table->LoadStringFromID(id).trimmed().isEmpty()) << id;
    }
    // The languages name themselves at id bit + 2.
    EXPECT_EQ(english.LoadStringFromID(2), QString("English"));
    // English is bit 0 and so sits at id 2, German is bit 3 and sits at id 5. Both files hold the
    // German name at id 5.
    EXPECT_EQ(english.LoadStringFromID(5), QString("Deutsch"));
    EXPECT_EQ(german.LoadStringFromID(5), QString("Deutsch"));
    // A few texts quoted by the windows' behaviour.
    EXPECT_EQ(english.LoadStringFromID(42), QString("OK"));
    EXPECT_EQ(english.LoadStringFromID(43), QString("Cancel"));
    EXPECT_EQ(german.LoadStringFromID(43), QString("Abbrechen"));
    EXPECT_EQ(english.LoadStringFromID(33), QString("Settings"));
    EXPECT_NE(english.LoadStringFromID(33), german.LoadStringFromID(33));

    // The id attributes, a reader's aid, agree with the document order.
    for (const char* name : {"/Language/ENU.xml", "/Language/GER.xml"}) {
        QFile file(folder + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QXmlStreamReader reader(&file);
        int position = 0;
        // A parse error also makes atEnd() true, so the loop stops on a broken file and hasError()
        // below tells the two endings apart.
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("string")) {
                EXPECT_EQ(reader.attributes().value("id").toInt(), position) << name;
                ++position;
            }
        }
        EXPECT_FALSE(reader.hasError()) << name << ": " << reader.errorString().toStdString();
        EXPECT_EQ(position, kWindowTexts) << name;
    }
}

} // namespace
