// The frame of the second generation's punched and relay paths: one type byte, the payload
// length as 32-bit little-endian, the payload. A frame of 16 MiB or more, head included,
// is invalid. The frame types this library writes for the path's control are named here;
// the sessions name the others.
#pragma once

#include <cstdint>
#include <string_view>

#include "v1/common/buffer.h"

namespace vq_p2p_v1 {

inline constexpr std::size_t kFrameHeadSize = 5;
inline constexpr std::uint64_t kFrameLimit = 16u * 1024 * 1024;

inline constexpr std::uint8_t kFrameProtocolSelectPunch = 0x9B;
inline constexpr std::uint8_t kFrameProtocolSelectRelay = 0x67;
inline constexpr std::uint8_t kFrameRelayEndRequest = 0x0B;
inline constexpr std::uint8_t kFramePunchChangeRequest = 0x0C;

// Appends bytes in little-endian order; each step appends all or nothing.
int append_u8(buffer& out, std::uint8_t v);
int append_u16le(buffer& out, std::uint16_t v);
int append_u32le(buffer& out, std::uint32_t v);

// Reads little-endian values from at least 2 or 4 bytes.
std::uint16_t read_u16le(const unsigned char* p);
std::uint32_t read_u32le(const unsigned char* p);

// Appends a whole frame (type, length, payload); -5 (nothing appended) when it does not
// fit or the payload reaches the frame limit.
int append_frame(buffer& out, std::uint8_t type, std::string_view payload);

} // namespace vq_p2p_v1
