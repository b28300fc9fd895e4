// The simulated world of the second generation's path tests, set up once for every program
// that needs it: in a network namespace of the case's own (root, else skipped) with a hosts
// file naming the router, the real rendezvous manager started against the simulated IoT
// router (peers/iot_router.py) with one device id online, the simulated relay, two STUN
// servers and the device (peers/v1_relay.py, v1_stun.py, v1_device.py) whose service 1 is
// the address the case gives; the router hands the device side of every relay and punch
// call to that device. Each case runs in its own process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "https_fixture.h"
#include "support/iot_router.h"
#include "support/netns_pair.h"
#include "p2p_test_util.h"
#include "support/path_stand_ins.h"

namespace p2ptest {

inline constexpr const char* kWorldDid = "ABC123";
inline constexpr const char* kWorldDomain = "routers.p2p.test";
inline constexpr const char* kWorldRouterHost = "p2pC.routers.p2p.test";
inline constexpr std::uint64_t kWorldRandom = 0x1122334455667788ull;

// TCP buffer sizes ("min default max") of the namespace the process is in, so the bytes in
// flight stay near what a real path holds instead of loopback's many megabytes.
bool SetNamespaceTcpBuffers(const std::string& rmem, const std::string& wmem);

// A stock lighttpd on 127.0.0.1 (a free port) serving a folder of its own that holds
// "big.bin", `size` bytes of the test byte pattern (seed 3); more files may be put there.
class LighttpdFixture {
public:
    explicit LighttpdFixture(std::uint64_t size);
    bool ok() const { return web_ && web_->ok(); }
    int port() const { return port_; }
    // The served folder's file `name`.
    std::string file(const std::string& name = "big.bin") const { return dir_.file(name); }

private:
    vqtest::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> web_;
};

// The SHA-256 of a file as sha256sum prints it (64 hex digits; empty when unreadable).
std::string Sha256Of(const std::string& path);

} // namespace p2ptest

class V1PathWorld : public HttpsFixture {
protected:
    // The whole world; `service` runs once the namespaces are entered and gives the address
    // ("IP:PORT") of the device's service 1 (empty: failed). The caller goes on only when
    // neither IsSkipped() nor HasFatalFailure().
    void SetUpWorld(const std::function<std::string()>& service);
    // The world whose device's service 1 is a stock lighttpd (web_) serving `file_size`
    // bytes as "big.bin". The caller goes on only when neither IsSkipped() nor
    // HasFatalFailure().
    void SetUpWebWorld(std::uint64_t file_size);
    // Stops the rendezvous manager and the library, then every simulated peer.
    void TearDownWorld();

    // Every call of `path` answered "ok" with `body`.
    bool Script(const std::string& path, const std::string& body);
    // The reply bodies naming this world's STUN servers, or its relay.
    std::string PunchReply(const std::string& uuid, bool report_log = false) const;
    std::string RelayReply(const std::string& uuid, const std::string& id, bool report_log = false) const;
    // The punch and relay calls of one run of a repeated case, each answered "ok" once
    // after `delay_s` seconds, with uuids of the run's own ("punch-uuid-TAG-RUN",
    // "relay-uuid-TAG-RUN") and a punch random of its own.
    bool ScriptRun(const std::string& tag, int run, double delay_s);

    // How long the simulated peers live, in seconds (set before SetUpWorld).
    int sim_lifetime_s = 300;
    // The device's protocol bits (device set) and its services beyond service 1, each
    // "VALUE=IP:PORT" (set before SetUpWorld; the services may be added inside `service`).
    int device_protocols = 1;
    std::vector<std::string> device_services;

    p2ptest::NetnsPair ns_;
    std::unique_ptr<vqtest::TempDir> cache_;
    std::unique_ptr<p2ptest::IotRouter> router_;
    std::unique_ptr<p2ptest::PathSimulator> relay_, device_;
    std::vector<std::unique_ptr<p2ptest::PathSimulator>> stuns_;
    std::unique_ptr<p2ptest::LighttpdFixture> web_;
};
