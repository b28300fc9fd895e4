// The requests of the HTTP API login, in the order the login connection sends them.
#pragma once

namespace vqnet {

enum class conn_stage : int {
    unknown = 0,
    login_range = 1,
    login_first = 2,
    device_info = 3,
    channel_info = 4,
    event_check = 5,
    heart_beat = 6,
    private_key = 7,
};

// The stage's name in log lines and connection labels.
inline const char* conn_stage_text(conn_stage stage)
{
    switch (stage) {
    case conn_stage::unknown:
        return "unknown";
    case conn_stage::login_range:
        return "[conn] login_range";
    case conn_stage::login_first:
        return "[conn] login_first";
    case conn_stage::device_info:
        return "[conn] device_info";
    case conn_stage::channel_info:
        return "[conn] channel_info";
    case conn_stage::event_check:
        return "[conn] event_check";
    case conn_stage::heart_beat:
        return "[conn] heart_beat";
    case conn_stage::private_key:
        return "private_key";
    }
    return "stage_unknown";
}

} // namespace vqnet
