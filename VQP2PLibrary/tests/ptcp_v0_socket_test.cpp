// The first generation's pseudo-TCP over real UDP sockets on loopback, through the
// impairment proxy (20 ms round trip, 2 % loss, 5 % reordering): ptcp_peer --gen v0 with
// libnice's pseudo-TCP (nice_ptcp_peer) in both roles, and with itself. The default set
// moves 1 MiB each way; the slow build of this file (VQ_PTCP_V0_SOCKET_SLOW) 4 MiB.
#include <gtest/gtest.h>

#include "support/byte_pattern.h"
#include "support/ptcp_socket_rig.h"

using namespace vq_p2p_test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;
#ifdef VQ_PTCP_V0_SOCKET_SLOW
constexpr uint64_t kBytes = 4 * MiB;
#else
constexpr uint64_t kBytes = 1 * MiB;
#endif

const std::vector<std::string> kImpaired{"--seed", "5", "--delay-ms", "10", "--loss", "0.02", "--reorder", "0.05"};

void expect_run(peer_kind accepting, peer_kind connecting, uint64_t bytes,
                const std::vector<std::string>& accepting_extra = {},
                const std::vector<std::string>& connecting_extra = {}) {
    ASSERT_FALSE(ptcp_peer_path().empty()) << "ptcp_peer is built with the tests";
    ASSERT_FALSE(nice_peer_path().empty());
    const socket_run r =
        run_through_proxy(accepting, connecting, bytes, kImpaired, 120000, 1, accepting_extra, connecting_extra);
    ASSERT_TRUE(r.proxy_started);
    EXPECT_EQ(r.connecting.exit_code, 0) << r.connecting.output;
    EXPECT_EQ(r.accepting.exit_code, 0) << r.accepting.output;
    // The connecting side sends the pattern of seed 1, the accepting side that of seed 2.
    EXPECT_EQ(r.accepting.received, bytes);
    EXPECT_EQ(r.connecting.received, bytes);
    EXPECT_EQ(r.accepting.sha256, pattern_sha256(1, bytes));
    EXPECT_EQ(r.connecting.sha256, pattern_sha256(2, bytes));
}

} // namespace

TEST(PtcpV0Sockets, OurPeerConnectsLibniceAccepts) { expect_run(peer_kind::nice, peer_kind::ours_v0, kBytes); }

// libnice opening with its FIN-ACK option would send a 31-byte connect, which our
// multiplexer resets: it opens without.
TEST(PtcpV0Sockets, LibniceConnectsOurPeerAccepts) {
    expect_run(peer_kind::ours_v0, peer_kind::nice, kBytes, {}, {"--fin-ack", "0"});
}

#ifdef VQ_PTCP_V0_SOCKET_SLOW
TEST(PtcpV0Sockets, OurPeerWithItself) { expect_run(peer_kind::ours_v0, peer_kind::ours_v0, kBytes); }
#endif
