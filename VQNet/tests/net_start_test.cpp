// VQNetInit and VQNetRelease as the application calls them: the settings file beside the
// executable, a failed start, a start after a release.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_test_util.h"
#include "vq_common/global_config.h"
#include "vq_common/home_path.h"
#include "vq_common/vq_net_log.h"
#include "vq_entries/vq_net_start.h"

namespace {

const char kChildModeVariable[] = "VQNET_TEST_CHILD_MODE";

long VirtualMemoryKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::strtol(line.c_str() + 7, nullptr, 10);
    return -1;
}

// Starts the library as the application does and reports what the start found.
void ReportStart()
{
    const int result = VQNetInit();
    std::printf("init=%d http=%d neterr=%d file=%d dir=[%s] home=[%s]\n", result, gEnableHttpStatus.load() ? 1 : 0,
                gEnableNetErr.load() ? 1 : 0, vqnet::log_file_is_open() ? 1 : 0,
                vqnet::global_config::instance().log_dir().c_str(), get_ios_home_path().c_str());
    vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "line of the child");
    VQNetRelease();
}

// Starts the library while the address space has no room for the io thread's stack, then
// again with room. A fresh process, because the C library keeps the stacks of ended
// threads for reuse.
void ReportFailedStart()
{
    rlimit previous{};
    getrlimit(RLIMIT_AS, &previous);
    rlimit tight = previous;
    tight.rlim_cur = static_cast<rlim_t>(VirtualMemoryKb() + 1024) * 1024;
    setrlimit(RLIMIT_AS, &tight);
    const int failed = VQNetInit();
    setrlimit(RLIMIT_AS, &previous);
    const bool failedCall = vqnet::net_pool().get_io_context().sync_call([] {});
    std::printf("failed=%d started=%d call=%d", failed, vqnet::library_started() ? 1 : 0, failedCall ? 1 : 0);
    const int later = VQNetInit();
    const bool laterCall = vqnet::net_pool().get_io_context().sync_call([] {});
    std::printf(" later=%d started=%d call=%d\n", later, vqnet::library_started() ? 1 : 0, laterCall ? 1 : 0);
    VQNetRelease();
}

// A run of this test program with the variable set does only the one thing asked and
// ends before the tests start.
bool RunChildIfAsked()
{
    const char* mode = std::getenv(kChildModeVariable);
    if (mode == nullptr)
        return false;
    if (std::string(mode) == "failed-start")
        ReportFailedStart();
    else
        ReportStart();
    std::fflush(stdout);
    std::_Exit(0);
}
const bool kChild = RunChildIfAsked();

bool UnderSanitizer()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Runs `program` in the given child mode; its report line.
std::string RunChild(const std::string& program, const char* mode)
{
    setenv(kChildModeVariable, mode, 1);
    int status = -1;
    const std::string out = vqtest::RunCapture({program}, &status);
    unsetenv(kChildModeVariable);
    EXPECT_EQ(status, 0);
    return out;
}

// Runs a copy of this program placed in `folder`, which starts the library there.
std::string RunCopyIn(const std::string& folder)
{
    const std::string copy = folder + "/vqnet_child";
    std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    return RunChild(copy, "start");
}

class NetStart : public ::testing::Test {
protected:
    void SetUp() override { vqnettest::ResetNetLibrary(); }
    void TearDown() override { vqnettest::ResetNetLibrary(); }
};

} // namespace

TEST_F(NetStart, HomePathIsTheExecutablesFolder)
{
    const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    EXPECT_EQ(get_ios_home_path(), exe.substr(0, exe.rfind('/')));
}

TEST_F(NetStart, ReadsTheSettingsFileBesideTheExecutable)
{
    vqtest::TempDir dir;
    const std::string logPath = dir.file("net.log");
    vqnettest::WriteFile(dir.file("VQNet.ini"),
                         "[VQNetLogConig]\nlog_path=" + logPath + "\ngEnableHttpStatus=1\n");
    const std::string report = RunCopyIn(dir.path());
    const std::string canonical = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(report, "init=1 http=1 neterr=0 file=1 dir=[" + dir.path() + "\\] home=[" + canonical + "]\n");

    const std::vector<std::string> lines = vqnettest::ReadLines(logPath);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(vqnettest::kModuleLinePattern))) << lines[0];
    EXPECT_NE(lines[0].find("[info] [http cli] line of the child\n"), std::string::npos) << lines[0];
}

TEST_F(NetStart, StartsWithoutASettingsFile)
{
    vqtest::TempDir dir;
    const std::string report = RunCopyIn(dir.path());
    const std::string canonical = std::filesystem::canonical(dir.path()).string();
    EXPECT_EQ(report, "init=1 http=0 neterr=0 file=0 dir=[] home=[" + canonical + "]\n");
}

TEST_F(NetStart, RepeatedStartIsIgnoredAndReleaseWithoutStartIsHarmless)
{
    EXPECT_EQ(VQNetRelease(), 0);
    EXPECT_EQ(vq_net_uninit(nullptr), 0);
    ASSERT_EQ(VQNetInit(), 1);
    EXPECT_EQ(VQNetInit(), 1);
    EXPECT_TRUE(vqnet::library_started());
    EXPECT_EQ(VQNetRelease(), 0);
    EXPECT_FALSE(vqnet::library_started());
    EXPECT_EQ(VQNetRelease(), 0);
}

// The io thread cannot be created: the start says so and a later start works.
TEST_F(NetStart, FailedStartIsReportedAndALaterStartWorks)
{
    if (UnderSanitizer())
        GTEST_SKIP() << "the address-space limit that makes the thread fail breaks the sanitizer runtime";
    const std::string report = RunChild(std::filesystem::canonical("/proc/self/exe").string(), "failed-start");
    EXPECT_EQ(report, "failed=0 started=0 call=0 later=1 started=1 call=1\n");
}
