// The Wi-Fi provisioning broadcast: one provisioning client per local interface, each
// repeating the network name and password to the broadcast address at the JSON text's
// interval until stopped; every device answer reaches the caller as a JSON text. There is
// no end mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "VQNetLan.h"
#include "vq_lan/vq_boardcast_client.h"

namespace vqnet {

class CBoardCastTool {
public:
    CBoardCastTool() = default;
    ~CBoardCastTool();
    CBoardCastTool(const CBoardCastTool&) = delete;
    CBoardCastTool& operator=(const CBoardCastTool&) = delete;

    bool Start(const VQNetBoardCastToolParam* param);
    void SearchCallback(const void* data, int length, vq_boardcast_client* client);
    bool Stop();

    // Set before Start (tests change them), as for the device search.
    std::optional<std::vector<std::uint32_t>> local_addresses;
    std::uint16_t port = kLanPort;
    std::uint32_t broadcast_address = 0xFFFFFFFF;

private:
    VQNetBoardCastToolCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::mutex m_mutex;
    bool m_stopped = false;
    std::vector<std::shared_ptr<vq_boardcast_client>> m_clients;
};

} // namespace vqnet
