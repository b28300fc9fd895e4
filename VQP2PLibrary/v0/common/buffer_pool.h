// Block source of the first generation's buffers: one process-wide object that keeps no
// blocks (each is a plain allocation, released at once).
#pragma once

#include <cstdint>

namespace vq_p2p {

class buffer_pool {
public:
    static buffer_pool& instance();

    // A block of exactly `size` bytes; null for 0, for 2^30 or more, or when the allocator
    // has none.
    unsigned char* alloc(std::uint64_t size);
    void release(unsigned char* block);

private:
    buffer_pool() = default;
};

} // namespace vq_p2p
