/*
 * Runs one UDP hole-punching session and then carries pseudo-TCP channels over the path it opened.
 * set_response stores the punch reply, and packer starts a chain that resolves device hosts, then
 * STUN hosts, then starts the engine and the SYN and STUN batches. Candidates learned on the way
 * join the SYN rounds until a device's syn-ack fixes remote_endpoint_ and sets had_recv_syn_ack_,
 * which ends both batches. From then on segments pass between ptcp_ and the socket, while
 * channels_ ties each conversation number to its local connection. session_stopped_ makes late
 * handlers return without work.
 */
#include "punch_v0/session_stun.h"

#include <algorithm>
#include <cstring>

#include "v0/common/datagram_batch.h"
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

// A datagram starts with one type byte and two bytes of header length, low byte first.
constexpr std::size_t kPrefixSize = 3;
constexpr std::uint32_t kDefaultMtu = 1400;
constexpr std::uint32_t kMinMtu = 576;
constexpr std::uint32_t kMaxMtu = 1472;
constexpr std::uint32_t kDefaultIntervalMs = 500;
constexpr std::uint32_t kMinIntervalMs = 50;
constexpr std::uint32_t kMaxIntervalMs = 120000;
constexpr std::uint32_t kDefaultHeartBeatSeconds = 15;
constexpr std::uint32_t kMaxHeartBeatSeconds = 120;
constexpr std::size_t kMaxStunIntervals = 64;
// How many of the armed STUN waits are kept for inspection.
constexpr std::size_t kStunWaitsKept = 16;
// get_app_data_in_loop asks for this much more room once the free space is down to kReadLowWater
// or less.
constexpr std::uint64_t kReadGrowth = 4096;
constexpr std::uint64_t kReadLowWater = 1023;
constexpr const char* kProductType = "sdk_type";

// 0 stands for "not given" and yields the default. Other values are forced into the range, so a
// reply cannot make a timer spin: 10 becomes 50, 200 stays 200 and 500000 becomes 120000.
std::uint32_t clamp_interval(std::uint32_t ms)
{
    if (ms == 0)
        return kDefaultIntervalMs;
    return std::clamp(ms, kMinIntervalMs, kMaxIntervalMs);
}

// 0 yields the default; 100 becomes 576 and 9000 becomes 1472. The upper bound also keeps the
// value within the 16 bits that start_ptcp_in_loop casts it to.
std::uint32_t clamp_mtu(std::uint32_t mtu)
{
    if (mtu == 0)
        return kDefaultMtu;
    return std::clamp(mtu, kMinMtu, kMaxMtu);
}

// Only the upper end is bounded: 0 becomes 15, 1 stays 1 and 300 becomes 120.
std::uint32_t clamp_heart_beat(std::uint32_t seconds)
{
    if (seconds == 0)
        return kDefaultHeartBeatSeconds;
    return std::min(seconds, kMaxHeartBeatSeconds);
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += ", ";
        out += parts[i];
    }
    return out;
}

// Only the last element of the list counts; an empty list gives 0.
std::uint32_t last_index(const google::protobuf::RepeatedPtrField<std::string>& index)
{
    return index.empty() ? 0 : u32_from_le_element(index[index.size() - 1]);
}

// Any case without a text of its own, an unset body included, is shown as "BODY_NOT_SET".
const char* device_case_text(int c)
{
    switch (c) {
    case client_device::Device2Client::kNull: return "kNull";
    case client_device::Device2Client::kSynAck: return "kSynAck";
    case client_device::Device2Client::kHeartbeat: return "kHeartbeat";
    default: return "BODY_NOT_SET";
    }
}

template <class Message>
bool parse_bytes(Message& message, const std::string& bytes)
{
    return message.ParseFromString(bytes);
}

} // namespace

// These texts go into the "state" field of the rows that serialize_log writes.
const char* session_stun::candidate_state_text(std::uint8_t state)
{
    switch (state) {
    case wait_pair: return "wait_pair";
    case wait_syn_ack: return "wait_syn_ack";
    case wait_candidate_or_ack: return "wait_candidate_or_ack";
    case recv_candidate: return "recv_candidate";
    case recv_ack: return "recv_ack";
    case recv_syn_ack: return "recv_syn_ack";
    default: return "unknown_status";
    }
}

// Refuses endpoints that cannot name a single peer: port 0, the unspecified address, multicast and
// IPv4 broadcast. Addresses come from the reply, from STUN answers and from device datagrams, so
// the check stands before a SYN or STUN message is built for them.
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
    // A short element is filled up with zero bytes so that the address reader has at least six to
    // work on; longer elements are passed as they are.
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
    // Heart beats are switched on from the start, yet packer_heart_beat builds nothing before the
    // handshake is done.
    heart_beat_on_ = true;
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
    // A reply is taken once. A second one would append its hosts to the queues of the first and
    // change uuid_, against which incoming messages are matched.
    if (response_set_) {
        log(spdlog::level::warn, "<set_response> a reply was taken already, ignored");
        return;
    }
    response_set_ = true;
    punch_rep_ = std::move(reply);
    report_log_ = punch_rep_.report_log();
    uuid_ = punch_rep_.uuid();
    // The clock restarts here, so the times in the punch log count from the arrival of the reply
    // and not from construction.
    start_time_ = std::chrono::steady_clock::now();
    // Hosts beyond the limit are left out; the ones that come first in the reply win.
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
        // Waiting hosts and resolved entries count together, so repeated notices cannot grow the
        // set past the limit.
        if (lan_queue_.size() + lan_map_.size() >= kMaxDeviceCandidates) {
            log(spdlog::level::warn, "<add_response> {} device candidates held, the rest is ignored",
                kMaxDeviceCandidates);
            break;
        }
        lan_queue_.emplace_back(e.ip(), e.port());
    }
    // A lookup that is still running, or the first chain when it ends, picks up the queue by
    // itself. Only when the chain has finished and is idle must it be started again here.
    if (resolve_done_ && !resolving_)
        start_resolve_lan();
    log(spdlog::level::info, "<add_response>");
    add_log("recv <CandRep>");
}

// Leaves the buffer untouched: it only starts the lookups, and datagrams follow once they are
// through. With device hosts waiting, the STUN hosts come after them in the same chain. It fails
// only when both queues are empty.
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
    // With no device host left, the first pass moves on to the STUN hosts. After resolve_done_
    // there is nothing to move on to: late candidates are now in lan_map_, where the next SYN
    // round finds them.
    if (lan_queue_.empty()) {
        if (!resolve_done_)
            start_resolve_stun();
        return;
    }
    resolve_front(lan_queue_, lan_map_, kMaxDeviceCandidates, wait_syn_ack, &session_stun::start_resolve_lan);
}

// The second link of the chain. Once the STUN hosts are used up it starts the sending, and
// resolve_done_ keeps that from happening twice.
void session_stun::start_resolve_stun()
{
    if (session_stopped_)
        return;
    if (stun_queue_.empty()) {
        if (!resolve_done_)
            start_send_msg_to_stun_and_lan_device();
        return;
    }
    resolve_front(stun_queue_, stun_map_, kMaxStunHosts, wait_candidate_or_ack, &session_stun::start_resolve_stun);
}

// Looks up the first host of the queue, adds its addresses to the table and calls `next`, which
// takes the following host or moves the chain on. Hosts are therefore resolved one at a time. The
// caller must make sure that the queue is not empty.
void session_stun::resolve_front(std::deque<std::pair<std::string, std::uint32_t>>& queue, entry_map& table,
                                 std::size_t limit, std::uint8_t state, void (session_stun::*next)())
{
    // Copied out by value, because the pop below destroys the queue's element.
    auto [host, port] = queue.front();
    queue.pop_front();
    resolving_ = true;
    // The handler holds a shared pointer, so the session, and with it the table it refers to,
    // lives until the lookup has reported back.
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    auto done = [this, self, &table, limit, state, next](const error_code& ec,
                                                         const udp::resolver::results_type& results) {
        // Cleared before the next step, which may start another lookup and set it again.
        resolving_ = false;
        // Stopping cancels the resolver, but the handler still runs; it must not carry the chain
        // on.
        if (session_stopped_)
            return;
        // A failed lookup counts as one without results: the host is skipped and the chain goes
        // on.
        for (const auto& r : ec ? udp::resolver::results_type() : results) {
            const udp::endpoint ep = r.endpoint();
            if (!ep.address().is_v4())
                continue;
            // Two host names may lead to the same address and port; one entry is enough, or the
            // peer would get two datagrams in a round.
            const bool known =
                std::any_of(table.begin(), table.end(), [&](const auto& kv) { return kv.second.endpoint == ep; });
            if (known || table.size() >= limit)
                continue;
            punch_entry entry;
            entry.endpoint = ep;
            entry.state = state;
            entry.start_time = elapsed_ms();
            // The three tables draw their ids from one counter, so an id is not used twice among
            // them.
            table[++next_id_] = entry;
        }
        (this->*next)();
    };
    name_resolver_.async_resolve(host, std::to_string(port), std::move(done));
}

void session_stun::start_send_msg_to_stun_and_lan_device()
{
    if (resolve_done_)
        return;
    // Must be set before start_resolve_lan. With both queues empty, that call would otherwise run
    // through start_resolve_stun back into this method without end.
    resolve_done_ = true;
    // Fetches the device candidates that add_response queued while the STUN hosts were being
    // looked up.
    start_resolve_lan();
    // For example, intervals of 0, 20 and 1000 are stored as 500, 50 and 1000.
    for (std::uint32_t ms : punch_rep_.stun().interval()) {
        if (stun_intervals_.size() >= kMaxStunIntervals)
            break;
        stun_intervals_.push_back(clamp_interval(ms));
    }
    stun_interval_index_ = 0;
    heart_beat_timeout_ = clamp_heart_beat(punch_rep_.heartbeat());
    syn_interval_ = clamp_interval(punch_rep_.syn_interval());
    // Needed before the engine is created and before the first SYN is built, as both use it.
    mtu_ = clamp_mtu(punch_rep_.mtu());
    punch_data_ = punch_rep_.stun_data();
    log(spdlog::level::info, "<start_send_msg_to_stun_and_lan_device>");
    add_log("start packer all");
    // The engine exists before the first SYN leaves, so segments that follow a quick syn-ack find
    // it ready.
    start_ptcp_in_loop();
    packer_all_syn();
    packer_all_stun();
}

// ---- batches ----

int session_stun::packer_all_syn()
{
    // The wait that led here is over, so there is nothing for a stop to cancel until the timer is
    // armed again.
    syn_timer_armed_ = false;
    if (session_stopped_ || !socket_.is_open())
        return -1;
    // Returning without arming the timer is what ends the SYN rounds: handle_syn_ack does not
    // cancel this timer, and its next expiry stops here.
    if (had_recv_syn_ack_)
        return 0;
    std::deque<buffer> queue;
    auto add = [&](const entry_map& map) {
        for (const auto& [id, entry] : map) {
            if (!sendable(entry.endpoint))
                continue;
            buffer b;
            // An entry whose datagram cannot be built is left out; the others still go.
            if (packer_syn(b, entry.endpoint) == 0)
                queue.push_back(std::move(b));
        }
    };
    add(lan_map_);
    add(remote_map_);
    if (!queue.empty())
        send_in_loop_queue(std::move(queue));
    // Armed even if nothing was sent, because both tables may still gain entries from a late
    // notice, a STUN answer or a device datagram.
    arm_syn_timer();
    return 0;
}

void session_stun::arm_syn_timer()
{
    syn_timer_armed_ = true;
    syn_timer_.expires_after(std::chrono::milliseconds(syn_interval_));
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    // The handler owns a reference to the session, so a pending wait keeps it alive. A cancelled
    // wait arrives with an error and does nothing.
    syn_timer_.async_wait([this, self](const error_code& ec) {
        if (ec)
            return;
        trace_scope scope("session_stun::packer_all_syn", __LINE__, this);
        packer_all_syn();
    });
}

int session_stun::packer_all_stun()
{
    stun_timer_armed_ = false;
    if (session_stopped_ || !socket_.is_open())
        return -1;
    // Checked although the timer is cancelled when either flag is set: a handler that was already
    // queued when the cancel came still runs.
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
    // Unlike the SYN rounds, this one is not armed again when there is nobody to send to, since
    // the STUN table gets no new entries once sending has started.
    if (queue.empty())
        return 0;
    send_in_loop_queue(std::move(queue));
    // The waits follow the list and then repeat its last value: 500 and 1000 give 500, 1000, 1000
    // and so on. Without a list each wait is the default of 500.
    std::uint32_t wait = kDefaultIntervalMs;
    if (stun_interval_index_ < stun_intervals_.size())
        wait = stun_intervals_[stun_interval_index_++];
    else if (!stun_intervals_.empty())
        wait = stun_intervals_.back();
    if (stun_waits_.size() < kStunWaitsKept)
        stun_waits_.push_back(wait);
    arm_stun_timer(wait);
    return 0;
}

void session_stun::arm_stun_timer(std::uint32_t ms)
{
    stun_timer_armed_ = true;
    // Setting a new expiry cancels a wait that is still pending, so at most one round is
    // scheduled.
    stun_timer_.expires_after(std::chrono::milliseconds(ms));
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    stun_timer_.async_wait([this, self](const error_code& ec) {
        if (ec)
            return;
        trace_scope scope("session_stun::packer_all_stun", __LINE__, this);
        packer_all_stun();
    });
}

// ---- building datagrams ----

int session_stun::packer_msg(std::uint8_t type, const std::string& header, const std::string& body, buffer& buf,
                             bool heart_beat)
{
    // The length has to fit the two bytes of the prefix. The body needs no such check here, as its
    // size travels inside the header message.
    if (header.size() > 0xFFFF) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    // Room for the whole datagram is reserved up front; the appends below run only as long as the
    // step before succeeded.
    int ret = buf.ensure_writeable_bytes(kPrefixSize + header.size() + body.size());
    if (ret == 0) {
        // A header of 300 bytes (0x012C) is written as 0x2C, 0x01. check_prefix reads it back in
        // the same order.
        const unsigned char prefix[kPrefixSize] = {type, static_cast<unsigned char>(header.size() & 0xFF),
                                                   static_cast<unsigned char>(header.size() >> 8)};
        ret = buf.append(prefix, kPrefixSize);
        if (ret == 0)
            ret = buf.append(header.data(), header.size());
        if (ret == 0)
            ret = buf.append(body.data(), body.size());
    }
    if (ret != 0) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(ret));
        return ret;
    }
    buf.set_heart_beat(heart_beat);
    return 0;
}

// Zeros after the body do no harm to a reader that goes by the body size in the header, as
// dispatch_msg does. A frame of 60 bytes at an MTU of 1400 gets 1340 zeros; one already at or over
// the MTU stays as it is.
int session_stun::pad_to_mtu(buffer& buf)
{
    if (buf.readable_bytes() >= mtu_)
        return 0;
    const int ret = buf.append_zeros(mtu_ - buf.readable_bytes());
    if (ret != 0)
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(ret));
    return ret;
}

namespace {

// A device message with its header (uuid, body size), or false when it cannot be encoded.
bool device_frame(const std::string& uuid, const client_device::Client2Device& message, std::string& header,
                  std::string& body)
{
    // The body is encoded first because the header states its size.
    if (!message.SerializeToString(&body))
        return false;
    client_device::Header h;
    h.set_uuid(uuid);
    h.set_body_size(static_cast<std::uint32_t>(body.size()));
    return h.SerializeToString(&header);
}

// The STUN header carries only the body size. The uuid is inside the messages, which is why
// handle_stun looks for it there and not in the header.
bool stun_frame(const google::protobuf::MessageLite& message, std::string& header, std::string& body)
{
    if (!message.SerializeToString(&body))
        return false;
    client_stun::Header h;
    h.set_body_len(static_cast<std::uint32_t>(body.size()));
    return h.SerializeToString(&header);
}

} // namespace

// Tells the device under which address it was reached and fills the datagram up to the MTU. The
// endpoint is stored in the buffer, since one batch goes to many targets.
int session_stun::packer_syn(buffer& buf, const udp::endpoint& target)
{
    client_device::Client2Device message;
    message.mutable_syn()->set_ip(target.address().to_string());
    std::string header, body;
    if (!device_frame(uuid_, message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    int ret = packer_msg(kToDevice, header, body, buf, false);
    if (ret == 0)
        ret = pad_to_mtu(buf);
    if (ret == 0)
        buf.set_endpoint(target);
    return ret;
}

// Sets no endpoint, unlike packer_syn: it is built only after the handshake has fixed
// remote_endpoint_. The header must carry the uuid here too.
int session_stun::packer_ack(buffer& buf, bool padded)
{
    client_device::Client2Device message;
    message.mutable_ack();
    std::string header, body;
    if (!device_frame(uuid_, message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    int ret = packer_msg(kToDevice, header, body, buf, false);
    if (ret == 0 && padded)
        ret = pad_to_mtu(buf);
    return ret;
}

// Hands the server the uuid and the data from the punch reply unchanged. It is not padded to the
// MTU.
int session_stun::packer_stun(buffer& buf, const udp::endpoint& target)
{
    client_stun::Client2Stun message;
    message.mutable_candidate()->set_uuid(uuid_);
    message.mutable_candidate()->set_punch_data(punch_data_);
    std::string header, body;
    if (!stun_frame(message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    const int ret = packer_msg(kToStun, header, body, buf, false);
    if (ret == 0)
        buf.set_endpoint(target);
    return ret;
}

// The acknowledgement uses the Stun2Client message although it travels to the server; the uuid
// tells which session it belongs to.
int session_stun::packer_stun_ack(buffer& buf, const udp::endpoint& target)
{
    client_stun::Stun2Client message;
    message.mutable_ack()->set_uuid(uuid_);
    message.mutable_ack()->set_success(true);
    std::string header, body;
    if (!stun_frame(message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    const int ret = packer_msg(kToStun, header, body, buf, false);
    if (ret == 0)
        buf.set_endpoint(target);
    return ret;
}

int session_stun::packer_heart_beat(buffer& buf)
{
    // Before the handshake there is no peer to keep alive. The result is then 0 with an empty
    // buffer, so success alone does not mean that there is something to send.
    if (!had_recv_syn_ack_)
        return 0;
    client_device::Client2Device message;
    message.mutable_heartbeat();
    std::string header, body;
    if (!device_frame(uuid_, message, header, body)) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(vq_p2p_proto_serialize_fail));
        return vq_p2p_proto_serialize_fail;
    }
    return packer_msg(kToDevice, header, body, buf, true);
}

// ---- result and stop ----

map_info session_stun::convert_map_info() const
{
    map_info info;
    // The device's protocols and the match are stored only by a handshake that found a protocol. A
    // failure before that adds no device bits here.
    for (const auto& name : support_protocols_)
        info.device_protocols |= protocol_bit(name);
    info.matched_protocol = protocol_bit(match_protocol_);
    info.app_protocol = protocol_bit(protocol_);
    info.reporter = reporter_;
    return info;
}

// Passes the outcome to the owning session, success and failure at most once each. The two flags
// are separate, so a path that breaks after a success is still reported as failed.
int session_stun::handle_connect_status(connect_status status)
{
    int code = 0;
    if (status == net_send_ready) {
        if (success_reported_)
            return 0;
        success_reported_ = true;
        code = 0;
    } else if (status == net_uninitialized || (status >= net_resolveing && status <= net_connected)) {
        // Steps on the way to a connection are not results.
        return 0;
    } else {
        if (fail_reported_)
            return 0;
        fail_reported_ = true;
        code = -1;
        // The path is gone: no local connection is left without one.
        stop_channels("call because the punched path ended");
    }
    // The session is held weakly, so it may be gone by now; the result is then only traced.
    if (auto session = session_.lock()) {
        session->map_notify(static_cast<vq_p2p_error_code>(code), CALL_BY_STUN, convert_map_info());
        log(spdlog::level::info, "notify map_var to p2p_session");
        // After a failure there is nothing more to tell, so the link to the session is dropped.
        if (code != 0)
            session_.reset();
    } else {
        log(spdlog::level::trace, "p2p_session.lock() empty");
    }
    return 0;
}

void session_stun::stop_ptcp_in_loop()
{
    // Set first, so that lookup and timer handlers already queued return without starting anything
    // new.
    session_stopped_ = true;
    name_resolver_.cancel();
    if (syn_timer_armed_) {
        syn_timer_.cancel();
        syn_timer_armed_ = false;
    }
    if (stun_timer_armed_) {
        stun_timer_.cancel();
        stun_timer_armed_ = false;
    }
    // Letting go of the engine also drops this side of the cycle formed by the callbacks from
    // start_ptcp_in_loop, which hold a shared pointer to the session.
    if (ptcp_) {
        ptcp_->stop(true);
        ptcp_.reset();
    }
}

// Stops the local connections but leaves the records in place. Clearing the link means that a
// second call, such as stop after a failed status, does not stop the same connection again.
void session_stun::stop_channels(const char* reason)
{
    for (auto& [conv, record] : channels_) {
        if (auto local = record.local.lock())
            local->safe_call_stop(reason);
        record.local.reset();
    }
}

// Timers, lookups and the engine go first, then the local connections, and the socket side of the
// base class last.
void session_stun::stop(unsigned int reason)
{
    log(spdlog::level::info, "<session_stun> stop {}", caller_code_name(reason));
    stop_ptcp_in_loop();
    stop_channels("call because the punching session stopped");
    udp_client::stop();
    // A session reports once. If the syn-ack has already produced the report, the stop adds none;
    // otherwise this one holds the stop entry and the state of the candidates.
    if (!log_reported_) {
        log_reported_ = true;
        Json::Value entry(Json::objectValue);
        entry["start_time"] = 0;
        entry["end_time"] = elapsed_ms();
        entry["state"] = fmt::format("call <stop>:{}", caller_code_name(reason));
        entry["this"] = fmt::format("{}", static_cast<const void*>(this));
        Json::Value array(Json::arrayValue);
        array.append(entry);
        serialize_log(array);
        produce_report(array);
    }
}

// ---- the punch log ----

std::uint32_t session_stun::elapsed_ms() const
{
    // Milliseconds since the reply was taken, or since construction before that. The clock is
    // monotonic, so a change of the system time does not disturb the log.
    const auto d = std::chrono::steady_clock::now() - start_time_;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Entries gather in log_ and are used by the report made at the syn-ack.
void session_stun::add_log(const std::string& state)
{
    Json::Value entry(Json::objectValue);
    entry["start_time"] = Json::UInt(elapsed_ms());
    entry["state"] = state;
    entry["this"] = fmt::format("{}", static_cast<const void*>(this));
    log_.append(entry);
}

void session_stun::serialize_log(Json::Value& array) const
{
    auto add = [&](const entry_map& map, const char* key) {
        for (const auto& [id, e] : map) {
            Json::Value v(Json::objectValue);
            // A time of 0 means "not set" and is left out. A row without end_time is therefore a
            // candidate that gave no answer.
            if (e.start_time)
                v["start_time"] = Json::UInt(e.start_time);
            if (e.end_time)
                v["end_time"] = Json::UInt(e.end_time);
            v[key] = e.endpoint.address().to_string();
            v["state"] = candidate_state_text(e.state);
            array.append(v);
        }
    };
    // The key of the address field is what tells the three kinds of candidate apart in the report.
    add(lan_map_, "lan_ip");
    add(remote_map_, "remote_ip");
    add(stun_map_, "stun_ip");
}

// Fills report_ in any case but sends it only if the punch reply asked for a log and there is a
// manager to take it.
void session_stun::produce_report(const Json::Value& log_array)
{
    Json::StreamWriterBuilder writer;
    report_.Clear();
    report_.set_uuid(uuid_);
    report_.set_success(had_recv_syn_ack_);
    report_.set_log(Json::writeString(writer, log_array));
    report_.set_product_type(kProductType);
    report_.set_iotid(id_);
    report_sent_ = report_log_;
    if (report_log_ && iot_manager_) {
        // A copy is given away, so report_ stays readable in the session afterwards.
        iot_punch::PunchState copy = report_;
        iot_manager_->report_stun_log(std::move(copy), std::string(id_));
    }
}

// ---- reading ----

int session_stun::check_prefix(const unsigned char* data, std::size_t length, std::uint16_t& header_len) const
{
    // Must come first: the two length bytes are read below, and the subtraction further down would
    // wrap around for fewer than three bytes.
    if (length < kPrefixSize)
        return vq_p2p_udp_recv_error;
    header_len = static_cast<std::uint16_t>(data[1] | (data[2] << 8));
    // The header must fit in what follows the prefix: a datagram of 10 bytes allows at most 7.
    // Later code subtracts header_len from the rest and relies on this.
    if (header_len > length - kPrefixSize)
        return vq_p2p_extend_size_error;
    return 0;
}

// A bad datagram is counted and logged but does not end the session, since anyone can send to a
// UDP port.
void session_stun::drop(const char* what, int code)
{
    ++dropped_;
    log(spdlog::level::warn, "<unpacker> {} dropped: {}", what, vq_p2p_agent_error_code_message(code));
}

// Handles a single datagram. Only a failed protocol match is returned to the caller; other errors
// cost just this datagram.
int session_stun::unpacker(buffer& buf, udp::endpoint& sender)
{
    const std::size_t n = static_cast<std::size_t>(buf.readable_bytes());
    // Copied out and marked as read before dispatching, because the handlers may send and do
    // further work while they still read these bytes.
    std::vector<unsigned char> copy(buf.read_begin(), buf.read_begin() + n);
    buf.update_read_index(n);
    std::uint16_t header_len = 0;
    int ret = check_prefix(copy.data(), copy.size(), header_len);
    if (ret != 0) {
        drop("datagram", ret);
        return 0;
    }
    ret = dispatch_msg(copy.data(), copy.size(), header_len, sender);
    // These two codes come from handle_syn_ack: the device answered, but no protocol can be used.
    // Trying further candidates of the same device would not change that.
    if (ret == vq_p2p_protocol_empty || ret == vq_p2p_protocol_not_find) {
        lan_map_.clear();
        stun_map_.clear();
        log(spdlog::level::err, "<unpacker> err:{}", vq_p2p_agent_error_code_message(ret));
        return ret;
    }
    if (ret != 0)
        drop("datagram", ret);
    return 0;
}

int session_stun::unpacker_buffers(buffer& buf)
{
    // Copy the batch out: dispatching may send, which must not disturb the records read.
    const std::size_t total = static_cast<std::size_t>(buf.readable_bytes());
    std::vector<unsigned char> bytes(buf.read_begin(), buf.read_begin() + total);
    buf.update_read_index(total);
    vq_ptcp_v0::segment_list segments;
    // Kept only for the log line after the loop.
    std::size_t segment_bytes = 0;
    std::size_t pos = 0;
    int result = 0;
    while (pos < bytes.size()) {
        batch_record record;
        std::size_t used = 0;
        // Without a readable record the position of the next one is unknown, so the rest of the
        // batch is given up.
        if (!read_batch_record(bytes.data() + pos, bytes.size() - pos, record, used))
            break;
        pos += used;
        std::uint16_t header_len = 0;
        const int ret = check_prefix(record.data, record.size, header_len);
        if (ret != 0) {
            drop("datagram", ret);
            continue;
        }
        if (record.data[0] == kSegmentFromDevice) {
            // Only the endpoint that completed the handshake may feed the channels. Records are
            // taken in order, so a syn-ack earlier in the same batch has already set
            // remote_endpoint_ for the segments behind it.
            if (record.sender != remote_endpoint_) {
                drop("segment from another sender", -1);
                continue;
            }
            const std::size_t skip = kPrefixSize + header_len;
            // Segments are gathered and handed to the engine in one call after the loop, not one
            // by one.
            segments.emplace_back(record.data + skip, record.size - skip);
            segment_bytes += record.size - skip;
            continue;
        }
        // After a failed protocol match, further control messages of the batch are skipped, while
        // segments are still collected.
        if (result != 0)
            continue;
        const int r = dispatch_msg(record.data, record.size, header_len, record.sender);
        if (r == vq_p2p_protocol_empty || r == vq_p2p_protocol_not_find)
            result = r;
        else if (r != 0)
            drop("datagram", r);
    }
    if (!segments.empty()) {
        // Tested after the loop, so a handshake completed within this batch already counts.
        if (had_recv_syn_ack_ && ptcp_) {
            ptcp_->notify_packet(segments);
            log(spdlog::level::debug, "send <udp::recvfrom> data to ptcp, size:{}", segment_bytes);
        } else {
            drop("segments before the handshake", -1);
        }
    }
    if (result != 0) {
        lan_map_.clear();
        stun_map_.clear();
        log(spdlog::level::err, "<unpacker> err:{}", vq_p2p_agent_error_code_message(result));
    }
    return result;
}

// Sorts a datagram by its type byte: segments go to the engine, device and STUN messages to their
// handlers. Callers must have run check_prefix, because the lengths here are subtracted without
// another test.
int session_stun::dispatch_msg(const unsigned char* data, std::size_t length, std::uint16_t header_len,
                               const udp::endpoint& sender)
{
    const std::uint8_t type = data[0];
    const unsigned char* rest = data + kPrefixSize;
    const std::size_t rest_len = length - kPrefixSize;
    if (type == kSegmentFromDevice) {
        // The same conditions that unpacker_buffers applies to a batch: handshake done, engine
        // present and the agreed sender.
        if (!had_recv_syn_ack_ || !ptcp_ || sender != remote_endpoint_) {
            log(spdlog::level::err, "<unpacker> ptcp_ is null or !had_recv_syn_ack_:{}", had_recv_syn_ack_);
            return -1;
        }
        const std::size_t n = rest_len - header_len;
        vq_ptcp_v0::segment_list one{{rest + header_len, n}};
        ptcp_->notify_packet(one);
        log(spdlog::level::debug, "send <udp::recvfrom> data to ptcp, size:{}", n);
        return 0;
    }
    // An unknown type is ignored with 0, so it is logged but not counted as dropped.
    if (type != kFromDevice && type != kFromStun) {
        log(spdlog::level::info, "recv unknown_tag:{}", type);
        return 0;
    }
    const bool device = type == kFromDevice;
    std::string header(reinterpret_cast<const char*>(rest), header_len);
    std::string body;
    // With a header, its body size marks where the message ends. Without one, the whole rest is
    // the body and the handler gets an empty header.
    if (header_len > 0) {
        std::uint32_t body_len = 0;
        if (device) {
            client_device::Header h;
            if (!parse_bytes(h, header)) {
                log(spdlog::level::err, "client_device no header");
                return vq_p2p_proto_parse_fail;
            }
            body_len = h.body_size();
        } else {
            client_stun::Header h;
            if (!parse_bytes(h, header)) {
                log(spdlog::level::err, "client_stun no header");
                return vq_p2p_proto_parse_fail;
            }
            body_len = h.body_len();
        }
        // A size below the rest is fine, as the remainder is padding: with 40 stated and 1300
        // bytes left, 40 are parsed. A larger size would read past the datagram.
        if (body_len > rest_len - header_len) {
            if (device)
                log(spdlog::level::err, "client_device header size error");
            else
                log(spdlog::level::err, "client_stun header size error");
            return vq_p2p_frame_head_size_incorrect;
        }
        body.assign(reinterpret_cast<const char*>(rest + header_len), body_len);
    } else {
        body.assign(reinterpret_cast<const char*>(rest), rest_len);
    }
    return device ? handle_device(header, body, sender) : handle_stun(header, body, sender);
}

// Acts on one message of the device. Before the handshake, kNull reveals an endpoint and kSynAck
// completes the path; afterwards both are only repeats.
int session_stun::handle_device(const std::string& header_bytes, const std::string& body, const udp::endpoint& sender)
{
    client_device::Header header;
    if (!header_bytes.empty())
        parse_bytes(header, header_bytes);
    client_device::Device2Client message;
    if (!parse_bytes(message, body))
        return vq_p2p_proto_parse_fail;
    // A message for another session is no error: it is ignored with 0 and changes nothing.
    if (header.uuid() != uuid_) {
        log(spdlog::level::warn, "<dispatch_msg> DEV-uuid not equal");
        return 0;
    }
    const auto body_case = message.body_case();
    if (had_recv_syn_ack_ &&
        (body_case == client_device::Device2Client::kNull || body_case == client_device::Device2Client::kSynAck)) {
        // A repeated syn-ack from the agreed peer suggests that the ack was lost, so it is sent
        // again, this time padded. Repeats from other endpoints get no answer and leave the chosen
        // path alone.
        const bool again = sender == remote_endpoint_ && body_case == client_device::Device2Client::kSynAck;
        int ret = 0;
        if (again) {
            buffer ack;
            ret = packer_ack(ack, true);
            if (ret == 0)
                send_in_loop(std::move(ack));
        }
        log(spdlog::level::info, "recv DEV-type:{} again, send_ack_again:{}", device_case_text(body_case), again);
        return ret;
    }
    switch (body_case) {
    case client_device::Device2Client::kHeartbeat:
        log(spdlog::level::info, "recv DEV-kHeartbeat");
        return 0;
    case client_device::Device2Client::kNull: {
        // The sender's address as seen here is a candidate in itself. It gets an immediate SYN
        // only if it is new or has changed; a known one is served by the timer rounds.
        const bool added = sendable(sender) && add_new_syn(last_index(header.candidate_ids()), sender, elapsed_ms());
        int ret = 0;
        if (added) {
            buffer syn;
            ret = packer_syn(syn, sender);
            if (ret == 0)
                send_in_loop(std::move(syn));
        }
        log(spdlog::level::info, "recv DEV-kNull, add:{}, send_success:{}", added, added && ret == 0);
        return ret;
    }
    case client_device::Device2Client::kSynAck: {
        std::vector<std::string> support;
        for (const auto& p : message.syn_ack().support_protocol())
            support.push_back(p);
        return handle_syn_ack(support, sender);
    }
    default:
        log(spdlog::level::info, "recv DEV-unknown_msg:{}", static_cast<int>(body_case));
        return 0;
    }
}

// Fixes the path on the first syn-ack and then settles the protocol. handle_device comes here only
// while had_recv_syn_ack_ is false, so later answers cannot move the endpoint.
int session_stun::handle_syn_ack(const std::vector<std::string>& all, const udp::endpoint& sender)
{
    const std::uint32_t now = elapsed_ms();
    auto mark = [&](entry_map& map) {
        for (auto& [id, e] : map)
            if (e.endpoint == sender) {
                e.state = recv_syn_ack;
                e.end_time = now;
                return true;
            }
        return false;
    };
    // The LAN table is searched first and at most one entry is marked. A sender in neither table
    // is accepted all the same.
    if (!mark(lan_map_))
        mark(remote_map_);
    remote_endpoint_ = sender;
    // Set before the protocol is checked, so the SYN rounds end even when the match fails.
    had_recv_syn_ack_ = true;
    batch_recv_ = true;
    // The handshake ends the STUN batches as well as the SYN batches.
    if (stun_timer_armed_) {
        stun_timer_.cancel();
        stun_timer_armed_ = false;
    }

    std::vector<std::string> support;
    // Empty names are dropped first, so a list of nothing but empty names counts as no offer at
    // all.
    for (const auto& p : all)
        if (!p.empty())
            support.push_back(p);
    // Serves both as the text for the log and as the mark for "nothing matched", which is tested
    // below.
    std::string find = "empty";
    std::string text;
    int result = 0;
    if (support.empty()) {
        text = fmt::format("support:empty, find:empty, app:{}", protocol_);
        result = vq_p2p_protocol_empty;
    } else {
        auto holds = [&](const char* name) { return std::find(support.begin(), support.end(), name) != support.end(); };
        // "auto" takes the first of https, http and media that the device offers, whatever the
        // order of its list: media and http give http. Any other value must be offered exactly as
        // written.
        if (protocol_ == "auto") {
            if (holds("https"))
                find = "https";
            else if (holds("http"))
                find = "http";
            else if (holds("media"))
                find = "media";
        } else if (holds(protocol_.c_str())) {
            find = protocol_;
        }
        text = fmt::format("support:{}, find:{}, app:{}", join(support), find, protocol_);
        if (find == "empty")
            result = vq_p2p_protocol_not_find;
    }
    log(spdlog::level::info, "recv DEV-kSynAck, {}", text);
    if (result == 0) {
        match_protocol_ = find;
        support_protocols_ = support;
        buffer ack;
        // The ack is handed over before the result is announced, ahead of any traffic that the
        // announcement sets off.
        const int built = packer_ack(ack, false);
        if (built == 0)
            send_in_loop(std::move(ack));
        process_connect_status(net_send_ready);
        result = built;
    }
    // The report is made on a failed match too, with the result in its text. From here on, stop
    // does not produce another.
    if (!log_reported_) {
        log_reported_ = true;
        Json::Value entry(Json::objectValue);
        entry["start_time"] = Json::UInt(now);
        entry["state"] = fmt::format("recv <DEV-kSynAck>, result:{}", vq_p2p_agent_error_code_message(result));
        entry["this"] = fmt::format("{}", static_cast<const void*>(this));
        log_.append(entry);
        serialize_log(log_);
        produce_report(log_);
    }
    return result;
}

// Handles an answer of a STUN server: a bare acknowledgement, or candidates of the device that are
// to be tried at once.
int session_stun::handle_stun(const std::string& header_bytes, const std::string& body, const udp::endpoint& sender)
{
    client_stun::Header header;
    if (!header_bytes.empty())
        parse_bytes(header, header_bytes);
    client_stun::Stun2Client message;
    if (!parse_bytes(message, body))
        return vq_p2p_proto_parse_fail;
    const auto body_case = message.body_case();
    if (body_case != client_stun::Stun2Client::kCandidate && body_case != client_stun::Stun2Client::kAck) {
        log(spdlog::level::info, "recv STUN-unknown_msg:{}", static_cast<int>(body_case));
        return 0;
    }
    // The uuid sits in the message body, at a different place for each of the two cases.
    const std::string& uuid =
        body_case == client_stun::Stun2Client::kCandidate ? message.candidate().uuid() : message.ack().uuid();
    if (uuid != uuid_)
        return 0;
    // Answers count only from a STUN server of the reply.
    auto server = std::find_if(stun_map_.begin(), stun_map_.end(),
                               [&](const auto& kv) { return kv.second.endpoint == sender; });
    // An answer from elsewhere is refused even with the right uuid, since its addresses would be
    // sent datagrams.
    if (server == stun_map_.end()) {
        log(spdlog::level::warn, "<dispatch_msg> STUN answer from {} is not from a STUN server, ignored",
            sender.address().to_string());
        return vq_p2p_proto_parse_fail;
    }
    if (had_recv_syn_ack_)
        log(spdlog::level::info, "recv STUN-MSG again");
    buffer ack;
    // Repeated answers are acknowledged as well, also after the handshake, so that a server whose
    // earlier ack was lost hears from us.
    if (packer_stun_ack(ack, sender) == 0)
        send_in_loop(std::move(ack));
    if (had_recv_syn_ack_)
        return 0;
    // One accepted answer, of either kind and from any of the servers, ends the STUN rounds for
    // all of them.
    stun_done_ = true;
    if (stun_timer_armed_) {
        stun_timer_.cancel();
        stun_timer_armed_ = false;
    }
    server->second.end_time = elapsed_ms();
    // The server has only confirmed the request here; the candidates can still come in a later
    // message.
    if (body_case == client_stun::Stun2Client::kAck) {
        log(spdlog::level::info, "recv STUN-kAck");
        server->second.state = recv_ack;
        return 0;
    }
    log(spdlog::level::info, "recv STUN-kCandidate");
    server->second.state = recv_candidate;
    const std::uint32_t index = last_index(header.index());
    std::deque<buffer> queue;
    for (const auto& element : message.candidate().address()) {
        // An empty element is skipped, not padded to an address, and the others are still used.
        if (element.empty()) {
            log(spdlog::level::err, "recv STUN-kCandidate, but_candidate_is_empty");
            continue;
        }
        const udp::endpoint ep = candidate_endpoint(element);
        if (!sendable(ep))
            continue;
        // New or changed endpoints get a SYN right away and need not wait for the next round,
        // which they join through remote_map_.
        if (add_new_syn(index, ep, elapsed_ms())) {
            buffer syn;
            if (packer_syn(syn, ep) == 0)
                queue.push_back(std::move(syn));
        }
    }
    if (!queue.empty())
        send_in_loop_queue(std::move(queue));
    return 0;
}

// Returns true if the endpoint should get a SYN at once: it is new, or it replaces the address of
// the entry stored under `index`. The LAN table is asked before the learned one, by id and then by
// address, so an endpoint is not held in both by way of this method.
bool session_stun::add_new_syn(std::uint32_t index, const udp::endpoint& endpoint, std::uint32_t time)
{
    auto by_id = [&](entry_map& map, bool& changed) {
        auto it = map.find(index);
        if (it == map.end())
            return false;
        // For example, if entry 3 holds port 5000 and index 3 now comes with port 6000, the entry
        // is rewritten and the result is true. The same port again gives false, and no extra SYN
        // goes out.
        changed = it->second.endpoint != endpoint;
        if (changed)
            it->second.endpoint = endpoint;
        return true;
    };
    auto holds = [&](const entry_map& map) {
        return std::any_of(map.begin(), map.end(), [&](const auto& kv) { return kv.second.endpoint == endpoint; });
    };
    bool changed = false;
    if (by_id(lan_map_, changed))
        return changed;
    if (holds(lan_map_))
        return false;
    if (by_id(remote_map_, changed))
        return changed;
    if (holds(remote_map_))
        return false;
    // Learned endpoints come from the network, so their number is bounded. Existing entries are
    // kept and the newcomer is refused.
    if (remote_map_.size() >= kMaxLearned) {
        log(spdlog::level::warn, "<add_new_syn> {} learned endpoints held, the new one is ignored", kMaxLearned);
        return false;
    }
    punch_entry entry;
    entry.endpoint = endpoint;
    entry.state = wait_syn_ack;
    entry.start_time = time;
    // The new entry gets an id of our own counter and not the `index` that was passed in.
    remote_map_[++next_id_] = entry;
    return true;
}

// Gives 0 when the socket has no local endpoint to report; the error-code form is used so that
// nothing is thrown.
std::uint16_t session_stun::bound_port() const
{
    boost::system::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

// ---- channels ----

void session_stun::start_ptcp_in_loop()
{
    // A second call keeps the running engine, as the channels depend on it.
    if (ptcp_)
        return;
    // Both callbacks hold the session alive for as long as the engine keeps them;
    // stop_ptcp_in_loop ends that.
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    ptcp_ = std::make_shared<vq_ptcp_v0::ptcp_io>(
        io_service_.context(), static_cast<std::uint16_t>(mtu_),
        [self](pj::shared_buffer& segment, vq_ptcp_v0::send_done_fn done, bool with_header) {
            self->send_cb_type_fun(segment, std::move(done), with_header);
        },
        [self](std::uint32_t conv, vq_ptcp_v0::ptcp_state state) { self->notify_cb_type_fun(conv, state, false); },
        false, 0);
}

// Wraps one engine segment in a datagram for the device. The header is empty unless the engine
// asks for one, in which case it carries the uuid.
void session_stun::send_cb_type_fun(pj::shared_buffer& segment, vq_ptcp_v0::send_done_fn done, bool with_header)
{
    log(spdlog::level::debug, "call udp::sendto, count:{}", segment.size());
    if (!segment.empty()) {
        std::string header;
        if (with_header) {
            client_device::Client2Device::PtcpSyn syn;
            syn.set_uuid(uuid_);
            syn.SerializeToString(&header);
        }
        buffer b;
        if (packer_msg(kSegmentToDevice, header, std::string(reinterpret_cast<const char*>(segment.data()),
                                                             segment.size()),
                       b, false) == 0)
            send_in_loop(std::move(b));
    }
    if (done) {
        auto self = std::static_pointer_cast<session_stun>(shared_from_this());
        // Posted and not called here, so the engine is not entered again from inside its own send
        // call. The result says only that the segment was taken over; recovering lost ones is the
        // business of the pseudo-TCP.
        post_traced(io_service_, "session_stun::send_done", __LINE__, self, [done = std::move(done)] { done(true); });
    }
}

// Builds the message that opens a channel's byte stream, not a datagram: a zero byte, the body
// size in two bytes, low byte first, and the body. A body of 7 bytes starts with 0, 7, 0.
int session_stun::packer_msg_protocol(const std::string& protocol, buffer& out)
{
    client_device::Client2Device message;
    message.mutable_protocol()->set_protocol(protocol);
    std::string body;
    if (!message.SerializeToString(&body) || body.size() > 0xFFFF)
        return vq_p2p_proto_serialize_fail;
    const unsigned char head[3] = {0, static_cast<unsigned char>(body.size() & 0xFF),
                                   static_cast<unsigned char>(body.size() >> 8)};
    int ret = out.ensure_writeable_bytes(sizeof(head) + body.size());
    if (ret == 0)
        ret = out.append(head, sizeof(head));
    if (ret == 0)
        ret = out.append(body.data(), body.size());
    return ret;
}

// Creates the conversation, records it and then opens it. `conv` must be accepted by the engine as
// given; any other return value of new_ptcp counts as a failure.
int session_stun::channel_connect_in_loop(std::shared_ptr<local_session_link>&& local, std::uint32_t conv)
{
    if (!ptcp_)
        return -1;
    if (ptcp_->new_ptcp(conv) != static_cast<std::int64_t>(conv)) {
        log(spdlog::level::err, "ptcp_{}, <ptcp_io::new_ptcp> failed", conv);
        return -1;
    }
    // The record is entered before connect, because notify_cb_type_fun ignores state changes of a
    // conversation that it cannot find.
    auto inserted = channels_.try_emplace(conv);
    if (inserted.second)
        inserted.first->second.local = local;
    if (ptcp_->connect(conv) == 0) {
        log(spdlog::level::info, "ptcp_{}, <ptcp_io::connect> success", conv);
        return 0;
    }
    log(spdlog::level::err, "ptcp_{}, <ptcp_io::connect> failed", conv);
    // Takes the record back, so a failed channel does not stay behind in the map.
    channels_.erase(conv);
    return -1;
}

// Queues the application's buffers and starts sending if the channel is idle. The buffers may
// arrive before the channel is open; they then wait in `pending`.
int session_stun::channel_send_in_loop(std::deque<buffer>&& buffers, std::uint32_t conv)
{
    auto it = channels_.find(conv);
    if (it == channels_.end()) {
        log(spdlog::level::err, "ptcp_{}, <channel_send_in_loop> map_not_find", conv);
        return -1;
    }
    if (!ptcp_) {
        log(spdlog::level::err, "ptcp_{}, <channel_send_in_loop> ptcp_ is null", conv);
        return -1;
    }
    _device_info_& record = it->second;
    // The matched protocol has to be the first thing on the stream, so it is queued ahead of the
    // first application bytes.
    if (record.first_msg) {
        record.first_msg = false;
        buffer first;
        const int ret = packer_msg_protocol(match_protocol_, first);
        if (ret != 0) {
            log(spdlog::level::err, "<packer_msg_protocol> err, {}", vq_p2p_agent_error_code_message(ret));
            log(spdlog::level::err, "ptcp_{}, <channel_send_in_loop> packet_first_msg failed", conv);
            return -1;
        }
        record.pending.push_back(std::move(first));
        // Marks the front buffer as our own, so that its bytes are not reported to the local
        // connection as taken from the application.
        record.own_front = 1;
    }
    for (auto& b : buffers)
        record.pending.push_back(std::move(b));
    buffers.clear();
    return send_app_data_in_loop(conv, record, false);
}

// Sends one buffer at a time. `reset` says that the engine is ready for more and done with the
// previous buffer, which may now be freed. With A and B queued, A goes out, the next notice frees
// A and sends B, and the one after that frees B and carries out a close that was waiting.
int session_stun::send_app_data_in_loop(std::uint32_t conv, _device_info_& record, bool reset)
{
    if (reset)
        record.in_flight = buffer();
    else if (!record.in_flight.empty())
        return 0;
    if (record.pending.empty() && record.in_flight.empty() && record.close_when_sent)
        return close_channel(conv);  // the record is gone
    if (record.pending.empty() || !record.writable)
        return 0;
    // One send per notice: nothing more goes out until the engine reports the channel as writable
    // again.
    record.writable = false;
    // The buffer moves into the record, not into a local variable, because the engine reads from
    // it after this method has returned.
    record.in_flight = std::move(record.pending.front());
    record.pending.pop_front();
    if (record.own_front > 0) {
        --record.own_front;
    } else if (auto local = record.local.lock()) {
        // Tells the local connection how many of its bytes have left the queue.
        local->bytes_taken(record.in_flight.readable_bytes());
    }
    const int ret = ptcp_->send(conv, record.in_flight.read_begin(),
                                static_cast<std::uint32_t>(record.in_flight.readable_bytes()));
    if (ret < 0) {
        log(spdlog::level::err, "ptcp_{}, <ptcp::send> return < 0", conv);
        // This erases the record, so `record` must not be touched afterwards; the same holds for
        // callers that get -1.
        notify_cb_type_fun(conv, vq_ptcp_v0::ptcp_state::CLOSING, true);
        return -1;
    }
    log(spdlog::level::debug, "ptcp_{}, <ptcp::send>, size:{}, ret:{}", conv, record.in_flight.readable_bytes(), ret);
    return 0;
}

// Reads what the engine has and hands it to the local connection in one piece. A result other than
// 0 means that the channel was closed and the record is gone.
int session_stun::get_app_data_in_loop(std::uint32_t conv, _device_info_& record)
{
    // While the application is slow, `readable` stays set and the bytes stay in the engine, so
    // resume_app_data can carry on from here.
    if (!record.readable || record.held)
        return 0;
    record.readable = false;
    buffer data;
    for (;;) {
        // Room is added when 1023 bytes or fewer are free. If that fails, the loop ends and the
        // bytes read so far are still delivered.
        if (data.writeable_bytes() <= kReadLowWater && data.ensure_writeable_bytes(kReadGrowth) != 0)
            break;
        const int n = ptcp_->get_data(conv, data.write_begin(), static_cast<std::uint32_t>(data.writeable_bytes()));
        if (n > 0) {
            data.update_write_index(static_cast<std::uint64_t>(n));
            continue;
        }
        if (n == 0)
            break;
        log(spdlog::level::err, "ptcp_{}, <ptcp::get_data> return < 0", conv);
        notify_cb_type_fun(conv, vq_ptcp_v0::ptcp_state::CLOSING, true);
        return -1;
    }
    log(spdlog::level::debug, "ptcp_{}, <ptcp::get_data>, size:{}", conv, data.readable_bytes());
    // A second notice of bytes read already finds nothing (an empty hand-over would fail).
    if (data.empty())
        return 0;
    if (auto local = record.local.lock()) {
        const int ret = local->send_from_outside(std::move(data));
        if (ret != 0) {
            log(spdlog::level::err, "ptcp_{}, send data to local_stun failed:{}", conv,
                vq_p2p_agent_error_code_message(ret));
            notify_cb_type_fun(conv, vq_ptcp_v0::ptcp_state::CLOSING, true);
            return ret;
        }
        // Held weakly, so a callback waiting in the local connection does not keep a finished
        // session alive.
        std::weak_ptr<udp_client> weak = shared_from_this();
        record.held = local->wait_app_drained([weak, conv] {
            // The work is posted to the loop and not done inside the local connection's callback;
            // the task is given `self`, which keeps the raw pointer valid.
            if (auto self = std::static_pointer_cast<session_stun>(weak.lock()))
                post_traced(self->io_service_, "resume_app_data", __LINE__, self,
                            [raw = self.get(), conv] { raw->resume_app_data(conv); });
        });
        if (record.held)
            log(spdlog::level::debug, "ptcp_{}, the application is slow, reading held", conv);
    }
    return 0;
}

void session_stun::resume_app_data(std::uint32_t conv)
{
    // Looked up again by number, because the channel may have closed while the application was
    // catching up.
    auto it = channels_.find(conv);
    if (it == channels_.end() || !ptcp_)
        return;
    it->second.held = false;
    get_app_data_in_loop(conv, it->second);
}

// Follows a channel's state: first the read and write flags are updated, then the work that the
// state allows is done. `call_by_self` is true when this class found the error itself, in which
// case the engine does not know yet and must be told to close.
void session_stun::notify_cb_type_fun(std::uint32_t conv, vq_ptcp_v0::ptcp_state state, bool call_by_self)
{
    using vq_ptcp_v0::ptcp_state;
    auto it = channels_.find(conv);
    if (it == channels_.end()) {
        log(spdlog::level::err, "ptcp_{}, status:{}, <notify_cb_type_fun> map_not_find", conv,
            vq_ptcp_v0::state_text(state));
        return;
    }
    if (!ptcp_) {
        log(spdlog::level::err, "ptcp_{}, ptcp_ is null", conv);
        return;
    }
    _device_info_& record = it->second;
    // The flags are set before the second switch, as the send and read methods called there test
    // them.
    switch (state) {
    case ptcp_state::INIT:
    case ptcp_state::CONNECTING: record.readable = record.writable = false; break;
    case ptcp_state::OPENED:
    case ptcp_state::WRITEABLE: record.writable = true; break;
    case ptcp_state::READABLE: record.readable = true; break;
    case ptcp_state::READWRITE: record.readable = record.writable = true; break;
    case ptcp_state::CLOSING:
    case ptcp_state::CLOSED: record.readable = record.writable = false; break;
    default: break;
    }
    const bool closing = state == ptcp_state::CLOSING || state == ptcp_state::CLOSED;
    log(closing ? spdlog::level::err : spdlog::level::debug, "ptcp_{}, status:{}, r|w:{}|{}, call_by_self:{}", conv,
        vq_ptcp_v0::state_text(state), record.readable, record.writable, call_by_self);
    switch (state) {
    case ptcp_state::OPENED:
        // The local connection is first asked for the data it holds, then the queue is sent.
        if (auto local = record.local.lock())
            local->trigger_send_local_session_frame_data();
        send_app_data_in_loop(conv, record, true);
        break;
    case ptcp_state::READABLE: get_app_data_in_loop(conv, record); break;
    case ptcp_state::READWRITE:
        // Reading comes before sending. On an error the read has already closed the channel, so
        // there is nothing left to send on.
        if (get_app_data_in_loop(conv, record) != 0)
            break;
        // The record may have gone with a close inside the read.
        if (auto again = channels_.find(conv); again != channels_.end() && ptcp_)
            send_app_data_in_loop(conv, again->second, true);
        break;
    case ptcp_state::WRITEABLE: send_app_data_in_loop(conv, record, true); break;
    case ptcp_state::CLOSING:
    case ptcp_state::CLOSED: {
        // What the device sent before its close and the application has not read yet is
        // written out first, as a TCP reader gets the whole stream before the end.
        if (auto local = record.local.lock())
            local->stop_when_sent(state == ptcp_state::CLOSING ? "call because recv ptcp_state::CLOSING"
                                                               : "call because recv ptcp_state::CLOSED");
        // Erased before close_ptcp, so a notice that comes back for this conversation finds no
        // record and ends at the top. `record` is invalid from here on.
        channels_.erase(it);
        if (call_by_self) {
            if (ptcp_->close_ptcp(conv, false) == 0)
                log(spdlog::level::info, "ptcp_{}, <ptcp_io::close_ptcp> call_by_self success", conv);
            else
                log(spdlog::level::err, "ptcp_{}, <ptcp_io::close_ptcp> call_by_self failed", conv);
        }
        break;
    }
    default: break;
    }
}

// Closes on behalf of the local side. With bytes still queued or in the engine's hands it only
// leaves a mark, and send_app_data_in_loop does the closing after the last buffer. The result 0
// then means "accepted", not "closed".
int session_stun::channel_close_in_loop(std::uint32_t conv)
{
    auto it = channels_.find(conv);
    if (it == channels_.end()) {
        log(spdlog::level::err, "ptcp_{}, <channel_close_in_loop> map_not_find", conv);
        return -1;
    }
    _device_info_& record = it->second;
    if (ptcp_ && (!record.pending.empty() || !record.in_flight.empty())) {
        // Erasing now would drop the application's last bytes, and free the buffer the
        // engine is still reading from.
        record.close_when_sent = true;
        log(spdlog::level::info, "ptcp_{}, close once the queued bytes are sent", conv);
        return 0;
    }
    return close_channel(conv);
}

// Removes the record, with any buffers left in it, and then closes the conversation in the engine.
// Callers must not use a reference to the record after this. Without an engine the record still
// goes, but the result is -1.
int session_stun::close_channel(std::uint32_t conv)
{
    channels_.erase(conv);
    if (!ptcp_) {
        log(spdlog::level::err, "ptcp_{}, <channel_close_in_loop> ptcp_ is null", conv);
        return -1;
    }
    if (ptcp_->close_ptcp(conv, false) == 0) {
        log(spdlog::level::info, "ptcp_{}, <ptcp_io::close_ptcp> success", conv);
        return 0;
    }
    log(spdlog::level::err, "ptcp_{}, <ptcp_io::close_ptcp> failed", conv);
    return -1;
}

} // namespace vq_p2p
