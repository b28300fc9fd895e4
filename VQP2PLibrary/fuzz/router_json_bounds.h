// The check of the fuzz targets that read the router's JSON: what the library took as a
// message of one kind must lie within that kind's bounds, counted on the value it builds
// (by the shared helper), not by the library's own pre-scan. The bounds are the library's
// own, from the headers of the readers that hold them.
#pragma once

#include "core/common/limited_json.h"
#include "fuzz/json_built_count.h"

namespace p2pfuzz {

// Traps when `text`, which the library took as a message of the kind of `bounds`, lies
// over them (bytes, or elements or nesting of the value it builds).
template <class Bounds>
void trap_if_over(std::string_view text, const Bounds& bounds)
{
    if (fuzzjson::over_bounds(text, bounds))
        __builtin_trap();
}

} // namespace p2pfuzz
