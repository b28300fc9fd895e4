// What address resolution reports to the device connection that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqnet {

// Where and how a device is reached.
struct ip_info {
    std::uint16_t path_mode = 0; // agent path: 0 p2p, 1 relay, 2 lan
    std::uint16_t vid = 0, pid = 0, gid = 0;
    std::string host;
    std::uint32_t port = 0;
    std::string protocol; // "http", "https", "media" or "65000"
    std::uint32_t web_port = 0;
    bool via_agent = false;
    bool by_device_id = false;  // the login names a device id: its key is pinned under it
    std::string named_pin_key;  // the pin name of the recorder as the login names it
    std::vector<std::string> own_names; // that name, then the addresses it resolves to, with its port
    bool srp_only = false; // a login that may run over TLS only: the binary road only through SRP-6
    std::string region_list;
    std::string current_region;
};

// The three entries the device connection offers to address resolution.
class resolution_owner {
public:
    virtual ~resolution_owner() = default;
    virtual void on_success(const char* msg, const ip_info& info, bool confirmed) = 0;
    virtual void on_fail(const char* msg) = 0;
    // The device was found but may not be logged in to on the road it offers (a login
    // that runs over TLS only met none): a refusal, not a lost device.
    virtual void on_refused(const char* msg) { on_fail(msg); }
    virtual void on_vq_p2p_msg(unsigned short port, int path_mode, const char* region_list,
                               const char* current_region) = 0;
};

} // namespace vqnet
