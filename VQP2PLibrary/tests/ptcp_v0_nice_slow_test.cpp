// The whole grid against libnice's pseudo-TCP on the simulated link: 8 MiB both ways at
// 2, 40 and 200 ms round trip with 0, 2 and 10 % loss, 10 % reordering and 5 %
// duplication, opened by either side.
#include <gtest/gtest.h>

#include <tuple>

#include "support/ptcp_v0_nice_pair.h"

using namespace vq_p2p_test;

class PtcpV0NiceFullGrid : public ::testing::TestWithParam<std::tuple<uint32_t, double, bool>> {};

TEST_P(PtcpV0NiceFullGrid, TransfersBothWaysWithEqualHashes) {
    nice_pair_options o;
    o.rtt_ms = std::get<0>(GetParam());
    o.loss = std::get<1>(GetParam());
    o.reorder = 0.10;
    o.duplicate = 0.05;
    o.we_open = std::get<2>(GetParam());
    o.nice_fin_ack = o.we_open;
    o.we_send = 8ull << 20;
    o.nice_sends = 8ull << 20;
    o.seed = 11;
    o.limit_ms = 4ull * 3600 * 1000;
    const nice_pair_result r = run_nice_pair(o);
    RecordProperty("run", r.summary);
    EXPECT_TRUE(r.transferred) << r.summary;
    EXPECT_EQ(r.window_violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Grid, PtcpV0NiceFullGrid,
                         ::testing::Combine(::testing::Values(2u, 40u, 200u), ::testing::Values(0.0, 0.02, 0.10),
                                            ::testing::Bool()));
