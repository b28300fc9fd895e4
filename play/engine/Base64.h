// Standard Base64 (RFC 4648 alphabet) as the stream and frame keys arrive: decoding
// stops at the first '=' or at the first character outside the alphabet, and a final
// group of 2 or 3 characters yields 1 or 2 bytes.
#pragma once

#include <string>

namespace vq {

std::string Base64Decode(const char* text);

} // namespace vq
