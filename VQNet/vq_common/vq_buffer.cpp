/*
 * Keeps unread bytes between m_read and m_write of one malloc block, with m_read <= m_write <=
 * m_capacity; the index updates refuse any step that would break this. Room is made in the
 * cheapest way that works: the free end, then moving the unread bytes to the front, then a larger
 * block. A caller that writes directly first calls ensure_writeable_bytes, writes at write_ptr(),
 * then calls update_write_index. Pointers taken before ensure_writeable_bytes or append may be
 * stale afterwards.
 */
#include "vq_common/vq_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace vq {

namespace {
std::atomic<int> g_failing_allocs{0};
} // namespace

buffer_pool& buffer_pool::instance()
{
    static buffer_pool pool;
    return pool;
}

std::uint8_t* buffer_pool::alloc(std::size_t size)
{
    if (size == 0 || size > kMaxBlock)
        return nullptr;
    int failing = g_failing_allocs.load();
    while (failing > 0) {
        // A lost exchange reloads `failing`, so threads allocating at once use up each count once
        // and never take it below zero.
        if (g_failing_allocs.compare_exchange_weak(failing, failing - 1))
            return nullptr;
    }
    return static_cast<std::uint8_t*>(std::malloc(size));
}

void buffer_pool::free(std::uint8_t* block)
{
    std::free(block);
}

void buffer_pool::fail_next_allocs_for_tests(int count)
{
    g_failing_allocs.store(count);
}

const std::size_t buffer::kSizeClasses[buffer::kClassCount] = {
    128,    192,    256,    384,    512,    1024,   2048,   3072,
    4096,   8192,   12288,  16384,  24576,  32768,  49152,  65536,
    98304,  131072, 196608, 262144, 393216, 524288, 786432, 1048576,
};

std::uint64_t buffer::class_size_for(std::uint64_t n)
{
    for (std::size_t size : kSizeClasses) {
        if (size >= n)
            return size;
    }
    return n;
}

buffer::~buffer()
{
    release();
}

buffer::buffer(buffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_read(std::exchange(other.m_read, 0)),
      m_write(std::exchange(other.m_write, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{
}

buffer& buffer::operator=(buffer&& other) noexcept
{
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_read = std::exchange(other.m_read, 0);
        m_write = std::exchange(other.m_write, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

// Leaves indexes and capacity as they are: the move assignment overwrites them at once, and the
// destructor needs them no more.
void buffer::release()
{
    if (m_data) {
        buffer_pool::instance().free(m_data);
        m_data = nullptr;
    }
}

int buffer::ensure_writeable_bytes(std::uint64_t n)
{
    if (!m_data) {
        m_read = 0;
        m_write = 0;
        const std::uint64_t size = class_size_for(n);
        m_data = size <= buffer_pool::kMaxBlock ? buffer_pool::instance().alloc(size) : nullptr;
        // A failed first growth holds no block, so it holds no capacity either.
        m_capacity = m_data ? size : 0;
        return m_data ? 0 : kNoBlock;
    }
    if (writeable_bytes() >= n)
        return 0;
    const std::uint64_t unread = readable_bytes();
    // With capacity 128, read 100, write 120 and n = 50, only 8 bytes are free at the end, but 128
    // - 20 covers 50, so the 20 unread bytes move to the front. The ranges may overlap, hence
    // memmove.
    if (m_capacity - unread >= n) {
        std::memmove(m_data, m_data + m_read, unread);
        m_write = unread;
        m_read = 0;
        return 0;
    }
    // Written as a subtraction because unread + n could wrap for a huge n; unread itself never
    // exceeds kMaxBlock.
    if (n > buffer_pool::kMaxBlock - unread)
        return kNoBlock;
    const std::uint64_t size = class_size_for(unread + n);
    // The new block is had before the old one is freed, so a failure leaves the unread bytes in
    // place.
    std::uint8_t* block = buffer_pool::instance().alloc(size);
    if (!block)
        return kNoBlock;
    if (unread)
        std::memcpy(block, m_data + m_read, unread);
    buffer_pool::instance().free(m_data);
    m_data = block;
    m_write = unread;
    m_read = 0;
    m_capacity = size;
    return 0;
}

int buffer::append(const void* bytes, std::uint64_t n)
{
    if (!bytes || n == 0)
        return 0;
    const int rc = ensure_writeable_bytes(n);
    if (rc != 0)
        return rc;
    // `bytes` must not point into this buffer, as the call above may have moved or freed its
    // block.
    std::memcpy(m_data + m_write, bytes, n);
    m_write += n;
    return 0;
}

int buffer::update_write_index(std::uint64_t n)
{
    if (n > writeable_bytes())
        return kBadIndex;
    m_write += n;
    return 0;
}

int buffer::update_read_index(std::uint64_t n)
{
    if (n > readable_bytes())
        return kBadIndex;
    m_read += n;
    if (m_read == m_write) {
        m_read = 0;
        m_write = 0;
    }
    return 0;
}

} // namespace vq
