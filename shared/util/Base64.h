// Standard Base64 (RFC 4648 alphabet) as the stream and frame keys arrive: decoding
// stops at the first '=' or at the first character outside the alphabet, and a final
// group of 2 or 3 characters yields 1 or 2 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace vq {

std::string Base64Decode(const char* text);
std::string Base64Decode(const std::string& text);
// Standard Base64 with "=" padding.
std::string Base64Encode(const void* data, size_t size);

} // namespace vq
