/*
 * Wraps the JSON library so that parsing and typed reads report failure by value. The keyed
 * readers find their member through member() and test its type before converting, because the
 * library's conversions throw on a mismatch.
 */
#include "v1/common/json_util.h"

#include <memory>

namespace vq_p2p_v1 {

bool parse_json(std::string_view text, Json::Value& root)
{
    root = Json::Value();
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Nesting past the reader's limit is thrown, not returned as false; the reset then discards a
    // half-built tree.
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        root = Json::Value();
        return false;
    }
}

std::string write_json(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

namespace {

const Json::Value* member(const Json::Value& object, const char* key)
{
    // find would throw on an array or a number. The returned pointer leads into `object`, so it
    // holds only while that value lives unchanged.
    if (!object.isObject())
        return nullptr;
    return object.find(key, key + std::char_traits<char>::length(key));
}

} // namespace

std::optional<std::string> json_string(const Json::Value& object, const char* key)
{
    const Json::Value* v = member(object, key);
    if (!v || !v->isString())
        return std::nullopt;
    return v->asString();
}

// 1000.0 reads as 1000, while 1.5, -1 and "7" in quotes read as nothing.
std::optional<std::uint64_t> json_as_uint64(const Json::Value& value)
{
    // Whole numbers written as doubles (1e3) count; fractions do not.
    if (!value.isUInt64() || !value.isIntegral())
        return std::nullopt;
    return value.asUInt64();
}

std::optional<std::uint64_t> json_uint64(const Json::Value& object, const char* key)
{
    const Json::Value* v = member(object, key);
    return v ? json_as_uint64(*v) : std::nullopt;
}

std::optional<std::int64_t> json_int64(const Json::Value& object, const char* key)
{
    const Json::Value* v = member(object, key);
    // 9223372036854775808 is integral but one past the signed range, so it reads as missing rather
    // than wrapping or throwing.
    if (!v || !v->isIntegral() || !v->isInt64())
        return std::nullopt;
    return v->asInt64();
}

std::optional<bool> json_bool(const Json::Value& object, const char* key)
{
    const Json::Value* v = member(object, key);
    if (!v || !v->isBool())
        return std::nullopt;
    return v->asBool();
}

} // namespace vq_p2p_v1
