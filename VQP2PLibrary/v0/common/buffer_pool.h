// Block source of the first generation's buffers: its own process-wide pool.
#pragma once

#include "core/common/block_pool.h"

namespace vq_p2p {

struct first_generation_blocks;
using buffer_pool = block_pool<first_generation_blocks>;

} // namespace vq_p2p
