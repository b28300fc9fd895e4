// One device address of the first generation, as the top-level session lists it for the
// local server and the LAN path: address text, port, and a third integer that the
// top-level session sets to 0 and nothing reads.
#pragma once

#include <string>

namespace vq_p2p {

struct _ip_addr_info_ {
    std::string ip;
    int port = 0;
    int reserved = 0;
};

} // namespace vq_p2p
