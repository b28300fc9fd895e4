/*
 * Walks the text once to count bytes, nesting and elements, and only hands it to jsoncpp when all
 * three lie within the limits. The counting pass builds nothing, so an oversized message costs one
 * scan at most and no value tree.
 */
#include "core/common/limited_json.h"

#include <memory>

#include <json/reader.h>

namespace vq_p2p {

std::string json_limits_problem(std::string_view text, const json_limits& limits)
{
    if (text.size() > limits.max_bytes)
        return std::to_string(text.size()) + " bytes, over " + std::to_string(limits.max_bytes);
    // Starts at one for the outermost value, so the count never falls short: {"a":[1,2]} goes 1,
    // then 2, 3, 4, 5 at the brace, colon, bracket and comma, for four real values.
    std::size_t values = 1;
    unsigned nesting = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // A string is skipped whole; an escape takes the character after it along.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
            continue;
        }
        if (c == '/')
            return "a comment at byte " + std::to_string(i);
        if (c == '[' || c == '{') {
            if (++nesting > limits.max_depth)
                return "nesting over " + std::to_string(limits.max_depth);
            ++values;
        } else if (c == ']' || c == '}') {
            // An unmatched closer stays at 0 instead of wrapping the unsigned count; the strict
            // parse refuses such text later.
            nesting = nesting > 0 ? nesting - 1 : 0;
        } else if (c == ',' || c == ':') {
            ++values;
        } else {
            continue;
        }
        if (values > limits.max_elements)
            return "elements over " + std::to_string(limits.max_elements);
    }
    return std::string();
}

bool parse_limited_json(std::string_view text, const json_limits& limits, Json::Value& root, std::string* problem)
{
    root = Json::Value();
    std::string why = json_limits_problem(text, limits);
    if (why.empty()) {
        Json::CharReaderBuilder builder;
        builder["allowComments"] = false;
        builder["allowTrailingCommas"] = false;
        builder["collectComments"] = false;
        builder["failIfExtra"] = true;
        // One more than the nesting limit, because a scalar inside the deepest array takes a level
        // too: with max_depth 2, the 1 in [[1]] is at level three. Exceeding it throws, hence the
        // catch.
        builder["stackLimit"] = static_cast<int>(limits.max_depth) + 1;
        try {
            const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            if (reader->parse(text.data(), text.data() + text.size(), &root, &errors))
                return true;
        } catch (const std::exception&) {
        }
        // A failed parse may leave a partial tree behind.
        root = Json::Value();
        why = "not strict JSON";
    }
    if (problem)
        *problem = std::move(why);
    return false;
}

} // namespace vq_p2p
