/*
 * Copies a record's raw bytes to Base64 text and back, leaving any check of the decoded field
 * values to the caller.
 */
#include "view/fish_param_codec.h"

#include <algorithm>
#include <cstring>

#include "util/Base64.h"

namespace vqview {

std::string FishParamEncode(const vqFISHEYE_ATTR_S& attr) { return vq::Base64Encode(&attr, sizeof(attr)); }

size_t FishParamDecode(const std::string& text, vqFISHEYE_ATTR_S* attr) {
  std::memset(attr, 0, sizeof(*attr));
  const std::string bytes = vq::Base64Decode(text);
  const size_t n = std::min(bytes.size(), sizeof(*attr));
  std::memcpy(attr, bytes.data(), n);
  return n;
}

}  // namespace vqview
