// The shared library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "media_fixture.h"

TEST(P2PExports, OnlyTheCInterface)
{
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm is not installed";
    int status = -1;
    const std::string out = vqtest::RunCapture({"nm", "-D", "--defined-only", VQ_P2P_SHARED_LIBRARY}, &status);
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
    EXPECT_EQ(exported.count("vq_p2p_agent_error_code_message"), 1u);
    for (const std::string& name : exported)
        EXPECT_EQ(name.rfind("vq_p2p_", 0), 0u) << "exported: " << name;
}
