// The simulated first-generation IoT server (peers/iot_server.py), started by a test and
// stopped by its destructor. How it answers is set through its control file; the frames
// it received (with their bodies decoded by the simulator) are read back from its record.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/tls_peer_process.h"

namespace vq_p2p {
class client_manager_iot;
}

namespace p2ptest {

class IotServerSim {
public:
    // `prefix` runs the server elsewhere (for example `ip netns exec B`); `bind` and `port`
    // are its address (port 0: chosen by the system).
    IotServerSim(const std::string& cert, const std::string& key, const std::vector<std::string>& prefix = {},
                 const std::string& bind = "127.0.0.1", int port = 0);

    bool ok() const { return process_->port() > 0; }
    int port() const { return process_->port(); }

    // The whole control object (see the simulator's usage text); read at every connection
    // and polled while one lasts.
    void SetControl(const Json::Value& control);
    Json::Value Control() const { return control_; }
    // Appends one frame to "push" (sent once on every live and later connection).
    void Push(const Json::Value& frame);

    std::vector<Json::Value> Records() const;
    // Received frames, optionally only those of one connection (numbered from 1).
    std::vector<Json::Value> Frames(int conn = 0) const;
    int Connects() const;
    int Closed() const;
    // Waits until `count` frames of destination `to` and type `type` have arrived.
    bool WaitFrames(const std::string& to, int type, std::size_t count, std::chrono::milliseconds limit) const;
    std::vector<Json::Value> FramesOf(const std::string& to, int type) const;

private:
    std::unique_ptr<TlsPeerProcess> process_;
    Json::Value control_;
};

// An IoT manager (not started) whose region 'A' (list keys: the id prefixes, "AB" unless
// given) has the simulator on 127.0.0.1 as its only server: the region's list fetch fails
// at once (a closed port on loopback) and the server comes from the initial list. The
// link keeps its one-second supervision tick.
std::shared_ptr<vq_p2p::client_manager_iot> MakeIotManager(const IotServerSim& sim,
                                                           const std::vector<std::string>& prefixes = {"AB"});

// The simulator's control for the ids `ids`, all online, whose relay servers are the
// simulated relay (peers/v0_relay.py) on 127.0.0.1:`relay_port`, with ticket `ticket_hex`.
Json::Value RelayedControl(int relay_port, const std::vector<std::string>& ids, const std::string& ticket_hex);

} // namespace p2ptest
