// JSON from a server (the routers, the region list host) read within limits: a message of
// a few bytes must not make us build a value tree hundreds of times its size or recurse
// without end. Each message kind names its limits (the largest real text with ample margin).
// The text is walked once before it is parsed, in place: its bytes, its nesting and its
// elements are counted, and a comment (which JSON does not have, and which would hide what
// follows it from the count) refuses it. The parse is then strict, so that what was counted
// is what is built.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace vq_p2p {

struct json_limits {
    std::size_t max_bytes;    // the whole text
    std::size_t max_elements; // values, counted from above: every '[', '{', ',' and ':' adds one
    unsigned max_depth;       // arrays and objects inside each other
};

// Empty when `text` lies within `limits`; else why not, for a log line ("N bytes, over M").
std::string json_limits_problem(std::string_view text, const json_limits& limits);

// True with `root` set when `text` lies within `limits` and is one strict JSON value
// (no comments, no trailing commas, nothing after it); else false with `problem` (when
// given) saying why. Nothing throws.
bool parse_limited_json(std::string_view text, const json_limits& limits, Json::Value& root,
                        std::string* problem = nullptr);

} // namespace vq_p2p
