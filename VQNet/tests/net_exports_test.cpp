// The shared library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <set>

#include "exported_symbols.h"
#include "media_fixture.h"

// Checks both directions: each listed function must be exported, and each exported name must carry
// one of the two prefixes. A new function with such a prefix passes without being listed here.
TEST(NetExports, OnlyTheCInterface)
{
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm is not installed";
    bool ok = false;
    const std::set<std::string> exported = vqtest::ExportedSymbols(VQNET_SHARED_LIBRARY, &ok);
    // Stops when the symbols could not be read, as the prefix loop would pass on an empty set.
    ASSERT_TRUE(ok);
    for (const char* name : {"VQNetInit", "VQNetRelease", "VQNetInitLog", "VQNetEnableConsoleLog", "vq_net_init",
                             "vq_net_uninit", "VQNetSearchDev", "VQNetSearchDevPoint2Point", "VQNetStartSearchDevice",
                             "VQNetStopSearchDevice", "VQNetStartBoardCastTool", "VQNetStopBoardCastTool",
                             "VQNetSetNewDevInfoEx", "VQNetSetNewDevInfo", "VQNetStartHttpClient", "VQNetStopHttpClient"})
        EXPECT_EQ(exported.count(name), 1u) << name;
    for (const std::string& name : exported) {
        // rfind with position 0 matches only at the start of the name.
        const bool cInterface = name.rfind("VQNet", 0) == 0 || name.rfind("vq_net_", 0) == 0;
        EXPECT_TRUE(cInterface) << "exported: " << name;
    }
}
