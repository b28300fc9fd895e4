// Whole transfers between two engines over the simulated link on the virtual clock: both
// directions at once, every byte checked by its SHA-256, no datagram over the MTU.
#include <gtest/gtest.h>

#include <chrono>

#include "support/ptcp_sim_pair.h"

using namespace vq_p2p_test;

namespace {

// Runs a pair of engines over a chosen link until both sides are done and compares the hash of
// what each received with the expected one. The profile helpers build on each other, and
// expect_transfer turns one row into a full run with its checks. The later tests set up the pair
// themselves to look at repeatability, wraparound and datagram size. Run limits are virtual
// milliseconds, not real time.
constexpr uint64_t MiB = 1024 * 1024;

struct transfer_row {
    // Borrowed, not copied: the text must outlive the row's use.
    const char* name;
    link_profile link;
    uint64_t bytes;
};

link_profile clean(uint32_t rtt_ms) {
    link_profile p;
    // The profile is applied to each direction, so half the round trip goes here: 40 gives 20 ms
    // each way.
    p.delay_ms = rtt_ms / 2;
    return p;
}

link_profile lossy(double loss) {
    link_profile p = clean(40);
    p.loss = loss;
    return p;
}

void expect_transfer(const transfer_row& r, uint64_t seed = 7) {
    SCOPED_TRACE(r.name);
    sim_pair_options opt;
    opt.send_bytes[0] = opt.send_bytes[1] = r.bytes;
    opt.seed = seed;
    ptcp_sim_pair pair(opt, r.link, r.link);
    const auto t0 = std::chrono::steady_clock::now();
    // The limit is four virtual hours, 14,400,000 ms; a stalled transfer ends here and prints both
    // received counts.
    ASSERT_TRUE(pair.run(4ull * 3600 * 1000)) << "received " << pair.received(0) << " / " << pair.received(1);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(pair.received_sha256(0), pair.expected_sha256(0));
    EXPECT_EQ(pair.received_sha256(1), pair.expected_sha256(1));
    EXPECT_LE(pair.largest_datagram(), 1400u);
    // The ends close differently: side 0 reports the reset it sent, side 1 the one it received.
    EXPECT_STREQ(pair.engine(0)->close_reason(), "rst");
    EXPECT_STREQ(pair.engine(1)->close_reason(), "rcvrst");
    std::printf("[ %-28s ] %6.1f s virtual, %5.2f s real, %llu datagrams, rto %u\n", r.name,
                pair.loop().clock().elapsed_ms() / 1000.0, secs, (unsigned long long)pair.datagrams(),
                pair.engine(0)->rx_rto());
}

} // namespace

TEST(PtcpTransfer, SixteenMiBEachWayClean) {
    for (uint32_t rtt : {2u, 40u, 200u}) {
        const std::string name = "clean " + std::to_string(rtt) + " ms";
        expect_transfer({name.c_str(), clean(rtt), 16 * MiB});
    }
}

TEST(PtcpTransfer, SixteenMiBEachWayImpaired) {
    std::vector<transfer_row> rows;
    rows.push_back({"1 % loss", lossy(0.01), 16 * MiB});
    rows.push_back({"5 % loss", lossy(0.05), 16 * MiB});
    rows.push_back({"10 % loss", lossy(0.10), 16 * MiB});
    link_profile reorder = clean(40);
    reorder.reorder = 0.10;
    reorder.jitter_ms = 2;
    rows.push_back({"10 % reordering", reorder, 16 * MiB});
    link_profile dup = clean(40);
    dup.duplicate = 0.05;
    rows.push_back({"5 % duplication", dup, 16 * MiB});
    link_profile burst = clean(40);
    burst.burst_loss = 0.30;
    burst.burst_ms = 200;
    burst.burst_period_ms = 2000;
    rows.push_back({"200 ms bursts of 30 % loss", burst, 16 * MiB});
    link_profile rate = clean(40);
    rate.rate_bps = 20000000;
    rate.queue_packets = 32;
    rows.push_back({"20 Mbit/s, 32-datagram queue", rate, 16 * MiB});
    for (const transfer_row& r : rows)
        expect_transfer(r);
}

TEST(PtcpTransfer, SameSeedSameSegmentTrace) {
    link_profile p = lossy(0.05);
    p.reorder = 0.05;
    p.duplicate = 0.02;
    p.jitter_ms = 3;
    uint64_t hashes[3], counts[3];
    for (int i = 0; i < 3; ++i) {
        sim_pair_options opt;
        opt.send_bytes[0] = opt.send_bytes[1] = 2 * MiB;
        // Runs 0 and 1 share seed 11 and must match; run 2 takes seed 12 and must differ, which
        // shows that the seed really has an effect.
        opt.seed = i < 2 ? 11 : 12;
        ptcp_sim_pair pair(opt, p, p);
        ASSERT_TRUE(pair.run(3600 * 1000));
        hashes[i] = pair.trace_hash();
        counts[i] = pair.datagrams();
    }
    EXPECT_EQ(hashes[0], hashes[1]);
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_NE(hashes[0], hashes[2]);
}

// Both sides' sequence numbers and the clock start just below 2^32: the transfer crosses
// every wrap.
TEST(PtcpTransfer, CrossesTheSequenceAndClockWraps) {
    sim_pair_options opt;
    opt.send_bytes[0] = opt.send_bytes[1] = MiB;
    // Side 0 passes 2^32 after 300,001 of its 1,048,576 bytes and ends near 748,575, below the
    // 0x00200000 tested later; side 1 wraps after 5,001.
    opt.seq_start[0] = 0xffffffffu - 300000;
    opt.seq_start[1] = 0xffffffffu - 5000;
    opt.clock_start = 0xffffffffu - 2000;
    link_profile p = lossy(0.02);
    p.reorder = 0.02;
    ptcp_sim_pair pair(opt, p, p);
    pair.keep_trace(true);
    ASSERT_TRUE(pair.run(3600 * 1000));
    EXPECT_LT(pair.engine(0)->snd_nxt(), 0x00200000u); // wrapped
    EXPECT_LT(pair.engine(1)->snd_nxt(), 0x00200000u);
    EXPECT_LT(pair.loop().clock().now_ms(), 0x10000000u);
    // The clock reaches 0 at 2001 ms, so more than 2000 elapsed proves that it wrapped.
    EXPECT_GT(pair.loop().clock().elapsed_ms(), 2000u);
    EXPECT_GT(pair.engine(0)->srtt(), 0u);
    // A round trip computed wrongly across the clock's wrap would come out huge; the link's own
    // delay is 40 ms.
    EXPECT_LE(pair.engine(0)->srtt(), 1000u);
}

TEST(PtcpTransfer, OneWriteOutstandingWithHeadRoom) {
    sim_pair_options opt;
    opt.send_bytes[0] = 4 * MiB;
    opt.send_bytes[1] = MiB;
    opt.sd_limit = true;
    opt.head_size = 8;
    ptcp_sim_pair pair(opt, lossy(0.02), lossy(0.02));
    ASSERT_TRUE(pair.run(3600 * 1000));
    // The 8 bytes of head room come out of the MTU: at most 1392 remain for header and data.
    EXPECT_LE(pair.largest_datagram(), 1400u - 8u);
}
