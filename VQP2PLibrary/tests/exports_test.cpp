// The shared library exports its C interface and nothing else.
#include <gtest/gtest.h>

#include <set>

#include "exported_symbols.h"
#include "media_fixture.h"

// Compares the symbols that the built library exports, as a set, with the names written out here,
// so a missing function fails as well as an internal symbol that slipped out. A change to the
// interface has to change this list and the count after it.
TEST(P2PExports, ExactlyTheCInterface)
{
    if (!vqtest::HaveProgram("nm"))
        GTEST_SKIP() << "nm is not installed";
    bool ok = false;
    const std::set<std::string> exported = vqtest::ExportedSymbols(VQ_P2P_SHARED_LIBRARY, &ok);
    ASSERT_TRUE(ok);
    const std::set<std::string> expected = {
        "vq_p2p_agent_init",
        "vq_p2p_agent_init_v1",
        "vq_p2p_agent_uninit",
        "vq_p2p_agent_error_code_message",
        "vq_p2p_agent_set_log_level",
        "vq_p2p_agent_create_session",
        "vq_p2p_agent_create_session_v1",
        "vq_p2p_agent_destroy_session",
        "vq_p2p_agent_start_connect",
        "vq_p2p_agent_stop_connect",
        "vq_p2p_agent_start_port_mapping",
        "vq_p2p_agent_stop_port_mapping",
        "vq_p2p_agent_status",
        "vq_p2p_agent_check_device_online",
        "vq_p2p_agent_enter_background",
        "vq_p2p_agent_network_status_changed",
        "vq_p2p_set_operator_plmn",
        "vq_p2p_enable_console_log",
    };
    // Guards the list itself: a name entered twice would collapse in the set and leave fewer.
    ASSERT_EQ(expected.size(), 18u);
    EXPECT_EQ(exported, expected);
}
