// The growable byte buffer of the network library and its block source.
//
// Received or assembled bytes are appended at the write end and consumed at the read end;
// the block grows through 24 size classes (exactly the need above 1 MiB). Blocks come from
// and go back to the system allocator: the pool keeps no free list.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq {

class buffer_pool {
public:
    // Largest block the pool hands out (2^30 - 1 bytes).
    static constexpr std::size_t kMaxBlock = (std::size_t{1} << 30) - 1;

    static buffer_pool& instance();

    // A new heap block of 1 to kMaxBlock bytes; null for 0, a larger size, or when the
    // system allocator has none (never an abort).
    std::uint8_t* alloc(std::size_t size);
    void free(std::uint8_t* block);

    // Tests only: the next `count` allocations fail as if the system allocator had none.
    static void fail_next_allocs_for_tests(int count);
};

class buffer {
public:
    static constexpr int kNoBlock = -10;
    static constexpr int kBadIndex = -1;
    static constexpr std::size_t kClassCount = 24;
    static const std::size_t kSizeClasses[kClassCount];

    buffer() = default;
    ~buffer();
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    buffer(buffer&& other) noexcept;
    buffer& operator=(buffer&& other) noexcept;

    std::uint8_t* data() const { return m_data; }
    std::uint64_t read_index() const { return m_read; }
    std::uint64_t write_index() const { return m_write; }
    std::uint64_t capacity() const { return m_capacity; }
    std::uint64_t readable_bytes() const { return m_write - m_read; }
    std::uint64_t writeable_bytes() const { return m_capacity - m_write; }
    // First unread byte and first free byte (null while no block is held).
    std::uint8_t* read_ptr() const { return m_data ? m_data + m_read : nullptr; }
    std::uint8_t* write_ptr() const { return m_data ? m_data + m_write : nullptr; }

    // Room for at least n more bytes at the write end: 0, or kNoBlock when no block
    // could be had (the buffer is then unchanged, except that a failed first growth
    // leaves capacity 0).
    int ensure_writeable_bytes(std::uint64_t n);
    // Copies n bytes to the write end; null bytes or n = 0 does nothing and gives 0.
    int append(const void* bytes, std::uint64_t n);
    // After n bytes were written at the write end directly. n above writeable_bytes()
    // is refused with kBadIndex and changes nothing (checked in every build).
    int update_write_index(std::uint64_t n);
    // Consumes n bytes; when all are consumed both indexes return to 0. n above
    // readable_bytes() is refused with kBadIndex and changes nothing.
    int update_read_index(std::uint64_t n);

    // The block size for a need of n bytes: the first class holding n, or n above 1 MiB.
    static std::uint64_t class_size_for(std::uint64_t n);

private:
    void release();

    std::uint8_t* m_data = nullptr;
    std::uint64_t m_read = 0;
    std::uint64_t m_write = 0;
    std::uint64_t m_capacity = 0;
};

} // namespace vq
