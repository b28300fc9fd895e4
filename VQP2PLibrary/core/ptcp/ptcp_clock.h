#pragma once
// The pseudo-TCP engines read time only through this seam: milliseconds of the monotonic
// clock truncated to 32 bits. Tests pass a virtual clock and move it themselves.

#include <cstdint>

namespace vq_ptcp {

class ptcp_clock {
public:
    virtual ~ptcp_clock() = default;
    virtual uint32_t now_ms() = 0;
};

// The process-wide monotonic clock (CLOCK_MONOTONIC, milliseconds, truncated).
ptcp_clock& monotonic_clock();

} // namespace vq_ptcp
