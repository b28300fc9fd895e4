/*
 * Computes SHA-256 over a stream that comes in pieces, and the digest a pattern of given seed and
 * length must have. pattern_sha256 runs the pattern through the same sha256_stream that callers
 * can feed with received bytes, so the two hex strings are comparable. The OpenSSL context is held
 * as a void pointer, which keeps OpenSSL's headers out of the class declaration.
 */
#include "support/byte_pattern.h"

#include <openssl/evp.h>

#include <vector>

namespace vq_p2p_test {

sha256_stream::sha256_stream() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

sha256_stream::~sha256_stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void sha256_stream::update(const uint8_t* data, std::size_t n) {
    if (n)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string sha256_stream::hex() const {
    // Finalising a context ends its use for updates, so a copy is finalised and ctx_ can take more
    // data.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, md, &len);
    EVP_MD_CTX_free(copy);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string pattern_sha256(uint32_t seed, uint64_t n) {
    byte_pattern p(seed);
    sha256_stream sha;
    std::vector<uint8_t> chunk(65536);
    while (n) {
        // With n = 70000 the passes take 65536 and then 4464 bytes, so memory stays constant for
        // long streams.
        const std::size_t k = n < chunk.size() ? std::size_t(n) : chunk.size();
        p.fill(chunk.data(), k);
        sha.update(chunk.data(), k);
        n -= k;
    }
    return sha.hex();
}

} // namespace vq_p2p_test
