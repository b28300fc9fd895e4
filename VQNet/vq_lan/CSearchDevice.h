// The LAN device search over the io thread's broadcast clients: one client per local
// interface and per batch of up to ten (eleven for a final batch) addresses, or one per
// interface for a broadcast. Each new device (by its identity text) is reported as it
// answers, at most `max_devices` of them; the end mark (a null answer) follows when the
// last client has ended by itself. A stop reports nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VQNetLan.h"
#include "vq_lan/lan_device_set.h"
#include "vq_lan/vq_boardcast_client.h"

namespace vqnet {

// The first and last address (host byte order) of the range two texts name; none when a
// text is not a dotted IPv4 address.
struct lan_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};
std::optional<lan_range> parse_lan_range(const char* first, const char* last);

// Ranges over more addresses than this are refused (nothing is sent).
constexpr std::uint64_t kLanMaxRangeAddresses = VQNET_SEARCH_RANGE_MAX;

class CSearchDevice {
public:
    CSearchDevice() = default;
    ~CSearchDevice();
    CSearchDevice(const CSearchDevice&) = delete;
    CSearchDevice& operator=(const CSearchDevice&) = delete;

    // True when at least one client was started.
    bool Start(const VQNetSearchDeviceParam* param);
    // Called by the clients on the io thread: an answer's record, or null when one ended.
    void SearchCallback(const std::uint8_t* answer, vq_boardcast_client* client);
    // Stops every client (waits for the io thread; not from inside the callback). True.
    bool Stop();

    // Set before Start (tests change them): the local addresses (network byte order; none:
    // the host's interfaces), the destination port, the broadcast address (host order) and
    // the clients' time step.
    std::optional<std::vector<std::uint32_t>> local_addresses;
    std::uint16_t port = kLanPort;
    std::uint32_t broadcast_address = 0xFFFFFFFF;
    std::chrono::milliseconds tick{500};
    // The most devices one search reports (tests lower it).
    std::size_t max_devices = kLanSearchMaxDevices;

private:
    VQNetSearchDeviceCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::mutex m_mutex;
    bool m_stopped = false;
    lan_device_set m_seen;
    std::vector<std::shared_ptr<vq_boardcast_client>> m_clients;
};

// The batches of a range: (first address, count) pairs.
std::vector<std::pair<std::uint64_t, std::uint64_t>> search_batches(std::uint64_t first, std::uint64_t last);

} // namespace vqnet
