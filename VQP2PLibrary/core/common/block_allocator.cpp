/*
 * Passes block requests to a replaceable function and rounds needs up to size classes.
 * `alloc_block` does not round, so a caller wanting a class size asks `block_size_class` first.
 */
#include "core/common/block_allocator.h"

#include <atomic>
#include <cstdlib>

namespace vq_p2p {
namespace {

// Must stay ascending, because the lookup returns the first entry that fits: 129 gives 192.
constexpr std::uint64_t kSizeClasses[] = {
    128,   192,   256,   384,   512,    1024,   2048,   3072,   4096,   8192,   12288,  16384,
    24576, 32768, 49152, 65536, 98304, 131072, 196608, 262144, 393216, 524288, 786432, 1048576,
};
static_assert(sizeof(kSizeClasses) / sizeof(kSizeClasses[0]) == 24, "24 size classes");

unsigned char* system_alloc(std::size_t size)
{
    return static_cast<unsigned char*>(std::malloc(size));
}

std::atomic<block_alloc_fn> g_alloc{&system_alloc};

} // namespace

unsigned char* alloc_block(std::uint64_t size)
{
    if (size == 0 || size >= kBufferBlockLimit)
        return nullptr;
    return g_alloc.load(std::memory_order_acquire)(static_cast<std::size_t>(size));
}

void free_block(unsigned char* block)
{
    std::free(block);
}

block_alloc_fn set_block_alloc(block_alloc_fn fn)
{
    // The returned function can be passed back later to restore the earlier allocator.
    return g_alloc.exchange(fn ? fn : &system_alloc, std::memory_order_acq_rel);
}

std::uint64_t block_size_class(std::uint64_t n)
{
    for (std::uint64_t size : kSizeClasses)
        if (size >= n)
            return size;
    // Above 1048576 the need is returned unrounded; 0 gives 128.
    return n;
}

} // namespace vq_p2p
