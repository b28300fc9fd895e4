// A device's answer to the Wi-Fi provisioning broadcast as the JSON text the caller gets:
// at most 96 bytes are read (the record's own length, capped by what arrived and by 96)
// into a zeroed record of address, hardware address, type and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vqnet {

constexpr std::size_t kProvisionAnswerSize = 96;

// {"ip", "mac addr" when its first byte is set ("aa:bb:cc:dd:ee:ff"), "device type" and
// "device version" when not empty}, written by the JSON library's default writer.
std::string provision_answer_json(const std::uint8_t* data, std::size_t length);

} // namespace vqnet
