/*
 * Checks a firmware file's structure and checksum before its parts are used, and supplies the
 * checksum register and file name that the transfer needs. check_firmware runs the same
 * upgrade_crc over the file that the sender runs over its blocks.
 */
#include "vq_upgrade/firmware_file.h"

#include <array>

#include "vq_common/vq_bytes.h"

namespace vqnet {

namespace {

const std::array<std::uint32_t, 256>& crc_table()
{
    // Built on first use; entry i is the register after shifting the byte i through eight steps.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

} // namespace

std::uint32_t upgrade_crc(std::uint32_t reg, const std::uint8_t* data, std::size_t length)
{
    const auto& table = crc_table();
    for (std::size_t i = 0; i < length; ++i)
        reg = (reg >> 8) ^ table[(reg ^ data[i]) & 0xFF];
    return reg;
}

bool check_firmware(const std::uint8_t* data, std::size_t size, std::vector<firmware_part>& parts)
{
    parts.clear();
    if (!data || size < kFirmwareHeadSize)
        return false;
    const std::uint64_t count = load_u32(data + 12);
    // In 64 bits even the largest count cannot wrap. Three parts end the table at 276 + 3 * 92 =
    // 552.
    const std::uint64_t table_end = kFirmwareHeadSize + count * kFirmwarePartEntry;
    if (table_end > size)
        return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* e = data + kFirmwareHeadSize + i * kFirmwarePartEntry;
        firmware_part p;
        p.start = load_u32(e + 8);
        p.length = load_u32(e + 12);
        p.bit = load_u32(e + 16);
        // Widened before adding: a start of 0xFFFFFFFF with length 2 would wrap to 1 and pass.
        // Returning here leaves earlier entries in the list, so use it only on true.
        if (std::uint64_t{p.start} + p.length > size)
            return false;
        parts.push_back(p);
    }
    std::uint32_t reg = upgrade_crc(0, data, 4);
    // The stored checksum at bytes 4 to 7 is left out, since it cannot cover itself.
    reg = upgrade_crc(reg, data + 8, size - 8);
    if (reg != load_u32(data + 4)) {
        parts.clear();
        return false;
    }
    return true;
}

std::string firmware_base_name(const std::string& path)
{
    std::size_t at = path.rfind('/');
    if (at == std::string::npos)
        at = path.rfind('\\');
    // A path ending in the separator gives an empty name.
    return at == std::string::npos ? path : path.substr(at + 1);
}

} // namespace vqnet
