#pragma once
// The test byte stream of the pseudo-TCP peers: x <- 1664525 x + 1013904223 (mod 2^32)
// from x = seed, each byte x >> 24 taken after the step; and an incremental SHA-256 of
// what arrived. The C++ peers, the Python peer and the tests all produce this stream.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vq_p2p_test {

class byte_pattern {
public:
    explicit byte_pattern(uint32_t seed) : x_(seed) {}
    uint8_t next() {
        x_ = 1664525u * x_ + 1013904223u;
        return uint8_t(x_ >> 24);
    }
    void fill(uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = next();
    }

private:
    uint32_t x_;
};

class sha256_stream {
public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream&) = delete;
    sha256_stream& operator=(const sha256_stream&) = delete;
    void update(const uint8_t* data, std::size_t n);
    // Lower-case hex of the digest so far (the stream can go on).
    std::string hex() const;

private:
    void* ctx_;
};

// SHA-256 hex of the first `n` bytes of the pattern from `seed`.
std::string pattern_sha256(uint32_t seed, uint64_t n);

} // namespace vq_p2p_test
