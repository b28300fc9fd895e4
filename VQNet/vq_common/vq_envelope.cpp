/*
 * Seals an inner message under a protection mode and opens a received one. seal_message checks
 * lengths and room once for the seal functions, which rely on it, and builds an envelope as outer
 * head, block and inner message. open_message picks the way by the message's own head and the
 * mode, and works in place: the result is an offset and length inside the caller's buffer, whose
 * former content is gone. Failures come back as a wire_error, with length 0 from sealing.
 */
#include "vq_common/vq_envelope.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "vq_common/aes_256_gcm.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_hex.h"
#include "vq_common/vq_scramble.h"

namespace vqnet {

namespace {

using gcm = pj::crypto::aes_256_gcm;
constexpr std::size_t kSha1Size = 20;

opened_message failed(wire_error e)
{
    opened_message r;
    r.error = e;
    return r;
}

// SHA-1 over the digest block's covered bytes and the inner message.
bool digest_text(const std::uint8_t* block, std::size_t block_len, const std::uint8_t* inner, std::size_t inner_len,
                 char text[2 * kSha1Size + 1])
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char md[kSha1Size];
    unsigned int md_len = 0;
    // The bytes from kDigestTextOffset up to kDigestCoveredFrom are skipped, since the digest text
    // itself is stored there and cannot be part of its own input.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), block, kDigestTextOffset) != 1 ||
        EVP_DigestUpdate(ctx.get(), block + kDigestCoveredFrom, block_len - kDigestCoveredFrom) != 1 ||
        EVP_DigestUpdate(ctx.get(), inner, inner_len) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1 ||
        md_len != kSha1Size)
        return false;
    vq_hex_to_string(md, kSha1Size, text, 2 * kSha1Size + 1);
    return true;
}

// `size` counts what follows the outer head: the block and the sealed inner message, without the
// head itself.
void write_outer_head(std::uint8_t* out, std::uint32_t size, std::uint32_t seq)
{
    MsgHeadWrap outer;
    outer.main = kMainEnvelope;
    outer.size = size;
    outer.seq = seq;
    outer.write(out);
}

// The inner message inside [p, p + avail): a whole head whose total lies inside.
bool inner_inside(const std::uint8_t* p, std::uint64_t avail, std::uint64_t* total)
{
    // Checked before the head is read, so a short remainder is never read past its end; `total` is
    // then left unset.
    if (avail < kMsgHeadSize)
        return false;
    *total = MsgHeadWrap::read(p).total_length();
    return *total <= avail;
}

std::size_t seal_gcm(const std::uint8_t* inner, std::size_t inner_len, std::uint32_t seq, const envelope_keys& keys,
                     std::uint8_t* out, wire_error* error)
{
    // A longer key is accepted, but only its first key_size bytes are used.
    if (!keys.key || keys.key_len < gcm::key_size) {
        *error = wire_error::no_key;
        return 0;
    }
    std::uint8_t* block = out + kMsgHeadSize;
    std::uint8_t* body = block + kGcmBlockSize;
    const std::size_t cipher_len = gcm::encrypt_out_len(inner_len);
    std::memset(block, 0, kGcmBlockSize);
    store_u32(block, kGcmBlockSize);
    store_u32(block + 4, seq);
    store_u32(block + 8, static_cast<std::uint32_t>(cipher_len));
    std::memcpy(block + 16, kGcmBlockMarker, 8);
    store_u32(block + 24, VQ_PROTECT_AES256_GCM);
    std::memcpy(body, inner, inner_len);
    // Clears the protection bits in the copy, not in the caller's message: inside an envelope the
    // inner head must not claim a protection of its own.
    body[0] &= static_cast<std::uint8_t>(~kFlagsProtectionMask);
    // The outer head must be complete before encryption, because it is authenticated together with
    // the block; a change to either afterwards would make opening fail.
    write_outer_head(out, static_cast<std::uint32_t>(kGcmBlockSize + cipher_len), seq);
    // Encrypts in place: `body` is both the plain input and the output, which is longer than the
    // input, so `out` needs the whole sealed_length.
    if (gcm::encrypt(keys.key, gcm::key_size, body, inner_len, body, cipher_len,
                     {{out, kMsgHeadSize}, {block, kGcmBlockSize}}) != cipher_len) {
        *error = wire_error::crypto_failed;
        return 0;
    }
    return kMsgHeadSize + kGcmBlockSize + cipher_len;
}

std::size_t seal_digest(const std::uint8_t* inner, std::size_t inner_len, std::uint32_t seq,
                        const envelope_keys& keys, std::uint8_t* out, wire_error* error)
{
    if (!keys.key || keys.key_len < kAes128KeySize || !keys.iv || keys.iv_len < kAes128IvSize) {
        *error = wire_error::no_key;
        return 0;
    }
    std::uint8_t* block = out + kMsgHeadSize;
    std::uint8_t* body = block + kDigestBlockSize;
    std::memset(block, 0, kDigestBlockSize);
    store_u32(block, kDigestBlockSize);
    store_u32(block + 4, seq);
    std::memcpy(body, inner, inner_len);
    body[0] &= static_cast<std::uint8_t>(~kFlagsProtectionMask);
    char text[2 * kSha1Size + 1];
    // The digest is taken after the flags were cleared and before encryption, so it covers the
    // same plain bytes the opening side hashes after decrypting.
    if (!digest_text(block, kDigestBlockSize, body, inner_len, text)) {
        *error = wire_error::crypto_failed;
        return 0;
    }
    // Copies 41 bytes, the 40 hex digits and the terminator; open_digest_envelope compares the
    // terminator too.
    std::memcpy(block + kDigestTextOffset, text, sizeof text);
    // Block and inner message are encrypted as one run, so the block's length and digest are
    // unreadable until the body is decrypted. The outer head stays plain, as its length is needed
    // first.
    if (!aes_128_ofb_apply(keys.key, keys.iv, block, kDigestBlockSize + inner_len)) {
        *error = wire_error::crypto_failed;
        return 0;
    }
    write_outer_head(out, static_cast<std::uint32_t>(kDigestBlockSize + inner_len), seq);
    return kMsgHeadSize + kDigestBlockSize + inner_len;
}

// The outer message's head, extension and body; false when `len` is not its whole length.
bool outer_parts(const std::uint8_t* msg, std::size_t len, std::size_t* head_len, std::size_t* body_len)
{
    if (!msg || len < kMsgHeadSize)
        return false;
    const MsgHeadWrap head = MsgHeadWrap::read(msg);
    // The length must match exactly: trailing bytes are refused as well as missing ones. The
    // outputs are set only on success.
    if (!message_length_allowed(head) || head.total_length() != len)
        return false;
    *head_len = kMsgHeadSize + head.extension_length();
    *body_len = head.size;
    return true;
}

} // namespace

const char* wire_error_text(wire_error e)
{
    switch (e) {
    case wire_error::ok: return "ok";
    case wire_error::bad_length: return "message length does not match its head or is over 16 MiB";
    case wire_error::bad_block: return "envelope block length outside the body";
    case wire_error::bad_cipher_length: return "cipher length outside the envelope";
    case wire_error::auth_failed: return "======aes256 msg decrypt failed";
    case wire_error::digest_mismatch: return "======srp digest error";
    case wire_error::bad_inner: return "inner message outside the envelope";
    case wire_error::inner_too_big: return "======srp receive device msghead error";
    case wire_error::no_key: return "no session key";
    case wire_error::bad_mode: return "unknown protection mode";
    case wire_error::no_room: return "output too small";
    case wire_error::crypto_failed: return "encryption or digest failed";
    }
    // Reached only by a value outside the codes listed above.
    return "unknown";
}

// The result is 64 bits wide so that seal_message can compare it with the size limit before
// anything is narrowed; 0 stands for an unknown mode.
std::uint64_t sealed_length(int mode, std::uint64_t inner_len)
{
    switch (mode) {
    case VQ_PROTECT_PLAIN:
    case VQ_PROTECT_SCRAMBLE:
        return inner_len;
    case VQ_PROTECT_AES128_OFB:
        return kMsgHeadSize + kDigestBlockSize + inner_len;
    case VQ_PROTECT_AES256_GCM:
        return kMsgHeadSize + kGcmBlockSize + gcm::encrypt_out_len(inner_len);
    default:
        return 0;
    }
}

std::size_t seal_message(int mode, const std::uint8_t* inner, std::size_t inner_len, std::uint32_t envelope_seq,
                         const envelope_keys& keys, std::uint8_t* out, std::size_t out_cap, wire_error* error)
{
    wire_error local = wire_error::ok;
    wire_error* err = error ? error : &local;
    *err = wire_error::ok;
    if (!is_known_protection_mode(static_cast<std::uint32_t>(mode))) {
        *err = wire_error::bad_mode;
        return 0;
    }
    // The inner head must state exactly inner_len, or the receiver would find another message end
    // than the one sealed here.
    if (!inner || inner_len < kMsgHeadSize || MsgHeadWrap::read(inner).total_length() != inner_len) {
        *err = wire_error::bad_length;
        return 0;
    }
    const std::uint64_t need = sealed_length(mode, inner_len);
    // This limit also keeps the 32-bit casts of the sizes in the seal functions from cutting
    // anything off.
    if (need > kMaxMessageSize) {
        *err = wire_error::bad_length;
        return 0;
    }
    if (!out || need > out_cap) {
        *err = wire_error::no_room;
        return 0;
    }
    switch (mode) {
    case VQ_PROTECT_PLAIN:
        std::memcpy(out, inner, inner_len);
        return inner_len;
    case VQ_PROTECT_SCRAMBLE:
        std::memcpy(out, inner, inner_len);
        // Replaces the protection bits of the copy by the scramble flag, which open_message goes
        // by whatever mode it is given.
        out[0] = static_cast<std::uint8_t>((out[0] & ~kFlagsProtectionMask) | kFlagsScrambled);
        scramble_message(out, inner_len);
        return inner_len;
    case VQ_PROTECT_AES128_OFB:
        return seal_digest(inner, inner_len, envelope_seq, keys, out, err);
    default:
        return seal_gcm(inner, inner_len, envelope_seq, keys, out, err);
    }
}

opened_message open_gcm_envelope(std::uint8_t* msg, std::size_t len, const envelope_keys& keys,
                                 std::size_t dest_capacity)
{
    std::size_t head_len = 0, body_len = 0;
    if (!outer_parts(msg, len, &head_len, &body_len))
        return failed(wire_error::bad_length);
    if (!keys.key || keys.key_len < gcm::key_size)
        return failed(wire_error::no_key);
    std::uint8_t* body = msg + head_len;
    // The block's length field may only be read once the body is known to hold a whole block.
    if (body_len < kGcmBlockSize)
        return failed(wire_error::bad_block);
    const std::uint64_t block_len = load_u32(body);
    // The sender states the block's length, and the cipher text starts after that many bytes, so a
    // block longer than kGcmBlockSize is accepted.
    if (block_len < kGcmBlockSize || block_len > body_len)
        return failed(wire_error::bad_block);
    const std::uint64_t after = body_len - block_len;
    const std::uint64_t cipher_len = load_u32(body + 8);
    // A cipher text no longer than the overhead would carry no message; refusing it here lets a
    // plain length of 0 below mean failure alone.
    if (cipher_len <= gcm::overhead || cipher_len > after)
        return failed(wire_error::bad_cipher_length);
    std::uint8_t* cipher = body + block_len;
    // The additional data must be the same pieces in the same order as in seal_gcm: outer head,
    // then block.
    const std::size_t plain_len = gcm::decrypt(keys.key, gcm::key_size, cipher, cipher_len, cipher, cipher_len,
                                               {{msg, head_len}, {body, kGcmBlockSize}});
    if (plain_len == 0)
        return failed(wire_error::auth_failed);
    std::uint64_t inner_total = 0;
    if (!inner_inside(cipher, plain_len, &inner_total))
        return failed(wire_error::bad_inner);
    // Compares the inner message's own length, not the plain length, so bytes after the inner
    // message neither count nor get returned.
    if (inner_total > dest_capacity)
        return failed(wire_error::inner_too_big);
    opened_message r;
    r.offset = head_len + block_len;
    r.length = inner_total;
    r.device_event = body[kGcmBlockEventOffset];
    return r;
}

opened_message open_digest_envelope(std::uint8_t* msg, std::size_t len, const envelope_keys& keys,
                                    std::size_t dest_capacity)
{
    std::size_t head_len = 0, body_len = 0;
    if (!outer_parts(msg, len, &head_len, &body_len))
        return failed(wire_error::bad_length);
    if (!keys.key || keys.key_len < kAes128KeySize || !keys.iv || keys.iv_len < kAes128IvSize)
        return failed(wire_error::no_key);
    // The smallest envelope: a digest block of 144 bytes and an inner head.
    if (body_len < kDigestCoveredFrom + kMsgHeadSize)
        return failed(wire_error::bad_block);
    std::uint8_t* body = msg + head_len;
    // The whole body is decrypted before any check of its fields, because even the block length is
    // encrypted. A later failure leaves the buffer decrypted, so the same buffer cannot be tried
    // again.
    if (!aes_128_ofb_apply(keys.key, keys.iv, body, body_len))
        return failed(wire_error::crypto_failed);
    const std::uint64_t block_len = load_u32(body);
    if (block_len < kDigestCoveredFrom || block_len > body_len)
        return failed(wire_error::bad_block);
    std::uint64_t inner_total = 0;
    // Must come before the digest, which is taken over inner_total bytes starting at the block's
    // end.
    if (!inner_inside(body + block_len, body_len - block_len, &inner_total))
        return failed(wire_error::bad_inner);
    char text[2 * kSha1Size + 1];
    if (!digest_text(body, block_len, body + block_len, inner_total, text))
        return failed(wire_error::crypto_failed);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, which memcmp does not
    // promise.
    if (CRYPTO_memcmp(text, body + kDigestTextOffset, sizeof text) != 0)
        return failed(wire_error::digest_mismatch);
    if (inner_total > dest_capacity)
        return failed(wire_error::inner_too_big);
    opened_message r;
    r.offset = head_len + block_len;
    r.length = inner_total;
    return r;
}

opened_message open_message(int mode, std::uint8_t* msg, std::size_t len, const envelope_keys& keys,
                            std::size_t dest_capacity)
{
    if (!msg || len < kMsgHeadSize)
        return failed(wire_error::bad_length);
    const MsgHeadWrap head = MsgHeadWrap::read(msg);
    if (head.main == kMainEnvelope && !head.scrambled()) {
        if (mode == VQ_PROTECT_AES256_GCM)
            return open_gcm_envelope(msg, len, keys, dest_capacity);
        if (mode == VQ_PROTECT_AES128_OFB)
            return open_digest_envelope(msg, len, keys, dest_capacity);
    }
    // A scrambled head is only peeked at, so length and capacity are checked before the buffer is
    // changed; a refused message stays as it was received.
    const MsgHeadWrap real = head.scrambled() ? peek_scrambled_head(msg) : head;
    if (!message_length_allowed(real) || real.total_length() != len)
        return failed(wire_error::bad_length);
    if (len > dest_capacity)
        return failed(wire_error::inner_too_big);
    if (head.scrambled())
        descramble_message(msg, len);
    // The offset keeps its default, as without an envelope the message is the whole buffer.
    opened_message r;
    r.length = len;
    return r;
}

// Serves both directions: OFB XORs the data with a key stream, so applying it twice with the same
// key and iv restores the data. Null data is accepted only with len 0.
bool aes_128_ofb_apply(const std::uint8_t key[kAes128KeySize], const std::uint8_t iv[kAes128IvSize],
                       std::uint8_t* data, std::size_t len)
{
    if (!key || !iv || (!data && len))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ofb(), nullptr, key, iv) != 1)
        return false;
    std::size_t done = 0;
    while (done < len) {
        // OpenSSL takes an int length, so long data goes in pieces while the context carries the
        // key stream on. With INT_MAX / 2 = 1073741823, 3 GiB takes three full pieces and a last
        // one of 3 bytes.
        const int chunk = static_cast<int>(std::min<std::size_t>(len - done, INT_MAX / 2));
        int n = 0;
        if (EVP_EncryptUpdate(ctx.get(), data + done, &n, data + done, chunk) != 1 || n != chunk)
            return false;
        done += static_cast<std::size_t>(n);
    }
    int fin = 0;
    std::uint8_t tail[16];
    // A stream mode holds no bytes back, so the final call must add none; any output here would
    // not be in `data`.
    return EVP_EncryptFinal_ex(ctx.get(), tail, &fin) == 1 && fin == 0;
}

} // namespace vqnet
