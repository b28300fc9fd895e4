#pragma once
// Numbers and addresses that the first-generation messages carry inside bytes fields.

#include <cstdint>
#include <string>

namespace vq_p2p {

// The requester or candidate index of a header element: its first four bytes as a
// little-endian u32; an element shorter than four bytes counts as padded with zero bytes.
std::uint32_t u32_from_le_element(const std::string& element);

// The four bytes of a u32 in little-endian order, as an index element is written.
std::string u32_to_le_element(std::uint32_t value);

// A device candidate of a STUN server's reply: bytes 0 to 3 the IPv4 address in network
// order, bytes 4 and 5 the UDP port little-endian. False for an element shorter than six
// bytes (nothing is filled then); bytes after the sixth are not looked at.
struct candidate_address {
    std::uint8_t ip[4] = {0, 0, 0, 0};
    std::uint16_t port = 0;
    std::string ip_text() const;  // dotted "a.b.c.d"
};
bool read_candidate_address(const std::string& element, candidate_address& out);

}  // namespace vq_p2p
