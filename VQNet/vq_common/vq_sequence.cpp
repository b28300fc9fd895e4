/*
 * Defines the two counters at zero, so the first number handed out is 1.
 */
#include "vq_common/vq_sequence.h"

namespace vqnet {

std::atomic<std::uint32_t> message_sequence{0};
std::atomic<std::uint32_t> frame_message_sequence{0};

} // namespace vqnet
