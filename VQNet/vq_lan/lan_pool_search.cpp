/*
 * Runs a LAN search as tasks on a worker pool, either one broadcast or batches of a range's
 * addresses. start_pool_search makes one shared pool_search and gives each task a reference to it;
 * run_search_task builds a request, and search_address sends it on a fresh blocking socket and
 * offers the matching answers. The mutex guards the device set and the answer list, which the
 * workers share. Dropping the last reference is what runs deliver(), so a reference held longer
 * delays the callbacks. The starter holds one as well, so nothing is delivered while it is still
 * queuing.
 */
#include "vq_lan/lan_pool_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "jw_task.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_lan/CSearchDevice.h"
#include "vq_lan/lan_datagrams.h"

namespace vqnet {

namespace {

constexpr unsigned kDefaultReceiveMs = VQNET_SEARCH_RECEIVE_DEFAULT_MS;
constexpr unsigned kMaxReceiveMs = VQNET_SEARCH_RECEIVE_MAX_MS;
constexpr int kSendTimeoutMs = 1000;
constexpr int kReceiveBufferBytes = 1 << 20;

// One search shared by its workers; the last reference delivers.
class pool_search {
public:
    pool_search(VQNetSearchDevCallback callback, void* user, std::uint8_t kind, unsigned receive_ms,
                pool_search_settings settings)
        : m_callback(callback), m_user(user), m_kind(kind), m_receiveMs(receive_ms), m_settings(std::move(settings))
    {
    }

    std::uint8_t kind() const { return m_kind; }
    unsigned receive_ms() const { return m_receiveMs; }
    const pool_search_settings& settings() const { return m_settings; }

    // Keeps the answer when it is its device's first and the device is within the bound;
    // true when kept.
    bool offer(const search_record& record)
    {
        // The set and the list change under one lock, so that two workers hearing the same device
        // cannot both keep its answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_devices.take(search_record_identity(record.data())))
            return false;
        m_answers.push_back(record);
        return true;
    }

    // Every answer kept, in the order received, then null.
    void deliver()
    {
        if (m_callback == nullptr)
            return;
        std::vector<search_record> answers;
        {
            // The answers are moved out under the lock and delivered after it is released, so the
            // mutex is not held while the caller's code runs.
            std::lock_guard<std::mutex> lock(m_mutex);
            answers.swap(m_answers);
        }
        for (const search_record& r : answers) {
            SearchDevRsp rsp;
            // The length is that of rsp.data, which must not exceed the 452 bytes of a record. rsp
            // is a local, so its address is good only during the callback.
            std::memcpy(rsp.data, r.data(), sizeof rsp.data);
            m_callback(&rsp, m_user);
        }
        m_callback(nullptr, m_user);
    }

private:
    VQNetSearchDevCallback m_callback;
    void* m_user;
    std::uint8_t m_kind;
    unsigned m_receiveMs;
    pool_search_settings m_settings;
    std::mutex m_mutex;
    // Takes its bound from m_settings and must stay declared after it, because members are
    // initialised in declaration order.
    lan_device_set m_devices{m_settings.max_devices};
    std::vector<search_record> m_answers;
};

using search_holder = std::shared_ptr<pool_search>;

search_holder make_holder(std::unique_ptr<pool_search> search)
{
    // The deleter runs on the thread that drops the last reference: a worker, or the thread in
    // start_pool_search, before that returns, when no task was queued.
    return search_holder(search.release(), [](pool_search* s) {
        s->deliver();
        delete s;
    });
}

struct search_task {
    search_holder search;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool broadcast = false;
};

std::string dotted_host(std::uint32_t host_order)
{
    in_addr a{};
    a.s_addr = htonl(host_order);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

void set_timeout(int sock, int option, unsigned ms)
{
    timeval tv{};
    // The microseconds must stay below one million, so whole seconds are split off: 1500 ms gives
    // 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

// Sends the request to one address and offers the answers that match it to the search;
// `kept` counts those it kept.
void search_address(pool_search& search, const std::string& target, bool broadcast, const std::uint8_t* request,
                    std::uint16_t code, std::uint32_t sequence, unsigned& kept)
{
    const pool_search_settings& settings = search.settings();
    if (gEnableBroadcastStatus)
        vqnet_log_printf("search dev begin ip=%s, port=%u\n", target.c_str(), static_cast<unsigned>(settings.port));
    VQSyncSocketWrapper socket(nullptr, "boardcast_search");
    // A failure up to and including the send gives up this address only; run_search_task goes on
    // with the next one.
    if (!socket.Socket(target.c_str(), settings.port, "[boardcast]", false) ||
        !socket.Bind(settings.bind_address.c_str(), 0))
        return;
    const int on = 1;
    if (broadcast && !socket.SetSockOpt(SO_BROADCAST, &on, SOL_SOCKET))
        return;
    set_timeout(socket.sock(), SO_SNDTIMEO, kSendTimeoutMs);
    set_timeout(socket.sock(), SO_RCVTIMEO, search.receive_ms());
    // The result is not checked, since the search also works with the system's buffer size; the
    // larger one lets a burst of broadcast replies wait while they are handled one by one.
    socket.SetSockOpt(SO_RCVBUF, &kReceiveBufferBytes, SOL_SOCKET);
    if (!socket.SendTo(request, static_cast<unsigned>(kLanSearchRequestSize)))
        return;
    const auto sent = std::chrono::steady_clock::now();
    std::array<std::uint8_t, kLanDatagramCapacity> datagram{};
    // Ends at the first failed receive, a time-out included. Each datagram starts a new receive
    // time-out, so the limit at the bottom is what ends the loop under steady traffic; a datagram
    // just before that limit still allows one more full receive.
    for (;;) {
        unsigned length = static_cast<unsigned>(datagram.size());
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        if (!socket.RecvFrom(datagram.data(), &length, reinterpret_cast<sockaddr*>(&from), &from_length))
            break;
        if (const std::optional<search_record> record = read_search_answer(datagram.data(), length, code, sequence))
            kept += search.offer(*record) ? 1 : 0;
        else if (gEnableBroadcastStatus)
            vqnet_log_printf("search dev ignore invalid msg\n");
        if (std::chrono::steady_clock::now() - sent > settings.per_address_limit)
            break;
    }
}

intptr_t run_search_task(void* arg)
{
    std::unique_ptr<search_task> task(static_cast<search_task*>(arg));
    pool_search& search = *task->search;
    const std::uint16_t code = search_code(search.kind());
    search_request_bytes request = build_search_request(code, std::time(nullptr));
    // One sequence serves all addresses of the task, so the request is built once and answers are
    // matched against the same code and sequence throughout.
    const std::uint32_t sequence = next_message_sequence();
    set_request_sequence(request.data(), sequence);
    unsigned kept = 0;
    for (std::uint64_t i = 0; i < task->count; ++i) {
        const std::uint32_t address = static_cast<std::uint32_t>(task->first + i);
        // The broadcast task carries first = 0, an address the range rule would skip, so the rule
        // is applied to range tasks only.
        if (!task->broadcast && lan_range_skips(address))
            continue;
        const std::string target = task->broadcast ? search.settings().broadcast_address : dotted_host(address);
        search_address(search, target, task->broadcast, request.data(), code, sequence, kept);
    }
    if (gEnableBroadcastStatus)
        vqnet_log_printf("%u dev searched\n", kept);
    return 0;
}

// Queues one task; one that cannot be queued gives its share of the search back.
bool queue_task(const search_holder& search, std::uint64_t first, std::uint64_t count, bool broadcast)
{
    auto task = std::make_unique<search_task>();
    task->search = search;
    task->first = first;
    task->count = count;
    task->broadcast = broadcast;
    // Until the pool accepts the task, the unique_ptr owns it; on failure it is destroyed here and
    // its reference to the search goes with it.
    if (jw_task_add(run_search_task, task.get()) != 0) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "search dev: a worker could not be started\n");
        return false;
    }
    // The worker owns the task now and may already have deleted it; release() gives up the pointer
    // without touching the object.
    task.release();
    return true;
}

} // namespace

unsigned pool_search_receive_ms(unsigned requested)
{
    // Zero must not reach the socket, where a receive time-out of zero means waiting without end.
    if (requested == 0)
        return kDefaultReceiveMs;
    return std::min(requested, kMaxReceiveMs);
}

unsigned start_pool_search(const VQNetSearchDevParam& param, const pool_search_settings& settings)
{
    search_holder search = make_holder(std::make_unique<pool_search>(
        param.callback, param.user, param.kind, pool_search_receive_ms(param.receive_timeout_ms), settings));
    return queue_task(search, 0, 1, true) ? 1 : 0;
}

unsigned start_pool_search(const VQNetSearchDevPoint2PointParam& param, const pool_search_settings& settings)
{
    search_holder search = make_holder(std::make_unique<pool_search>(
        param.callback, param.user, param.kind, pool_search_receive_ms(param.receive_timeout_ms), settings));
    // strnlen stops at the field's size, so a text that fills its field without a NUL is not read
    // past the end.
    const std::string first_text(param.first_ip, strnlen(param.first_ip, sizeof param.first_ip));
    const std::string last_text(param.last_ip, strnlen(param.last_ip, sizeof param.last_ip));
    const std::optional<lan_range> range = parse_lan_range(first_text.c_str(), last_text.c_str());
    // The order test comes before the subtraction, which would wrap for a reversed range if
    // unsigned. last - first is one less than the number of addresses, hence >= rather than >.
    if (!range || range->last < range->first || range->last - range->first >= kLanMaxRangeAddresses) {
        vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_LAN, "search dev: the range is not one of IPv4 addresses or is too "
                                                       "large\n");
        return 0;
    }
    unsigned queued = 0;
    const std::uint64_t end = range->last + 1;
    // The last batch takes what is left: 25 addresses give tasks of 10, 10 and 5. A batch that
    // cannot be queued is left out and the loop goes on.
    for (std::uint64_t current = range->first; current < end; current += kPoolSearchBatch)
        queued += queue_task(search, current, std::min<std::uint64_t>(kPoolSearchBatch, end - current), false) ? 1 : 0;
    return queued;
}

} // namespace vqnet
