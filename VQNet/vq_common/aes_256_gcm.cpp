/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. Sealing draws an IV
 * and hands over to the variant that takes one, which encrypts and then appends IV and tag;
 * opening splits that trailer off and has the tag verified at the final step. Both directions pass
 * additional data in before the message. No state outlives a call: each works on its own cipher
 * context, freed on every return path.
 */
#include "vq_common/aes_256_gcm.h"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace pj::crypto {

namespace {

using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The context knows its direction, so one feeder serves sealing and opening.
bool feed_aad(EVP_CIPHER_CTX* ctx, std::initializer_list<aes_256_gcm::aad> additional)
{
    // GCM authenticates the pieces as one run of bytes, so both sides need the same order, while
    // "ab" + "c" gives the same tag as "a" + "bc".
    for (const auto& piece : additional) {
        if (!piece.data || piece.length == 0)
            continue;
        if (piece.length > INT_MAX)
            return false;
        int n = 0;
        // A null output pointer makes EVP take the bytes as additional data instead of message
        // text.
        if (EVP_CipherUpdate(ctx, nullptr, &n, static_cast<const unsigned char*>(piece.data),
                             static_cast<int>(piece.length)) != 1)
            return false;
    }
    return true;
}

} // namespace

std::size_t aes_256_gcm::encrypt(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* input,
                                 std::size_t input_len, std::uint8_t* output, std::size_t output_cap,
                                 std::initializer_list<aad> additional)
{
    std::uint8_t iv[iv_size];
    if (RAND_bytes(iv, sizeof iv) != 1)
        return 0;
    return encrypt_with_iv(key, key_len, iv, input, input_len, output, output_cap, additional);
}

std::size_t aes_256_gcm::encrypt_with_iv(const std::uint8_t* key, std::size_t key_len, const std::uint8_t iv[iv_size],
                                         const std::uint8_t* input, std::size_t input_len, std::uint8_t* output,
                                         std::size_t output_cap, std::initializer_list<aad> additional)
{
    // The length bound comes before the capacity test, so the sum there cannot wrap, and it keeps
    // the sealed length within the int range that decrypt accepts. A null input is allowed only
    // with length 0.
    if (!key || key_len != key_size || !output || (!input && input_len) || input_len > INT_MAX - overhead ||
        output_cap < encrypt_out_len(input_len))
        return 0;
    ctx_ptr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1 || !feed_aad(ctx.get(), additional))
        return 0;
    int n = 0;
    if (input_len && EVP_EncryptUpdate(ctx.get(), output, &n, input, static_cast<int>(input_len)) != 1)
        return 0;
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), output + n, &fin) != 1 || static_cast<std::size_t>(n + fin) != input_len)
        return 0;
    // For 5 plain bytes the IV lands at offsets 5 to 16 and the tag at 17 to 32, 33 bytes in
    // total.
    std::memcpy(output + input_len, iv, iv_size);
    // The tag exists only once the final step has run.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, output + input_len + iv_size) != 1)
        return 0;
    return input_len + overhead;
}

std::size_t aes_256_gcm::decrypt(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* input,
                                 std::size_t input_len, std::uint8_t* output, std::size_t output_cap,
                                 std::initializer_list<aad> additional)
{
    if (!key || key_len != key_size || !input || !output || input_len <= overhead || input_len > INT_MAX ||
        output_cap < input_len - overhead)
        return 0;
    const std::size_t plain_len = input_len - overhead;
    // IV and tag are copied out first: an in-place decryption may overwrite nothing of
    // them, but the caller's output could overlap them when it is shifted.
    std::uint8_t iv[iv_size], tag[tag_size];
    std::memcpy(iv, input + plain_len, iv_size);
    std::memcpy(tag, input + plain_len + iv_size, tag_size);
    ctx_ptr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1 || !feed_aad(ctx.get(), additional))
        return 0;
    int n = 0;
    // Plain bytes reach the output before the tag is checked, so its content counts only when the
    // return value is not 0.
    if (EVP_DecryptUpdate(ctx.get(), output, &n, input, static_cast<int>(plain_len)) != 1)
        return 0;
    // The expected tag must be set before the final step, which compares it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) != 1)
        return 0;
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), output + n, &fin) != 1 || static_cast<std::size_t>(n + fin) != plain_len)
        return 0;
    return plain_len;
}

} // namespace pj::crypto
