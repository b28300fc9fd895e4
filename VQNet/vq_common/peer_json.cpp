/*
 * Turns a peer's text into a JSON object and reads members from it by type. The text passes the
 * bounds count, then the parser, then a check that the top level is an object. The readers return
 * an empty optional both for an absent member and for one of the wrong type or range, so callers
 * cannot tell these apart.
 */
#include "vq_common/peer_json.h"

#include <memory>

#include <json/reader.h>

#include "vq_common/vq_net_log.h"

namespace vqnet {

std::optional<Json::Value> parse_json_object(std::string_view text, const json_bounds& bounds, const char* kind)
{
    // Empty text gives nothing without a log line, and so does text that fails to parse.
    if (text.empty())
        return std::nullopt;
    // parse_bounded_json repeats this count; doing it here first lets a breach be logged with the
    // message kind.
    if (const std::optional<std::string> problem = json_bounds_problem(text, bounds)) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "%s refused: json %s\n", kind, problem->c_str());
        return std::nullopt;
    }
    std::optional<Json::Value> value = parse_bounded_json(text, bounds);
    if (!value || !value->isObject())
        return std::nullopt;
    return value;
}

std::optional<std::string> json_string(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return std::nullopt;
    // find throws on a value that is neither object nor null, hence the check before it. It takes
    // the name as a begin and end pointer, so `name` must be a zero-terminated string.
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    if (!member || !member->isString())
        return std::nullopt;
    return member->asString();
}

std::optional<std::uint32_t> json_unsigned(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return std::nullopt;
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    // The value counts, not its spelling: 7.0 reads as 7, while -1, 3.5 and 4294967296 read as
    // missing.
    if (!member || !member->isIntegral() || !member->isUInt())
        return std::nullopt;
    return member->asUInt();
}

std::optional<std::int64_t> json_int64(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return std::nullopt;
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    if (!member || !member->isIntegral() || !member->isInt64())
        return std::nullopt;
    return member->asInt64();
}

std::optional<bool> json_bool(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return std::nullopt;
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    // Numbers do not pass here; json_flag is the reader that also takes 0 and 1.
    if (!member || !member->isBool())
        return std::nullopt;
    return member->asBool();
}

std::optional<bool> json_flag(const Json::Value& object, const char* name)
{
    const Json::Value* member = json_member(object, name);
    if (!member)
        return std::nullopt;
    if (member->isBool())
        return member->asBool();
    // The stored type is checked because isUInt64 alone would also accept the real number 1.0.
    const bool integer = member->type() == Json::intValue || member->type() == Json::uintValue;
    if (integer && member->isUInt64() && member->asUInt64() <= 1)
        return member->asUInt64() == 1;
    return std::nullopt;
}

std::optional<std::uint64_t> json_uint64(const Json::Value& object, const char* name)
{
    const Json::Value* member = json_member(object, name);
    if (!member || !member->isIntegral() || !member->isUInt64())
        return std::nullopt;
    return member->asUInt64();
}

const Json::Value* json_member(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return nullptr;
    // The pointer leads into `object`, so it must not outlive it.
    return object.find(name, name + std::char_traits<char>::length(name));
}

std::optional<std::string> json_string_member(std::string_view text, const char* name)
{
    // Each call parses the whole text again, under the default bounds.
    const std::optional<Json::Value> object = parse_json_object(text);
    if (!object)
        return std::nullopt;
    return json_string(*object, name);
}

} // namespace vqnet
