// JSON from devices, directories and the agent, read with type checks: a member of the
// wrong type or range reads as missing, and nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "vq_common/json_bounds.h"

namespace vqnet {

// What a peer's JSON text may hold when its kind names no bound of its own: well above
// any one-shot answer, far below what would let a peer fill our memory.
constexpr json_bounds kPeerJsonDefaultBounds{1024 * 1024, 64 * 1024, 64};

// The text as a JSON object; empty when it is not JSON, not an object, or outside
// `bounds` (logged with `kind`, the message it came in).
std::optional<Json::Value> parse_json_object(std::string_view text,
                                             const json_bounds& bounds = kPeerJsonDefaultBounds,
                                             const char* kind = "peer answer");

std::optional<std::string> json_string(const Json::Value& object, const char* name);
// A non-negative integer that fits in 32 bits.
std::optional<std::uint32_t> json_unsigned(const Json::Value& object, const char* name);
std::optional<std::int64_t> json_int64(const Json::Value& object, const char* name);
std::optional<bool> json_bool(const Json::Value& object, const char* name);
// A flag written either as a JSON boolean or as the integer 0 or 1.
std::optional<bool> json_flag(const Json::Value& object, const char* name);
// A non-negative integer that fits in 64 bits.
std::optional<std::uint64_t> json_uint64(const Json::Value& object, const char* name);
// The member `name` of any type; null when `object` is no object or has no such member.
const Json::Value* json_member(const Json::Value& object, const char* name);

// The text member `name` of the JSON object in `text`.
std::optional<std::string> json_string_member(std::string_view text, const char* name);

} // namespace vqnet
