// The hashes and the Base64 text of HTTP authentication, from OpenSSL.
#pragma once

#include <string>

namespace parse_details {

// Lower-case hexadecimal digests of the bytes of `s` (32 and 64 characters); empty when
// the digest cannot be computed.
std::string md5(const std::string& s);
std::string sha256(const std::string& s);

// Standard Base64 with "=" padding; one line per 64 characters when `line_breaks`.
std::string base64(const void* data, unsigned len, bool line_breaks);

// A fresh random (version 4) UUID text: 36 lower-case characters in 8-4-4-4-12 groups;
// empty when the system's random source fails.
std::string random_uuid();

// Overwrites the characters of `s` (it may have held a password) and empties it.
void cleanse(std::string& s);

} // namespace parse_details
