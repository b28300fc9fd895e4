// Set-up from one configuration text, case by case: which log files appear and where,
// whether the watchdog runs, the cache folder, the socket cap, the second generation's
// log level, file size and count, and the router lists handed to the rendezvous manager;
// then the tear-down. Every case runs in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "agent/library_config.h"
#include "agent/library_state.h"
#include "agent_setup_support.h"
#include "p2p_test_util.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v1/common/global_config.h"
#include "v1/common/log.h"
#include "vq_p2p_agent.h"

namespace {

using namespace std::chrono_literals;
using level = spdlog::level::level_enum;
using router_map = std::map<std::string, std::string>;

constexpr long long kMiB = 1048576;

// One row of the table, checked against the parsed configuration and then against the running
// library. Only `config` may be null; the other texts are dereferenced or turned into strings, so
// "nothing" is written as "".
struct SetupCase {
    const char* name;
    // The configuration text, "{dir}" standing for the test's folder; null: a null text.
    const char* config;
    // Expected files below the folder, sorted and joined by ' ' (empty: none).
    const char* files;
    // Expected file names of the first generation's log, the watchdog and the second
    // generation's log relative to the folder ("" when the case makes none).
    const char* v0_file;
    // Also says whether the watchdog must run: with "" it is expected to be off.
    const char* timeout_file;
    // An empty name also skips the search for the start line, as there is no file to read.
    const char* v1_file;
    // Expected cache folder ("{dir}" as above; "" none).
    const char* cache_directory;
    // -1 means no cap, and a configured 0 gives -1 as well.
    int max_fd_number;
    // Names that are not recognised, such as "WARN" or "critical", give info.
    level v1_level;
    // In bytes, while the configuration counts in MiB: 2047 gives 2047 * 1048576 = 2146435072.
    // Both 0 and 4096 give the default of 20 MiB.
    long long file_size_bytes;
    // A configured 0 gives the default of 3, while 5 is kept.
    int file_count;
    // Region to router. The plain "vq iot router" value fills "ne" and "zx", and entries of the v1
    // list replace or extend these: "r.test" with a list for "ne" and "ab" leaves "r.test" only at
    // "zx".
    router_map routers;
};

// Both regions are present even when no router is configured, so this map has two entries, not
// none.
const router_map kEmptyRouters{{"ne", ""}, {"zx", ""}};

// The log rows fix how names are derived. The suffix goes before the last '.' of the whole path,
// so "b.x.log" gives "b.x_v0.log", and "logs.d/p2plog" gives "logs_v0.d/p2plog" because the only
// dot is in the folder. Without a dot there are no log files and no default cache folder, which is
// why the test folder's own path must not contain one. With a dot, the cache folder defaults to
// the log name up to and including its last '/'.
const SetupCase kCases[] = {
    {"OnlyLogName", R"({"log_name":"{dir}/p2p.log"})", "p2p_timeout.log p2p_v0.log p2p_v1.log", "p2p_v0.log",
     "p2p_timeout.log", "p2p_v1.log", "{dir}/", -1, level::info, 20 * kMiB, 3, kEmptyRouters},
    {"LogNameWithoutDot", R"({"log_name":"{dir}/p2plog"})", "", "", "", "", "", -1, level::info, 20 * kMiB, 3,
     kEmptyRouters},
    {"LogNameWithoutDotAndCacheFolder", R"({"log_name":"{dir}/p2plog","cache_directory":"{dir}/cache"})", "", "",
     "", "", "{dir}/cache", -1, level::info, 20 * kMiB, 3, kEmptyRouters},
    {"DotOnlyInFolder", R"({"log_name":"{dir}/logs.d/p2plog"})",
     "logs_timeout.d/p2plog logs_v0.d/p2plog logs_v1.d/p2plog", "logs_v0.d/p2plog", "logs_timeout.d/p2plog",
     "logs_v1.d/p2plog", "{dir}/logs.d/", -1, level::info, 20 * kMiB, 3, kEmptyRouters},
    {"LogNameFromLogDirectoryWithBlank", R"({"log_name":"","log directory":"{dir}/a.txt"})",
     "a_timeout.txt a_v0.txt a_v1.txt", "a_v0.txt", "a_timeout.txt", "a_v1.txt", "{dir}/", -1, level::info,
     20 * kMiB, 3, kEmptyRouters},
    {"LogNameFromLogDirectory", R"({"log directory":"","log_directory":"{dir}/b.x.log"})",
     "b.x_timeout.log b.x_v0.log b.x_v1.log", "b.x_v0.log", "b.x_timeout.log", "b.x_v1.log", "{dir}/", -1,
     level::info, 20 * kMiB, 3, kEmptyRouters},
    {"MaxFdZeroIsNoCap", R"({"max_fd_number":0})", "", "", "", "", "", -1, level::info, 20 * kMiB, 3,
     kEmptyRouters},
    {"MaxFdHundred", R"({"max_fd_number":100})", "", "", "", "", "", 100, level::info, 20 * kMiB, 3,
     kEmptyRouters},
    {"FileSizeZeroAndCountZero", R"({"log_name":"{dir}/s.log","log_file_size":0,"log_file_number":0})",
     "s_timeout.log s_v0.log s_v1.log", "s_v0.log", "s_timeout.log", "s_v1.log", "{dir}/", -1, level::info,
     20 * kMiB, 3, kEmptyRouters},
    {"FileSize4096GivesTwenty", R"({"log_name":"{dir}/s.log","log_file_size":4096,"log_file_number":5})",
     "s_timeout.log s_v0.log s_v1.log", "s_v0.log", "s_timeout.log", "s_v1.log", "{dir}/", -1, level::info,
     20 * kMiB, 5, kEmptyRouters},
    {"FileSize2047", R"({"log_name":"{dir}/s.log","log_file_size":2047})", "s_timeout.log s_v0.log s_v1.log",
     "s_v0.log", "s_timeout.log", "s_v1.log", "{dir}/", -1, level::info, 2047 * kMiB, 3, kEmptyRouters},
    {"LevelWarn", R"({"log_name":"{dir}/l.log","log_level":"warn"})", "l_timeout.log l_v0.log l_v1.log",
     "l_v0.log", "l_timeout.log", "l_v1.log", "{dir}/", -1, level::warn, 20 * kMiB, 3, kEmptyRouters},
    {"LevelDebug", R"({"log_level":"debug"})", "", "", "", "", "", -1, level::debug, 20 * kMiB, 3, kEmptyRouters},
    {"LevelTrace", R"({"log_level":"trace"})", "", "", "", "", "", -1, level::trace, 20 * kMiB, 3, kEmptyRouters},
    {"LevelError", R"({"log_level":"error"})", "", "", "", "", "", -1, level::err, 20 * kMiB, 3, kEmptyRouters},
    {"LevelUpperCaseIsNoName", R"({"log_level":"WARN"})", "", "", "", "", "", -1, level::info, 20 * kMiB, 3,
     kEmptyRouters},
    {"LevelUnknownName", R"({"log_level":"critical"})", "", "", "", "", "", -1, level::info, 20 * kMiB, 3,
     kEmptyRouters},
    {"LevelEmpty", R"({"log_level":""})", "", "", "", "", "", -1, level::info, 20 * kMiB, 3, kEmptyRouters},
    {"RouterListsAsObject",
     R"({"log_name":"{dir}/r.log","vq iot router":"r.test","vq iot router v1":{"ne":"ne.test","ab":"ab.test"}})",
     "r_timeout.log r_v0.log r_v1.log", "r_v0.log", "r_timeout.log", "r_v1.log", "{dir}/", -1, level::info,
     20 * kMiB, 3, router_map{{"ab", "ab.test"}, {"ne", "ne.test"}, {"zx", "r.test"}}},
    {"RouterListsAsJsonText",
     R"({"log_name":"{dir}/r.log","vq iot router":"r.test","vq iot router v1":"{\"zx\":\"zx.test\",\"cd\":7}"})",
     "r_timeout.log r_v0.log r_v1.log", "r_v0.log", "r_timeout.log", "r_v1.log", "{dir}/", -1, level::info,
     20 * kMiB, 3, router_map{{"cd", "7"}, {"ne", "r.test"}, {"zx", "zx.test"}}},
    {"RouterListsAsOtherText", R"({"log_name":"{dir}/r.log","vq iot router":"r.test","vq iot router v1":"ne=x"})",
     "r_timeout.log r_v0.log r_v1.log", "r_v0.log", "r_timeout.log", "r_v1.log", "{dir}/", -1, level::info,
     20 * kMiB, 3, router_map{{"ne", "r.test"}, {"zx", "r.test"}}},
    {"RouterListsNull", R"({"vq iot router":"r.test","vq iot router v1":null})", "", "", "", "", "", -1,
     level::info, 20 * kMiB, 3, router_map{{"ne", "r.test"}, {"zx", "r.test"}}},
    {"RouterNumberIsItsText", R"({"vq iot router":123})", "", "", "", "", "", -1, level::info, 20 * kMiB, 3,
     router_map{{"ne", "123"}, {"zx", "123"}}},
    {"NullText", nullptr, "", "", "", "", "", -1, level::info, 20 * kMiB, 3, kEmptyRouters},
    {"EmptyObject", "{}", "", "", "", "", "", -1, level::info, 20 * kMiB, 3, kEmptyRouters},
};

// Test names show the case's name, not its bytes.
void PrintTo(const SetupCase& c, std::ostream* os)
{
    *os << c.name;
}

// An empty name stays empty instead of becoming "<dir>/", since a case without a log expects an
// empty path in the configuration.
std::string InDir(const std::string& dir, const char* relative)
{
    return *relative ? dir + "/" + relative : std::string();
}

} // namespace

class SetupTable : public ::testing::TestWithParam<SetupCase> {};

// Checks the reader alone first, so a wrong derivation shows up apart from a wrong set-up, then
// starts the library with the same text, inspects its singletons and tears it down.
TEST_P(SetupTable, StartsWhatTheConfigurationAsksAndStopsIt)
{
    const SetupCase& c = GetParam();
    agenttest::SetupDir dir;
    // With an empty path "{dir}/p2p.log" would turn into "/p2p.log", outside any test folder.
    ASSERT_FALSE(dir.path().empty());
    // The optional keeps a null text apart from an empty one, so that set-up really receives a
    // null pointer in the NullText case.
    const std::optional<std::string> text =
        c.config ? std::optional<std::string>(agenttest::WithDir(c.config, dir.path())) : std::nullopt;

    // What the reader makes of the text.
    vq_p2p_agent::library_config config = vq_p2p_agent::default_library_config();
    // A null text never goes to the reader; the untouched defaults must then match the row.
    if (text) {
        ASSERT_TRUE(vq_p2p_agent::read_library_config(*text, config));
    }
    EXPECT_EQ(config.v0_log_file, InDir(dir.path(), c.v0_file));
    EXPECT_EQ(config.timeout_log_file, InDir(dir.path(), c.timeout_file));
    EXPECT_EQ(config.v1_log_file, InDir(dir.path(), c.v1_file));
    EXPECT_EQ(config.cache_directory, agenttest::WithDir(c.cache_directory, dir.path()));
    EXPECT_EQ(vq_p2p_v1::log::file_size_bytes(config.log_file_size), static_cast<std::uint64_t>(c.file_size_bytes));
    EXPECT_EQ(config.log_file_number, c.file_count);
    EXPECT_EQ(config.routers, c.routers);

    // What set-up does with it.
    ASSERT_EQ(vq_p2p_agent_init(text ? text->c_str() : nullptr), 0);
    vq_p2p_enable_console_log(false);
    EXPECT_TRUE(vq_p2p_agent::library_started());
    // 0 means a blocking call may go ahead from this thread.
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), 0);
    // An exact comparison without waiting: the files must exist when set-up returns, and an extra
    // file fails the case too.
    EXPECT_EQ(dir.files(), c.files);
    EXPECT_EQ(vq_p2p::timeout_log::instance().running(), *c.timeout_file != '\0');
    EXPECT_EQ(vq_p2p_v1::global_config::instance().get_max_fd_number(), c.max_fd_number);
    EXPECT_EQ(vq_p2p_v1::global_config::instance().get_cache_directory(),
              agenttest::WithDir(c.cache_directory, dir.path()));
    {
        // Held only here: the tear-down waits for every holder of a logger.
        const auto v0_logger = vq_p2p::net_log::instance().logger();
        const auto v1_logger = vq_p2p_v1::log::instance().logger();
        ASSERT_TRUE(v0_logger);
        ASSERT_TRUE(v1_logger);
        // The first generation stays at info whatever "log_level" says; only the second generation
        // follows it.
        EXPECT_EQ(v0_logger->level(), level::info);
        EXPECT_EQ(v1_logger->level(), c.v1_level);
    }
    // The start line is written at info, so it is expected only with a file and a level that lets
    // info through. LevelWarn has a file but filters the line out; LevelDebug would pass it but
    // has no file.
    if (*c.v1_file && c.v1_level <= level::info) {
        const std::string v1_path = InDir(dir.path(), c.v1_file);
        // The version is part of the searched text, so it must change here together with the
        // library's. The size counts map entries, empty routers included: 2 for kEmptyRouters, 3
        // for RouterListsAsObject.
        const std::string line = "<vq_p2p_agent_init_v1> vq_p2p_success, version:2025-06-30 2.0.7, router_size:" +
                                 std::to_string(c.routers.size());
        // Polled, because the second generation's log is written by a worker thread and the line
        // may reach the file after set-up has returned.
        EXPECT_TRUE(p2ptest::WaitFor([&] { return p2ptest::ReadFile(v1_path).find(line) != std::string::npos; }, 20s))
            << p2ptest::ReadFile(v1_path);
    }

    // A null text is a valid request to tear down. The checks below need no waiting, as everything
    // must have stopped by the time the call returns.
    EXPECT_EQ(vq_p2p_agent_uninit(nullptr), 0);
    EXPECT_FALSE(vq_p2p_agent::library_started());
    EXPECT_FALSE(vq_p2p::timeout_log::instance().running());
    EXPECT_FALSE(vq_p2p::net_log::instance().logger());
    EXPECT_FALSE(vq_p2p_v1::log::instance().logger());
    // The gate now refuses with the stopped code, not with the one used on library threads.
    EXPECT_EQ(vq_p2p_agent::blocking_call_gate(), vq_p2p_app_stopped);
}

// The row's name becomes the end of the test's name, so GoogleTest needs it unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Configurations, SetupTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });
