// Protection of whole messages: plain (mode 0), scrambled (mode 1), and the two 10003
// envelopes, AES-128-OFB with a SHA-1 digest block (mode 2) and AES-256-GCM after a clear
// authenticated block (mode 4). Pure functions over byte ranges, shared by the blocking
// socket and the media connection so that both stay byte-identical on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq_common/vq_msg_head.h"

namespace vqnet {

// Mode-4 crypto block (clear, authenticated).
constexpr std::size_t kGcmBlockSize = 272;
constexpr char kGcmBlockMarker[] = "TEDDV1  "; // 8 bytes, no NUL on the wire
constexpr std::size_t kGcmBlockEventOffset = 28;
// Mode-2 digest block (encrypted with the message).
constexpr std::size_t kDigestBlockSize = 400;
constexpr std::size_t kDigestTextOffset = 8;
constexpr std::size_t kDigestCoveredFrom = 144;
constexpr std::size_t kAes128KeySize = 16;
constexpr std::size_t kAes128IvSize = 16;

enum class wire_error {
    ok = 0,
    bad_length,        // the bytes given are not one whole message, or it is over 16 MiB
    bad_block,         // envelope block length outside the body (mode 4 under 272, mode 2 under 144)
    bad_cipher_length, // mode-4 cipher length of 28 or less, or past the bytes after the block
    auth_failed,       // GCM tag did not verify
    digest_mismatch,   // mode-2 digest text differs
    bad_inner,         // inner message does not lie inside the envelope
    inner_too_big,     // inner message larger than its destination
    no_key,            // key material missing or too short for the mode
    bad_mode,          // a mode other than 0, 1, 2, 4
    no_room,           // output capacity too small
    crypto_failed,     // a cipher or digest step failed while sealing
};

const char* wire_error_text(wire_error e);

// Session key material: mode 4 takes 32 key bytes; mode 2 the first 16 key and IV bytes.
struct envelope_keys {
    const std::uint8_t* key = nullptr;
    std::size_t key_len = 0;
    const std::uint8_t* iv = nullptr;
    std::size_t iv_len = 0;
};

// Bytes `seal_message` writes for an inner message of `inner_len` bytes; 0 for a mode
// other than 0, 1, 2, 4.
std::uint64_t sealed_length(int mode, std::uint64_t inner_len);

// Protects one framed message `inner` (exactly head, extension and body) into `out`,
// which must not overlap it. Mode 0 copies; mode 1 copies with flags bits 0-1 = 2 and
// scrambles; modes 2 and 4 wrap it, flags bits 0-1 cleared, in a 10003 envelope whose
// seq (outer head and block) is `envelope_seq`. Returns the bytes written, or 0 with
// `*error` set (nothing of `out` is meaningful then).
std::size_t seal_message(int mode, const std::uint8_t* inner, std::size_t inner_len, std::uint32_t envelope_seq,
                         const envelope_keys& keys, std::uint8_t* out, std::size_t out_cap,
                         wire_error* error = nullptr);

// Where the opened inner message lies inside the received bytes.
struct opened_message {
    wire_error error = wire_error::ok;
    std::size_t offset = 0; // of the inner head
    std::size_t length = 0; // head, extension and body
    std::uint8_t device_event = 0; // mode-4 block byte 28
};

// Opens one received message of exactly `len` bytes in place under the connection's
// `mode`: a 10003 envelope in mode 2 or 4 is checked and decrypted; a message whose flags
// say scrambled is descrambled; anything else (a 10003 in mode 0 or 1 too) stays as it
// is. Every length is checked before any digest, decryption or copy; the inner message
// must fit `dest_capacity` bytes. Nothing outside msg[0, len) is touched.
opened_message open_message(int mode, std::uint8_t* msg, std::size_t len, const envelope_keys& keys,
                            std::size_t dest_capacity);

// The single envelope kinds, for callers that know what they hold.
opened_message open_gcm_envelope(std::uint8_t* msg, std::size_t len, const envelope_keys& keys,
                                 std::size_t dest_capacity);
opened_message open_digest_envelope(std::uint8_t* msg, std::size_t len, const envelope_keys& keys,
                                    std::size_t dest_capacity);

// AES-128-OFB over a range, in place, from the start of the keystream (both peers start
// every message afresh with the session's one key and IV).
bool aes_128_ofb_apply(const std::uint8_t key[kAes128KeySize], const std::uint8_t iv[kAes128IvSize],
                       std::uint8_t* data, std::size_t len);

} // namespace vqnet
