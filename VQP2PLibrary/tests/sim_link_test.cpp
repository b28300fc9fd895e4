// The simulated link: a datagram's fate follows from the seed and its index alone, the
// delays and the rate are what was set.
#include <gtest/gtest.h>

#include <vector>

#include "support/sim_link.h"

using namespace vq_p2p_test;

namespace {

struct arrival {
    uint64_t index;
    uint64_t at_us;
};

std::vector<arrival> run(uint64_t seed, const link_profile& p, int count, uint64_t spacing_us) {
    sim_loop loop;
    sim_link link(loop, seed, p, link_profile{});
    std::vector<arrival> got;
    link.set_receiver(1, [&](const uint8_t* d, std::size_t) {
        uint64_t idx = 0;
        memcpy(&idx, d, sizeof idx);
        got.push_back({idx, loop.now_us()});
    });
    for (int i = 0; i < count; ++i) {
        loop.at_us(uint64_t(i) * spacing_us, [&link, i]() {
            uint64_t idx = uint64_t(i);
            uint8_t b[100] = {0};
            memcpy(b, &idx, sizeof idx);
            link.send(0, b, sizeof b);
        });
    }
    while (loop.run_one()) {
    }
    return got;
}

} // namespace

TEST(SimLink, FateDependsOnSeedAndIndexOnly) {
    link_profile p;
    p.delay_ms = 10;
    p.loss = 0.1;
    p.duplicate = 0.05;
    p.reorder = 0.1;
    p.jitter_ms = 3;
    const int n = 5000;
    // Two different send rhythms: the same datagrams are lost, copied and held back.
    const auto a = run(42, p, n, 1000);
    const auto b = run(42, p, n, 37);
    std::vector<int> seen_a(n), seen_b(n);
    for (const arrival& x : a)
        ++seen_a[x.index];
    for (const arrival& x : b)
        ++seen_b[x.index];
    EXPECT_EQ(seen_a, seen_b);
    int lost = 0, dup = 0;
    for (int i = 0; i < n; ++i) {
        const datagram_fate f = fate_of(42, 0, uint64_t(i), p);
        EXPECT_EQ(seen_a[i], f.lost ? 0 : (f.duplicated ? 2 : 1)) << i;
        lost += f.lost;
        dup += !f.lost && f.duplicated;
    }
    EXPECT_NEAR(lost, n * 0.1, n * 0.02);
    EXPECT_NEAR(dup, n * 0.9 * 0.05, n * 0.015);
    // Delay: each arrival is the send time plus the delay, its jitter and any hold-back.
    for (const arrival& x : a) {
        const datagram_fate f = fate_of(42, 0, x.index, p);
        const uint64_t base = x.index * 1000 + 10000 + f.jitter_us + (f.reordered ? 10000 : 0);
        EXPECT_TRUE(x.at_us == base || x.at_us == base + 1000) << x.index;
    }
    // Another seed picks other datagrams.
    const auto c = run(43, p, n, 1000);
    std::vector<int> seen_c(n);
    for (const arrival& x : c)
        ++seen_c[x.index];
    EXPECT_NE(seen_a, seen_c);
}

TEST(SimLink, RateAndBoundedQueue) {
    link_profile p;
    p.rate_bps = 8000000; // 100-byte datagram: 100 us each
    p.queue_packets = 32;
    // 100 datagrams at once: 32 queue, the rest are dropped.
    const auto a = run(1, p, 100, 0);
    ASSERT_EQ(a.size(), 32u);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_EQ(a[i].at_us, (i + 1) * 100);
    // Spaced at the rate: nothing is dropped.
    EXPECT_EQ(run(1, p, 100, 100).size(), 100u);
}

TEST(SimLink, PeriodicBursts) {
    link_profile p;
    p.burst_loss = 1.0;
    p.burst_ms = 200;
    p.burst_period_ms = 1000;
    const auto a = run(1, p, 3000, 1000); // one per ms over 3 s
    EXPECT_EQ(a.size(), 3000u - 400u);
    for (const arrival& x : a) {
        const uint64_t ms = x.index;
        EXPECT_FALSE(ms >= 1000 && ms % 1000 < 200) << ms;
    }
}
