// Base64 (standard alphabet) as device replies carry pictures: decoding ends at the first
// "=" or at the first character outside the alphabet; a last group of two or three
// characters gives one or two bytes (a single character gives none).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vqnet {

std::vector<std::uint8_t> base64_decode(std::string_view text);

} // namespace vqnet
