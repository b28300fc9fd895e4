/*
 * Searches the LAN by splitting an address range into batches and running one broadcast client per
 * batch and local address; without a range, the broadcast address is treated as a range of one.
 * Start checks the input, builds the clients and starts them under the mutex. Their answers come
 * back through SearchCallback, which filters repeats and sends the end mark when the client list
 * runs empty, so that list decides when a search is over.
 */
#include "vq_lan/CSearchDevice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "vq_common/net_pool.h"
#include "vq_common/vq_net_log.h"
#include "vq_lan/local_interfaces.h"

namespace vqnet {

namespace {
constexpr std::uint64_t kBatchSize = 10;

std::optional<std::uint64_t> parse_ipv4(const char* text)
{
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
        return std::nullopt;
    return static_cast<std::uint64_t>(ntohl(address.s_addr));
}

} // namespace

std::optional<lan_range> parse_lan_range(const char* first, const char* last)
{
    const std::optional<std::uint64_t> from = parse_ipv4(first);
    const std::optional<std::uint64_t> to = parse_ipv4(last);
    if (!from || !to)
        return std::nullopt;
    return lan_range{*from, *to};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> search_batches(std::uint64_t first, std::uint64_t last)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t current = first; current <= last; current += kBatchSize) {
        // The strict comparison lets the last batch grow to eleven rather than leave a single
        // address over. 1 to 25 gives (1,10), (11,10), (21,5); 1 to 11 gives just (1,11). A first
        // address above the last gives no batch.
        if (current + kBatchSize < last) {
            out.emplace_back(current, kBatchSize);
        } else {
            out.emplace_back(current, last - current + 1);
            break;
        }
    }
    return out;
}

CSearchDevice::~CSearchDevice()
{
    Stop();
}

bool CSearchDevice::Start(const VQNetSearchDeviceParam* param)
{
    if (param == nullptr || param->callback == nullptr)
        return false;
    m_callback = param->callback;
    m_user = param->user;
    const std::vector<std::uint32_t> locals = local_addresses ? *local_addresses : get_local_interfaces();
    if (locals.empty()) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "search device: no local IPv4 interface\n");
        return false;
    }
    // Both texts are needed for a range; with just one of them the search is a broadcast.
    const bool range = param->first_ip != nullptr && param->last_ip != nullptr;
    lan_range span{broadcast_address, broadcast_address};
    if (range) {
        const std::optional<lan_range> parsed = parse_lan_range(param->first_ip, param->last_ip);
        // The order is tested first because the unsigned difference would wrap for a reversed
        // range. Such a range passes here, yields no batches and ends at the `made.empty()` test
        // below. A span of exactly kLanMaxRangeAddresses addresses is still accepted, its
        // difference being one less.
        if (!parsed || (parsed->last >= parsed->first && parsed->last - parsed->first >= kLanMaxRangeAddresses)) {
            vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "search device: the range is not one of IPv4 addresses "
                                                           "or is too large\n");
            return false;
        }
        span = *parsed;
    }
    lan_search_request request;
    request.kind = param->kind;
    request.range = range;
    request.receive_ms = param->answer_window_ms;

    std::vector<std::shared_ptr<vq_boardcast_client>> made;
    for (const auto& [first, count] : search_batches(span.first, span.last)) {
        for (const std::uint32_t local : locals) {
            auto client = std::make_shared<vq_boardcast_client>(
                net_pool().get_io_context(), local, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count),
                request, [this](const std::uint8_t* answer, vq_boardcast_client* c) { SearchCallback(answer, c); });
            client->port = port;
            client->broadcast_address = broadcast_address;
            client->tick = tick;
            made.push_back(std::move(client));
        }
    }
    if (made.empty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = false;
    // A new set for each search, so devices reported by an earlier one are reported again.
    m_seen = lan_device_set(max_devices);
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

void CSearchDevice::SearchCallback(const std::uint8_t* answer, vq_boardcast_client* client)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return;
    const auto it = std::find_if(m_clients.begin(), m_clients.end(),
                                 [client](const std::shared_ptr<vq_boardcast_client>& c) { return c.get() == client; });
    // Only clients still in the list count; one erased after a failed start can neither report nor
    // bring on the end mark.
    if (it == m_clients.end())
        return;
    if (answer == nullptr) {
        // The client's own handler holds it while its callback runs.
        m_clients.erase(it);
        // With three clients, the ends of the first two just shorten the list and the third sends
        // the mark.
        if (m_clients.empty())
            m_callback(nullptr, m_user);
        return;
    }
    // Several clients can hear the same device, so its identity text decides whether it is new. A
    // record without one cannot be told from others and is dropped.
    const std::string identity = search_record_identity(answer);
    if (identity.empty() || !m_seen.take(identity))
        return;
    SearchDevRsp rsp;
    std::memcpy(rsp.data, answer, sizeof rsp.data);
    m_callback(&rsp, m_user);
}

bool CSearchDevice::Stop()
{
    stop_boardcast_clients(m_mutex, m_stopped, m_clients);
    return true;
}

} // namespace vqnet
