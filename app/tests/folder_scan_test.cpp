// Which files the folder opening takes, per edition: a case-sensitive substring
// test of the file name, regular files directly in the folder only.
#include "app_test_util.h"
#include "opening/FolderScan.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The recordings folder lies beside the settings path "base", not above it, so files of the
// settings cannot turn up in a scan.
class FolderScanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_folder = m_dir.filePath("recordings");
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }
    void Touch(const QString& name) { vqapptest::WriteFile(m_folder + "/" + name, "x"); }
    // The file names (not paths) the scan takes for an edition.
    QStringList Taken(const char* company)
    {
        // Each call builds new settings, so nothing set for one edition carries over into the
        // next.
        ZKAppSettings settings(m_dir.filePath("base"));
        settings.InitCampany(company, "1.0.0", false);
        QStringList names;
        for (const QString& path : ScanFolderForRecordings(m_folder, FolderScanStrings(settings))) {
            // The scan must return paths below the folder; the name is then what follows the
            // folder and its slash.
            EXPECT_TRUE(path.startsWith(m_folder + "/")) << path.toStdString();
            names.append(path.mid(m_folder.size() + 1));
        }
        return names;
    }

    QTemporaryDir m_dir;
    QString m_folder;
};

TEST_F(FolderScanTest, NamesTakenPerEdition)
{
    // The names probe the substring rule. c.mp4.part and t.tmp.264.bak match in the middle, b.MP4
    // and s.AVI fail by case, and r.avi.265 is taken for its .avi while d.265 is not taken.
    const char* names[] = {"a.mp4",     "b.MP4",     "c.mp4.part", "d.265",   "e.264",  "f.avi",   "g.vy",
                           "h.avf",     "i.Dwex",    "j.dwex",     "k.zt",    "l.KOX",  "m.kox",   "n.yh",
                           "o.mkv",     "p",         "q.mp4x",     "r.avi.265", "s.AVI", "t.tmp.264.bak"};
    for (const char* n : names)
        Touch(n);

    struct Case {
        const char* company;
        QStringList taken;
    };
    // The lists follow the order of the scan, so a case fails on a wrong order as well as on a
    // wrong choice. The second edition takes .Dwex but neither .vy nor .dwex.
    const Case cases[] = {
        {"software", {"a.mp4", "c.mp4.part", "e.264", "f.avi", "g.vy", "h.avf", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
        {"WEX", {"a.mp4", "c.mp4.part", "e.264", "f.avi", "i.Dwex", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
        {"MAVIK", {"a.mp4", "c.mp4.part", "e.264", "f.avi", "g.vy", "k.zt", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
        {"PELDORIAN", {"a.mp4", "c.mp4.part", "e.264", "f.avi", "g.vy", "l.KOX", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
        {"Marquetil", {"a.mp4", "c.mp4.part", "e.264", "f.avi", "g.vy", "l.KOX", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
        {"FELSKAR",
         {"a.mp4", "c.mp4.part", "e.264", "f.avi", "g.vy", "h.avf", "n.yh", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
        {"BROVANTIS", {"a.mp4", "c.mp4.part", "e.264", "f.avi", "g.vy", "h.avf", "q.mp4x", "r.avi.265", "t.tmp.264.bak"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Taken(c.company), c.taken) << c.company;
}

TEST_F(FolderScanTest, OnlyRegularFilesDirectlyInTheFolderInListingOrder)
{
    Touch("Zeta.mp4");
    Touch("alpha.avi");
    Touch("Beta.264");
    Touch(".hidden.mp4");
    ASSERT_TRUE(QDir(m_folder).mkpath("sub.mp4"));
    vqapptest::WriteFile(m_folder + "/sub.mp4/inner.mp4", "x");
    ASSERT_TRUE(QDir(m_folder).mkpath("nested"));
    vqapptest::WriteFile(m_folder + "/nested/deep.mp4", "x");
    // The pipe, the folder sub.mp4 and the link to a device have matching names but are not
    // regular files. Playing them as recordings could block or never end.
    ASSERT_EQ(::mkfifo((m_folder + "/pipe.mp4").toUtf8().constData(), 0600), 0);
    ASSERT_EQ(::symlink((m_folder + "/alpha.avi").toUtf8().constData(), (m_folder + "/link.avi").toUtf8().constData()),
              0);
    // A link whose target does not exist leads to no regular file and is left out.
    ASSERT_EQ(::symlink("/nonexistent/x.mp4", (m_folder + "/dangling.mp4").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (m_folder + "/zero.mp4").toUtf8().constData()), 0);

    // By name ignoring case; a link to a regular file counts as that file.
    EXPECT_EQ(Taken("software"), QStringList({"alpha.avi", "Beta.264", "link.avi", "Zeta.mp4"}));
}

TEST_F(FolderScanTest, FolderWithoutRecordingsOrUnreadableGivesNothing)
{
    // These are near misses: a foreign extension, .265, and .mp4 in the wrong case.
    Touch("notes.txt");
    Touch("clip.265");
    Touch("CLIP.MP4");
    EXPECT_TRUE(Taken("software").isEmpty());
    ZKAppSettings settings(m_dir.filePath("base"));
    EXPECT_TRUE(ScanFolderForRecordings(m_dir.filePath("missing"), FolderScanStrings(settings)).isEmpty());
}

TEST_F(FolderScanTest, NoEditionScansForH265Files)
{
    // Starting at -1 also covers the name returned for an index below the first edition.
    for (int i = -1; i < ZKAppSettings::kEditionCount; ++i) {
        ZKAppSettings settings(m_dir.filePath("base"));
        settings.InitCampany(ZKAppSettings::editionCompanyName(i), "1.0.0", false);
        EXPECT_FALSE(FolderScanStrings(settings).contains(".265")) << i;
        // Without this check an empty list of strings would pass the one above.
        EXPECT_TRUE(FolderScanStrings(settings).contains(".mp4")) << i;
    }
}

} // namespace
