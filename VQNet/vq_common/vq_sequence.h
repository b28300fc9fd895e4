// Process-wide counters of the device protocol.
#pragma once

#include <atomic>
#include <cstdint>

namespace vqnet {

// The library-wide message counter: each request of the jobs, the LAN search and the
// binary login connection takes the value after an atomic increment.
extern std::atomic<std::uint32_t> message_sequence;
// The inner seq of V1 frame messages, likewise incremented before use.
extern std::atomic<std::uint32_t> frame_message_sequence;

inline std::uint32_t next_message_sequence()
{
    return message_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

inline std::uint32_t next_frame_message_sequence()
{
    return frame_message_sequence.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace vqnet
