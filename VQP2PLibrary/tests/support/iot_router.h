// The simulated IoT router (peers/iot_router.py), started by a test and stopped by its
// destructor: its lookup, router and control ports, and the control commands as calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/child_process.h"

namespace p2ptest {

class IotRouter {
public:
    // `prefix` runs the router elsewhere (`ip netns exec B`); `bind` is its address;
    // `lookup_port` the HTTPS lookup's port (0: chosen by the system); `addresses` the
    // "ip_list" its lookup answers (empty: `bind`); it ends by itself after `lifetime_s`.
    IotRouter(const std::string& cert, const std::string& key, const std::vector<std::string>& prefix,
              const std::string& bind, int lookup_port, const std::vector<std::string>& addresses = {},
              int lifetime_s = 300);
    ~IotRouter();

    bool ok() const { return router_port_ > 0 && control_fd_ >= 0; }
    int lookup_port() const { return lookup_port_; }
    int router_port() const { return router_port_; }

    // One control command; the answer (null on a failure of the control channel).
    Json::Value Command(const Json::Value& request);
    bool Device(const std::string& did, int online, const std::string& router = "*");
    // Replies of a call path: each {"ret", "body", "delay"} or {"ret", "body", "hold": NAME},
    // held until Release(NAME); none: the call stays unanswered.
    // Every call gets all replies, or with `per_call` the n-th call the n-th (the last repeats).
    bool Script(const std::string& path, const Json::Value& replies, bool per_call = false);
    // Sends the replies held under `hold`; later ones of that name go at once.
    bool Release(const std::string& hold);
    bool Mode(const std::string& name, const Json::Value& value);
    // The control address ("IP:PORT") of the simulated device of `did`: the router hands it
    // the device side of that id's relay and punch calls.
    bool DeviceSim(const std::string& did, const std::string& control);
    bool Fault(const std::string& kind);
    // Frames (head text, body text) written to every link at once, or one byte per write
    // when the one_byte mode is on.
    bool Push(const std::vector<std::pair<std::string, std::string>>& frames);

    std::vector<Json::Value> Records();
    // Records of one event kind ("connect", "hello", "ready", "lookup", "frame",
    // "heartbeat", "closed", "handshake_failed").
    std::vector<Json::Value> Events(const std::string& kind);
    // Frames whose head "msg" is `path`.
    std::vector<Json::Value> Frames(const std::string& path);

private:
    std::unique_ptr<vq_p2p_test::child_process> process_;
    int lookup_port_ = 0;
    int router_port_ = 0;
    int control_fd_ = -1;
    std::string pending_;
};

} // namespace p2ptest
