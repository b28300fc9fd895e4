// The two log writers: line format, cut lengths, module switches, console copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_test_util.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"

using vqnettest::ReadLines;

namespace {

// Gives a test a log path in a temporary directory of its own and a library reset on both sides.
// The switches and the open log file are process-wide, and VQNetInitLog leaves an already open
// file in place, so state from one test would otherwise decide where the next one's lines go.
class NetLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        logPath = dir.file("net.log");
    }
    // Runs before the fixture's members are destroyed, so the library is reset while the temporary
    // directory object still exists.
    void TearDown() override { vqnettest::ResetNetLibrary(); }

    // Opens the log file as VQNetInitLog does, with the given switches on.
    void OpenLog(std::initializer_list<std::atomic<bool>*> on = {})
    {
        // Value-initialised, so a switch not set below stays zero, which means off, and log_dir
        // stays null.
        VQNetLogParam param{};
        snprintf(param.log_path, sizeof(param.log_path), "%s", logPath.c_str());
        // The record holds its switches by position in kLogSwitches, so a flag's address is
        // searched there to find its index. An address that is not in the table sets nothing.
        for (std::atomic<bool>* flag : on)
            for (std::size_t i = 0; i < vqnet::kLogSwitchCount; ++i)
                if (vqnet::kLogSwitches[i].flag == flag)
                    param.switches[i] = 1;
        VQNetInitLog(&param);
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_TRUE(vqnet::log_file_is_open());
    }

    // Reads the file while the library still has it open, so the tests depend on a line having
    // reached the file by the time the writer returns. The returned lines keep their line feed.
    std::vector<std::string> Lines() const { return ReadLines(logPath); }

    vqtest::TempDir dir;
    std::string logPath;
};

} // namespace

TEST_F(NetLog, ModuleLineShowsLevelAndTag)
{
    struct Case {
        int level;
        unsigned module;
        const char* head;
    };
    // Short names are padded, the level to four characters ("err ") and the tag to eight ("cert
    // "), while longer ones such as "unknown" and "important" are kept whole. Levels 7, 0 and -1
    // and modules 0, 13 and 4000000000 fall outside the named ranges and must still give a line.
    const Case cases[] = {
        {1, 1, "[info] [wrapper ] "},     {2, 9, "[warn] [cert    ] "},    {3, 11, "[err ] [http cli] "},
        {7, 12, "[unknown] [important] "}, {0, 0, "[unknown] [unknown ] "}, {1, 13, "[info] [unknown ] "},
        {-1, 4000000000u, "[unknown] [unknown ] "},
    };
    // Module 11 is the only one in the table that depends on a switch; with gEnableHttpStatus off
    // its line would be missing and the count below would fail.
    OpenLog({&gEnableHttpStatus});
    for (const Case& c : cases)
        vqnet_log_module(c.level, c.module, "value %d of %s", 42, "x");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    const std::regex pattern(vqnettest::kModuleLinePattern);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], pattern)) << lines[i];
        // 26 is the length of the time prefix "[YYYY-MM-DD hh:mm:ss.mmm] ": 24 characters up to
        // the milliseconds, the bracket and a space.
        EXPECT_EQ(lines[i].substr(26), std::string(cases[i].head) + "value 42 of x\n");
    }
}

TEST_F(NetLog, TimePrefixIsLocalTimeWithMilliseconds)
{
    OpenLog();
    const time_t before = time(nullptr);
    vqnet_log_printf("plain %s", "line");
    const time_t after = time(nullptr);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(vqnettest::kPlainLinePattern))) << lines[0];
    EXPECT_EQ(lines[0].substr(26), "plain line\n");

    // The shown second is one of the local times around the call.
    bool matched = false;
    // The clock may move to the next second during the call, so every second from before to after
    // is tried, not just one.
    for (time_t t = before; t <= after; ++t) {
        tm local{};
        localtime_r(&t, &local);
        char expected[32];
        strftime(expected, sizeof(expected), "[%Y-%m-%d %H:%M:%S.", &local);
        // The expected text runs from the opening bracket to the dot before the milliseconds: 1 +
        // 10 + 1 + 8 + 1 = 21 characters.
        matched = matched || lines[0].compare(0, 21, expected) == 0;
    }
    EXPECT_TRUE(matched) << lines[0];
}

TEST_F(NetLog, LinesAreCutAtTheirLengths)
{
    OpenLog();
    const std::string m600(600, 'm');
    const std::string p2000(2000, 'p');
    // 26 for the time, 7 for "[info] " and 12 for "[important] " make 45, which leaves 464
    // characters of message in a module line. Module 12 is used because it needs no switch.
    const std::size_t moduleHead = std::string("[2026-01-01 00:00:00.000] [info] [important] ").size();
    const std::size_t plainHead = 26;

    // A module line keeps 509 characters and its line feed comes on top, 510 in all. Here 45 + 600
    // = 645 is cut to 509, while the next call has exactly 509 and loses nothing.
    vqnet_log_module(1, 12, "%s", m600.c_str());                                // cut
    vqnet_log_module(1, 12, "%s", std::string(509 - moduleHead, 'a').c_str()); // exactly 509
    vqnet_log_module(1, 12, "%s\n", std::string(20, 'b').c_str());             // own line feed
    vqnet_log_module(1, 12, "%s", std::string(20, 'c').c_str());               // line feed added
    // A plain line holds 1023 characters with the line feed included, so only 1022 are left for
    // prefix and text. A line of 1023 therefore loses its last character, and one of 1022 is the
    // longest kept whole.
    vqnet_log_printf("%s", p2000.c_str());                                      // cut
    vqnet_log_printf("%s", std::string(1023 - plainHead, 'q').c_str());         // exactly fills
    vqnet_log_printf("%s", std::string(1022 - plainHead, 'r').c_str());         // one short
    vqnet_log_printf("%s\n", std::string(10, 's').c_str());                     // own line feed
    vqnet_log_printf("%s", "");                                                 // empty

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0].size(), 510u);
    EXPECT_EQ(lines[0].substr(moduleHead), std::string(509 - moduleHead, 'm') + "\n");
    EXPECT_EQ(lines[1].size(), 510u);
    EXPECT_EQ(lines[1].substr(moduleHead), std::string(509 - moduleHead, 'a') + "\n");
    EXPECT_EQ(lines[2].substr(moduleHead), std::string(20, 'b') + "\n");
    EXPECT_EQ(lines[3].substr(moduleHead), std::string(20, 'c') + "\n");
    EXPECT_EQ(lines[4].size(), 1023u);
    EXPECT_EQ(lines[4].substr(plainHead), std::string(1022 - plainHead, 'p') + "\n");
    EXPECT_EQ(lines[5].size(), 1023u); // the last character gives way to the line feed
    EXPECT_EQ(lines[5].substr(plainHead), std::string(1022 - plainHead, 'q') + "\n");
    EXPECT_EQ(lines[6].size(), 1023u);
    EXPECT_EQ(lines[6].substr(plainHead), std::string(1022 - plainHead, 'r') + "\n");
    EXPECT_EQ(lines[7].substr(plainHead), std::string(10, 's') + "\n");
    // Unlike the module writer, the plain writer still writes an empty message, as the time prefix
    // and a line feed: 27 characters.
    EXPECT_EQ(lines[8].size(), plainHead + 1);
    EXPECT_TRUE(std::regex_match(lines[8], std::regex(vqnettest::kPlainLinePattern)));
}

TEST_F(NetLog, EmptyModuleMessageWritesNothing)
{
    OpenLog();
    vqnet_log_module(1, 12, "%s", "");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(NetLog, ModulesFollowTheirSwitches)
{
    struct Case {
        unsigned module;
        std::atomic<bool>* flag; // null: always written
    };
    // Some modules share a switch: 4 and 7 follow gEnableLoginStatus, 10 and 11 follow
    // gEnableHttpStatus. Numbers without a known tag, 0 and 13, are not filtered.
    const Case cases[] = {
        {0, nullptr},
        {1, nullptr},
        {2, &gEnablePreviewStatus},
        {3, &gEnableRecordPlayStatus},
        {4, &gEnableLoginStatus},
        {5, &gEnableDownloadRecordStatus},
        {6, &gEnableDualtalkStatus},
        {7, &gEnableLoginStatus},
        {8, &gEnableBroadcastStatus},
        {9, nullptr},
        {10, &gEnableHttpStatus},
        {11, &gEnableHttpStatus},
        {12, nullptr},
        {13, nullptr},
    };
    OpenLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        // Every other switch on: only the module's own switch may let the line through.
        for (const vqnet::log_switch& entry : vqnet::kLogSwitches)
            entry.flag->store(entry.flag != c.flag);
        // The file grows from case to case, so the checks compare with the count taken here
        // instead of a fixed number.
        const std::size_t before = Lines().size();
        vqnet_log_module(1, c.module, "off");
        EXPECT_EQ(Lines().size(), before + (c.flag == nullptr ? 1 : 0));
        if (c.flag != nullptr) {
            c.flag->store(true);
            vqnet_log_module(1, c.module, "on");
            ASSERT_EQ(Lines().size(), before + 1);
            EXPECT_NE(Lines().back().find("] on\n"), std::string::npos);
        }
    }
}

TEST_F(NetLog, ConsoleCopyOfModuleLinesOnly)
{
    OpenLog();
    VQNetEnableConsoleLog(1);
    ::testing::internal::CaptureStdout();
    // The argument itself contains conversion signs. If the finished line were used as a format
    // again on its way to the console, "%d %s" would be read as conversions with no arguments
    // behind them.
    vqnet_log_module(2, 12, "100%% done %s", "%d %s");
    vqnet_log_printf("plain line");
    vqnet_log_module(1, 11, "switched off"); // gEnableHttpStatus off
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(out, lines[0]); // the same line, percent signs as they were
    EXPECT_NE(out.find("[warn] [important] 100% done %d %s\n"), std::string::npos) << out;
}

TEST_F(NetLog, ConsoleCopyWithoutLogFile)
{
    // No log file is opened in this test. 0x100 has a low byte of 0 and leaves the copy off, while
    // 0x101 has a low byte of 1 and turns it on, so just the middle module line may appear.
    VQNetEnableConsoleLog(0x100); // only the low byte counts
    ::testing::internal::CaptureStdout();
    vqnet_log_module(1, 12, "not shown");
    VQNetEnableConsoleLog(0x101);
    vqnet_log_module(1, 12, "shown %d", 1);
    vqnet_log_printf("plain goes nowhere");
    VQNetEnableConsoleLog(0);
    vqnet_log_module(1, 12, "not shown either");
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(vqnettest::kModuleLinePattern))) << out;
    EXPECT_NE(out.find("[info] [important] shown 1\n"), std::string::npos) << out;
}

TEST_F(NetLog, InitLogSetsSwitchesAndFolderOnceAndNeverReplacesAnOpenFile)
{
    VQNetInitLog(nullptr); // nothing
    EXPECT_FALSE(vqnet::log_file_is_open());

    VQNetLogParam param{};
    snprintf(param.log_path, sizeof(param.log_path), "%s", logPath.c_str());
    // Odd positions get their own index as the value (1, 3, 5 and so on) and even ones get 0, so
    // the test also covers non-zero values other than 1.
    for (std::size_t i = 0; i < vqnet::kLogSwitchCount; ++i)
        param.switches[i] = static_cast<unsigned char>(i % 2 == 0 ? 0 : i); // any non-zero byte is on
    // Given without a trailing slash; it is read back below with one added.
    param.log_dir = "/logs/first";
    VQNetInitLog(&param);
    ASSERT_TRUE(vqnet::log_file_is_open());
    for (std::size_t i = 0; i < vqnet::kLogSwitchCount; ++i)
        EXPECT_EQ(vqnet::kLogSwitches[i].flag->load(), i % 2 == 1) << vqnet::kLogSwitches[i].key;
    EXPECT_EQ(vqnet::global_config::instance().log_dir(), "/logs/first/");

    // A file is open: the second record changes nothing.
    VQNetLogParam second{};
    // The switches of this record are all zero, so if it were applied, gEnableBroadcastStatus,
    // which the first record turned on, would go off.
    snprintf(second.log_path, sizeof(second.log_path), "%s", dir.file("other.log").c_str());
    second.log_dir = "/logs/second";
    VQNetInitLog(&second);
    EXPECT_TRUE(gEnableBroadcastStatus.load());
    EXPECT_EQ(vqnet::global_config::instance().log_dir(), "/logs/first/");
    vqnet_log_module(1, 12, "to the first file");
    EXPECT_EQ(Lines().size(), 1u);
    EXPECT_TRUE(vqnettest::ReadFile(dir.file("other.log")).empty());

    // A path without its terminator is read up to the field's end, never past it.
    VQNetRelease();
    // 128 + 1 + 127 gives a path of 256 characters that fills the field and leaves no room for a
    // terminator. It is split into folder and file because a single name of that length would
    // exceed the usual limit of 255 bytes.
    const std::string folder(128, 'a');
    const std::string name(127, 'b');
    VQNetLogParam unterminated{};
    memcpy(unterminated.log_path, (folder + "/" + name).data(), sizeof(unterminated.log_path));
    unterminated.switches[0] = 1;
    ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0755), 0);
    // The path fills the field without the temporary directory in front, so it is relative and
    // needs the working directory moved there before the file is opened.
    vqnettest::ScopedCwd inDir(dir.path());
    VQNetInitLog(&unterminated);
    EXPECT_TRUE(vqnet::log_file_is_open());
    EXPECT_TRUE(gEnableNetErr.load());
    vqnet_log_module(1, 12, "unterminated");
    // Looking the file up under its exact name shows where reading stopped: bytes taken from
    // beyond the field would have given another name.
    EXPECT_EQ(ReadLines(dir.file(folder + "/" + name)).size(), 1u);
}

TEST_F(NetLog, NothingIsWrittenAfterRelease)
{
    OpenLog();
    vqnet_log_module(1, 12, "before");
    VQNetRelease();
    vqnet_log_module(1, 12, "after");
    vqnet_log_printf("after");
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("before"), std::string::npos);
}

TEST(NetLogEscape, ControlCharactersBecomeVisible)
{
    // The inputs are std::string with an explicit length where needed, so the NUL inside the third
    // one counts as text. Line feed, carriage return and tab get their short forms, other control
    // bytes become \x and two upper-case hex digits, and backslashes and bytes from 0x80 up pass
    // unchanged, which keeps UTF-8 readable.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text, 100% \\ \"quoted\"", "plain text, 100% \\ \"quoted\""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0one\x01\x1f\x7f", 10), "nul\\x00one\\x01\\x1F\\x7F"},
        {"\xC3\xA9t\xC3\xA9 \x80\xFF", "\xC3\xA9t\xC3\xA9 \x80\xFF"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vqnet::log_escape(c.in), c.out) << c.out;
}

TEST_F(NetLog, PeerTextCannotStartALineOfItsOwn)
{
    OpenLog();
    const std::string forged = "[2026-01-01 00:00:00.000] [info] [cert    ] pinned 10.0.0.1:443";
    const std::string peer = "reason\n" + forged + "\r\n";
    // The format's own line feed comes last here, so the peer's final one lies inside the message
    // and is escaped. In the plain call below the peer's line feed is last and is taken as the end
    // of the line.
    vqnet_log_module(1, 12, "reply:%s\n", peer.c_str());
    vqnet_log_printf("reply:%s", peer.c_str());
    // Escaping that pushes a long line past its length still cuts it there.
    vqnet_log_printf("%s", std::string(2000, '\n').c_str());
    // Each \x01 grows to four characters, so 600 bytes become 2400 and the limit of 509 has to
    // apply to the escaped text, not to the input.
    vqnet_log_module(1, 12, "%s", std::string(600, '\x01').c_str());
    const std::vector<std::string> lines = Lines();
    // Four calls must give four lines; a peer's line feed written as it came would add more.
    ASSERT_EQ(lines.size(), 4u);
    const std::string escaped = "reply:reason\\n" + forged + "\\r\\n\n";
    EXPECT_EQ(lines[0].substr(lines[0].size() - escaped.size()), escaped);
    // A line feed that ends the message ends the line, whoever wrote it.
    const std::string ended = "reply:reason\\n" + forged + "\\r\n";
    EXPECT_EQ(lines[1].substr(lines[1].size() - ended.size()), ended);
    EXPECT_EQ(lines[2].size(), 1023u);
    EXPECT_EQ(lines[2].substr(26, 4), "\\n\\n");
    EXPECT_EQ(lines[3].size(), 510u);
    EXPECT_EQ(lines[3].back(), '\n');
}
