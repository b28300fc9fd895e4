// What a JSON text builds, counted on the built value itself and not by a library's own
// pre-scan of the text, so that a fuzz target can tell when a library took a text over the
// bound of its kind: a reader whose bound were skipped would build such a text whole.
// The text is parsed strictly (no comments, single quotes or left-out values, as the
// libraries parse peers' JSON), nesting up to 1000 deep (jsoncpp's default). A bound is
// any struct with max_bytes, max_elements and max_depth: each library names its own, and
// neither depends on the other.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <json/reader.h>
#include <json/value.h>

namespace fuzzjson {

struct built_size {
    std::size_t values = 0; // the value and every member and item below it
    unsigned depth = 0;     // nesting of objects and arrays (a scalar: 0)
};

inline built_size count_built(const Json::Value& v)
{
    built_size out{1, 0};
    if (!v.isObject() && !v.isArray())
        return out;
    out.depth = 1;
    for (const Json::Value& child : v) {
        const built_size c = count_built(child);
        out.values += c.values;
        if (c.depth + 1 > out.depth)
            out.depth = c.depth + 1;
    }
    return out;
}

inline std::optional<Json::Value> parse_strict(std::string_view text)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return value;
    } catch (...) {
    }
    return std::nullopt;
}

template <class Bounds>
bool over(const built_size& size, const Bounds& bounds)
{
    return size.values > bounds.max_elements || size.depth > bounds.max_depth;
}

// True when `text` builds a value over `bounds` (elements or depth), or is longer than
// they allow: a reader bound by them must not have taken it.
template <class Bounds>
bool over_bounds(std::string_view text, const Bounds& bounds)
{
    if (text.size() > bounds.max_bytes)
        return true;
    const std::optional<Json::Value> value = parse_strict(text);
    return value && over(count_built(*value), bounds);
}

} // namespace fuzzjson
