#pragma once
// A byte ring of fixed capacity: writes append whole or not at all, reads take from the
// oldest byte, both wrapping around the end. The pseudo-TCP engines keep their send and
// receive streams in one each; the receive side also writes out-of-order data beyond the
// stored bytes and counts it in later (write_at, commit).

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vq_ptcp {

class ring_buffer {
public:
    ring_buffer(std::size_t capacity, uint32_t conv);

    std::size_t capacity() const { return buffer_length_; }
    std::size_t stored() const { return data_length_; }
    std::size_t free_space() const { return buffer_length_ - data_length_; }
    std::size_t read_position() const { return read_position_; }

    // Appends all `len` bytes, or nothing when they do not fit (false).
    bool write(const uint8_t* data, std::size_t len);
    // Reserves `len` bytes at the end without writing them (their content is left as is).
    bool reserve(std::size_t len);
    // Copies `len` bytes to `offset` bytes beyond the stored ones, without counting them
    // as stored; false when offset + len exceeds the free space.
    bool write_at(std::size_t offset, const uint8_t* data, std::size_t len);
    // Counts `len` more bytes (written before with write_at) as stored.
    bool commit(std::size_t len);

    // Copies out up to `len` bytes from the oldest and consumes them; returns the count
    // (0 when the ring is empty).
    std::size_t read(uint8_t* out, std::size_t len);
    // Copies `len` bytes starting `offset` bytes after the oldest, without consuming them.
    bool peek(std::size_t offset, uint8_t* out, std::size_t len) const;
    // Drops up to `len` of the oldest bytes.
    std::size_t consume(std::size_t len);
    // Moves the read position of an empty ring forward (skipped stream bytes).
    void skip_empty(std::size_t len);

    uint32_t conv() const { return conv_; }

private:
    void copy_in(std::size_t pos, const uint8_t* data, std::size_t len);
    void copy_out(std::size_t pos, uint8_t* out, std::size_t len) const;

    std::unique_ptr<uint8_t[]> data_;
    std::size_t buffer_length_;
    std::size_t data_length_ = 0;
    std::size_t read_position_ = 0;
    uint32_t conv_;
};

} // namespace vq_ptcp
