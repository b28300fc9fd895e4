// Block source of the second generation's buffers: its own process-wide pool.
#pragma once

#include "core/common/block_pool.h"

namespace vq_p2p_v1 {

struct second_generation_blocks;
using buffer_pool = vq_p2p::block_pool<second_generation_blocks>;

} // namespace vq_p2p_v1
