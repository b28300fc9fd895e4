// The application protocols a second-generation mapping can carry, in the two bit
// numberings they travel in: the library's (the C interface's 32-bit sets, the status
// record) and the device's (16-bit sets on the wire), with their names, and the choice of
// the device protocol for a mapping. Pure functions; only handle_protocol logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq_p2p_v1 {

// Library bits.
inline constexpr std::uint32_t kVqAuto = 1;
inline constexpr std::uint32_t kVqHttp = 2;
inline constexpr std::uint32_t kVqHttpOnly = 4;
inline constexpr std::uint32_t kVqHttps = 8;
inline constexpr std::uint32_t kVqHttpsOnly = 16;
inline constexpr std::uint32_t kVqTelnet = 32;
inline constexpr std::uint32_t kVqMedia = 64;
inline constexpr std::uint32_t kVqSsh = 128;
inline constexpr std::uint32_t kVq65000 = 256;

// Device bits.
inline constexpr std::uint16_t kDevHttp = 1;
inline constexpr std::uint16_t kDevHttps = 2;
inline constexpr std::uint16_t kDevMedia = 4;
inline constexpr std::uint16_t kDevTelnet = 8;
inline constexpr std::uint16_t kDevHttpOnly = 16;
inline constexpr std::uint16_t kDevHttpsOnly = 32;
inline constexpr std::uint16_t kDevSsh = 64;
inline constexpr std::uint16_t kDev65000 = 128;

// Library bit of a name ("auto" included); 0 for any other text (case-sensitive).
std::uint32_t convert_string_to_vq_protocol(const std::string& name);
// Device bit of a name; 0 for "auto" and any other text.
std::uint16_t convert_string_to_dev_protocol(const std::string& name);
std::uint32_t convert_dev_protocol_to_vq_protocol(std::uint16_t dev);
// "auto" and bits above 256 are dropped.
std::uint16_t convert_vq_protocol_to_dev_protocol(std::uint32_t vq);
// One name per set bit, in device-bit order.
std::vector<std::string> convert_dev_protocol_to_string(std::uint16_t dev);
std::vector<std::string> convert_vq_protocol_to_string(std::uint32_t vq);

// The device protocol a mapping for application protocol `app` uses on a device offering
// `dev`: 0 with `out` set, or -50 with `out` 0.
int handle_protocol(std::uint16_t dev, const std::string& app, std::uint16_t& out);

// A pairing answer's protocol set `dev` met with `app`, as handle_protocol: on a match the
// set goes to `dev_out` and the protocol used to `matched_out`; false leaves both as they
// were.
bool take_peer_protocols(std::uint16_t dev, const std::string& app, std::uint16_t& dev_out,
                         std::uint16_t& matched_out);

} // namespace vq_p2p_v1
