// The session text that configures a stream: a JSON object whose keys set the session
// of a stream handle (address, port, key id and key, channel, version, ...).
#pragma once

#include <string>

#include <json/value.h>

#include "vq_stream/client_wrapper.h"

namespace vq {

// Parses a session text; false (out untouched) for null, text that does not parse, or a
// value that is not an object.
bool parse_session_text(const char* text, Json::Value& out);
// Applies the keys present (of the right type) to the wrapper's session. With
// `read_channel` false the channel becomes 0xFFFFFFFF and "channel" is not read.
void apply_session_keys(const Json::Value& v, base_client_wrapper& w, bool read_channel);
// "stream type" as the stream request names it: "Mainstream" when absent or unknown.
std::string stream_mode_of(const Json::Value& v);
// "auto connect": true when absent.
bool auto_connect_of(const Json::Value& v);
// Two hex digits a byte (either case), a final odd digit ignored, characters unchecked.
std::vector<std::uint8_t> key_from_hex(const std::string& text);

} // namespace vq
