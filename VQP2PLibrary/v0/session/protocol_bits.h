// The library's protocol bit set, shared by both generations: the bit of a protocol name
// ("auto" 1, "http" 2, "http_only" 4, "https" 8, "https_only" 16, "telnet" 32, "media" 64,
// "ssh" 128, "65000" 256). The match is exact and case-sensitive; any other name is 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq_p2p {

std::uint32_t protocol_bit(std::string_view name);

} // namespace vq_p2p
