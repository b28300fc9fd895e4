// The binary login request, the login trailer that marks a capable client, the
// "VQP2PMSG" control message, and the announced mode of an SRP-6 device's first reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vqnet {

constexpr std::size_t kLoginBodySize = 80;
constexpr std::size_t kLoginFieldSize = 36;    // user name, then password
constexpr std::size_t kLoginFieldCopyMax = 35; // the device's fields hold no more
constexpr std::size_t kLoginCredentialArea = 72;
constexpr std::size_t kLoginCredentialAreaSub621 = 512;
constexpr std::size_t kLoginTrailerSize = 272;
constexpr std::size_t kLoginMsgSize = 16 + kLoginBodySize;                              // 96
constexpr std::size_t kLoginMsgWithTrailerSize = kLoginMsgSize + kLoginTrailerSize;    // 368

// Main code of the login request for an OEM type (617, 31, 619, ... for 1 to 16, else 31).
std::uint16_t login_main_for_oem(int oem_type);

// Writes one login request into `out` (at least 96 bytes, 368 with the trailer): flags,
// ack, sub and seq 0; the user name and the password, at most 35 bytes of each (a cut is
// logged without naming either); `value` at body offset 72; the flags word at 76 (bits
// 0-2: 7 for OEM type 2, else 5; bits 24-31: `high_byte`). Returns the length, 0 when
// `out` is too small.
std::size_t build_login_msg(std::uint8_t* out, std::size_t out_cap, std::uint32_t value, int oem_type,
                            std::uint8_t high_byte, const char* user, std::size_t user_len, const char* password,
                            std::size_t password_len, bool with_trailer);

// Writes the 272-byte login trailer: u32 272, "TEDD", u32 7, 260 zero bytes.
void write_login_trailer(std::uint8_t out[kLoginTrailerSize]);

// The room the blocking socket keeps in front of its first message for the control message.
constexpr std::size_t kControlPrefixRoom = 80;
// "VQP2PMSG", u32 length of the text with its NUL, the text and its NUL.
std::string build_p2p_control_msg(const std::string& text);
// True when the control message for `text` fits the blocking socket's prefix room
// (texts of at most 67 characters).
bool p2p_control_fits_prefix(const std::string& text);

// The mode an SRP-6 device announces in its ack-10000 reply: the u32 at body offset 4.
// False for a body under 8 bytes.
bool read_announced_mode(const std::uint8_t* body, std::size_t body_len, std::uint32_t* mode);

} // namespace vqnet
