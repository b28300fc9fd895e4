/*
 * Keeps a read position and a stored length, and derives the write position as their sum.
 * Appending, writing ahead and peeking check the bounds first and change nothing on failure, while
 * read and consume take what is there. Copies are split in two where they cross the end of the
 * block.
 */
#include "core/ptcp/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace vq_ptcp {

// A capacity of 0 becomes 1, because positions are taken modulo the length.
ring_buffer::ring_buffer(std::size_t capacity, uint32_t conv)
    : data_(new uint8_t[capacity ? capacity : 1]()), buffer_length_(capacity ? capacity : 1), conv_(conv) {}

void ring_buffer::copy_in(std::size_t pos, const uint8_t* data, std::size_t len) {
    pos %= buffer_length_;
    // With a length of 10, pos 8 and len 5, two bytes go to the end and three to the start. The
    // callers keep len within the capacity, so one wrap is enough.
    const std::size_t first = std::min(len, buffer_length_ - pos);
    std::memcpy(data_.get() + pos, data, first);
    if (len > first)
        std::memcpy(data_.get(), data + first, len - first);
}

void ring_buffer::copy_out(std::size_t pos, uint8_t* out, std::size_t len) const {
    pos %= buffer_length_;
    const std::size_t first = std::min(len, buffer_length_ - pos);
    std::memcpy(out, data_.get() + pos, first);
    if (len > first)
        std::memcpy(out + first, data_.get(), len - first);
}

bool ring_buffer::write(const uint8_t* data, std::size_t len) {
    if (len > free_space())
        return false;
    if (len)
        copy_in(read_position_ + data_length_, data, len);
    data_length_ += len;
    return true;
}

bool ring_buffer::reserve(std::size_t len) {
    if (len > free_space())
        return false;
    data_length_ += len;
    return true;
}

bool ring_buffer::write_at(std::size_t offset, const uint8_t* data, std::size_t len) {
    // The second test subtracts because offset + len could overflow; the first ensures that the
    // subtraction does not wrap.
    if (offset > free_space() || len > free_space() - offset)
        return false;
    if (len)
        copy_in(read_position_ + data_length_ + offset, data, len);
    return true;
}

// Only the count grows, so the bytes must already lie directly after the stored ones.
bool ring_buffer::commit(std::size_t len) { return reserve(len); }

std::size_t ring_buffer::read(uint8_t* out, std::size_t len) {
    const std::size_t n = std::min(len, data_length_);
    if (n)
        copy_out(read_position_, out, n);
    return consume(n);
}

bool ring_buffer::peek(std::size_t offset, uint8_t* out, std::size_t len) const {
    if (offset > data_length_ || len > data_length_ - offset)
        return false;
    if (len)
        copy_out(read_position_ + offset, out, len);
    return true;
}

std::size_t ring_buffer::consume(std::size_t len) {
    const std::size_t n = std::min(len, data_length_);
    read_position_ = (read_position_ + n) % buffer_length_;
    data_length_ -= n;
    return n;
}

void ring_buffer::skip_empty(std::size_t len) {
    // With unread bytes stored the call does nothing, since moving would lose them.
    if (data_length_ == 0)
        read_position_ = (read_position_ + len) % buffer_length_;
}

} // namespace vq_ptcp
