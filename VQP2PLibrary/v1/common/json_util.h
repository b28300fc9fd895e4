// JSON helpers of the second generation: parsing that never throws, the library's text form
// (the JSON library's default stream writer: tab indentation, one member a line, members in
// key order) and member reads that check the type, so a member of the wrong type reads as
// missing instead of throwing inside a handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

namespace vq_p2p_v1 {

// False for text that does not parse (also past the reader's nesting limit).
bool parse_json(std::string_view text, Json::Value& root);
// The default stream writer's form.
std::string write_json(const Json::Value& value);

// The member `key` of `object` when `object` is an object holding it with that type;
// integers must fit the type read (negative values are no unsigned).
std::optional<std::string> json_string(const Json::Value& object, const char* key);
std::optional<std::uint64_t> json_uint64(const Json::Value& object, const char* key);
std::optional<std::int64_t> json_int64(const Json::Value& object, const char* key);
std::optional<bool> json_bool(const Json::Value& object, const char* key);
// An element or value read as unsigned (integral, non-negative, fits 64 bits).
std::optional<std::uint64_t> json_as_uint64(const Json::Value& value);

} // namespace vq_p2p_v1
