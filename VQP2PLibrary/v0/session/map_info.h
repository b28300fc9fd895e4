// The record of one path result of the first generation, moved into the top-level
// session's notifications. Relay and punched paths fill only the three protocol bit sets
// (library protocol bits, v0/session/protocol_bits.h); LAN results fill the rest too; a
// stop or time-out carries an empty record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq_p2p {

struct map_info {
    std::uint32_t device_protocols = 0;  // the OR of the protocols the device offers
    std::uint32_t matched_protocol = 0;  // the protocol chosen on the device
    std::uint32_t app_protocol = 0;      // the protocol the application asked for
    std::string ip;                      // LAN only: the device's address, dotted
    std::vector<int> ports;              // LAN only: in the order of `protocols`
    std::vector<std::string> protocols;  // LAN only: protocol names
    int port = 0;                        // LAN only: the device port chosen
    // The number of the path manager whose attempt made the report (none: the session
    // itself, as for the LAN and a stop): the top-level session ignores reports of managers
    // it replaced.
    std::optional<std::uint32_t> reporter;
};

} // namespace vq_p2p
