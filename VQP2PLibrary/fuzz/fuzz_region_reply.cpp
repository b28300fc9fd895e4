// Feeds what a region reads from outside: list-server reply bodies and initial list
// texts, through the reply parser and a region's initial list. An accepted list always
// names at least one OEM, none of them "id", and never lowers the region's version; and
// every text taken (a reply, an initial list, the region's text in it) lies within a
// region list's bounds, counted on the value it builds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/router_json_bounds.h"
#include "v0/common/io_service.h"
#include "v0/server/region_reply.h"
#include "v0/server/session_iot_region.h"

namespace {

vq_p2p::session_iot_region& region()
{
    // Never started: the initial list runs without the io thread.
    static vq_p2p::io_service io;
    static auto r = std::make_shared<vq_p2p::session_iot_region>(io, '1', nullptr);
    return *r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    vq_p2p::region_reply reply;
    if (vq_p2p::parse_region_reply(text, reply)) {
        if (reply.servers.count("id") != 0)
            std::abort();
        p2pfuzz::trap_if_over(text, vq_p2p::kRegionListLimits);
    } else if (reply.id != 0 || !reply.servers.empty()) {
        std::abort();  // a refused text leaves nothing behind
    }

    // The same bytes as the region's text of an initial list, and as a whole list.
    std::string wrapped = "{\"server_list\":{\"49\":\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            wrapped.push_back('\\');
        wrapped.push_back(c);
    }
    wrapped += "\"}}";
    for (const std::string& list : {wrapped, text}) {
        const std::string mine = vq_p2p::initial_region_text(list, '1');
        if (!mine.empty())
            p2pfuzz::trap_if_over(list, vq_p2p::kRegionListLimits);
        const std::uint32_t before = region().sid();
        region().set_init_server_list(list);
        const std::uint32_t after = region().sid();
        if (after < before)
            std::abort();
        if (after != before && region().servers().empty())
            std::abort();
        if (after != before)
            p2pfuzz::trap_if_over(mine, vq_p2p::kRegionListLimits);
        for (const auto& [oem, entry] : region().servers()) {
            if (oem == "id" || entry.version != after)
                std::abort();
        }
    }
    return 0;
}
