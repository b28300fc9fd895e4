// The first generation's channels against libnice's pseudo-TCP on the simulated link: the
// connect exchange both ways (including libnice's own 31-byte connect, which our rule
// resets), window scaling, a closed window with a slow reader, and transfers under loss,
// reordering and duplication. The full grid of conditions is in the slow set.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/ptcp_v0_nice_pair.h"

using namespace vq_p2p_test;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::vector<uint8_t> connect_data(const std::vector<uint8_t>& datagram) {
    return datagram.size() > 24 ? std::vector<uint8_t>(datagram.begin() + 24, datagram.end())
                                : std::vector<uint8_t>();
}

} // namespace

TEST(PtcpV0Nice, WeOpenLibniceAcceptsBothConnectsAre28Bytes) {
    nice_pair_options o;
    o.we_open = true;
    o.we_send = 256 * 1024;
    o.nice_sends = 256 * 1024;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    ASSERT_TRUE(r.transferred) << r.summary;
    ASSERT_EQ(r.our_first.size(), 28u);
    EXPECT_EQ(r.our_first[13], 0x02);
    EXPECT_EQ(connect_data(r.our_first), (std::vector<uint8_t>{0x00, 0x03, 0x01, 0x00}));
    // Reading our option list (no FIN-ACK option) turned libnice's off: its reply is ours.
    ASSERT_EQ(r.nice_first.size(), 28u);
    EXPECT_EQ(r.nice_first[13] & 0x02, 0x02);
    EXPECT_EQ(connect_data(r.nice_first), (std::vector<uint8_t>{0x00, 0x03, 0x01, 0x00}));
    EXPECT_TRUE(r.our_closed);
    EXPECT_TRUE(r.nice_closed) << "our closing reset reaches libnice";
    EXPECT_EQ(r.window_violations, 0u);
}

TEST(PtcpV0Nice, LibniceOpensWithoutFinAckAndAPassiveConversationOpens) {
    nice_pair_options o;
    o.we_open = false;
    o.nice_fin_ack = false;
    o.we_send = 256 * 1024;
    o.nice_sends = 256 * 1024;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    ASSERT_TRUE(r.transferred) << r.summary;
    EXPECT_TRUE(r.passive_opened);
    ASSERT_EQ(r.nice_first.size(), 28u);
    EXPECT_TRUE(r.our_closed);
}

TEST(PtcpV0Nice, LibnicesOwn31ByteConnectIsStrayAndReset) {
    nice_pair_options o;
    o.we_open = false;
    o.nice_fin_ack = true;
    o.open_only = true;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    ASSERT_EQ(r.nice_first.size(), 31u) << "libnice adds its FIN-ACK option";
    EXPECT_FALSE(r.passive_opened);
    ASSERT_GE(r.our_resets, 1u);
    const std::vector<uint8_t> want{0, 0, 0, 77, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(r.first_reset, want);
    EXPECT_TRUE(r.nice_closed);
    EXPECT_EQ(r.nice_close_error, uint32_t(ECONNRESET));
}

TEST(PtcpV0Nice, LibnicesWindowScaleLetsUsKeepMoreThan64KiBInFlight) {
    nice_pair_options o;
    o.rtt_ms = 200;
    o.nice_rcv_buf = 262144;
    o.we_send = 4 * kMiB;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    ASSERT_TRUE(r.transferred) << r.summary;
    EXPECT_EQ(r.our_snd_wscale, 3);
    EXPECT_GT(r.our_max_in_flight, 65535u);
    EXPECT_LE(r.our_max_in_flight, r.our_send_ring);
    EXPECT_EQ(r.window_violations, 0u);
}

TEST(PtcpV0Nice, ASlowReaderClosesItsWindowWeProbeAndResume) {
    nice_pair_options o;
    o.rtt_ms = 40;
    o.we_send = 256 * 1024;
    o.slow_read_bytes = 1024;
    o.slow_read_ms = 50;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    ASSERT_TRUE(r.transferred) << r.summary;
    EXPECT_GT(r.probes, 0u);
    EXPECT_EQ(r.window_violations, 0u);
    EXPECT_TRUE(r.our_closed);
}

// libnice announces the reopening of its window only when it was 0: a reader that leaves
// it just under one of our (whole) segments is answered by our window probe after a
// retransmission timeout, so 2 MiB read at 2 MiB/s take about 4.3 s of virtual time;
// waiting for the idle tick of 4 s at each stall takes about 8.3 s.
TEST(PtcpV0Nice, AWindowLeftUnderOneSegmentIsProbedWithoutWaitingForTheIdleTick) {
    nice_pair_options o;
    o.rtt_ms = 2;
    o.we_send = 2 * kMiB;
    o.slow_read_bytes = 16 * 1024;
    o.slow_read_ms = 8;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    ASSERT_TRUE(r.transferred) << r.summary;
    EXPECT_GT(r.probes, 0u) << "the window was left under one segment";
    EXPECT_LT(r.virtual_ms, 6000u) << r.summary;
    EXPECT_EQ(r.window_violations, 0u);
}

struct grid_row {
    uint32_t rtt_ms;
    double loss;
    bool we_open;
};

class PtcpV0NiceGrid : public ::testing::TestWithParam<grid_row> {};

// A subset of the grid in the default run: both opening sides, both directions at once,
// loss with 10 % reordering and 5 % duplication.
TEST_P(PtcpV0NiceGrid, TransfersBothWaysWithEqualHashes) {
    const grid_row row = GetParam();
    nice_pair_options o;
    o.rtt_ms = row.rtt_ms;
    o.loss = row.loss;
    o.reorder = 0.10;
    o.duplicate = 0.05;
    o.we_open = row.we_open;
    o.nice_fin_ack = !row.we_open ? false : true;
    o.we_send = 1 * kMiB;
    o.nice_sends = 1 * kMiB;
    o.seed = 7;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    EXPECT_TRUE(r.transferred) << r.summary;
    EXPECT_EQ(r.window_violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Default, PtcpV0NiceGrid,
                         ::testing::Values(grid_row{40, 0.02, true}, grid_row{40, 0.02, false},
                                           grid_row{2, 0.10, true}));

