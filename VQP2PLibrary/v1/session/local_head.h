// The optional control head at the start of a local port-mapping connection:
// "VQP2PMSG", a 32-bit little-endian length L, then L bytes whose first L - 1 are the
// control text (the last is a terminator, not kept). A connection that starts otherwise
// is raw data; when its first line starts with GET or POST (any case) that line,
// upper-cased, names the connection in the log.
#pragma once

#include <cstddef>
#include <string>

namespace vq_p2p_v1 {

inline constexpr char kLocalHeadMagic[] = "VQP2PMSG";
inline constexpr std::size_t kLocalHeadSize = 12;
// Longer control texts close the connection.
inline constexpr std::size_t kLocalHeadMaxLength = 4096;

enum class local_head_result { need_more = 0, done = 1, too_long = -1 };

// Looks at the `n` bytes read so far. done: `text` is the control text (or the request
// line), `consumed` the bytes of the head (0 without one). need_more: nothing decided.
// A length of 0 is an empty text with its 12 bytes consumed.
local_head_result parse_local_head(const unsigned char* data, std::size_t n, std::string& text,
                                   std::size_t& consumed);

} // namespace vq_p2p_v1
