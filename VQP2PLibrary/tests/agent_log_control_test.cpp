// The log switches of the C interface: the first generation's level from a JSON text, and
// the console output of both logs, seen on the process's real standard output while the
// files keep growing. Every case runs in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <fcntl.h>
#include <unistd.h>

#include "agent_setup_support.h"
#include "p2p_test_util.h"
#include "v0/common/net_log.h"
#include "v1/common/log.h"
#include "vq_p2p_agent.h"

namespace {

using level = spdlog::level::level_enum;

struct LevelCase {
    const char* name;
    const char* text;
    int result;
    level v0_level;
};

const LevelCase kLevelCases[] = {
    {"NullText", nullptr, 0, level::info},
    {"NotJson", "level=debug", vq_p2p_parse_json_err, level::info},
    {"EmptyText", "", vq_p2p_parse_json_err, level::info},
    {"Trace", R"({"level":"trace"})", 0, level::trace},
    {"Debug", R"({"level":"debug"})", 0, level::debug},
    {"Info", R"({"level":"info"})", 0, level::info},
    {"Warn", R"({"level":"warn"})", 0, level::warn},
    {"Error", R"({"level":"error"})", 0, level::err},
    {"UpperCase", R"({"level":"DEBUG"})", 0, level::info},
    {"LongerName", R"({"level":"warning"})", 0, level::info},
    {"NotALevelName", R"({"level":"critical"})", 0, level::info},
    {"NumberLevel", R"({"level":1})", 0, level::info},
    {"NoLevel", R"({"other":"debug"})", 0, level::info},
    {"JsonArray", R"(["debug"])", 0, level::info},
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

// Standard output goes to a file from construction until restore(), so that every line
// either log writes to the console lands there. Nothing is checked meanwhile (a failure
// message would land there too).
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path)
    {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ok_ = saved_ >= 0 && out >= 0 && ::dup2(out, 1) == 1;
        if (out >= 0)
            ::close(out);
    }
    ~StdoutToFile() { restore(); }
    bool ok() const { return ok_; }
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
    bool ok_ = false;
};

} // namespace

class SetLogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(SetLogLevel, SetsTheFirstGenerationLogOnly)
{
    const LevelCase& c = GetParam();
    // Before set-up there is no log to change; the text is still checked.
    EXPECT_EQ(vq_p2p_agent_set_log_level(c.text), c.result);

    ASSERT_EQ(vq_p2p_agent_init(R"({"log_level":"warn"})"), 0);
    vq_p2p_enable_console_log(false);
    EXPECT_EQ(vq_p2p_agent_set_log_level(c.text), c.result);
    {
        // Held only here: the tear-down waits for every holder of a logger.
        const auto v0 = vq_p2p::net_log::instance().logger();
        const auto v1 = vq_p2p_v1::log::instance().logger();
        ASSERT_TRUE(v0);
        ASSERT_TRUE(v1);
        EXPECT_EQ(v0->level(), c.v0_level);
        EXPECT_EQ(v1->level(), level::warn);
    }
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, SetLogLevel, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

TEST(ConsoleLog, OffSilencesBothLogsWhileTheFilesGrow)
{
    agenttest::SetupDir dir;
    const std::string out_path = dir.file("stdout.txt");
    const std::string config = agenttest::WithDir(R"({"log_name":"{dir}/c.log"})", dir.path());

    // From before set-up until after the tear-down.
    StdoutToFile redirect(out_path);
    ASSERT_TRUE(redirect.ok());

    const int init_result = vq_p2p_agent_init(config.c_str());
    vq_p2p::net_log::instance().log(vq_p2p::kV0Module, spdlog::level::info, "first generation while on");
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info, "second generation while on");
    // The second generation's worker writes each line to the console sink before the
    // file: once the file holds it, the console had it while on.
    p2ptest::WaitFor(
        [&] {
            const std::string v1 = p2ptest::ReadFile(dir.file("c_v1.log"));
            return v1.find("second generation while on") != std::string::npos &&
                   v1.find("<vq_p2p_agent_init_v1>") != std::string::npos;
        },
        std::chrono::seconds(20));
    const std::uintmax_t v0_before = std::filesystem::file_size(dir.file("c_v0.log"));
    const std::uintmax_t v1_before = std::filesystem::file_size(dir.file("c_v1.log"));

    vq_p2p_enable_console_log(false);
    vq_p2p::net_log::instance().log(vq_p2p::kV0Module, spdlog::level::err, "first generation while off");
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err, "second generation while off");
    // The tear-down writes what the second generation's worker still holds, and logs its
    // own line while the console is off.
    const int uninit_result = vq_p2p_agent_uninit(nullptr);

    redirect.restore();

    EXPECT_EQ(init_result, 0);
    EXPECT_EQ(uninit_result, 0);
    const std::string console = p2ptest::ReadFile(out_path);
    // On: both logs reach the console (the set-up line too).
    EXPECT_NE(console.find("first generation while on"), std::string::npos) << console;
    EXPECT_NE(console.find("second generation while on"), std::string::npos) << console;
    EXPECT_NE(console.find("<vq_p2p_agent_init_v1> vq_p2p_success"), std::string::npos) << console;
    // Off: nothing more, not even the tear-down's line.
    EXPECT_EQ(console.find("while off"), std::string::npos) << console;
    EXPECT_EQ(console.find("<vq_p2p_agent_uninit>"), std::string::npos) << console;

    const std::string v0_file = p2ptest::ReadFile(dir.file("c_v0.log"));
    const std::string v1_file = p2ptest::ReadFile(dir.file("c_v1.log"));
    EXPECT_GT(v0_file.size(), v0_before);
    EXPECT_GT(v1_file.size(), v1_before);
    EXPECT_NE(v0_file.find("first generation while off"), std::string::npos);
    EXPECT_NE(v1_file.find("second generation while off"), std::string::npos);
    EXPECT_NE(v1_file.find("<vq_p2p_agent_uninit> success"), std::string::npos);
}

// The switch set before set-up holds for the logs set-up makes, and the next call turns
// them on again.
TEST(ConsoleLog, OffBeforeSetUpHoldsForTheLogsItMakes)
{
    agenttest::SetupDir dir;
    const std::string out_path = dir.file("stdout.txt");
    const std::string config = agenttest::WithDir(R"({"log_name":"{dir}/c.log"})", dir.path());

    StdoutToFile redirect(out_path);
    ASSERT_TRUE(redirect.ok());

    vq_p2p_enable_console_log(false);
    const int init_result = vq_p2p_agent_init(config.c_str());
    vq_p2p::net_log::instance().log(vq_p2p::kV0Module, spdlog::level::err, "first generation while off");
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err, "second generation while off");
    const bool off_written = p2ptest::WaitFor(
        [&] { return p2ptest::ReadFile(dir.file("c_v1.log")).find("second generation while off") != std::string::npos; },
        std::chrono::seconds(20));
    vq_p2p_enable_console_log(true);
    vq_p2p::net_log::instance().log(vq_p2p::kV0Module, spdlog::level::info, "first generation while on");
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info, "second generation while on");
    const int uninit_result = vq_p2p_agent_uninit(nullptr);

    redirect.restore();

    EXPECT_EQ(init_result, 0);
    EXPECT_EQ(uninit_result, 0);
    EXPECT_TRUE(off_written);
    const std::string console = p2ptest::ReadFile(out_path);
    // Off from the start: not even the set-up's own line.
    EXPECT_EQ(console.find("while off"), std::string::npos) << console;
    EXPECT_EQ(console.find("<vq_p2p_agent_init_v1>"), std::string::npos) << console;
    // On again: both logs reach the console.
    EXPECT_NE(console.find("first generation while on"), std::string::npos) << console;
    EXPECT_NE(console.find("second generation while on"), std::string::npos) << console;
    EXPECT_NE(p2ptest::ReadFile(dir.file("c_v0.log")).find("first generation while off"), std::string::npos);
}
