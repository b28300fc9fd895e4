// VQNet.ini: sections, switch values, malformed files and the log path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_test_util.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_ini.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"

using vqnettest::ReadFile;
using vqnettest::WriteFile;

namespace {

// Settings files are written to temporary folders and checked at two levels: what read_net_ini
// parses from them, and what start_library then does to the switches, the log folder and the log
// file. Switch sets are compared as vectors in the order of vqnet::kLogSwitches, which the index
// constants and the helpers share. Flags, configuration and the open log belong to the whole
// process, so the fixture resets the library around each test, and the test that starts it
// repeatedly also resets between its cases.
constexpr std::size_t kNetErr = 0;
// These indexes are positions in kLogSwitches; an entry inserted ahead of one of them shifts it,
// and the expectations built with Only would then name the wrong switch.
constexpr std::size_t kHttp = 13;
constexpr std::size_t kHeartBeat = 14;

// Takes its keys from the table, so a new switch is covered without a change here. It writes every
// key under the given section, even one that the parser doesn't accept there.
std::string AllSwitchesOn(const char* section)
{
    std::string text = std::string("[") + section + "]\n";
    for (const vqnet::log_switch& entry : vqnet::kLogSwitches)
        text += std::string(entry.key) + "=1\n";
    return text;
}

// Reads the live flags, as opposed to the parsed values in net_ini_settings, so it shows what a
// start really applied.
std::vector<bool> CurrentSwitches()
{
    std::vector<bool> on;
    for (const vqnet::log_switch& entry : vqnet::kLogSwitches)
        on.push_back(entry.flag->load());
    return on;
}

// Only({}) stands for all switches off. Indexes must stay below kLogSwitchCount, since the vector
// access isn't checked.
std::vector<bool> Only(std::initializer_list<std::size_t> indexes)
{
    std::vector<bool> on(vqnet::kLogSwitchCount, false);
    for (std::size_t i : indexes)
        on[i] = true;
    return on;
}

class NetIni : public ::testing::Test {
protected:
    void SetUp() override { vqnettest::ResetNetLibrary(); }
    void TearDown() override { vqnettest::ResetNetLibrary(); }
    vqtest::TempDir dir;
};

} // namespace

TEST_F(NetIni, SwitchesFollowTheirSections)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<bool> expected;
    };
    // The two section names differ by one letter and aren't interchangeable: the heart-beat key
    // counts in VQNetLogConfig, the others in VQNetLogConig. A key in the wrong section is ignored
    // without making the file malformed.
    const std::string all = AllSwitchesOn("VQNetLogConig");
    // The text in all also sets the heart-beat key, but in the main section, where it has no
    // effect; hence the one false entry.
    std::vector<bool> firstFourteen(vqnet::kLogSwitchCount, true);
    firstFourteen[kHeartBeat] = false;
    const Case cases[] = {
        {"heart beat in its own section", "[VQNetLogConfig]\ngEnableHttpStreamHeartBeatStatus=1\n", Only({kHeartBeat})},
        {"heart beat in the main section", "[VQNetLogConig]\ngEnableHttpStreamHeartBeatStatus=1\n", Only({})},
        {"http in the heart-beat section", "[VQNetLogConfig]\ngEnableHttpStatus=1\n", Only({})},
        {"every key in the main section", all, firstFourteen},
        {"both sections", all + "[VQNetLogConfig]\ngEnableHttpStreamHeartBeatStatus=on\n",
         std::vector<bool>(vqnet::kLogSwitchCount, true)},
        {"names in another case", "[vqnetlogconig]\nGENABLEHTTPSTATUS=yes\n[VQNETLOGCONFIG]\n"
                                  "genablehttpstreamheartbeatstatus=TRUE\n",
         Only({kHttp, kHeartBeat})},
        {"comments and blanks", "; settings\n[VQNetLogConig]\n\n  gEnableNetErr = 1 ; errors\n", Only({kNetErr})},
        {"empty file", "", Only({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("VQNet.ini");
        WriteFile(path, c.text);
        const std::optional<vqnet::net_ini_settings> settings = vqnet::read_net_ini(path);
        // An empty file still gives a value with everything off, unlike a missing or malformed
        // one, which gives none.
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(std::vector<bool>(settings->switches.begin(), settings->switches.end()), c.expected);
        EXPECT_EQ(settings->log_path, "");
    }
}

TEST_F(NetIni, SwitchValueForms)
{
    struct Case {
        const char* value;
        bool on;
    };
    // 1, true, yes and on count in any letter case. Other text, even "2" or nothing after the
    // equals sign, means off and doesn't spoil the file.
    const Case cases[] = {
        {"1", true},      {"true", true},   {"TRUE", true},  {"Yes", true},  {"yes", true},
        {"on", true},     {"On", true},     {"0", false},    {"false", false}, {"No", false},
        {"off", false},   {"2", false},     {"-1", false},   {"enabled", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string path = dir.file("VQNet.ini");
        WriteFile(path, std::string("[VQNetLogConig]\ngEnableNetErr=") + c.value + "\n");
        const auto settings = vqnet::read_net_ini(path);
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ(settings->switches[kNetErr], c.on);
    }
}

TEST_F(NetIni, MalformedOrMissingFileGivesNothing)
{
    // In turn: a line without an equals sign, a header without its closing bracket, and a bad line
    // between good ones. One such line discards the whole file, including settings read before it.
    const char* malformed[] = {
        "[VQNetLogConig]\ngEnableNetErr=1\nthis line has no value\n",
        "[VQNetLogConig\ngEnableNetErr=1\n",
        "[VQNetLogConig]\nlog_path=/tmp/x.log\nnot a setting\ngEnableNetErr=1\n",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        const std::string path = dir.file("VQNet.ini");
        WriteFile(path, text);
        EXPECT_FALSE(vqnet::read_net_ini(path).has_value());
    }
    EXPECT_FALSE(vqnet::read_net_ini(dir.file("missing.ini")).has_value());
}

TEST_F(NetIni, LogFolderOfPath)
{
    struct Case {
        const char* path;
        const char* folder;
    };
    // The path is cut at its last backslash, or at its last '/' if it has none, and a backslash is
    // appended: "/var/log/net.log" becomes "/var/log" plus a backslash. Without a separator the
    // folder is empty.
    const Case cases[] = {
        {"/var/log/net.log", "/var/log\\"},
        {"C:\\logs\\net.log", "C:\\logs\\"},
        {"/a\\b/c.log", "/a\\"}, // the last backslash wins over a later '/'
        {"/tmp/vq/", "/tmp/vq\\"},
        {"/net.log", "\\"},
        {"net.log", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vqnet::log_folder_of(c.path), c.folder) << c.path;
}

// The start with a settings file in a given folder: what it sets and opens.
TEST_F(NetIni, StartTakesSettingsOfTheFolder)
{
    const std::string logDir = dir.file("vq");
    ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
    const std::string logPath = logDir + "/net.log";
    WriteFile(logPath, "earlier line\n");

    struct Case {
        const char* name;
        std::string ini;            // empty: no VQNet.ini at all
        const char* cwdFile;        // file expected in the working folder, or null
        bool fileOpen;
        std::string logDirExpected;
        std::vector<bool> switches;
    };
    // A path ending in a separator names a folder, so no file opens, yet folder and switches are
    // still taken. Backslashes don't separate folders for the file system here, so the whole
    // "C:\logs\net.log" becomes one file name in the working folder.
    const Case cases[] = {
        {"no settings file", "", nullptr, false, "", Only({})},
        {"log path with a folder",
         "[VQNetLogConig]\nlog_path=" + logPath + "\ngEnableHttpStatus=1\n", nullptr, true, logDir + "\\",
         Only({kHttp})},
        {"log path with a trailing separator", "[VQNetLogConig]\nlog_path=" + logDir + "/\ngEnableNetErr=on\n",
         nullptr, false, logDir + "\\", Only({kNetErr})},
        {"log path without a separator", "[VQNetLogConig]\nlog_path=plain.log\n", "plain.log", true, "", Only({})},
        {"log path with backslashes", "[VQNetLogConig]\nlog_path=C:\\logs\\net.log\n", "C:\\logs\\net.log", true,
         "C:\\logs\\", Only({})},
        {"malformed line", "[VQNetLogConig]\nlog_path=" + logPath + "\ngEnableHttpStatus=1\nbroken\n", nullptr, false,
         "", Only({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::TempDir home;
        vqtest::TempDir cwd;
        // Declared after cwd and therefore destroyed before it, so the process leaves the folder
        // before that is removed.
        vqnettest::ScopedCwd inCwd(cwd.path());
        if (!c.ini.empty())
            WriteFile(home.file("VQNet.ini"), c.ini);

        // The start succeeds in every case; a missing or malformed settings file costs the
        // settings, not the library.
        EXPECT_EQ(vqnet::start_library(home.path()), 1);
        EXPECT_TRUE(vqnet::library_started());
        EXPECT_EQ(vqnet::log_file_is_open(), c.fileOpen);
        EXPECT_EQ(vqnet::global_config::instance().log_dir(), c.logDirExpected);
        EXPECT_EQ(CurrentSwitches(), c.switches);
        if (c.cwdFile != nullptr) {
            struct stat st {};
            EXPECT_EQ(stat(cwd.file(c.cwdFile).c_str(), &st), 0) << "file opened in the working folder";
        }
        // Needed inside the loop: a log folder that is already set survives a later start, so the
        // next case would otherwise see this one's.
        vqnettest::ResetNetLibrary();
        EXPECT_FALSE(vqnet::log_file_is_open());
    }
    // The file was opened for appending: what it held stays.
    EXPECT_EQ(ReadFile(logPath), "earlier line\n");
}

TEST_F(NetIni, StartAppendsToTheLogFileAndKeepsAnEarlierLogFolder)
{
    const std::string logPath = dir.file("net.log");
    WriteFile(logPath, "earlier line\n");
    WriteFile(dir.file("VQNet.ini"), "[VQNetLogConig]\nlog_path=" + logPath + "\n");

    VQNetLogParam param{};
    param.log_dir = "/earlier/folder";
    VQNetInitLog(&param); // no path: no file, but the folder is taken
    // This route appends a '/', where log_folder_of appends a backslash.
    ASSERT_EQ(vqnet::global_config::instance().log_dir(), "/earlier/folder/");

    ASSERT_EQ(vqnet::start_library(dir.path()), 1);
    // The settings file turns no switch on, so this line must reach the log without one.
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "after start");
    // Had the start replaced the folder, it would now be the one derived from log_path, ending in
    // a backslash.
    EXPECT_EQ(vqnet::global_config::instance().log_dir(), "/earlier/folder/");
    EXPECT_EQ(VQNetRelease(), 0);
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "after release");

    // Two lines prove both ends: the earlier content was kept, and the message sent after
    // VQNetRelease didn't reach the file.
    const std::vector<std::string> lines = vqnettest::ReadLines(logPath);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line\n");
    EXPECT_NE(lines[1].find("after start"), std::string::npos);
}

// Runs without the fixture's reset, so these values also depend on earlier tests in the same
// process having left the configuration clean.
TEST(NetConfig, InitialValues)
{
    const vqnet::global_config& config = vqnet::global_config::instance();
    EXPECT_EQ(config.p2p_agent_port, 59528);
    EXPECT_EQ(config.many_connection, 0);
    EXPECT_TRUE(config.iot_router.empty());
    EXPECT_TRUE(config.iot_router_v1.empty());
    EXPECT_TRUE(config.cache_directory.empty());
    // The assertion stops at the first non-zero byte instead of reporting each one.
    for (std::uint8_t byte : config.p2p_server_info)
        ASSERT_EQ(byte, 0);
}
