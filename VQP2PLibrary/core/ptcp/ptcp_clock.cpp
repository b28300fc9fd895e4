/*
 * Folds the seconds and nanoseconds of CLOCK_MONOTONIC into one millisecond count.
 */
#include "core/ptcp/ptcp_clock.h"

#include <time.h>

namespace vq_ptcp {

namespace {

class system_monotonic_clock final : public ptcp_clock {
public:
    uint32_t now_ms() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
        // Wraps to 0 after 2^32 ms, about 49.7 days, so times must be compared by signed
        // difference.
        return static_cast<uint32_t>(ms);
    }
};

} // namespace

ptcp_clock& monotonic_clock() {
    static system_monotonic_clock clock;
    return clock;
}

} // namespace vq_ptcp
