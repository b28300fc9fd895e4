/*
 * Walks the system's interface list once and collects the IPv4 addresses of interfaces that are
 * up.
 */
#include "vq_lan/local_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vqnet {

std::vector<std::uint32_t> get_local_interfaces()
{
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    // Swapped once here because sin_addr is in network byte order; other 127.x.x.x addresses do
    // not match and are kept.
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry may have no address at all, so the null test must come before the family is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0)
            continue;
        const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (address != loopback)
            out.push_back(address);
    }
    freeifaddrs(list);
    return out;
}

const char* get_ios_boardcast_addr()
{
    return "255.255.255.255";
}

} // namespace vqnet
