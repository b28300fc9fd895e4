// The cryptography of the LAN search's sealed replies, each step on its own so that it
// can be checked against published vectors: HKDF-SHA256 in its two separate steps,
// standard Base64 decoding as the devices write it, AES-256-GCM opening, and the whole
// unsealing of a reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq_p2p {

// The HKDF-Expand label of reply keys: a 7-character prefix of the expand routine and a
// 3-character label of the LAN search. Devices derive their keys with the same 10 bytes.
inline constexpr std::string_view kHkdfLabelPrefix = "vqp2pv0";
inline constexpr std::string_view kMulticastHkdfLabel = "lan";
std::string multicast_hkdf_info();

// HKDF-Extract with SHA-256 (RFC 5869): the 32-byte PRK in `prk`; false on failure.
bool hkdf_sha256_extract(std::string_view salt, std::string_view ikm, std::string& prk);
// HKDF-Expand with SHA-256: `length` bytes of output key material in `okm`; false on
// failure (a PRK shorter than 32 bytes included).
bool hkdf_sha256_expand(std::string_view prk, std::string_view info, std::size_t length, std::string& okm);

// Standard Base64 (RFC 4648 alphabet, "=" padding): false for a length that is not a
// multiple of 4 or a character outside the alphabet and "="; "=" reads as zero bits and
// the output loses one byte per trailing "=" (at most two).
bool base64_decode_standard(std::string_view text, std::string& out);

// AES-256-GCM without additional data: true when the tag verifies, with exactly
// `cipher`.size() bytes in `plain`.
bool aes256_gcm_open(std::string_view key, std::string_view iv, std::string_view cipher, std::string_view tag,
                     std::string& plain);

// The reply's marker: 0x30 for a Base64 body, 0xB0 for a raw one (version 0x30 both).
inline constexpr unsigned char kSealedReplyVersion = 0x30;
// Nonce and tag of the box, after the ciphertext.
inline constexpr std::size_t kSealIvSize = 12;
inline constexpr std::size_t kSealTagSize = 16;

// The whole unsealing of a reply: marker, body (Base64 or raw), box of more than 28 bytes,
// a 32-byte key, the tag. False on any failure; `plain` is then empty.
bool unseal_multicast_reply(std::string_view reply, std::string_view key, std::string& plain);

} // namespace vq_p2p
