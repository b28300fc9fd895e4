// The simulated recorder (tests/simrec, Python) seen from the tests: one started process
// per device, its control channel and wire log, its one-shot codec tool, and a plain
// blocking client connection that speaks the protocol through the library's codec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "vq_common/vq_envelope.h"
#include "vq_common/vq_msg_head.h"

namespace vqnettest {

class SimRec {
public:
    SimRec() = default;
    ~SimRec();
    SimRec(const SimRec&) = delete;
    SimRec& operator=(const SimRec&) = delete;

    // Writes `config` (plus the wire log path) to a file and starts the recorder on its
    // address, port 0; true once it printed its port (within 15 s).
    bool Start(Json::Value config);
    // The same for the recorder's HTTP API side (`python3 -m simrec http`), without datagrams.
    bool StartHttp(Json::Value config);
    // The same for the recorder's LAN responder (`python3 -m simrec lan`) on UDP.
    bool StartLan(Json::Value config);
    // The same for the recorder's stream side (`python3 -m simrec mptg`).
    bool StartMptg(Json::Value config);
    // `python3 -m simrec <mode>` without a settings file, as a person starts it: its
    // ready-to-use settings, media made in the recorder's own folder; no wire log.
    bool StartWithoutSettings(const char* mode);
    // One control line and its answer (null when none came within 15 s).
    Json::Value Ask(const Json::Value& command);
    // One control line ({"fault": name, "on": bool} or {"clear": true}); true when acknowledged.
    bool Control(const Json::Value& command);
    // Closes its input (it then ends) and waits; kills it by its id after 5 s.
    void Stop();

    const std::string& address() const { return m_address; }
    int port() const { return m_port; }
    // Its datagram port on the same address.
    int udp_port() const { return m_udp_port; }
    // Entries of the wire log so far.
    std::vector<Json::Value> WireLog() const;
    // Entries of the wire log from byte `offset` on, which moves past the last whole line
    // read: a test that polls a log its own traffic keeps growing reads each entry once.
    std::vector<Json::Value> WireLogFrom(long long& offset) const;

private:
    bool Launch(Json::Value config, const char* mode, bool datagrams);
    bool Spawned(bool datagrams);
    bool ReadLine(std::string& line, int timeout_ms);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_address;
    int m_port = 0;
    int m_udp_port = 0;
    std::string m_dir;
    std::string m_pending;
};

// Runs `python3 -m simrec tool` on one request; a null value on failure.
Json::Value SimRecTool(const Json::Value& request);

// A blocking TCP client of the protocol for the live tests (simrec_wire_client.cpp).
class WireClient {
public:
    enum class result { ok, closed, timed_out, too_big, refused };

    WireClient() = default;
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool Connect(const std::string& address, int port, int timeout_ms = 3000);
    bool SendAll(const std::vector<std::uint8_t>& bytes);
    // One message in: the head read (descrambled when flagged) and checked against 16 MiB
    // before the rest is read; then opened under `mode` with `keys` into `inner`.
    result Receive(int mode, const vqnet::envelope_keys& keys, std::vector<std::uint8_t>& inner,
                   vqnet::wire_error* error = nullptr);

private:
    bool RecvExact(std::uint8_t* out, std::size_t len, result* why);
    int m_fd = -1;
};

} // namespace vqnettest
