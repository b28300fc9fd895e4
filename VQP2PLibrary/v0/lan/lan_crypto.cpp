/*
 * Derives reply keys with HKDF-SHA256 and opens sealed boxes with AES-256-GCM, all through
 * OpenSSL. Both HKDF steps run through one helper and differ only in mode and inputs. Unsealing
 * reads the marker byte, decodes the body when it is text, splits the box and passes the pieces to
 * the GCM step. The functions keep no state between calls and report failure as false; results are
 * built in a local string and swapped out only once the step has succeeded.
 */
#include "v0/lan/lan_crypto.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace vq_p2p {

namespace {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kAes256KeySize = 32;

struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// One HKDF call in the given mode through OpenSSL's key-derivation method.
bool hkdf_call(int mode, std::string_view salt, std::string_view key, std::string_view info, std::size_t length,
               std::string& out)
{
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0)
        return false;
    // An empty salt is the RFC's "not provided" (a string of zeros), which OpenSSL applies
    // when none is set.
    if (!salt.empty() && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), static_cast<int>(salt.size())) <= 0)
        return false;
    if (EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(key), static_cast<int>(key.size())) <= 0)
        return false;
    if (!info.empty() && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) <= 0)
        return false;
    std::string result(length, '\0');
    std::size_t n = length;
    // n goes in as the buffer size and comes back as the bytes written; a count other than the
    // requested length is a failure, and out is still untouched then.
    if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(result.data()), &n) <= 0 || n != length) {
        OPENSSL_cleanse(result.data(), result.size());
        return false;
    }
    // After the swap, result holds what out had before, so the wipe clears the caller's previous
    // value, not the new one.
    out.swap(result);
    OPENSSL_cleanse(result.data(), result.size());
    return true;
}

bool in_base64_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

} // namespace

std::string multicast_hkdf_info()
{
    std::string info(kHkdfLabelPrefix);
    info.append(kMulticastHkdfLabel);
    return info;
}

bool hkdf_sha256_extract(std::string_view salt, std::string_view ikm, std::string& prk)
{
    if (ikm.empty())
        return false;
    return hkdf_call(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, salt, ikm, {}, kSha256Size, prk);
}

bool hkdf_sha256_expand(std::string_view prk, std::string_view info, std::size_t length, std::string& okm)
{
    // RFC 5869 numbers the output blocks with one byte, so 255 blocks of 32 bytes, 8160 bytes, is
    // the most one PRK can give.
    if (prk.size() < kSha256Size || length == 0 || length > 255 * kSha256Size)
        return false;
    return hkdf_call(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, prk, info, length, okm);
}

bool base64_decode_standard(std::string_view text, std::string& out)
{
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    // EVP_DecodeBlock skips white space at the ends on its own, so the alphabet is checked first
    // to refuse such text.
    for (char c : text)
        if (!in_base64_alphabet(c))
            return false;
    if (text.empty())
        return true;
    std::string decoded(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()), bytes(text),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != decoded.size())
        return false;
    // The decoder counts padding as data: "TQ==" gives 3 bytes, and the two "=" cut that to 1. The
    // text is non-empty and a multiple of 4 here, so the index size() - 2 is valid.
    std::size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    decoded.resize(decoded.size() - padding);
    out.swap(decoded);
    return true;
}

bool aes256_gcm_open(std::string_view key, std::string_view iv, std::string_view cipher, std::string_view tag,
                     std::string& plain)
{
    plain.clear();
    if (key.size() != kAes256KeySize || iv.empty() || tag.size() != kSealTagSize || cipher.size() > (1u << 30))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first, without key or nonce, because the nonce length has to be set
    // before the nonce itself is read.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        return false;
    std::string out(cipher.size() + 16, '\0');
    int n = 0;
    if (!cipher.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                             bytes(cipher), static_cast<int>(cipher.size())) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    // The control call takes a non-const pointer, hence the copy. The tag must be set before the
    // final call, which does the check; until that succeeds out holds unverified plaintext, so
    // failure wipes it.
    std::string tag_copy(tag);
    int tail = 0;
    const bool ok =
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_copy.size()), tag_copy.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1 &&
        static_cast<std::size_t>(n) + static_cast<std::size_t>(tail) == cipher.size();
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return false;
    }
    out.resize(cipher.size());
    plain.swap(out);
    return true;
}

bool unseal_multicast_reply(std::string_view reply, std::string_view key, std::string& plain)
{
    plain.clear();
    if (reply.empty() || key.size() != kAes256KeySize)
        return false;
    const unsigned char marker = static_cast<unsigned char>(reply.front());
    // Markers 1-127 carry their version as they are and mean Base64; 0 and 128-255 carry
    // it with the top bit flipped and mean raw bytes.
    const bool text_body = marker >= 1 && marker <= 127;
    const unsigned char version = text_body ? marker : static_cast<unsigned char>(marker ^ 0x80);
    if (version != kSealedReplyVersion)
        return false;
    std::string box;
    const std::string_view body = reply.substr(1);
    if (text_body) {
        if (!base64_decode_standard(body, box))
            return false;
    } else {
        box.assign(body);
    }
    // At least one ciphertext byte is required, which also keeps the unsigned subtraction below
    // from wrapping. A 40-byte box splits into 12 bytes of ciphertext, the nonce at offset 12 and
    // the tag at offset 24.
    if (box.size() <= kSealIvSize + kSealTagSize)
        return false;
    const std::string_view all(box);
    const std::size_t cipher_size = box.size() - kSealIvSize - kSealTagSize;
    return aes256_gcm_open(key, all.substr(cipher_size, kSealIvSize), all.substr(0, cipher_size),
                           all.substr(cipher_size + kSealIvSize), plain);
}

} // namespace vq_p2p
