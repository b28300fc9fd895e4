// The firmware file of the remote upgrade: its 276-byte head (checksum at 4, part count at
// 12), the part table of 92-byte entries after it, and the checksum register shared by the
// file check and the transfer. Everything here is checked against the file's size before
// it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vqnet {

constexpr std::size_t kFirmwareHeadSize = 276;
constexpr std::size_t kFirmwarePartEntry = 92;
constexpr std::size_t kFirmwareNameField = 256;

struct firmware_part {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t bit = 0;
};

// The CRC-32 register (reflected polynomial 0xEDB88320) continued over `data`, without
// inversions.
std::uint32_t upgrade_crc(std::uint32_t reg, const std::uint8_t* data, std::size_t length);

// Checks a file of the parts transfer: head and part table inside the file, each part
// inside it, and the stored checksum (over bytes 0-3 and 8 to the end). True with the parts
// in table order.
bool check_firmware(const std::uint8_t* data, std::size_t size, std::vector<firmware_part>& parts);

// The text after the last '/' or, without one, after the last '\'.
std::string firmware_base_name(const std::string& path);

} // namespace vqnet
