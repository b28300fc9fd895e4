// The block source of one generation's pooled buffers: one process-wide object per
// `Generation` (a tag type), so each generation keeps a pool of its own while both share
// this code. It keeps no blocks: each is a plain allocation of block_allocator.h,
// released at once.
#pragma once

#include <cstdint>

#include "core/common/block_allocator.h"

namespace vq_p2p {

template <class Generation>
class block_pool {
public:
    static block_pool& instance()
    {
        static block_pool s_pool;
        return s_pool;
    }

    // A block of exactly `size` bytes; null for 0, for 2^30 or more, or when the allocator
    // has none.
    unsigned char* alloc(std::uint64_t size) { return alloc_block(size); }
    void release(unsigned char* block) { free_block(block); }

    block_pool(const block_pool&) = delete;
    block_pool& operator=(const block_pool&) = delete;

private:
    block_pool() = default;
};

} // namespace vq_p2p
