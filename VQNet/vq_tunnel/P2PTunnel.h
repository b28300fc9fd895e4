// The tunnel adapter's interface: a device id in, a local TCP port on 127.0.0.1 out,
// through the peer-to-peer agent. The base holds what every implementation shares: the
// list of local ports handed out, the flags, the connection-id counter and the media-port
// query of a mapped device.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "vq_tunnel/tunnel_records.h"

namespace vqnet {

class CP2PTunnel {
public:
    // Local ports come from this range; 50000 is never handed out.
    static constexpr int kPortLow = 10000;
    static constexpr int kPortHigh = 60000;
    static constexpr int kPortNever = 50000;

    CP2PTunnel();
    virtual ~CP2PTunnel();
    CP2PTunnel(const CP2PTunnel&) = delete;
    CP2PTunnel& operator=(const CP2PTunnel&) = delete;

    virtual char InitP2PTunnel(void* arg) = 0;
    virtual int UnInitP2PTunnel() = 0;
    // The new connection id, or 0 when the request was refused or its worker cannot start.
    virtual long StartGetIPAndPort(void* request) = 0;
    virtual long StartGetIPAndPortV1(void* request) = 0;
    virtual int StopGetIPAndPort(long conn_id) = 0;
    virtual int BackgroundDestroy() = 0;
    virtual void SetEnterBackgroundDestroyFlag(signed char flag);
    virtual void SetNetworkStatusChanged() {}
    virtual void SetOperatorPlmn(const char*) {}
    virtual void EnableConsoleLog() {}
    virtual int CheckP2POnline(const VQP2POnlineParam*, VQP2POnlineInfo*) { return -1; }

    // A value from lo to hi drawn from the adapter's own generator (lo when hi < lo).
    std::uint16_t GetRandPort(int lo, int hi);
    // A port from 10000 to 60000, never 50000 and never one still handed out, now recorded
    // as handed out; 0 only when every port of the range is taken.
    std::uint16_t GetAvailablePort();
    // Forgets one handing-out of `port`; 0 does nothing.
    void ClearPortFromVec(std::uint16_t port);
    // Asks the service mapped at 127.0.0.1:local_port for the device's media port: 0 when
    // it cannot be reached, stays silent or does not answer with a first byte of 1.
    std::uint16_t GetMediaPortFromDevice(std::uint16_t local_port);
    // 1, 2, 3, ... over the whole process; 0 never names a connection.
    static long GenerateConnID();

    bool initialised() const { return m_init.load(); }
    signed char background_destroy_flag() const { return m_bgDestroy.load(); }
    // The ports handed out and not yet released, in the order they were handed out.
    std::vector<std::uint16_t> used_ports() const;

    // Time limit of each step of the media-port query (connect, send, receive).
    unsigned media_port_timeout_ms = 5000;

protected:
    std::atomic<bool> m_init{false};
    mutable std::mutex m_portMutex;
    std::vector<std::uint16_t> m_usedPorts;

private:
    std::mt19937 m_portRandom;
    std::atomic<signed char> m_bgDestroy{0};
};

} // namespace vqnet
