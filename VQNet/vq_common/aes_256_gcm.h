// AES-256-GCM with the layout every peer of the device protocol uses: cipher text (as
// long as the plain text), then the 12-byte IV, then the 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace pj::crypto {

class aes_256_gcm {
public:
    static constexpr std::size_t key_size = 32;
    static constexpr std::size_t iv_size = 12;
    static constexpr std::size_t tag_size = 16;
    static constexpr std::size_t overhead = iv_size + tag_size;

    // One piece of additional authenticated data; empty pieces are skipped.
    struct aad {
        const void* data;
        std::size_t length;
    };

    // Output length of `encrypt` for `input_len` plain bytes.
    static constexpr std::size_t encrypt_out_len(std::size_t input_len) { return input_len + overhead; }
    // Output length of `decrypt` for `input_len` sealed bytes (0 when too short to hold IV and tag).
    static constexpr std::size_t decrypt_out_len(std::size_t input_len)
    {
        return input_len > overhead ? input_len - overhead : 0;
    }

    // Seals `input` under a fresh random IV; the output may be the input. Returns
    // input_len + 28, or 0 on any failure (key length not 32, capacity too small).
    static std::size_t encrypt(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* input,
                               std::size_t input_len, std::uint8_t* output, std::size_t output_cap,
                               std::initializer_list<aad> additional = {});

    // Opens cipher | IV | tag; the output may be the input. Returns input_len - 28, or 0
    // when the tag does not verify or any check or step fails (input of 28 bytes or less).
    static std::size_t decrypt(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* input,
                               std::size_t input_len, std::uint8_t* output, std::size_t output_cap,
                               std::initializer_list<aad> additional = {});

    // The same with a given IV; for the known-answer tests and the benchmarks only.
    static std::size_t encrypt_with_iv(const std::uint8_t* key, std::size_t key_len, const std::uint8_t iv[iv_size],
                                       const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                                       std::size_t output_cap, std::initializer_list<aad> additional = {});
};

} // namespace pj::crypto
