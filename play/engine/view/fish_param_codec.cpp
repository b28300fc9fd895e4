#include "fish_param_codec.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace vqview {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string FishParamEncode(const vqFISHEYE_ATTR_S& attr) {
  const auto* in = reinterpret_cast<const uint8_t*>(&attr);
  const size_t n = sizeof(attr);
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = in[i];
    const uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
    const uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
    const uint32_t g = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(g >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[g & 63] : '=');
  }
  return out;
}

size_t FishParamDecode(const std::string& text, vqFISHEYE_ATTR_S* attr) {
  std::memset(attr, 0, sizeof(*attr));
  auto* out = reinterpret_cast<uint8_t*>(attr);
  const size_t cap = sizeof(*attr);
  size_t n = 0;
  auto put = [&](uint32_t byte) {
    if (n < cap) out[n++] = uint8_t(byte);
  };
  uint32_t group = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int sextet = SextetOf(c);
    if (sextet < 0 || n >= cap) break;
    group = (group << 6) | uint32_t(sextet);
    if (++count == 4) {
      put(group >> 16);
      put(group >> 8);
      put(group);
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    put(group >> 4);
  } else if (count == 3) {
    put(group >> 10);
    put(group >> 2);
  }
  return n;
}

}  // namespace vqview
