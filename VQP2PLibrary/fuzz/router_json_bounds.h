// The bounds of the router's JSON by message kind, for the fuzz targets that check what
// the library built from it (counted on the built value by the shared helper). The router
// record's own bounds (head, online notification, call reply) are public in
// v1/iot/iot_info.h and used from there; the readers below keep theirs to themselves, so
// they are restated here and must move with them: a router lookup's address list, a
// rendezvous region answer, and a first-generation region's server list.
#pragma once

#include "core/common/limited_json.h"
#include "fuzz/json_built_count.h"

namespace p2pfuzz {

inline constexpr vq_p2p::json_limits kRouterLookupBounds{64 * 1024, 4096, 8};
inline constexpr vq_p2p::json_limits kRegionAnswerBounds{64 * 1024, 4096, 8};
inline constexpr vq_p2p::json_limits kRegionListBounds{64 * 1024, 4096, 8};

// Traps when `text`, which the library took as a message of the kind of `bounds`, lies
// over them (bytes, or elements or nesting of the value it builds).
template <class Bounds>
void trap_if_over(std::string_view text, const Bounds& bounds)
{
    if (fuzzjson::over_bounds(text, bounds))
        __builtin_trap();
}

} // namespace p2pfuzz
