/*
 * Folds each round-trip sample into the running estimate and derives the timeout from it.
 */
#include "core/ptcp/rtt_estimator.h"

#include <algorithm>

namespace vq_ptcp {

uint32_t rtt_estimate::sample(uint32_t rtt_ms, uint32_t min_rto, uint32_t max_rto) {
    if (srtt_ms == 0) {
        srtt_ms = rtt_ms;
        rttvar_ms = rtt_ms / 2;
    } else {
        // With srtt 100, rttvar 50 and a sample of 140, delta is 40, rttvar 47, srtt 105 and the
        // timeout 105 + 188 = 293 before clamping. Delta needs the old srtt, so srtt is updated
        // last.
        const uint32_t delta = rtt_ms > srtt_ms ? rtt_ms - srtt_ms : srtt_ms - rtt_ms;
        rttvar_ms = uint32_t((3ull * rttvar_ms + delta) / 4);
        srtt_ms = uint32_t((7ull * srtt_ms + rtt_ms) / 8);
    }
    const uint64_t var = rttvar_ms ? 4ull * rttvar_ms : 1;
    const uint64_t rto = std::min<uint64_t>(uint64_t(srtt_ms) + var, max_rto);
    return uint32_t(std::max<uint64_t>(rto, min_rto));
}

} // namespace vq_ptcp
