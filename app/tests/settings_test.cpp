/*
 * Checks how the player gets its settings: typed items read from and written to an ini file,
 * edition flags set by a company name, and the language files that follow from both. At start-up
 * the pieces run in a fixed order, which several tests repeat. SettleEditionIni prepares a working
 * copy of the delivered ini, UseIni points the items at it, and a ZKAppSettings object then reads
 * its values from there. InitCampany has to come before LanguageFileName, because that choice
 * looks at the edition flags as well as the language bit.
 */
#include "app_test_util.h"
#include "language/XmlLanguage.h"
#include "settings/EditionIni.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

using vqapptest::ReadFile;
using vqapptest::WriteFile;

namespace {

// Adds nothing to its base; it only gives these tests their own suite name. Path names a file in
// the test's folder, and the items read "vqplayerEx.ini" there unless UseIni chooses another.
class EditionSettingsTest : public vqapptest::SettingsTest
{
};

// One company name with the index of the single edition flag it must set.
struct EditionCase {
    const char* company;
    int flag; // -1: none
};

TEST_F(EditionSettingsTest, CompanyNameSetsOnlyItsOwnFlag)
{
    const EditionCase cases[] = {
        {"Pemvask", 0}, {"UQ", 1},        {"TORVANE", 2},  {"WEX", 3},      {"MAVIK", 4},      {"KESTAN", 5},
        {"QUINOR", 6},  {"BROVANTIS", 7}, {"CORMANTEL", 8}, {"Tuvex", 9},   {"PELDORIAN", 10}, {"OBRU", 11},
        {"SOLKI", 12},  {"NERDAL", 13},   {"FELSKAR", 14}, {"Marquetil", 15}, {"VELMO", 16},
        // names in another case, padded or unknown set nothing
        {"wex", -1},    {"Wex", -1},      {"TUVEX", -1},   {"WEX ", -1},    {"software", -1},  {"", -1},
    };
    for (const EditionCase& c : cases) {
        // A new object for each company, so that a flag set by the case before cannot hide a
        // missing one or show up as a wrong one.
        ZKAppSettings settings(Path("base"));
        settings.InitCampany(c.company, "2.3.1", true);
        // Goes through all flags and not just the expected one. With -1 the comparison is false
        // for each index, so such a name must leave every flag off.
        for (int i = 0; i < ZKAppSettings::kEditionCount; ++i)
            EXPECT_EQ(settings.editionFlag(i), i == c.flag) << "company '" << c.company << "' flag " << i;
        // The name is kept as given even when it matches no edition.
        EXPECT_EQ(settings.m_companyName, QString(c.company));
        EXPECT_EQ(settings.m_version, QString("2.3.1"));
        EXPECT_TRUE(settings.m_alarmSound);
    }
    // The named members are the flags of the table.
    ZKAppSettings wex(Path("base"));
    // Ties the named members to their indexes: the table has WEX at 3 and SOLKI at 12, so a
    // shifted member would fail here.
    wex.InitCampany("WEX", "1.0.0", false);
    EXPECT_TRUE(wex.m_bWEX);
    ZKAppSettings solki(Path("base"));
    solki.InitCampany("SOLKI", "1.0.0", false);
    EXPECT_TRUE(solki.m_bSOLKI);
    EXPECT_FALSE(solki.m_bWEX);
}

TEST_F(EditionSettingsTest, ItemsTakeTheirDefaultsFromAMissingFile)
{
    const QString base = Path("VQPlayerFile");
    ZKAppSettings settings(base);
    EXPECT_EQ(settings.m_languageMask.value(), 0u);
    EXPECT_EQ(settings.m_languageCurrent.value(), 0u);
    EXPECT_EQ(settings.m_windowFlag.value(), 0);
    EXPECT_EQ(settings.m_playMode.value(), 0);
    EXPECT_EQ(settings.m_saveFileFlag.value(), 0);
    // The one number in this list whose default is not 0, so a reader that returns 0 for each
    // missing key would be caught here.
    EXPECT_EQ(settings.m_recordFileTypeFlag.value(), 3);
    EXPECT_EQ(settings.m_captureFormat.value(), 0);
    EXPECT_EQ(settings.m_captureMode.value(), 0);
    EXPECT_EQ(settings.m_captureInterval.value(), 0);
    EXPECT_EQ(settings.m_captureNumber.value(), 0);
    // The two folder defaults are not fixed texts; they follow the base path given to the
    // constructor.
    EXPECT_EQ(settings.m_picturePath.value(), base + "/picture");
    EXPECT_EQ(settings.m_videoPath.value(), base + "/video");
    EXPECT_TRUE(settings.m_hardware.value());
    EXPECT_EQ(settings.m_languageCurrent.key(), QString("function-customize/LanguageCurrent"));
    EXPECT_EQ(settings.m_picturePath.key(), QString("file/picture"));
    // Construction reads nothing and writes nothing.
    EXPECT_FALSE(QFileInfo::exists(Path("vqplayerEx.ini")));
}

TEST_F(EditionSettingsTest, PictureAndVideoFoldersAreCreated)
{
    // Neither "deep" nor "er" exists, so the constructor has to create the whole chain of parent
    // folders.
    const QString base = Path("deep/er/VQPlayerFile");
    ZKAppSettings settings(base);
    EXPECT_TRUE(QFileInfo(base + "/picture").isDir());
    EXPECT_TRUE(QFileInfo(base + "/video").isDir());
    // Created at every start, also when the settings point elsewhere.
    WriteFile(Path("vqplayerEx.ini"), "[file]\npicture=/nonexistent/elsewhere\n");
    const QString second = Path("Second");
    ZKAppSettings again(second);
    EXPECT_TRUE(QFileInfo(second + "/picture").isDir());
    // The stored path wins as the value, while the folder just created still lies under the base.
    // The two are independent.
    EXPECT_EQ(again.m_picturePath.value(), QString("/nonexistent/elsewhere"));
}

TEST_F(EditionSettingsTest, StoredValuesConvertToTheItemType)
{
    // Covers the conversions: unsigned and signed numbers, a negative one, a word where a number
    // belongs, a boolean and a path with a blank. LanguageMask=11 is 8 + 2 + 1, a set of three
    // language bits.
    WriteFile(Path("vqplayerEx.ini"),
              "[function-customize]\n"
              "LanguageCurrent=8\nLanguageMask=11\nWindowFlag=2\nPlayMode=abc\nSaveFileFlag=-1\n"
              "RecordFileTypeFlag=1\nHardware=false\n"
              "[file]\npicture=/tmp/pictures here\n");
    ZKAppSettings settings(Path("base"));
    EXPECT_EQ(settings.m_languageCurrent.value(), 8u);
    EXPECT_EQ(settings.m_languageMask.value(), 11u);
    EXPECT_EQ(settings.m_windowFlag.value(), 2);
    EXPECT_EQ(settings.m_playMode.value(), 0) << "a text that does not convert reads as 0";
    // -1 must come back as it was stored and not be forced to 0 or 1.
    EXPECT_EQ(settings.m_saveFileFlag.value(), -1);
    EXPECT_EQ(settings.m_recordFileTypeFlag.value(), 1);
    EXPECT_FALSE(settings.m_hardware.value());
    EXPECT_EQ(settings.m_picturePath.value(), QString("/tmp/pictures here"));
}

TEST_F(EditionSettingsTest, WrittenValueReadsBackBeforeAndAfterSync)
{
    ZKAppSettings settings(Path("base"));
    settings.m_windowFlag.setValue(2);
    // Read before any sync, so a new value must be visible at once and not only after the file is
    // written.
    EXPECT_EQ(settings.m_windowFlag.value(), 2);
    settings.m_hardware.setValue(false);
    EXPECT_FALSE(settings.m_hardware.value());
    settings.sync();
    EXPECT_EQ(QFileInfo(settings.fileName()).absoluteFilePath(), QFileInfo(Path("vqplayerEx.ini")).absoluteFilePath());
    // A separate object on the same path, to check the group and key names without going through
    // the items.
    QSettings file(Path("vqplayerEx.ini"), QSettings::IniFormat);
    EXPECT_EQ(file.value("function-customize/WindowFlag").toInt(), 2);
    EXPECT_EQ(file.value("function-customize/Hardware").toBool(), false);
}

// The delivered file D and the working copy W beside the executable.
TEST_F(EditionSettingsTest, DeliveredAndWorkingCopyMatrix)
{
    // One row for each combination of files before the start and what must be there afterwards. In
    // the four file columns nullptr means that the file is absent, and a letter is the company
    // name written in it.
    struct Case {
        const char* name;
        const char* delivered; // nullptr: absent
        const char* working;
        const char* deliveredAfter;
        const char* workingAfter;
    };
    // The working copy is created only when it is missing, so in the third row "W" survives next
    // to a different delivered file. Otherwise each start would throw away the user's changes.
    const Case cases[] = {
        {"delivered only", "D", nullptr, "D", "D"},
        {"working only", nullptr, "W", "W", "W"},
        {"both, different", "D", "W", "D", "W"},
        {"neither", nullptr, nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The folders are exe0 to exe3, so no case finds files left by the one before.
        const QString folder = Path(QString("exe%1").arg(n++));
        ASSERT_TRUE(QDir().mkpath(folder));
        // An executable name with capitals uses the lower-cased name for both files.
        const EditionIniFiles files = EditionIniPaths(folder, "VQPlayer");
        EXPECT_EQ(files.delivered, folder + "/vqplayer.ini");
        EXPECT_EQ(files.working, folder + "/vqplayerEx.ini");
        // The letter written as company name marks where the content came from: a working copy
        // that says "D" afterwards was copied from the delivered file.
        if (c.delivered)
            WriteFile(files.delivered, QByteArray("[function-customize]\ncompany_name=") + c.delivered + "\n");
        if (c.working)
            WriteFile(files.working, QByteArray("[function-customize]\ncompany_name=") + c.working + "\n");
        // Has to follow the write above, which needs the permission that is taken away here.
        if (c.delivered) // a read-only delivered file is made writable for its owner
            QFile::setPermissions(files.delivered, QFile::ReadOwner);

        SettleEditionIni(folder, "VQPlayer");

        const auto company = [](const QString& path) {
            return QSettings(path, QSettings::IniFormat).value("function-customize/company_name").toString();
        };
        EXPECT_EQ(QFileInfo::exists(files.delivered), c.deliveredAfter != nullptr) << c.name;
        EXPECT_EQ(QFileInfo::exists(files.working), c.workingAfter != nullptr) << c.name;
        // The content is compared only when a file is expected; a missing file would just read as
        // an empty name.
        if (c.deliveredAfter) {
            EXPECT_EQ(company(files.delivered), QString(c.deliveredAfter)) << c.name;
        }
        if (c.workingAfter) {
            EXPECT_EQ(company(files.working), QString(c.workingAfter)) << c.name;
        }
        if (c.delivered) {
            EXPECT_TRUE(QFileInfo(files.delivered).isWritable()) << c.name;
        }
        EXPECT_FALSE(QFileInfo::exists(folder + "/VQPlayer.ini")) << c.name;
        EXPECT_FALSE(QFileInfo::exists(folder + "/VQPlayerEx.ini")) << c.name;
    }
}

TEST_F(EditionSettingsTest, LaterChangesGoToTheWorkingCopyOnly)
{
    const QString folder = Path("exe");
    ASSERT_TRUE(QDir().mkpath(folder));
    // Kept as raw bytes, to show later that the delivered file was not even rewritten in another
    // layout.
    const QByteArray delivered = "[function-customize]\ncompany_name=software\nLanguageCurrent=1\n";
    WriteFile(folder + "/vqplayer.ini", delivered);
    const EditionIniFiles files = SettleEditionIni(folder, "VQPlayer");
    // Needed before the settings are used: until then the items look at the file in the test's own
    // folder and not at the one under "exe".
    UseIni(files.working);
    ZKAppSettings settings(Path("base"));
    // The working copy did not exist before, so this 1 shows that the delivered values reached it.
    EXPECT_EQ(settings.m_languageCurrent.value(), 1u);
    settings.m_languageCurrent.setValue(8);
    settings.sync();
    EXPECT_EQ(ReadFile(files.delivered), delivered);
    EXPECT_EQ(QSettings(files.working, QSettings::IniFormat).value("function-customize/LanguageCurrent").toUInt(), 8u);
}

// What the start-up does with an edition ini file: company, then the language.
TEST_F(EditionSettingsTest, GermanEditionFileFromTheIni)
{
    const QString folder = Path("exe");
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteFile(folder + "/vqplayer.ini", "[function-customize]\nLanguageCurrent=8\ncompany_name=QUINOR\n");
    const EditionIniFiles files = SettleEditionIni(folder, "VQPlayer");
    UseIni(files.working);
    // The company name is read directly from the file, since it is needed before InitCampany can
    // set the flags. Without the key it is "software", which sets no flag.
    const QString company = QSettings(files.working, QSettings::IniFormat)
                                .value("function-customize/company_name", "software")
                                .toString();
    ZKAppSettings settings(Path("base"));
    settings.InitCampany(company, "1.0.0", false);
    EXPECT_TRUE(settings.m_bQUINOR);
    // 8 is the bit for German and QUINOR has its own German texts. In an edition without them the
    // same bit gives GER.xml.
    EXPECT_EQ(LanguageFileName(settings.m_languageCurrent.value(), settings), QString("/Language/GER_Quinor.xml"));
    EXPECT_EQ(QtTranslationFileName(settings.m_languageCurrent.value()), QString("/qt_de.qm"));
}

TEST_F(EditionSettingsTest, LanguageFileByBitAndEdition)
{
    // The two results are independent: the text file follows from the bit and the edition, the Qt
    // translation from the bit alone. An empty name means that there is none.
    struct Case {
        uint current;
        const char* company;
        const char* file;
        const char* translation;
    };
    // The bits 1, 16 and 32 have texts but no Qt translation. The bits 4 and 64 have a translation
    // always but texts only in one edition. A value with no bit, two bits or an unlisted bit gives
    // neither.
    const Case cases[] = {
        {1, "software", "/Language/ENU.xml", ""},
        {1, "WEX", "/Language/ENU_WEX.xml", ""},
        {1, "OBRU", "/Language/ENU_obru.xml", ""},
        {2, "software", "/Language/CHS.xml", "/qt_zh_CN.qm"},
        {4, "software", "", "/qt_ru.qm"}, // Russian needs the TORVANE edition for its texts
        {4, "TORVANE", "/Language/RUS_TORVANE.xml", "/qt_ru.qm"},
        {8, "software", "/Language/GER.xml", "/qt_de.qm"},
        {8, "QUINOR", "/Language/GER_Quinor.xml", "/qt_de.qm"},
        {16, "software", "/Language/CH-T.xml", ""},
        {32, "software", "/Language/JAP.xml", ""},
        {64, "software", "", "/qt_pt.qm"},
        {64, "Tuvex", "/Language/PTB_TUVEX.xml", "/qt_pt.qm"},
        {0, "software", "", ""},
        {3, "software", "", ""}, // two bits are no language
        {128, "software", "", ""},
    };
    for (const Case& c : cases) {
        ZKAppSettings settings(Path("base"));
        settings.InitCampany(c.company, "1.0.0", false);
        EXPECT_EQ(LanguageFileName(c.current, settings), QString(c.file)) << c.current << " " << c.company;
        EXPECT_EQ(QtTranslationFileName(c.current), QString(c.translation)) << c.current;
    }
}

TEST_F(EditionSettingsTest, DeliveredGenericEditionStartsInEnglish)
{
    // Put straight in the place of the working copy, so this test checks the content of the
    // delivered file and not the copying.
    ASSERT_TRUE(QFile::copy(QString(VQ_APP_SOURCE_DIR) + "/delivered/vqplayer.ini", Path("vqplayerEx.ini")));
    ZKAppSettings settings(Path("base"));
    const QString company = ZKAppSettingItemBase::settings()->value("function-customize/company_name").toString();
    settings.InitCampany(company, "1.0.0", false);
    // The delivered company name must match no edition, or the language files below would be
    // chosen for that edition.
    for (int i = 0; i < ZKAppSettings::kEditionCount; ++i)
        EXPECT_FALSE(settings.editionFlag(i)) << i;
    EXPECT_EQ(settings.m_languageCurrent.value(), 1u);
    const QString file = LanguageFileName(settings.m_languageCurrent.value(), settings);
    EXPECT_EQ(file, QString("/Language/ENU.xml"));
    EXPECT_TRUE(QFileInfo::exists(QString(VQ_APP_SOURCE_DIR) + "/delivered" + file));
    // Every language offered in the menu has its file in the generic edition.
    const uint mask = settings.m_languageMask.value();
    EXPECT_NE(mask, 0u);
    // Takes the mask apart bit by bit. A mask of 11, for example, would ask for the languages 1, 2
    // and 8, that is ENU.xml, CHS.xml and GER.xml. The unsigned 1u keeps the shift defined up to
    // bit 31.
    for (int bit = 0; bit < 32; ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        const QString offered = LanguageFileName(1u << bit, settings);
        // Must stop here on an empty name: the path checked next would then be the "delivered"
        // folder itself, which exists, and the test would pass without a file.
        ASSERT_FALSE(offered.isEmpty()) << bit;
        EXPECT_TRUE(QFileInfo::exists(QString(VQ_APP_SOURCE_DIR) + "/delivered" + offered)) << offered.toStdString();
    }
}

} // namespace
