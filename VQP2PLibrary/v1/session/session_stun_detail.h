// What the punch session's files share: the probe mark and the IPv4 address texts of its
// log lines and candidate tables.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace vq_p2p_v1::session_stun_detail {

inline constexpr std::uint8_t kProbeMark = 0x43; // 'C'

inline bool parse_ipv4(const std::string& ip, in_addr& out)
{
    return !ip.empty() && inet_pton(AF_INET, ip.c_str(), &out) == 1;
}

inline std::string ipv4_text(const unsigned char* four)
{
    char text[INET_ADDRSTRLEN] = {0};
    in_addr a{};
    std::memcpy(&a, four, 4);
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

inline std::string host_text(const std::string& ip, std::uint16_t port)
{
    return ip + ":" + std::to_string(port);
}

} // namespace vq_p2p_v1::session_stun_detail
