/*
 * Wraps OpenSSL's digests, Base64 filter and random generator in functions that return text, with
 * an empty string as the sign of failure. Both hash functions run through one hex routine and
 * differ only in the algorithm they pass to it. The wiping function serves strings that held
 * credentials.
 */
#include "vq_http/http_digest_hash.h"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace parse_details {

namespace {

std::string hex_digest(const EVP_MD* md, const std::string& s)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || EVP_Digest(s.data(), s.size(), digest, &len, md, nullptr) != 1)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: the byte 0x3a becomes "3" and then "a".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

} // namespace

std::string md5(const std::string& s) { return hex_digest(EVP_md5(), s); }

std::string sha256(const std::string& s) { return hex_digest(EVP_sha256(), s); }

std::string base64(const void* data, unsigned len, bool line_breaks)
{
    std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(BIO_new(BIO_f_base64()), &BIO_free_all);
    BIO* mem = BIO_new(BIO_s_mem());
    if (!chain || !mem) {
        // Until it is pushed onto the chain, `mem` has no owner and must be freed by hand; after
        // BIO_push() the smart pointer frees both.
        BIO_free(mem);
        return std::string();
    }
    if (!line_breaks)
        BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);
    if (len > 0 && BIO_write(chain.get(), data, static_cast<int>(len)) != static_cast<int>(len))
        return std::string();
    // The encoder holds back an incomplete group of three bytes; the flush writes it with its
    // padding, so it has to come before the buffer is read.
    if (BIO_flush(chain.get()) != 1)
        return std::string();
    BUF_MEM* buf = nullptr;
    BIO_get_mem_ptr(mem, &buf);
    // Copied out here because the buffer belongs to the chain and goes away with it.
    std::string out = buf ? std::string(buf->data, buf->length) : std::string();
    if (buf)
        OPENSSL_cleanse(buf->data, buf->length); // the text may encode a password
    return out;
}

std::string random_uuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        return std::string();
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    // 36 characters and the NUL that snprintf adds.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return std::string(text, 36);
}

void cleanse(std::string& s)
{
    // The whole buffer: a short text lives inside the string object, and an emptied or
    // shortened one keeps its old bytes behind the end.
    s.resize(s.capacity());
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

} // namespace parse_details
