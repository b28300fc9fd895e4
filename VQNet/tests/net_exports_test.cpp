// The shared library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "media_fixture.h"

TEST(NetExports, OnlyTheCInterface)
{
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm is not installed";
    int status = -1;
    const std::string out = vqtest::RunCapture({"nm", "-D", "--defined-only", VQNET_SHARED_LIBRARY}, &status);
    ASSERT_EQ(status, 0);
    std::set<std::string> exported;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (!name.empty())
            exported.insert(name);
    }
    for (const char* name : {"VQNetInit", "VQNetRelease", "VQNetInitLog", "VQNetEnableConsoleLog", "vq_net_init",
                             "vq_net_uninit"})
        EXPECT_EQ(exported.count(name), 1u) << name;
    for (const std::string& name : exported) {
        const bool cInterface = name.rfind("VQNet", 0) == 0 || name.rfind("vq_net_", 0) == 0;
        EXPECT_TRUE(cInterface) << "exported: " << name;
    }
}
