// The host of a region's server list: a fixed prefix, the region character and the
// fixed domain of the rendezvous service; the list is "/route.json" on port 443.
#pragma once

#include <string>

namespace vq_p2p {

inline constexpr const char* kRegionHostPrefix = "route-";
inline constexpr const char* kRegionHostDomain = ".p2p.vqplayer.net";
inline constexpr unsigned short kRegionPort = 443;
inline constexpr const char* kRegionTarget = "/route.json";

inline std::string region_host(char region)
{
    return std::string(kRegionHostPrefix) + region + kRegionHostDomain;
}

} // namespace vq_p2p
