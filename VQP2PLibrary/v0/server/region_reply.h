// A region's server list, as the list host sends it and as the initial list carries it:
// a JSON object whose "id" is the list's version and whose other members with a text
// value name an OEM code (the member name) and its IoT server's address. Members of any
// other type are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/common/limited_json.h"

namespace vq_p2p {

// A region's list names an IoT server per OEM code: a few hundred bytes; the initial list
// holds one such text per region.
inline constexpr json_limits kRegionListLimits{64 * 1024, 4096, 8};

struct region_reply {
    std::uint32_t id = 0;                        // 0 when absent or not a 32-bit unsigned
    std::map<std::string, std::string> servers;  // OEM code -> address, in name order
};

// False when the text is not one JSON object (nothing may follow it).
bool parse_region_reply(std::string_view text, region_reply& out);

// Whether a list of version `id` with `servers` replaces the one of version `sid`.
inline bool region_reply_acceptable(const region_reply& reply, std::uint32_t sid)
{
    return reply.id != 0 && reply.id >= sid && !reply.servers.empty();
}

// The region's text of an initial list: {"server_list": {"<code>": "<region reply>"}},
// the code being the region character's value in decimal ("49" for '1'). Empty when the
// text is not JSON or holds no such text.
std::string initial_region_text(std::string_view list, char region);

} // namespace vq_p2p
