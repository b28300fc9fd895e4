// The byte storage both generations' pooled buffers share: one block with a read and a
// write position, grown through the size classes of block_allocator.h. `Pool` is the
// generation's block source (alloc/release). Buffers are moved, never copied.
//
// Invariant: 0 <= read_index_ <= write_index_ <= capacity_. Counts from outside (index
// updates, appends) are checked against it: an update beyond the readable or writeable
// bytes gives -6 and changes nothing, a size reaching 2^30 or a failed allocation gives -5
// and changes nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/common/block_allocator.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

template <class Pool>
class basic_buffer {
public:
    basic_buffer() = default;
    ~basic_buffer() { release_block(); }
    basic_buffer(const basic_buffer&) = delete;
    basic_buffer& operator=(const basic_buffer&) = delete;

    std::uint64_t readable_bytes() const { return write_index_ - read_index_; }
    std::uint64_t writeable_bytes() const { return capacity_ - write_index_; }
    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t read_index() const { return read_index_; }
    std::uint64_t write_index() const { return write_index_; }
    bool empty() const { return readable_bytes() == 0; }
    bool has_block() const { return data_ != nullptr; }

    // Start of the unread bytes and of the free space (null before the first growth).
    const unsigned char* read_begin() const { return data_ ? data_ + read_index_ : nullptr; }
    unsigned char* read_begin() { return data_ ? data_ + read_index_ : nullptr; }
    unsigned char* write_begin() { return data_ ? data_ + write_index_ : nullptr; }

    int ensure_writeable_bytes(std::uint64_t n)
    {
        if (n >= kBufferBlockLimit)
            return vq_p2p_alloc_error;
        if (!data_) {
            read_index_ = 0;
            write_index_ = 0;
            capacity_ = block_size_class(n);
            data_ = Pool::instance().alloc(capacity_);
            return data_ ? vq_p2p_success : vq_p2p_alloc_error;
        }
        if (writeable_bytes() >= n)
            return vq_p2p_success;
        const std::uint64_t readable = readable_bytes();
        if (capacity_ - readable >= n) {
            std::memmove(data_, data_ + read_index_, readable);
            read_index_ = 0;
            write_index_ = readable;
            return vq_p2p_success;
        }
        // Both terms are below 2^30 here, so the sum cannot wrap.
        const std::uint64_t need = readable + n;
        if (need >= kBufferBlockLimit)
            return vq_p2p_alloc_error;
        const std::uint64_t size = block_size_class(need);
        unsigned char* block = Pool::instance().alloc(size);
        if (!block)
            return vq_p2p_alloc_error;
        if (readable)
            std::memcpy(block, data_ + read_index_, readable);
        Pool::instance().release(data_);
        data_ = block;
        capacity_ = size;
        read_index_ = 0;
        write_index_ = readable;
        return vq_p2p_success;
    }

    int append(const void* bytes, std::uint64_t n)
    {
        if (!bytes || n == 0)
            return vq_p2p_success;
        const int ret = ensure_writeable_bytes(n);
        if (ret != vq_p2p_success)
            return ret;
        std::memcpy(data_ + write_index_, bytes, n);
        write_index_ += n;
        return vq_p2p_success;
    }

    int append_zeros(std::uint64_t n)
    {
        if (n == 0)
            return vq_p2p_success;
        const int ret = ensure_writeable_bytes(n);
        if (ret != vq_p2p_success)
            return ret;
        std::memset(data_ + write_index_, 0, n);
        write_index_ += n;
        return vq_p2p_success;
    }

    // Consumes n unread bytes; when none are left both positions go back to 0 (the block
    // stays).
    int update_read_index(std::uint64_t n)
    {
        if (n > readable_bytes())
            return vq_p2p_param_err;
        read_index_ += n;
        if (read_index_ == write_index_) {
            read_index_ = 0;
            write_index_ = 0;
        }
        return vq_p2p_success;
    }

    // Records n bytes written in place into the free space.
    int update_write_index(std::uint64_t n)
    {
        if (n > writeable_bytes())
            return vq_p2p_param_err;
        write_index_ += n;
        return vq_p2p_success;
    }

    // A socket client starting a new connection: both positions to 0, the block stays.
    void reset_index()
    {
        read_index_ = 0;
        write_index_ = 0;
    }

protected:
    basic_buffer(basic_buffer&& other) noexcept { take_storage(other); }

    void take_storage(basic_buffer& other) noexcept
    {
        if (this == &other)
            return;
        release_block();
        data_ = std::exchange(other.data_, nullptr);
        read_index_ = std::exchange(other.read_index_, 0);
        write_index_ = std::exchange(other.write_index_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }

    void swap_storage(basic_buffer& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(read_index_, other.read_index_);
        std::swap(write_index_, other.write_index_);
        std::swap(capacity_, other.capacity_);
    }

    // Replaces this buffer's bytes by a copy of `other`'s unread bytes; -5 leaves it as it was.
    int copy_storage_from(const basic_buffer& other)
    {
        basic_buffer fresh;
        const std::uint64_t n = other.readable_bytes();
        if (n) {
            const int ret = fresh.append(other.read_begin(), n);
            if (ret != vq_p2p_success)
                return ret;
        }
        take_storage(fresh);
        return vq_p2p_success;
    }

private:
    void release_block() noexcept
    {
        if (data_)
            Pool::instance().release(data_);
        data_ = nullptr;
    }

    unsigned char* data_ = nullptr;
    std::uint64_t read_index_ = 0;
    std::uint64_t write_index_ = 0;
    std::uint64_t capacity_ = 0;
};

} // namespace vq_p2p
