/*
 * Runs one provisioning client per local address and turns each device answer into a JSON text for
 * the caller's callback. Start builds the clients and then starts them under the mutex;
 * SearchCallback takes the same mutex to drop an ended client or pass an answer on. Stop hands the
 * mutex, the stop flag and the client list to a helper shared with the device search.
 */
#include "vq_lan/CBoardCastTool.h"

#include <algorithm>

#include "vq_common/net_pool.h"
#include "vq_common/vq_net_log.h"
#include "vq_lan/local_interfaces.h"
#include "vq_lan/provision_answer.h"

namespace vqnet {

CBoardCastTool::~CBoardCastTool()
{
    // The clients' callbacks hold a plain `this`, so they have to be stopped before the members
    // go.
    Stop();
}

bool CBoardCastTool::Start(const VQNetBoardCastToolParam* param)
{
    if (param == nullptr || param->callback == nullptr || param->json == nullptr)
        return false;
    m_callback = param->callback;
    m_user = param->user;
    const std::vector<std::uint32_t> locals = local_addresses ? *local_addresses : get_local_interfaces();
    if (locals.empty()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "broadcast tool: no local IPv4 interface\n");
        return false;
    }
    std::vector<std::shared_ptr<vq_boardcast_client>> made;
    for (const std::uint32_t local : locals) {
        // Each client reads the text (name and password) and clears its own copies.
        auto client = std::make_shared<vq_boardcast_client>(
            net_pool().get_io_context(), local, broadcast_address, param->json,
            [this](const std::uint8_t* body, int length, vq_boardcast_client* c) { SearchCallback(body, length, c); });
        client->port = port;
        made.push_back(std::move(client));
    }
    // Held over the whole start loop: a callback from an early client waits here until the list is
    // complete.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = false;
    // The loop walks `made`, so erasing a client that did not start from m_clients leaves the
    // iteration valid.
    m_clients = made;
    bool started = false;
    for (const std::shared_ptr<vq_boardcast_client>& client : made) {
        if (client->start())
            started = true;
        else
            m_clients.erase(std::find(m_clients.begin(), m_clients.end(), client));
    }
    return started;
}

void CBoardCastTool::SearchCallback(const void* data, int length, vq_boardcast_client* client)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    if (data == nullptr || length <= 0) {
        // A client that ended by itself (its socket failed): it is no longer running.
        m_clients.erase(std::remove_if(m_clients.begin(), m_clients.end(),
                                       [client](const std::shared_ptr<vq_boardcast_client>& c) {
                                           return c.get() == client;
                                       }),
                        m_clients.end());
        return;
    }
    if (m_callback == nullptr)
        return;
    const std::string json =
        provision_answer_json(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length));
    // The pointer is good only during this call, as the text belongs to the local string. The
    // mutex is held here, so calls to the user do not overlap.
    m_callback(json.c_str(), m_user);
}

bool CBoardCastTool::Stop()
{
    stop_boardcast_clients(m_mutex, m_stopped, m_clients);
    return true;
}

} // namespace vqnet
