#pragma once
// The test byte stream of the pseudo-TCP peers: x <- 1664525 x + 1013904223 (mod 2^32)
// from x = seed, each byte x >> 24 taken after the step; and an incremental SHA-256 of
// what arrived. The C++ peers, the Python peer and the tests all produce this stream.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vq_p2p_test {

// x -> m x + a applied k times is x -> pattern_power(m, k) x + pattern_addend(m, a, k).
constexpr uint32_t pattern_power(uint32_t m, std::size_t k) { return k == 0 ? 1u : m * pattern_power(m, k - 1); }
constexpr uint32_t pattern_addend(uint32_t m, uint32_t a, std::size_t k) {
    return k == 0 ? 0u : m * pattern_addend(m, a, k - 1) + a;
}

class byte_pattern {
public:
    explicit byte_pattern(uint32_t seed) : x_(seed) {}
    uint8_t next() {
        x_ = kMul * x_ + kAdd;
        return uint8_t(x_ >> 24);
    }
    // The next `n` bytes, as next() gives them. Sixteen interleaved states, each stepping
    // sixteen at once, break next()'s serial chain of multiplications (the peers' CPU time
    // should be the channels', not the test pattern's).
    void fill(uint8_t* out, std::size_t n) {
        std::size_t i = 0;
        if (n >= 2 * kLanes) {
            uint32_t first[kLanes];
            for (std::size_t j = 0; j < kLanes; ++j)
                first[j] = kMul * (j == 0 ? x_ : first[j - 1]) + kAdd;
            // kLanes steps at once.
            constexpr uint32_t mul = pattern_power(kMul, kLanes), add = pattern_addend(kMul, kAdd, kLanes);
            lanes v[kVectors];
            std::memcpy(v, first, sizeof v);
            uint32_t last = x_; // the state of the last byte written
            for (; i + kLanes <= n; i += kLanes) {
                last = v[kVectors - 1][kLanesPerVector - 1];
                store_high_bytes(v, out + i);
                for (lanes& l : v)
                    l = l * mul + add;
            }
            x_ = last;
        }
        for (; i < n; ++i)
            out[i] = next();
    }

private:
    static constexpr uint32_t kMul = 1664525u;
    static constexpr uint32_t kAdd = 1013904223u;
    using lanes = uint32_t __attribute__((vector_size(16)));
    static constexpr std::size_t kLanesPerVector = 4;
    static constexpr std::size_t kVectors = 4;
    static constexpr std::size_t kLanes = kLanesPerVector * kVectors;

    // The top byte of each state, in lane order.
    static void store_high_bytes(const lanes (&v)[kVectors], uint8_t* out) {
#if defined(__SSE2__)
        const __m128i b0 = __m128i(v[0] >> 24), b1 = __m128i(v[1] >> 24);
        const __m128i b2 = __m128i(v[2] >> 24), b3 = __m128i(v[3] >> 24);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(_mm_packs_epi32(b0, b1), _mm_packs_epi32(b2, b3)));
#else
        for (std::size_t k = 0; k < kVectors; ++k)
            for (std::size_t j = 0; j < kLanesPerVector; ++j)
                out[k * kLanesPerVector + j] = uint8_t(v[k][j] >> 24);
#endif
    }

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
