// Bounds on a JSON text from a peer, checked before it is parsed: a device or a server
// must not make us build a value tree many times the size of what it sent, or recurse
// without end. Each message kind names its bound: the largest real text with ample margin.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

namespace vqnet {

struct json_bounds {
    std::size_t max_bytes;    // the whole text
    std::size_t max_elements; // objects, arrays, and the members and items they hold
    unsigned max_depth;       // nesting of objects and arrays
};

// Why `text` lies outside `bounds` ("N bytes over M", ...); nothing when it lies within.
// One pass over the text, strings skipped; the element count is an upper bound (every
// ',' and every opening bracket counts). A '/' outside a string (a comment, which JSON
// has not) is refused: the parser would skip it while the count might not.
std::optional<std::string> json_bounds_problem(std::string_view text, const json_bounds& bounds);

// The text parsed when it lies within `bounds` (the parser's own depth limit set to
// match; no comments, single quotes or left-out values), else nothing, with `problem` saying why when given; nothing throws.
std::optional<Json::Value> parse_bounded_json(std::string_view text, const json_bounds& bounds,
                                              std::string* problem = nullptr);

} // namespace vqnet
