// What a path manager (relay or punch) reports to the session front end that made it:
// the report record and the one entry the front end offers for it. A manager holds the
// front end as a weak reference to a client_base and reaches it through this interface,
// so a manager works under any front end that implements it (the session, a test's
// recording stand-in).
#pragma once

#include <cstdint>
#include <string>

namespace vq_p2p_v1 {

class client_base;

// One report of a manager about its attempt (connection id 0) or about one connection.
struct notify_status_info {
    bool is_turn = false;
    std::uint64_t conn_id = 0;
    std::uint32_t ptcp = 0;
    // A notify_status_value (path_report.h).
    std::uint32_t status = 0;
    // The reporting manager (compared with the managers a front end keeps).
    client_base* mng = nullptr;
    std::uint32_t mng_id = 0;
    // Opaque, only logged.
    void* net = nullptr;
    std::string did;
    const char* msg = "";
    // Punch reports: how long a failed attempt is held back (ms); 0 asks for the complex
    // punch.
    std::uint32_t black_time = 0;
    // Punch reports: the switch id the relay's end request carries.
    std::string uuid;
    std::uint16_t dev_protocol = 0;
    std::uint16_t matched_protocol = 0;
    bool is_easy_stun_failed = false;
};

class port_map_listener {
public:
    virtual ~port_map_listener() = default;
    // Io thread of the session; the answer goes back to the reporting path (non-zero:
    // the front end refuses it).
    virtual int handle_port_map_status(notify_status_info info) = 0;
};

} // namespace vq_p2p_v1
