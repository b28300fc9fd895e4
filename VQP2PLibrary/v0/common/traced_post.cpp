/*
 * Hands out trace ids from 1 upward; atomic increments keep concurrent callers' ids distinct.
 */
#include "v0/common/traced_post.h"

#include <atomic>

namespace vq_p2p {

int next_trace_id()
{
    static std::atomic<int> s_counter{0};
    return s_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace vq_p2p
