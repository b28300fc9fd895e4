#pragma once
// The round-trip estimate of both engine generations: smoothed round trip and its
// variance from each sample (weights 1/8 and 1/4, as TCP's), and the retransmission
// timeout they give within the generation's bounds.

#include <cstdint>

namespace vq_ptcp {

struct rtt_estimate {
    uint32_t srtt_ms = 0;    // 0 until the first sample
    uint32_t rttvar_ms = 0;

    // Takes one sample of `rtt_ms`; returns the retransmission timeout, srtt + 4 * rttvar
    // (at least 1 above srtt) clamped to [min_rto, max_rto].
    uint32_t sample(uint32_t rtt_ms, uint32_t min_rto, uint32_t max_rto);
};

} // namespace vq_ptcp
