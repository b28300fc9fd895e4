/*
 * Converts index numbers and addresses between message bytes and native values by shifts, so the
 * host's byte order does not matter.
 */
#include "v0/proto_fields.h"

namespace vq_p2p {

std::uint32_t u32_from_le_element(const std::string& element)
{
    std::uint32_t value = 0;
    // Going through unsigned char stops bytes from 0x80 up from sign-extending over the higher
    // bits; 2C 01 gives 0x012C, 300.
    for (std::size_t i = 0; i < 4 && i < element.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(element[i])) << (8 * i);
    return value;
}

std::string u32_to_le_element(std::uint32_t value)
{
    std::string element(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        element[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return element;
}

std::string candidate_address::ip_text() const
{
    return std::to_string(ip[0]) + '.' + std::to_string(ip[1]) + '.' + std::to_string(ip[2]) +
           '.' + std::to_string(ip[3]);
}

bool read_candidate_address(const std::string& element, candidate_address& out)
{
    if (element.size() < 6)
        return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(element[i]); };
    for (std::size_t i = 0; i < 4; ++i)
        out.ip[i] = byte(i);
    // The low byte comes first: 50 C3 gives 0xC350, port 50000.
    out.port = static_cast<std::uint16_t>(byte(4) | (byte(5) << 8));
    return true;
}

}  // namespace vq_p2p
