#pragma once
// A reference-counted byte block with its size: copies share the block, which is freed
// when the last copy goes. Outgoing pseudo-TCP segments travel to their owner in one.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace pj {

class shared_buffer {
public:
    shared_buffer() = default;

    // A new zero-filled block of `size` bytes.
    explicit shared_buffer(std::size_t size)
        : data_(size ? std::shared_ptr<uint8_t[]>(new uint8_t[size]()) : nullptr), size_(size) {}

    // A new block of `size` bytes left as they are, for a caller that writes all of them.
    static shared_buffer uninitialized(std::size_t size) {
        shared_buffer b;
        if (size)
            b.data_ = std::shared_ptr<uint8_t[]>(new uint8_t[size]);
        b.size_ = size;
        return b;
    }

    // Takes over `block` of `size` bytes; `release` runs when the last copy goes (a pool
    // puts the block back on its free list there).
    shared_buffer(uint8_t* block, std::size_t size, std::function<void(uint8_t*)> release)
        : data_(block, std::move(release)), size_(size) {}

    uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    long use_count() const { return data_.use_count(); }

private:
    std::shared_ptr<uint8_t[]> data_;
    std::size_t size_ = 0;
};

} // namespace pj
