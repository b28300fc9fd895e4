/*
 * Gives first-generation buffers their memory through one process-wide pool object that passes
 * each call to the shared block allocator.
 */
#include "v0/common/buffer_pool.h"

#include "core/common/block_allocator.h"

namespace vq_p2p {

buffer_pool& buffer_pool::instance()
{
    static buffer_pool s_pool;
    return s_pool;
}

unsigned char* buffer_pool::alloc(std::uint64_t size)
{
    return alloc_block(size);
}

void buffer_pool::release(unsigned char* block)
{
    free_block(block);
}

} // namespace vq_p2p
