#include "vq_common/json_bounds.h"

#include <memory>

#include <json/reader.h>

namespace vqnet {

std::optional<std::string> json_bounds_problem(std::string_view text, const json_bounds& bounds)
{
    if (text.size() > bounds.max_bytes)
        return std::to_string(text.size()) + " bytes over " + std::to_string(bounds.max_bytes);
    std::size_t elements = 1;
    unsigned depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '/':
            // Only a comment starts with it, and a comment may hide a quote from this
            // count while the parser skips it: what is counted would not be what is built.
            return "comment at byte " + std::to_string(at);
        case '{':
        case '[':
            if (++depth > bounds.max_depth)
                return "nesting over " + std::to_string(bounds.max_depth);
            ++elements;
            break;
        case '}':
        case ']':
            if (depth > 0)
                --depth;
            break;
        case ',':
            ++elements;
            break;
        default:
            break;
        }
        if (elements > bounds.max_elements)
            return "elements over " + std::to_string(bounds.max_elements);
    }
    return std::nullopt;
}

std::optional<Json::Value> parse_bounded_json(std::string_view text, const json_bounds& bounds, std::string* problem)
{
    if (std::optional<std::string> why = json_bounds_problem(text, bounds)) {
        if (problem)
            *problem = std::move(*why);
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    // JSON as recorders and servers write it, nothing the count above does not see: no
    // comments (the count refuses them too: the parser takes some even when told not to),
    // no single-quoted strings, no values left out between commas.
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["allowSingleQuotes"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["stackLimit"] = static_cast<int>(bounds.max_depth) + 1;
    builder["rejectDupKeys"] = false;
    try {
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return value;
    } catch (...) {
    }
    if (problem)
        *problem = "not JSON";
    return std::nullopt;
}

} // namespace vqnet
