// The readers of the HTTP API login's replies, apart from sockets and the state machine:
// what a status and a body say, what they write into the login record and the
// device-information record, and the event-check bodies built from them. Every body is
// outside input: nothing here throws or reads past what arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq_common/dev_login_info.h"
#include "vq_common/json_bounds.h"

namespace vqnet {

// What the login connection's answers may hold. A real range or login answer is a few
// hundred bytes, device information a few KiB, the channel list of a 256-channel
// recorder under 100 KiB, an event check's answer the events of one wait; each bound is
// many times that, and far below what would let a recorder fill our memory.
constexpr std::size_t kLoginAnswerMaxBytes = 1024 * 1024;
constexpr json_bounds kLoginRangeJsonBounds{64 * 1024, 2 * 1024, 16};
constexpr json_bounds kDeviceInfoJsonBounds{256 * 1024, 16 * 1024, 16};
constexpr json_bounds kChannelListJsonBounds{kLoginAnswerMaxBytes, 64 * 1024, 16};
constexpr json_bounds kEventCheckJsonBounds{kLoginAnswerMaxBytes, 64 * 1024, 32};

// The login message of a reply whose status is not 200: 401, 404, 400 by its
// "error_code", anything else the general HTTP failure.
unsigned http_failure_message(int status, std::string_view body);

// A device type whose bits 40–43 are 7 answers the switch's event check.
bool is_switch_device(std::uint64_t dev_type);

enum class login_range_verdict {
    unparsable,     // not a JSON object: the login ends
    no_data,        // no "data" object: the login goes on, nothing read
    first_login,    // "first_login_flag": the device is not activated
    no_api_version, // the version check wanted "http_api_version"
    accepted,
};
// Reads the login range reply's flags into `info`.
login_range_verdict read_login_range_reply(std::string_view body, dev_login_info& info);

// Writes the device-information reply into the first 1232 bytes of `record` (the
// device type, "mac_addr" cut to 36 bytes, the channel counts and capabilities) and its
// counts into `info`; false when the body is not a JSON object (nothing written).
bool read_device_info(std::string_view body, char* record, dev_login_info& info, bool& switch_device);

// The channel names of the channel reply, at most `max`; none when the body is not a
// JSON object.
std::optional<std::vector<std::string>> read_channel_names(std::string_view body, std::size_t max);

// Where the agent's 307 sends the login: from the Location header (absent: none; then
// the protocol stays empty and the port 0), "http" for that scheme and "https" for any
// other, the URL's port, else 80 for "http" and 443 otherwise. False for a location that
// is not a URL or names a port outside 1-65535.
bool read_login_redirect(std::optional<std::string_view> location, std::string& protocol, unsigned& port);

// The first event-check body: the application's text as one JSON string.
std::string first_event_check_body(const std::string& check_text);
// The next event-check body from a reply and the application's text; empty when the
// reply is not JSON.
std::string next_event_check_body(const std::string& reply, const std::string& check_text);

} // namespace vqnet
