#pragma once
// Conversation ids for active opens, shared by both generations' multiplexers.

#include <cstdint>
#include <functional>

namespace vq_ptcp {

// A fresh conversation id from the system's random source: non-zero, below 2^31 - 1 and
// not `in_use`. 0 when none could be drawn.
uint32_t draw_conv_id(const std::function<bool(uint32_t)>& in_use);

} // namespace vq_ptcp
