// The shared library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <set>

#include "exported_symbols.h"
#include "media_fixture.h"

TEST(P2PExports, OnlyTheCInterface)
{
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm is not installed";
    bool ok = false;
    const std::set<std::string> exported = vqtest::ExportedSymbols(VQ_P2P_SHARED_LIBRARY, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(exported.count("vq_p2p_agent_error_code_message"), 1u);
    for (const std::string& name : exported)
        EXPECT_EQ(name.rfind("vq_p2p_", 0), 0u) << "exported: " << name;
}
