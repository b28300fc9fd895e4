// What the reachability checks report to address resolution.
#pragma once

#include <cstdint>
#include <string>

#include <boost/logic/tribool.hpp>

namespace vqnet {

// The agent's start result as address resolution receives it (zero-filled before use).
struct _P2P_INFO_ {
    std::uint8_t path_mode = 0; // 0 p2p, 1 relay, 2 lan
    std::int64_t p2p_seq = 0;
    std::uint16_t vid = 0, pid = 0, gid = 0;
    std::uint32_t protocol_bits = 0; // 0x2 http, 0x8 https, 0x40 media, 0x100 "65000"
    std::string region_list;
    std::string current_region;
};

class probe_owner {
public:
    virtual ~probe_owner() = default;
    // An address was found (port 0 and media port 0: none).
    virtual void handle_ip_callback(const std::string& host, unsigned port, unsigned media_port,
                                    const _P2P_INFO_* info) = 0;
    // The protocol is known (indeterminate: no decision).
    virtual void handle_cgi_callback(const std::string& host, unsigned port, bool port_learned,
                                     boost::logic::tribool media, std::string protocol, bool from_check) = 0;
};

} // namespace vqnet
