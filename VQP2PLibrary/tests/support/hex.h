// Hex text of bytes and back, for the tests' exchanges with the Python peers.
#pragma once

#include <string>

namespace p2ptest {

// Lower-case hex digits, two a byte.
std::string ToHex(const std::string& bytes);
// The bytes of hex text; a last odd digit is ignored.
std::string FromHex(const std::string& hex);

} // namespace p2ptest
