/*
 * Draws random 31-bit candidates until one is free, and gives up with 0 when the generator fails
 * or the attempts run out.
 */
#include "core/ptcp/conv_id.h"

#include <openssl/rand.h>

namespace vq_ptcp {

namespace {

// Ids drawn for active opens stay below 2^31 - 1 and are never 0.
constexpr uint32_t kConvIdLimit = 0x7fffffffu;
// Ends the search even if in_use rejects every candidate.
constexpr int kConvIdDrawAttempts = 4096;

uint32_t conv_id_from_bytes(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

uint32_t draw_conv_id(const std::function<bool(uint32_t)>& in_use) {
    for (int i = 0; i < kConvIdDrawAttempts; ++i) {
        uint8_t bytes[4];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return 0;
        // Clearing the top bit turns 0x80000005 into 5, so only 0 and 0x7fffffff remain out of
        // range.
        const uint32_t v = conv_id_from_bytes(bytes) & kConvIdLimit;
        if (v == 0 || v >= kConvIdLimit || in_use(v))
            continue;
        return v;
    }
    return 0;
}

} // namespace vq_ptcp
