/*
 * Carries datagrams between two endpoints by turning each send into zero, one or two delivery
 * events on the loop. send() draws the fate from the seed, then applies blocking, random loss,
 * bursts and the rate queue in that order, and the first that drops the datagram ends the call.
 * What survives gets an arrival time from its queueing, delay, jitter and reordering.
 */
#include "support/sim_link.h"

#include <algorithm>

namespace vq_p2p_test {

namespace {

uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits and scales by 2^-53, giving a value in [0, 1). A probability of 0
// therefore never hits and 1 always does.
double unit(uint64_t& state) { return double(splitmix64(state) >> 11) * (1.0 / 9007199254740992.0); }

} // namespace

datagram_fate fate_of(uint64_t seed, int dir, uint64_t index, const link_profile& p) {
    uint64_t state = seed * 0x100000001b3ull ^ (uint64_t(dir) << 62) ^ index;
    splitmix64(state);
    // Every draw is made in a fixed order whatever the profile says, so changing one probability
    // leaves the other draws of the same datagram as they were.
    datagram_fate f;
    f.lost = unit(state) < p.loss;
    f.burst_draw = unit(state);
    f.duplicated = unit(state) < p.duplicate;
    f.reordered = unit(state) < p.reorder;
    const double j = unit(state);
    // With jitter_ms at 2 the draw is scaled by 2001 and truncated, giving 0 to 2000 microseconds
    // inclusive.
    f.jitter_us = p.jitter_ms ? uint32_t(j * (p.jitter_ms * 1000.0 + 1)) : 0;
    return f;
}

sim_link::sim_link(sim_loop& loop, uint64_t seed, const link_profile& a_to_b, const link_profile& b_to_a)
    : loop_(loop), seed_(seed), profile_{{a_to_b, b_to_a}} {}

void sim_link::send(int from, const uint8_t* data, std::size_t len) {
    const int to = 1 - from;
    const link_profile& p = profile_[from];
    direction_stats& st = stats_[from];
    // The index is used up even when the datagram is dropped, so blocking a direction does not
    // shift the fates of later datagrams.
    const uint64_t index = st.offered++;
    const datagram_fate f = fate_of(seed_, from, index, p);
    const uint64_t now = loop_.now_us();

    if (blocked_[from]) {
        ++st.lost;
        return;
    }
    if (f.lost) {
        ++st.lost;
        lost_idx_[from].push_back(index);
        return;
    }
    if (p.burst_period_ms && p.burst_ms) {
        const uint64_t period = uint64_t(p.burst_period_ms) * 1000;
        const uint64_t t = now;
        // With a period of 1000 ms and bursts of 100 ms, a send at 1050 ms is inside a burst,
        // while one at 50 ms is not, as the first period is free of them.
        if (t >= period && (t % period) < uint64_t(p.burst_ms) * 1000 && f.burst_draw < p.burst_loss) {
            ++st.burst_lost;
            return;
        }
    }

    uint64_t leave = now;
    if (p.rate_bps) {
        auto& q = queue_finish_[from];
        // The queue holds finish times; those already reached have left it, but the datagram still
        // being sent counts towards queue_packets.
        q.erase(std::remove_if(q.begin(), q.end(), [now](uint64_t fin) { return fin <= now; }), q.end());
        if (p.queue_packets && q.size() >= p.queue_packets) {
            ++st.queue_dropped;
            return;
        }
        const uint64_t start = std::max(now, next_free_us_[from]);
        // Transmission time in microseconds, rounded up: 1200 bytes at 1,000,000 bit/s take 9600.
        leave = start + (uint64_t(len) * 8 * 1000000 + p.rate_bps - 1) / p.rate_bps;
        next_free_us_[from] = leave;
        q.push_back(leave);
    }
    uint64_t arrive = leave + uint64_t(p.delay_ms) * 1000 + f.jitter_us;
    if (f.reordered) {
        ++st.reordered;
        arrive += uint64_t(p.reorder_ms) * 1000;
    }
    std::vector<uint8_t> bytes(data, data + len);
    st.bytes += len;
    if (f.duplicated) {
        ++st.duplicated;
        dup_idx_[from].push_back(index);
        deliver_at(to, arrive + 1000, bytes);
    }
    deliver_at(to, arrive, std::move(bytes));
}

void sim_link::deliver_at(int to, uint64_t when_us, std::vector<uint8_t> bytes) {
    // The event captures this link, so the link must outlive the loop's pending events.
    loop_.at_us(when_us, [this, to, b = std::move(bytes)]() {
        ++stats_[1 - to].delivered;
        if (receivers_[to])
            receivers_[to](b.data(), b.size());
    });
}

} // namespace vq_p2p_test
