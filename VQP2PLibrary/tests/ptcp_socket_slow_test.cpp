// The longer real-socket runs: the independent Python peer opening to our ptcp_peer.
#include <gtest/gtest.h>

#include "support/byte_pattern.h"
#include "support/ptcp_socket_rig.h"

using namespace vq_p2p_test;

// Sends 4 MiB each way between two peer processes, ours accepting and the Python one connecting,
// across a delaying, lossy, reordering and duplicating proxy.
TEST(PtcpSocketsSlow, PythonPeerConnectsToOurPeer) {
    ASSERT_FALSE(ptcp_peer_path().empty()) << "ptcp_peer is built with the tests";
    const uint64_t bytes = 4 * 1024 * 1024;
    const socket_run r = run_through_proxy(
        peer_kind::ours, peer_kind::python, bytes,
        {"--seed", "6", "--delay-ms", "10", "--loss", "0.02", "--reorder", "0.05", "--dup", "0.01"}, 180000);
    ASSERT_TRUE(r.proxy_started);
    EXPECT_EQ(r.connecting.exit_code, 0) << r.connecting.output;
    EXPECT_EQ(r.accepting.exit_code, 0) << r.accepting.output;
    // Each side reports the hash of what it received, so the digests cross over: the connecting
    // side sends seed 1, the accepting side seed 2.
    EXPECT_EQ(r.accepting.sha256, pattern_sha256(1, bytes));
    EXPECT_EQ(r.connecting.sha256, pattern_sha256(2, bytes));
}
