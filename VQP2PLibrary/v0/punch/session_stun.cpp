/*
 * Prepares and repeats the outgoing half of a UDP hole punch. set_response fills two queues of
 * host names, which are resolved one at a time, device candidates first and STUN hosts next. When
 * both are done, start_send_msg_to_stun_and_lan_device takes the timings from the reply and sends
 * the first SYN and STUN batches, each of which then repeats on its own timer. Candidates that
 * arrive later are resolved into lan_map_, where the next SYN batch picks them up. The stop flag
 * is checked at every step of these chains, so they end without being cancelled one by one.
 */
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v0/common/traced_post.h"
#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto_fields.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/protocol_bits.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

namespace {

constexpr std::uint32_t kDefaultMtu = 1400;
constexpr std::uint32_t kMinMtu = 576;
constexpr std::uint32_t kMaxMtu = 1472;
constexpr std::uint32_t kDefaultIntervalMs = 500;
constexpr std::uint32_t kMinIntervalMs = 50;
constexpr std::uint32_t kMaxIntervalMs = 120000;
constexpr std::uint32_t kDefaultHeartBeatSeconds = 15;
constexpr std::uint32_t kMaxHeartBeatSeconds = 120;
// Caps how many wait steps are taken from the reply, however long its list is.
constexpr std::size_t kMaxStunIntervals = 64;
// How many of the armed STUN waits are kept for inspection.
constexpr std::size_t kStunWaitsKept = 16;

// Zero selects the default and other values are pulled into the range: 0 gives 500, 10 gives 50
// and 200000 gives 120000.
std::uint32_t clamp_interval(std::uint32_t ms)
{
    if (ms == 0)
        return kDefaultIntervalMs;
    return std::clamp(ms, kMinIntervalMs, kMaxIntervalMs);
}

// Works like the interval clamp: 0 gives 1400, 100 gives 576 and 9000 gives 1472.
std::uint32_t clamp_mtu(std::uint32_t mtu)
{
    if (mtu == 0)
        return kDefaultMtu;
    return std::clamp(mtu, kMinMtu, kMaxMtu);
}

// Only an upper limit applies besides the default for zero: 0 gives 15, 1 stays 1 and 300 gives
// 120.
std::uint32_t clamp_heart_beat(std::uint32_t seconds)
{
    if (seconds == 0)
        return kDefaultHeartBeatSeconds;
    return std::min(seconds, kMaxHeartBeatSeconds);
}

} // namespace

// Refuses targets that cannot be a single peer: port 0, the unspecified address, multicast and the
// IPv4 address 255.255.255.255. The batches use it to skip an entry without removing it from its
// table.
bool session_stun::sendable(const udp::endpoint& target)
{
    if (target.port() == 0)
        return false;
    const auto address = target.address();
    if (address.is_unspecified() || address.is_multicast())
        return false;
    if (address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::broadcast())
        return false;
    return true;
}

session_stun::udp::endpoint session_stun::candidate_endpoint(const std::string& element)
{
    std::string padded = element;
    // A short element is filled with zero bytes, so the reader below gets at least six bytes.
    if (padded.size() < 6)
        padded.resize(6, '\0');
    candidate_address a;
    read_candidate_address(padded, a);
    boost::asio::ip::address_v4::bytes_type bytes{a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
    return udp::endpoint(boost::asio::ip::address_v4(bytes), a.port);
}

session_stun::session_stun(const std::string& id, io_service& service, std::shared_ptr<client_manager_iot> iot_manager,
                           std::weak_ptr<p2p_session_base> session, std::string protocol)
    : udp_client(service),
      iot_manager_(std::move(iot_manager)),
      session_(std::move(session)),
      protocol_(std::move(protocol)),
      syn_timer_(service.context()),
      stun_timer_(service.context()),
      name_resolver_(service.context()),
      start_time_(std::chrono::steady_clock::now())
{
    id_ = id;
    type_ = "stun_cli";
    heart_beat_on_ = true;
    // Holds until the reply's own heartbeat value replaces it.
    heart_beat_timeout_ = kDefaultHeartBeatSeconds;
    log(spdlog::level::info, "<session_stun> create");
}

session_stun::~session_stun()
{
    log(spdlog::level::info, "<session_stun> destroy");
}

// ---- the punch reply ----

void session_stun::set_response(iot_punch::PunchRep&& reply)
{
    // A second reply would add hosts to queues that may already be in the middle of resolution.
    if (response_set_) {
        log(spdlog::level::warn, "<set_response> a reply was taken already, ignored");
        return;
    }
    response_set_ = true;
    punch_rep_ = std::move(reply);
    report_log_ = punch_rep_.report_log();
    uuid_ = punch_rep_.uuid();
    // Elapsed times count from the reply, not from the construction of the session.
    start_time_ = std::chrono::steady_clock::now();
    for (const auto& e : punch_rep_.cand().endpoint()) {
        if (lan_queue_.size() >= kMaxDeviceCandidates)
            break;
        lan_queue_.emplace_back(e.ip(), e.port());
    }
    for (const auto& h : punch_rep_.stun().host()) {
        if (stun_queue_.size() >= kMaxStunHosts)
            break;
        stun_queue_.emplace_back(h.ip(), h.port());
    }
    log(spdlog::level::info, "<set_response>");
    add_log("recv <PunchRep>");
}

void session_stun::add_response(iot_punch::CandRep&& notice)
{
    for (const auto& e : notice.cand().endpoint()) {
        // Waiting names and resolved addresses count together against the limit: 3 queued and 5 in
        // the map make 8.
        if (lan_queue_.size() + lan_map_.size() >= kMaxDeviceCandidates) {
            log(spdlog::level::warn, "<add_response> {} device candidates held, the rest is ignored",
                kMaxDeviceCandidates);
            break;
        }
        lan_queue_.emplace_back(e.ip(), e.port());
    }
    // A new chain is needed only when the first round is over and no lookup is under way.
    // Otherwise the running chain, or the restart in start_send_msg_to_stun_and_lan_device, takes
    // the new names.
    if (resolve_done_ && !resolving_)
        start_resolve_lan();
    log(spdlog::level::info, "<add_response>");
    add_log("recv <CandRep>");
}

// The buffer stays empty, because a successful return only means that resolution has begun.
// Without device candidates it goes straight to the STUN hosts; with neither it is an error.
int session_stun::packer(buffer&)
{
    if (!lan_queue_.empty()) {
        start_resolve_lan();
        return 0;
    }
    if (!stun_queue_.empty()) {
        start_resolve_stun();
        return 0;
    }
    log(spdlog::level::err, "stun_server_info empty");
    return vq_p2p_stun_server_or_host_empty;
}

// ---- resolution ----

void session_stun::start_resolve_lan()
{
    if (session_stopped_)
        return;
    // An empty queue ends the chain. In the first round it leads on to the STUN hosts; once
    // resolve_done_ is set it simply returns, so late candidates do not repeat that round.
    if (lan_queue_.empty()) {
        if (!resolve_done_)
            start_resolve_stun();
        return;
    }
    resolve_front(lan_queue_, lan_map_, kMaxDeviceCandidates, wait_syn_ack, &session_stun::start_resolve_lan);
}

void session_stun::start_resolve_stun()
{
    if (session_stopped_)
        return;
    // The end of the STUN queue ends the first round and starts the sending, even when no name
    // could be resolved.
    if (stun_queue_.empty()) {
        if (!resolve_done_)
            start_send_msg_to_stun_and_lan_device();
        return;
    }
    resolve_front(stun_queue_, stun_map_, kMaxStunHosts, wait_candidate_or_ack, &session_stun::start_resolve_stun);
}

// Resolves one name into the given table and then calls next, which comes back here while names
// remain. The queue must not be empty. Table is a member of this session, so the reference stays
// valid as long as self is held.
void session_stun::resolve_front(std::deque<std::pair<std::string, std::uint32_t>>& queue, entry_map& table,
                                 std::size_t limit, std::uint8_t state, void (session_stun::*next)())
{
    // Plain auto copies the pair, so host and port remain usable after pop_front.
    auto [host, port] = queue.front();
    queue.pop_front();
    resolving_ = true;
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    auto done = [this, self, &table, limit, state, next](const error_code& ec,
                                                         const udp::resolver::results_type& results) {
        resolving_ = false;
        if (session_stopped_)
            return;
        // A failed lookup is treated as an empty result, so one bad name does not break the chain.
        for (const auto& r : ec ? udp::resolver::results_type() : results) {
            const udp::endpoint ep = r.endpoint();
            if (!ep.address().is_v4())
                continue;
            // Two names that lead to the same address and port make one entry. Once the table is
            // full, further addresses are dropped.
            const bool known =
                std::any_of(table.begin(), table.end(), [&](const auto& kv) { return kv.second.endpoint == ep; });
            if (known || table.size() >= limit)
                continue;
            punch_entry entry;
            entry.endpoint = ep;
            entry.state = state;
            entry.start_time = elapsed_ms();
            // Both tables draw their ids from this one counter, so an id given here does not
            // appear in both.
            table[++next_id_] = entry;
        }
        (this->*next)();
    };
    name_resolver_.async_resolve(host, std::to_string(port), io_service_.in_run(std::move(done)));
}

void session_stun::start_send_msg_to_stun_and_lan_device()
{
    if (resolve_done_)
        return;
    resolve_done_ = true;
    // Candidates that came during the STUN lookups have no chain of their own, so one starts here.
    // resolve_done_ must already be true, or an empty queue would lead back to the STUN step.
    start_resolve_lan();
    for (std::uint32_t ms : punch_rep_.stun().interval()) {
        if (stun_intervals_.size() >= kMaxStunIntervals)
            break;
        stun_intervals_.push_back(clamp_interval(ms));
    }
    stun_interval_index_ = 0;
    // The timings are set before the batches below, since packer_all_syn arms its timer with
    // syn_interval_ and packer_all_stun takes its waits from stun_intervals_.
    heart_beat_timeout_ = clamp_heart_beat(punch_rep_.heartbeat());
    syn_interval_ = clamp_interval(punch_rep_.syn_interval());
    mtu_ = clamp_mtu(punch_rep_.mtu());
    punch_data_ = punch_rep_.stun_data();
    log(spdlog::level::info, "<start_send_msg_to_stun_and_lan_device>");
    add_log("start packer all");
    start_ptcp_in_loop();
    packer_all_syn();
    packer_all_stun();
}

// ---- batches ----

int session_stun::packer_all_syn()
{
    syn_timer_armed_ = false;
    if (session_stopped_ || !socket_.is_open())
        return -1;
    // Returning without arming the timer is what ends the repetition once a SYN has been answered.
    if (had_recv_syn_ack_)
        return 0;
    std::deque<buffer> queue;
    auto add = [&](const entry_map& map) {
        for (const auto& [id, entry] : map) {
            if (!sendable(entry.endpoint))
                continue;
            buffer b;
            if (packer_syn(b, entry.endpoint) == 0)
                queue.push_back(std::move(b));
        }
    };
    add(lan_map_);
    add(remote_map_);
    if (!queue.empty())
        send_in_loop_queue(std::move(queue));
    // Armed even when nothing was sent, because candidates may still join the tables later.
    arm_syn_timer();
    return 0;
}

void session_stun::arm_syn_timer()
{
    syn_timer_armed_ = true;
    // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
    // returns. The captured self keeps the session alive until the handler has run.
    syn_timer_.expires_after(std::chrono::milliseconds(syn_interval_));
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    syn_timer_.async_wait(io_service_.in_run([this, self](const error_code& ec) {
        if (ec)
            return;
        trace_scope scope("session_stun::packer_all_syn", __LINE__, this);
        packer_all_syn();
    }));
}

int session_stun::packer_all_stun()
{
    stun_timer_armed_ = false;
    if (session_stopped_ || !socket_.is_open())
        return -1;
    // The STUN requests also end once a SYN was answered, even if the STUN exchange itself is not
    // done.
    if (stun_done_ || had_recv_syn_ack_)
        return 0;
    std::deque<buffer> queue;
    for (const auto& [id, entry] : stun_map_) {
        if (!sendable(entry.endpoint))
            continue;
        buffer b;
        if (packer_stun(b, entry.endpoint) == 0)
            queue.push_back(std::move(b));
    }
    // Unlike the SYN batch, an empty one ends the repetition: STUN hosts come only from the first
    // reply, and all of them are resolved by now.
    if (queue.empty())
        return 0;
    send_in_loop_queue(std::move(queue));
    std::uint32_t wait = kDefaultIntervalMs;
    // The listed waits are used in order and the last one repeats: 200 and 400 give 200, 400, 400
    // and so on. An empty list gives 500 each time.
    if (stun_interval_index_ < stun_intervals_.size())
        wait = stun_intervals_[stun_interval_index_++];
    else if (!stun_intervals_.empty())
        wait = stun_intervals_.back();
    // Only the first 16 waits are recorded; the timer goes on regardless.
    if (stun_waits_.size() < kStunWaitsKept)
        stun_waits_.push_back(wait);
    arm_stun_timer(wait);
    return 0;
}

void session_stun::arm_stun_timer(std::uint32_t ms)
{
    stun_timer_armed_ = true;
    stun_timer_.expires_after(std::chrono::milliseconds(ms));
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    stun_timer_.async_wait(io_service_.in_run([this, self](const error_code& ec) {
        // A cancelled wait ends here, so it neither sends a batch nor arms the timer again.
        if (ec)
            return;
        trace_scope scope("session_stun::packer_all_stun", __LINE__, this);
        packer_all_stun();
    }));
}

} // namespace vq_p2p
