// The text form of a fisheye record in the settings file: standard Base64 (A-Z, a-z, 0-9,
// "+", "/", "=" padding) of its raw 3344 bytes.
#pragma once

#include <string>

#include "fisheye/fish_attr.h"

namespace vqview {

std::string FishParamEncode(const vqFISHEYE_ATTR_S& attr);

// Decoding stops at the first "=" or character outside the alphabet; at most 3344 bytes are
// copied over a zeroed record. Returns the number of decoded bytes copied.
size_t FishParamDecode(const std::string& text, vqFISHEYE_ATTR_S* attr);

}  // namespace vqview
