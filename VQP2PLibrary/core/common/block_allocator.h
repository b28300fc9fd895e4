// Where the blocks of the pooled buffers come from. Each generation's pool is a thin
// front over these functions: blocks are plain allocations, released at once; nothing is
// kept. The allocation function can be replaced (tests make it fail) and is read
// atomically, so a replacement is safe while io threads allocate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq_p2p {

// Largest block a pool hands out is one byte less than this (2^30).
constexpr std::uint64_t kBufferBlockLimit = 1ull << 30;

using block_alloc_fn = unsigned char* (*)(std::size_t size);

// A block of exactly `size` bytes, or null when `size` is 0, reaches kBufferBlockLimit,
// or the allocation function has none to give.
unsigned char* alloc_block(std::uint64_t size);
void free_block(unsigned char* block);

// Replaces the allocation function of both generations; null restores the system
// allocator. Returns the one it replaced. A replacement must return blocks that
// free_block can release (std::malloc-compatible).
block_alloc_fn set_block_alloc(block_alloc_fn fn);

// The block size for a need of `n` bytes: the first of the 24 size classes (128 bytes to
// 1 MiB) that holds it, or exactly `n` beyond 1 MiB.
std::uint64_t block_size_class(std::uint64_t n);

} // namespace vq_p2p
