// The session text that configures a stream: a JSON object whose keys set the session
// of a stream handle (address, port, key id and key, channel, version, ...).
#pragma once

#include <cstdint>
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
// The session text's "stream type" of a caller's stream_type: 0 main, 2 mobile, 6 fourth,
// 4 zero where `zero_stream` is offered (live preview), any other value the sub stream.
const char* stream_type_text(std::uint8_t type, bool zero_stream);
// "auto connect": true when absent.
bool auto_connect_of(const Json::Value& v);
// The keys that open the session text of a device job's stream client, on its first start
// and on every renewal: "id" and "key" (the stream key), "ip" and "media port" (the
// device), "session_index", "login_type_vq_p2p" (1 when the device was reached through
// our own peer-to-peer login) and "log_dev" (the device's log name).
Json::Value session_text_head(const std::string& key_id, const std::string& key, const std::string& address,
                              int media_port, std::uint32_t session_index, bool own_p2p_login,
                              const std::string& log_dev);
// Two hex digits a byte (either case), a final odd digit ignored, characters unchecked.
std::vector<std::uint8_t> key_from_hex(const std::string& text);

} // namespace vq
