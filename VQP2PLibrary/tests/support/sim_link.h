#pragma once
// A simulated datagram link between two endpoints (0 and 1) on the virtual clock. Each
// direction has its own impairments: delay, jitter, Bernoulli loss, periodic loss bursts,
// duplication, reordering and a rate with a bounded queue. A datagram's fate (lost,
// copied, held back, its jitter) is a pure function of the seed, its direction and its
// index in that direction, so two runs with one seed treat the same datagrams alike.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "support/sim_loop.h"

namespace vq_p2p_test {

struct link_profile {
    uint32_t delay_ms = 0;        // one way
    uint32_t jitter_ms = 0;       // extra delay drawn from [0, jitter_ms]
    double loss = 0;              // Bernoulli loss
    double burst_loss = 0;        // loss inside a burst
    uint32_t burst_ms = 0;        // bursts last burst_ms ...
    uint32_t burst_period_ms = 0; // ... and start every burst_period_ms (first at one period)
    double duplicate = 0;         // a copy follows 1 ms later
    double reorder = 0;           // held back by reorder_ms, so later datagrams overtake it
    uint32_t reorder_ms = 10;
    uint64_t rate_bps = 0;        // 0: unlimited
    uint32_t queue_packets = 0;   // datagrams waiting for the rate (0: unbounded)
};

// The fate the seed gives datagram `index` of direction `dir`.
struct datagram_fate {
    bool lost = false;         // Bernoulli loss
    double burst_draw = 1.0;   // lost in a burst when below burst_loss
    bool duplicated = false;
    bool reordered = false;
    uint32_t jitter_us = 0;
};
datagram_fate fate_of(uint64_t seed, int dir, uint64_t index, const link_profile& p);

struct direction_stats {
    uint64_t offered = 0, lost = 0, burst_lost = 0, queue_dropped = 0, duplicated = 0, reordered = 0,
             delivered = 0, bytes = 0;
};

class sim_link {
public:
    using receiver = std::function<void(const uint8_t* data, std::size_t len)>;

    sim_link(sim_loop& loop, uint64_t seed, const link_profile& a_to_b, const link_profile& b_to_a);

    void set_receiver(int endpoint, receiver r) { receivers_[endpoint] = std::move(r); }
    // Sends a datagram from `endpoint` to the other one.
    void send(int endpoint, const uint8_t* data, std::size_t len);
    // Blocks a direction completely (every datagram lost) while set.
    void set_blocked(int from, bool blocked) { blocked_[from] = blocked; }

    const direction_stats& stats(int from) const { return stats_[from]; }
    // Indexes of the datagrams lost (Bernoulli) and copied, per direction, in order.
    const std::vector<uint64_t>& lost_indexes(int from) const { return lost_idx_[from]; }
    const std::vector<uint64_t>& duplicated_indexes(int from) const { return dup_idx_[from]; }

private:
    void deliver_at(int to, uint64_t when_us, std::vector<uint8_t> bytes);

    sim_loop& loop_;
    uint64_t seed_;
    std::array<link_profile, 2> profile_;
    std::array<receiver, 2> receivers_;
    std::array<direction_stats, 2> stats_{};
    std::array<bool, 2> blocked_{{false, false}};
    std::array<uint64_t, 2> next_free_us_{{0, 0}};
    std::array<std::vector<uint64_t>, 2> queue_finish_;
    std::array<std::vector<uint64_t>, 2> lost_idx_, dup_idx_;
};

} // namespace vq_p2p_test
