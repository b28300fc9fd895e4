/*
 * Keeps the list of local ports in use, numbers connections and asks a mapped device for its media
 * port. GetAvailablePort() records the port it returns, and it stays reserved until
 * ClearPortFromVec() removes it. One mutex guards both the list and the random generator, since
 * each draw changes the generator's state.
 */
#include "vq_tunnel/P2PTunnel.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "vq_common/SyncSocket.h"

namespace vqnet {

namespace {

std::atomic<long> g_CP2PTunnel_GenerateConnID{1};

// Random misses after which the free ports are searched in order instead.
constexpr int kPortDrawAttempts = 64;

// The generator's constructor takes the seed sequence by non-const reference, so a temporary would
// not do; thread_local gives each thread its own without a lock.
std::seed_seq& TunnelSeed()
{
    thread_local std::random_device device;
    thread_local std::seed_seq seed{device(), device(), device(), device()};
    return seed;
}

} // namespace

CP2PTunnel::CP2PTunnel() : m_portRandom(TunnelSeed()) {}

CP2PTunnel::~CP2PTunnel() = default;

void CP2PTunnel::SetEnterBackgroundDestroyFlag(signed char flag)
{
    // Stored first, so that the implementation's BackgroundDestroy() can read the new value.
    m_bgDestroy = flag;
    BackgroundDestroy();
}

std::uint16_t CP2PTunnel::GetRandPort(int lo, int hi)
{
    // The distribution requires lo <= hi; a reversed range would be undefined behaviour.
    if (hi < lo)
        return static_cast<std::uint16_t>(lo);
    std::lock_guard<std::mutex> lock(m_portMutex);
    std::uniform_int_distribution<int> draw(lo, hi);
    return static_cast<std::uint16_t>(draw(m_portRandom));
}

std::uint16_t CP2PTunnel::GetAvailablePort()
{
    // Held from the search to the push, so two callers cannot be given the same port.
    std::lock_guard<std::mutex> lock(m_portMutex);
    const auto usable = [this](int port) {
        return port != kPortNever &&
               std::find(m_usedPorts.begin(), m_usedPorts.end(), static_cast<std::uint16_t>(port)) == m_usedPorts.end();
    };
    std::uniform_int_distribution<int> draw(kPortLow, kPortHigh);
    int port = 0;
    for (int i = 0; i < kPortDrawAttempts && port == 0; ++i) {
        const int candidate = draw(m_portRandom);
        if (usable(candidate))
            port = candidate;
    }
    // A crowded list: the first free port after a random start, never a spin.
    const int start = draw(m_portRandom);
    // Visits each of the 50001 ports once, wrapping at the top: from start 59999 it tries 59999,
    // 60000, then 10000.
    for (int i = 0; i <= kPortHigh - kPortLow && port == 0; ++i) {
        const int candidate = kPortLow + (start - kPortLow + i) % (kPortHigh - kPortLow + 1);
        if (usable(candidate))
            port = candidate;
    }
    if (port != 0)
        m_usedPorts.push_back(static_cast<std::uint16_t>(port));
    return static_cast<std::uint16_t>(port);
}

void CP2PTunnel::ClearPortFromVec(std::uint16_t port)
{
    if (port == 0)
        return;
    std::lock_guard<std::mutex> lock(m_portMutex);
    const auto it = std::find(m_usedPorts.begin(), m_usedPorts.end(), port);
    if (it != m_usedPorts.end())
        m_usedPorts.erase(it);
}

std::vector<std::uint16_t> CP2PTunnel::used_ports() const
{
    std::lock_guard<std::mutex> lock(m_portMutex);
    return m_usedPorts;
}

long CP2PTunnel::GenerateConnID()
{
    return g_CP2PTunnel_GenerateConnID.fetch_add(1);
}

// Blocks the caller; connect, send and receive each have their own limit.
std::uint16_t CP2PTunnel::GetMediaPortFromDevice(std::uint16_t local_port)
{
    SyncSocket socket("media port");
    if (!socket.Socket("127.0.0.1", local_port, nullptr, true))
        return 0;
    timeval limit{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    limit.tv_sec = media_port_timeout_ms / 1000;
    limit.tv_usec = static_cast<suseconds_t>(media_port_timeout_ms % 1000) * 1000;
    std::uint8_t reply[16] = {};
    const std::uint32_t request[2] = {1, 0};
    // The chain stops at the first failure, and the socket is closed below in either case.
    const bool ok = ::setsockopt(socket.sock(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0 &&
                    ::setsockopt(socket.sock(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) == 0 &&
                    socket.ConnectTimeout(media_port_timeout_ms) && socket.Send(request, sizeof(request)) &&
                    socket.Recv(reply, sizeof(reply));
    socket.Close(__LINE__);
    if (!ok || reply[0] != 1)
        return 0;
    std::uint16_t port = 0;
    // Bytes 8 and 9 are taken in host order: 0x40 0x1F on a little-endian machine is port 8000.
    std::memcpy(&port, reply + 8, sizeof(port));
    return port;
}

} // namespace vqnet
