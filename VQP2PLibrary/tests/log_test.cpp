// The three log holders: line layout with the per-call module name, exact level names,
// console-only logging, the client id, release and restart, peer text kept verbatim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "media_fixture.h"
#include "p2p_test_util.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v1/common/log.h"

namespace {

// spdlog's default pattern: [date time.ms] [name] [level] text.
std::regex LineOf(const std::string& module, const std::string& level, const std::string& text)
{
    // All three arguments are spliced in as regex source, so a caller must escape brackets and
    // other special characters in its text. The anchors make any extra output on the line a
    // mismatch.
    return std::regex("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[" + module + "\\] \\[" + level +
                      "\\] " + text + "$");
}

// Keeps the first generation's log running for one scope, writing to a file with the console
// muted. The holder is a process-wide singleton, so the release in the destructor also keeps one
// test's logger from reaching the next.
class QuietV0Log {
public:
    explicit QuietV0Log(const std::string& file)
    {
        vq_p2p::net_log::instance().start(file);
        vq_p2p::net_log::instance().enable_console(false);
    }
    ~QuietV0Log() { vq_p2p::net_log::instance().release(); }
};

} // namespace

TEST(P2PLog, FirstGenerationLinesCarryTheModuleName)
{
    vqtest::TempDir dir;
    {
        // The inner scope ends the log before the file is read; reading inside it could miss lines
        // not yet written out.
        QuietV0Log log(dir.file("a_v0.log"));
        auto& net = vq_p2p::net_log::instance();
        net.log(vq_p2p::kV0Module, spdlog::level::info, "[this:{} id:{}] hello {}", 1, "dev", 42);
        net.log("p2pv0", spdlog::level::err, "set-up {}", "failed");
        // The starting level is info, so this line is dropped and only two are expected.
        net.log(vq_p2p::kV0Module, spdlog::level::debug, "below the level");
    }
    const auto lines = p2ptest::ReadLines(dir.file("a_v0.log"));
    ASSERT_EQ(lines.size(), 2u);
    // The module name is padded to five characters, the width of "p2pv0", and the padding appears
    // inside the brackets.
    EXPECT_TRUE(std::regex_match(lines[0], LineOf("v0   ", "info", "\\[this:1 id:dev\\] hello 42"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], LineOf("p2pv0", "error", "set-up failed"))) << lines[1];
}

TEST(P2PLog, SecondGenerationLinesCarryTheModuleName)
{
    vqtest::TempDir dir;
    auto& v1 = vq_p2p_v1::log::instance();
    v1.start(dir.file("a_v1.log"), 1, 2);
    v1.enable_console(false);
    const char* modules[] = {vq_p2p_v1::kModuleNone, vq_p2p_v1::kModuleNet, vq_p2p_v1::kModuleP2p,
                             vq_p2p_v1::kModulePtcp, vq_p2p_v1::kModuleImportant};
    // One logger serves all five modules; the name travels with each call, so lines of different
    // modules can alternate in one file.
    for (const char* module : modules)
        v1.write(module, spdlog::level::warn, "[{}] line of {}", "this:0x1, did:x", module);
    v1.release();
    const auto lines = p2ptest::ReadLines(dir.file("a_v1.log"));
    ASSERT_EQ(lines.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], LineOf(modules[i], "warning", "\\[this:0x1, did:x\\] line of " +
                                                                                    std::string(modules[i]))))
            << lines[i];
}

TEST(P2PLog, LevelNamesAreExact)
{
    vqtest::TempDir dir;
    {
        QuietV0Log log(dir.file("l_v0.log"));
        auto& net = vq_p2p::net_log::instance();
        net.set_level("warn");
        net.log(vq_p2p::kV0Module, spdlog::level::info, "hidden 1");
        // None of these may change the level set above. A name taken as info, or a fallback to
        // info, would let a hidden line through, and an accepted "critical" would suppress the
        // "shown" line below. Either way the final count would not be 2.
        for (const char* wrong : {"Info", "INFO", "info ", "", "warning", "critical"}) {
            net.set_level(wrong);
            net.log(vq_p2p::kV0Module, spdlog::level::info, "hidden {}", wrong);
        }
        net.log(vq_p2p::kV0Module, spdlog::level::warn, "shown");
        net.set_level("trace");
        net.log(vq_p2p::kV0Module, spdlog::level::trace, "traced");
    }
    const auto lines = p2ptest::ReadLines(dir.file("l_v0.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], LineOf("v0   ", "warning", "shown")));
    EXPECT_TRUE(std::regex_match(lines[1], LineOf("v0   ", "trace", "traced")));
}

TEST(P2PLog, EmptyFileNamesGiveConsoleOnlyAndNoWatchdog)
{
    auto& net = vq_p2p::net_log::instance();
    net.start("");
    ASSERT_TRUE(net.logger());
    // The single sink is the console; with a file name that can be opened there are two.
    EXPECT_EQ(net.logger()->sinks().size(), 1u);
    net.release();
    EXPECT_FALSE(net.logger());

    auto& v1 = vq_p2p_v1::log::instance();
    v1.start("", 20, 3);
    ASSERT_TRUE(v1.logger());
    EXPECT_EQ(v1.logger()->sinks().size(), 1u);
    v1.release();

    auto& watchdog = vq_p2p::timeout_log::instance();
    // An empty name is not an error: start returns 0 but no thread runs, hence the thread id of 0.
    EXPECT_EQ(watchdog.start(""), 0);
    EXPECT_FALSE(watchdog.running());
    EXPECT_EQ(watchdog.thread_id(), 0);
    // The table is kept all the same.
    const std::size_t before = watchdog.task_count();
    watchdog.add(-1000, "probe", 1, nullptr);
    EXPECT_EQ(watchdog.task_count(), before + 1);
    // Removal names the same four values as the add, so the probe entry goes and the table is left
    // as it was found.
    watchdog.remove(-1000, "probe", 1, nullptr);
    EXPECT_EQ(watchdog.task_count(), before);
}

TEST(P2PLog, UnwritableFileLeavesConsoleOnly)
{
    auto& net = vq_p2p::net_log::instance();
    // Capture begins before start, because the failure is reported on the console while the log is
    // being set up.
    testing::internal::CaptureStdout();
    // /dev/null is a device and not a directory, so no path below it can be created, even by root.
    net.start("/dev/null/cannot/p2p_v0.log");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(net.logger());
    EXPECT_EQ(net.logger()->sinks().size(), 1u);
    EXPECT_NE(out.find("error: init spdlog failed:"), std::string::npos) << out;
    EXPECT_NE(out.find("[p2pv0] [error]"), std::string::npos) << out;
    net.release();
}

TEST(P2PLog, LogCallsBeforeStartAndAfterReleaseDoNothing)
{
    vqtest::TempDir dir;
    auto& net = vq_p2p::net_log::instance();
    // No logger exists at this point, so the call must return quietly instead of using a null one.
    // This relies on earlier tests having released theirs.
    net.log(vq_p2p::kV0Module, spdlog::level::err, "nobody hears this");
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err, "nor this");
    {
        QuietV0Log log(dir.file("r_v0.log"));
        net.log(vq_p2p::kV0Module, spdlog::level::info, "first run");
    }
    net.log(vq_p2p::kV0Module, spdlog::level::info, "between runs");
    {
        QuietV0Log log(dir.file("r_v0.log"));
        net.log(vq_p2p::kV0Module, spdlog::level::info, "second run");
    }
    const auto lines = p2ptest::ReadLines(dir.file("r_v0.log"));
    // Two lines prove two things: the second start appended to the file instead of truncating it,
    // and "between runs" went nowhere.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("first run"), std::string::npos);
    EXPECT_NE(lines[1].find("second run"), std::string::npos);

    auto& v1 = vq_p2p_v1::log::instance();
    // The same restart check for the second generation: run 0 must survive run 1 in the same file.
    for (int run = 0; run < 2; ++run) {
        v1.start(dir.file("r_v1.log"), 20, 3);
        v1.enable_console(false);
        v1.write(vq_p2p_v1::kModuleNone, spdlog::level::info, "v1 run {}", run);
        v1.release();
    }
    const auto v1_lines = p2ptest::ReadLines(dir.file("r_v1.log"));
    ASSERT_EQ(v1_lines.size(), 2u);
    EXPECT_NE(v1_lines[1].find("v1 run 1"), std::string::npos);
}

TEST(P2PLog, PeerTextIsAnArgumentNeverAFormat)
{
    vqtest::TempDir dir;
    // Mixes fmt placeholders, a spdlog pattern flag and printf conversions. Formatted a second
    // time, the text would change or fail, and the last placeholder alone asks for a width of
    // 99999.
    const std::string hostile = "{} {0} %n %s %% {:>99999}";
    {
        QuietV0Log log(dir.file("p_v0.log"));
        vq_p2p::net_log::instance().log(vq_p2p::kV0Module, spdlog::level::info, "peer said:{}", hostile);
    }
    auto& v1 = vq_p2p_v1::log::instance();
    v1.start(dir.file("p_v1.log"), 20, 3);
    v1.enable_console(false);
    v1.write(vq_p2p_v1::kModuleNet, spdlog::level::info, "peer said:{}", hostile);
    v1.release();
    for (const char* file : {"p_v0.log", "p_v1.log"}) {
        const auto lines = p2ptest::ReadLines(dir.file(file));
        ASSERT_EQ(lines.size(), 1u) << file;
        const std::string tail = "peer said:" + hostile;
        // Compares only the end of the line, since the time stamp in front differs on every run.
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
    }
}

TEST(P2PLog, SecondGenerationFileSizeIsComputedIn64Bits)
{
    const std::uint64_t mib = 1048576;
    struct Row {
        long long size_mib;
        std::uint64_t bytes;
    };
    // Sizes from 1 to 2047 MiB are used as given; anything else falls back to 20 MiB. 2048 MiB is
    // exactly 2^31 bytes, the first value past a signed 32-bit range. 4097 is there because a
    // 32-bit product would wrap to a believable 1 MiB, and 2^40 because it must be refused as
    // well.
    const Row rows[] = {{1, mib},        {20, 20 * mib},       {2047, 2047 * mib}, {0, 20 * mib},
                        {-1, 20 * mib},  {2048, 20 * mib},     {4096, 20 * mib},   {4097, 20 * mib},
                        {1LL << 40, 20 * mib}};
    for (const Row& row : rows)
        EXPECT_EQ(vq_p2p_v1::log::file_size_bytes(row.size_mib), row.bytes) << row.size_mib;

    // 4096 MiB, which a 32-bit product turns into 0, still gives a working file.
    vqtest::TempDir dir;
    auto& v1 = vq_p2p_v1::log::instance();
    v1.start(dir.file("s_v1.log"), 4096, 3);
    v1.enable_console(false);
    ASSERT_TRUE(v1.logger());
    // Console and file: muting the console does not remove its sink, so a count of 2 shows that
    // the file was opened.
    EXPECT_EQ(v1.logger()->sinks().size(), 2u);
    v1.write(vq_p2p_v1::kModuleNone, spdlog::level::info, "written");
    v1.release();
    EXPECT_EQ(p2ptest::ReadLines(dir.file("s_v1.log")).size(), 1u);
}

// Prints the client id when run as a child of the next test (a suite named ...Child stays
// out of the registered cases).
TEST(P2PLogChild, PrintClientId)
{
    // In an ordinary run the variable is unset and the test skips itself; only the parent test
    // below sets it before starting a child.
    if (!std::getenv("VQ_P2P_PRINT_CLIENT_ID"))
        GTEST_SKIP() << "run by ClientIdIsRandomPerProcess";
    std::printf("client_id=%s\n", vq_p2p::net_log::instance().client_id().c_str());
}

TEST(P2PLog, ClientIdIsRandomPerProcess)
{
    const std::string own = vq_p2p::net_log::instance().client_id();
    EXPECT_TRUE(std::regex_match(own, std::regex("^[0-9A-F]{64}$"))) << own;
    // A second call must return the same id: it is fixed for the life of the process, not drawn
    // per call.
    EXPECT_EQ(vq_p2p::net_log::instance().client_id(), own);
    // A set drops duplicates, so a size of 3 at the end means this process and both children all
    // had different ids.
    std::set<std::string> ids{own};
    ::setenv("VQ_P2P_PRINT_CLIENT_ID", "1", 1);
    for (int i = 0; i < 2; ++i) {
        int status = -1;
        const std::string out =
            vqtest::RunCapture({"/proc/self/exe", "--gtest_filter=P2PLogChild.PrintClientId"}, &status);
        ASSERT_EQ(status, 0);
        std::smatch m;
        // The line break in the pattern rejects an id longer than 64 digits.
        ASSERT_TRUE(std::regex_search(out, m, std::regex("client_id=([0-9A-F]{64})\n"))) << out;
        ids.insert(m[1]);
    }
    ::unsetenv("VQ_P2P_PRINT_CLIENT_ID");
    EXPECT_EQ(ids.size(), 3u);
}
