// The host's own IPv4 addresses, as the LAN search and the settings change send from
// them: read from the interface list, never from the host name (which may resolve to a
// loopback address of its own).
#pragma once

#include <cstdint>
#include <vector>

namespace vqnet {

// The IPv4 addresses (network byte order) of every interface that is up, except
// 127.0.0.1, in the system's order with repeats kept; empty when the list cannot be read.
std::vector<std::uint32_t> get_local_interfaces();

// The address every LAN broadcast goes to.
const char* get_ios_boardcast_addr();

} // namespace vqnet
