#include "v1/session/session_stun.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "v0/common/datagram_batch.h"
#include "v1/common/p2p_protocol.h"
#include "v1/common/v1_frame.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint8_t kProbeMark = 0x43; // 'C'
constexpr std::uint32_t kMinTimingMs = 1000;
constexpr std::uint32_t kDefaultRetransmitMs = 50;
constexpr std::uint32_t kOtherRetransmitMs = 500;
// The router's retransmit steps pace probes to every STUN server at once: a step under
// this would let one reply make us flood them.
constexpr std::uint32_t kMinRetransmitStepMs = 50;
constexpr std::size_t kAddressReportBytes = 12; // SYN-ACK and candidate payloads
constexpr std::uint32_t kReadRoom = 1536;
constexpr auto kHeartbeatLogPeriod = std::chrono::seconds(15);

bool parse_ipv4(const std::string& ip, in_addr& out)
{
    return !ip.empty() && inet_pton(AF_INET, ip.c_str(), &out) == 1;
}

std::string ipv4_text(const unsigned char* four)
{
    char text[INET_ADDRSTRLEN] = {0};
    in_addr a{};
    std::memcpy(&a, four, 4);
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::string host_text(const std::string& ip, std::uint16_t port)
{
    return ip + ":" + std::to_string(port);
}

bool peer_reflexive(candidate_type t)
{
    return t == candidate_type::fd0_null_addr || t == candidate_type::fd0_synack_addr ||
           t == candidate_type::fdx_null_addr || t == candidate_type::fdx_synack_addr;
}

std::uint32_t draw_tag()
{
    std::uint32_t tag = 0;
    while (tag == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&tag), sizeof(tag)) != 1)
            return 0x5a5a5a5a; // the random source failed: a fixed tag still refuses strangers' echoes of others
    }
    return tag;
}

} // namespace

session_stun::session_stun(io_context& ctx, std::string did, std::weak_ptr<client_base> manager,
                           std::string protocol, std::chrono::steady_clock::time_point start_time, bool fd0,
                           std::uint32_t remote_port)
    : client_net<udp>(ctx, std::move(did), "session_stun", std::move(manager), 0, fd0),
      fd0_(fd0),
      syn_timer_(ctx.context()),
      verify_timer_(ctx.context()),
      last_heartbeat_log_(std::chrono::steady_clock::now()),
      start_time_(start_time),
      protocol_(std::move(protocol)),
      remote_port_(remote_port),
      tag_(draw_tag())
{
    log_module_ = kModuleP2p;
    min_read_room = kReadRoom;
    read_grow = kReadRoom;
}

session_stun::~session_stun() = default;

// ---- helpers ----

bool session_stun::address_key(const std::string& ip, std::uint16_t port, std::uint64_t& key)
{
    in_addr a{};
    if (port == 0 || !parse_ipv4(ip, a))
        return false;
    const std::uint32_t host = ntohl(a.s_addr);
    // Unspecified, multicast (224/4) and the broadcast address are never punched.
    if (host == 0 || (host >> 28) == 0xE || host == 0xFFFFFFFFu)
        return false;
    const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
    const std::uint32_t le = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                             std::uint32_t(b[3]) << 24;
    key = std::uint64_t(le) | std::uint64_t(port) << 32;
    return true;
}

std::string session_stun::masked_label(const std::string& ip, std::uint16_t port)
{
    const auto first = ip.find('.');
    const auto last = ip.rfind('.');
    std::string head = "null";
    if (first != std::string::npos && last != first)
        head = ip.substr(0, first) + "***" + ip.substr(last + 1);
    return head + "_" + std::to_string(port);
}

std::uint32_t session_stun::elapsed_ms() const
{
    const auto d = std::chrono::steady_clock::now() - start_time_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : static_cast<std::uint32_t>(ms);
}

void session_stun::apply_timing(std::uint32_t create, std::uint32_t heartbeat, std::uint32_t timeout)
{
    auto take = [](std::uint32_t& member, std::uint32_t value) {
        if (value == 0 || value == member)
            return;
        member = value < kMinTimingMs + 1 ? kMinTimingMs : value;
    };
    take(conn_timeout, create);
    take(heartbeat_interval, heartbeat);
    take(recv_timeout, timeout);
    recv_elapsed = 0;
}

void session_stun::drop(const char* why, const udp::endpoint& from)
{
    ++dropped_;
    write_log(spdlog::level::debug, "[{}] <unpacker_udp_msg> dropped ({}) from {}", why,
              masked_label(from.address().to_string(), from.port()));
}

void session_stun::send_to(buffer&& datagram, const udp::endpoint& to)
{
    datagram.set_endpoint(to);
    send_in_loop(std::move(datagram));
}

int session_stun::server_index(const udp::endpoint& from) const
{
    if (!config_)
        return -1;
    const std::string ip = from.address().to_string();
    // Only servers that have their state: the list and the states are sized together at
    // the start, and an index past the states would write past them.
    const std::size_t n = std::min(config_->server_list.size(), config_->server_state.size());
    for (std::size_t i = 0; i < n; ++i)
        if (config_->server_list[i].ip == ip && config_->server_list[i].port == from.port())
            return static_cast<int>(i);
    return -1;
}

// ---- configuration and start ----

int session_stun::set_p2p_util(const std::shared_ptr<p2p_stun_config>& config)
{
    if (!config)
        return vq_p2p_param_err;
    if (config->server_state.size() != config->server_list.size())
        config->server_state.resize(config->server_list.size());
    if (fd0_) {
        for (const p2p_server_entry& s : config->server_list) {
            report_entry& e = reports_[host_text(s.ip, s.port)];
            e.json["host"] = host_text(s.ip, s.port);
            e.json["state"] = "pair wait";
            e.type = static_cast<std::uint32_t>(candidate_type::stun_server);
        }
    }
    config_ = config;
    apply_timing(config_->create_time, config_->heartbeat_time, config_->client_heartbeat_timeout);
    return vq_p2p_success;
}

int session_stun::packer(buffer&)
{
    if (!fd0_)
        return vq_p2p_success;
    if (!verify_started_ && config_ && !config_->server_list.empty()) {
        const int r = send_verify_code();
        if (r != 0)
            return r;
        arm_timer(verify_timer, calculate_retransmit_time(1));
    }
    if (!syn_started_ && !candidates_.empty()) {
        if (send_syn(0) != 0)
            return vq_p2p_fail;
        arm_timer(syn_timer, kSynIntervalMs);
    }
    return vq_p2p_success;
}

int session_stun::send_verify_code()
{
    if (!running_ || !config_ || config_->server_list.empty())
        return vq_p2p_fail;
    const std::uint32_t first = std::max(
        config_->retransmit.empty() ? kDefaultRetransmitMs : config_->retransmit.front(), kMinRetransmitStepMs);
    const std::size_t servers = std::min(config_->server_list.size(), config_->server_state.size());
    for (std::size_t i = 0; i < servers; ++i) {
        if (config_->server_state[i].answered)
            continue;
        const p2p_server_entry& s = config_->server_list[i];
        in_addr a{};
        if (!parse_ipv4(s.ip, a))
            continue; // a server that is no IPv4 literal cannot be probed
        buffer probe;
        append_u8(probe, kVerifyProbe);
        append_u32le(probe, 17);
        append_u8(probe, kProbeMark);
        append_u32le(probe, first);
        append_u32le(probe, config_->pair_timeout);
        append_u32le(probe, static_cast<std::uint32_t>(config_->random));
        append_u32le(probe, static_cast<std::uint32_t>(config_->random >> 32));
        report_entry& e = reports_[host_text(s.ip, s.port)];
        if (!e.first_probe) {
            e.first_probe = true;
            e.json["send_verify_code"] = Json::UInt(elapsed_ms());
        }
        send_to(std::move(probe), udp::endpoint(boost::asio::ip::address_v4(ntohl(a.s_addr)), s.port));
    }
    return vq_p2p_success;
}

std::uint32_t session_stun::calculate_retransmit_time(int type)
{
    if (type == 0)
        return kDefaultRetransmitMs;
    if (type != 1)
        return kOtherRetransmitMs;
    if (!config_ || config_->retransmit.empty())
        return kOtherRetransmitMs;
    const auto& list = config_->retransmit;
    const std::uint32_t step = retransmit_index_ < list.size() ? list[retransmit_index_++] : list.back();
    return std::max(step, kMinRetransmitStepMs);
}

void session_stun::arm_timer(timer_type type, std::uint32_t ms)
{
    boost::asio::steady_timer& t = type == syn_timer ? syn_timer_ : verify_timer_;
    (type == syn_timer ? syn_started_ : verify_started_) = true;
    t.expires_after(std::chrono::milliseconds(ms));
    auto self = shared_as<session_stun>();
    t.async_wait([self, type](const boost::system::error_code& ec) { self->handle_timer(type, ec); });
}

void session_stun::handle_timer(timer_type type, const boost::system::error_code& ec)
{
    if (!running_ || ec || is_p2p_success_)
        return;
    if (type == verify_timer) {
        if (config_ && config_->all_answered)
            return;
        send_verify_code();
        arm_timer(verify_timer, calculate_retransmit_time(1));
        return;
    }
    send_syn(0);
    arm_timer(syn_timer, kSynIntervalMs);
}

// ---- SYN and candidates ----

void session_stun::send_syn_to(const candidate_record& record)
{
    in_addr a{};
    if (!parse_ipv4(record.addr.ip, a) || record.addr.port == 0)
        return;
    const std::string uuid = config_ ? config_->uuid : std::string();
    buffer syn;
    append_u8(syn, kSyn);
    append_u32le(syn, static_cast<std::uint32_t>(10 + uuid.size()));
    append_u32le(syn, tag_);
    syn.append(&a.s_addr, 4);
    append_u16le(syn, record.addr.port);
    syn.append(uuid.data(), uuid.size());
    send_to(std::move(syn), udp::endpoint(boost::asio::ip::address_v4(ntohl(a.s_addr)), record.addr.port));
}

int session_stun::send_syn(int type)
{
    if (!running_)
        return vq_p2p_fail;
    if (type != 0)
        return vq_p2p_success;
    const std::uint32_t now = elapsed_ms();
    for (auto& kv : candidates_) {
        candidate_record& r = kv.second;
        if (r.addr.port == 0)
            continue;
        if (r.first_syn == 0) {
            r.first_syn = now;
            r.syn_count += 1;
        }
        send_syn_to(r);
    }
    return vq_p2p_success;
}

void session_stun::refresh_report(const domain_port& address, candidate_type type)
{
    report_entry& e = reports_[host_text(address.ip, address.port)];
    e.json["host"] = host_text(address.ip, address.port);
    e.json["state"] = "pair wait";
    e.json["type"] = candidate_type_name(static_cast<std::uint32_t>(type));
    e.type = static_cast<std::uint32_t>(type);
}

bool session_stun::insert_candidate(std::uint64_t key, const domain_port& address, candidate_type type)
{
    if (candidates_.count(key))
        return false;
    if (candidates_.size() >= kMaxCandidates) {
        write_log(spdlog::level::warn, "[{}] <set_candidate> table full ({}), {} not added", candidates_.size(),
                  masked_label(address.ip, address.port));
        return false;
    }
    if (peer_reflexive(type)) {
        if (peer_reflexive_ >= kMaxPeerReflexive || is_p2p_success_)
            return false;
        ++peer_reflexive_;
    }
    candidate_record r;
    r.addr = address;
    r.type = static_cast<std::uint32_t>(type);
    candidates_.emplace(key, r);
    refresh_report(address, type);
    return true;
}

int session_stun::set_candidate(const domain_port& address, candidate_type type)
{
    std::uint64_t key = 0;
    if (!address_key(address.ip, address.port, key))
        return vq_p2p_success;
    if (!insert_candidate(key, address, type))
        return vq_p2p_success;
    if (!syn_started_) {
        const int r = send_syn(0);
        if (r != 0)
            return r;
        arm_timer(syn_timer, kSynIntervalMs);
    }
    return vq_p2p_success;
}

int session_stun::set_local_candidate(const Json::Value& value)
{
    int ret = vq_p2p_success;
    const Json::Value* list = value.isObject() ? value.find("candidate", "candidate" + 9) : nullptr;
    if (list && list->isArray()) {
        for (const Json::Value& c : *list) {
            if (!c.isObject())
                continue;
            const Json::Value* ip = c.find("ip", "ip" + 2);
            const Json::Value* port = c.find("port", "port" + 4);
            if (!ip || !ip->isString() || !port || !port->isIntegral())
                continue;
            const Json::Int64 p = port->asInt64();
            if (p < 1 || p > 65535)
                continue;
            domain_port dp{ip->asString(), static_cast<std::uint16_t>(p)};
            std::uint64_t key = 0;
            if (!address_key(dp.ip, dp.port, key) || batch_syns_.count(key))
                continue;
            insert_candidate(key, dp, candidate_type::local_candidate);
        }
    }
    if (!candidates_.empty() && !syn_started_ && running_) {
        ret = send_syn(0);
        if (ret == 0)
            arm_timer(syn_timer, kSynIntervalMs);
    }
    write_log(spdlog::level::info, "[{}] <set_local_candidate>, ret:{}", ret);
    return ret;
}

void session_stun::add_peer_reflexive(const udp::endpoint& from, candidate_type type)
{
    if (!from.address().is_v4())
        return;
    set_candidate({from.address().to_string(), from.port()}, type);
}

int session_stun::handle_null(const udp::endpoint& from)
{
    std::uint64_t key = 0;
    const std::string ip = from.address().to_string();
    if (!address_key(ip, from.port(), key) || candidates_.count(key))
        return vq_p2p_success;
    add_peer_reflexive(from, fd0_ ? candidate_type::fd0_null_addr : candidate_type::fdx_null_addr);
    write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_null");
    return vq_p2p_success;
}

int session_stun::send_batch_syn(const batch_domain_port& address, candidate_type type, std::uint32_t number)
{
    const client_status s = status();
    if (!running_ || (s != client_status::success && s != client_status::send_ready))
        return vq_p2p_fail;
    if (address.port == 0)
        return vq_p2p_success;
    std::uint64_t key = 0;
    if (!address_key(address.ip, address.port, key))
        return vq_p2p_fail;
    auto it = batch_syns_.find(key);
    if (it == batch_syns_.end()) {
        if (batch_syns_.size() >= kMaxBatchAddresses)
            return vq_p2p_fail;
        candidate_record r;
        r.addr = {address.ip, address.port};
        r.type = static_cast<std::uint32_t>(type);
        r.number = number;
        r.first_syn = elapsed_ms();
        r.syn_count = 1;
        it = batch_syns_.emplace(key, r).first;
    } else {
        it->second.syn_count += 1;
    }
    send_syn_to(it->second);
    return vq_p2p_success;
}

void session_stun::get_port(std::uint16_t& local, std::uint16_t& remote) const
{
    local = local_port;
    remote = selected_port_;
}

// ---- receiving ----

int session_stun::unpacker(buffer& buf, bool& alive, const udp::endpoint& from)
{
    const int r = unpacker_udp_msg(buf.read_begin(), buf.readable_bytes(), alive, from);
    if (r == 0)
        buf.update_read_index(buf.readable_bytes());
    return r;
}

int session_stun::unpacker_buffers(buffer& buf, bool& alive)
{
    // The selected peer's segments of one receive reach the multiplexer as one batch, so
    // its engines try to send once per batch, not once per datagram. Any other frame first
    // hands on the segments before it: the order stays that of arrival.
    vq_ptcp::segment_list segments;
    const auto hand_on = [&] {
        if (!segments.empty() && running_ && ptcp_) {
            auto keep = ptcp_;
            keep->notify_packet(segments);
        }
        segments.clear();
    };
    while (buf.readable_bytes() > 0) {
        vq_p2p::batch_record rec;
        std::size_t consumed = 0;
        if (!vq_p2p::read_batch_record(buf.read_begin(), buf.readable_bytes(), rec, consumed))
            break;
        // The length field of a segment datagram is 0: the segment is the rest.
        if (running_ && is_p2p_success_ && ptcp_ && rec.sender == peer_ && rec.data && rec.size > kFrameHeadSize &&
            rec.data[0] == kPtcpData && kFrameHeadSize + std::uint64_t(read_u32le(rec.data + 1)) <= rec.size) {
            alive = true;
            segments.emplace_back(rec.data + kFrameHeadSize, rec.size - kFrameHeadSize);
        } else {
            hand_on();
            const int r = unpacker_udp_msg(rec.data, rec.size, alive, rec.sender);
            if (r != 0)
                return r;
        }
        buf.update_read_index(consumed);
    }
    hand_on();
    buf.update_read_index(buf.readable_bytes());
    return vq_p2p_success;
}

int session_stun::unpacker_udp_msg(const unsigned char* data, std::size_t length, bool& alive,
                                   const udp::endpoint& from)
{
    if (!running_)
        return vq_p2p_app_stopped;
    if (is_p2p_success_ && from != peer_) {
        drop("not the selected peer", from);
        return vq_p2p_success;
    }
    if (length < kFrameHeadSize || !data) {
        drop("short", from);
        return vq_p2p_success;
    }
    const std::uint64_t total = kFrameHeadSize + std::uint64_t(read_u32le(data + 1));
    if (total > kFrameLimit - 1) {
        drop("length above 16 MiB", from);
        return vq_p2p_success;
    }
    if (length < total) {
        drop("shorter than its length", from);
        return vq_p2p_success;
    }
    const std::uint8_t type = data[0];
    switch (type) {
    case kHeartbeat: {
        alive = true;
        const auto now = heartbeat_log_clock_();
        if (now - last_heartbeat_log_ >= kHeartbeatLogPeriod) {
            last_heartbeat_log_ = now;
            write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_heartbeat");
        }
        return vq_p2p_success;
    }
    case kNull:
        if (!is_p2p_success_)
            handle_null(from);
        return vq_p2p_success;
    case kSynAck: {
        if (is_p2p_success_)
            return vq_p2p_success;
        if (total < kFrameHeadSize + kAddressReportBytes) {
            drop("truncated SYN-ACK", from);
            return vq_p2p_success;
        }
        alive = true;
        const int r = handle_synack(data, from);
        if (r != 0) {
            write_log(spdlog::level::err, "[{}] <dispatch_msg> handle_synack failed, ret:{}", r);
            return r;
        }
        write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_synack");
        return vq_p2p_success;
    }
    case kPtcpData:
        if (!is_p2p_success_ || !ptcp_) {
            drop("0x9A before the selection", from);
            return vq_p2p_success;
        }
        alive = true;
        // The length field of a segment datagram is 0: the segment is the rest.
        if (length > kFrameHeadSize) {
            vq_ptcp::segment_list batch;
            batch.emplace_back(data + kFrameHeadSize, length - kFrameHeadSize);
            auto keep = ptcp_;
            keep->notify_packet(batch);
        }
        return vq_p2p_success;
    case kOk: {
        if (is_p2p_success_)
            return vq_p2p_success;
        const int server = fd0_ ? server_index(from) : -1;
        if (!config_ || server < 0) {
            drop(fd0_ ? "ok from no server" : "ok at a batch socket", from);
            return vq_p2p_success;
        }
        return handle_ok(server);
    }
    case kCandidate: {
        if (is_p2p_success_)
            return vq_p2p_success;
        const int server = fd0_ ? server_index(from) : -1;
        if (!config_ || server < 0) {
            drop(fd0_ ? "candidate from no server" : "candidate at a batch socket", from);
            return vq_p2p_success;
        }
        if (total < kFrameHeadSize + kAddressReportBytes) {
            drop("truncated candidate", from);
            return vq_p2p_success;
        }
        const int r = handle_candidate(data, server);
        if (r != 0) {
            write_log(spdlog::level::err, "[{}] <dispatch_msg> handle_candidate failed, ret:{}", r);
            return r;
        }
        buffer ack;
        append_u8(ack, kCandidateAck);
        append_u32le(ack, 9);
        append_u8(ack, kProbeMark);
        append_u32le(ack, static_cast<std::uint32_t>(config_->random));
        append_u32le(ack, static_cast<std::uint32_t>(config_->random >> 32));
        send_to(std::move(ack), from);
        return vq_p2p_success;
    }
    default:
        write_log(spdlog::level::warn, "[{}] <unpacker_udp_msg>, recv_unknown_type:{}", int(type));
        return vq_p2p_success;
    }
}

// ---- STUN server answers ----

int session_stun::handle_ok(int server)
{
    stun_server_state& st = config_->server_state[server];
    const p2p_server_entry& s = config_->server_list[server];
    report_entry& e = reports_[host_text(s.ip, s.port)];
    if (!e.first_ok) {
        e.first_ok = true;
        e.json["recv_ok"] = Json::UInt(elapsed_ms());
    }
    if (!st.answered) {
        st.answered = true;
        write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_ok");
        bool all = true;
        for (const stun_server_state& o : config_->server_state)
            all = all && o.answered;
        if (all)
            config_->all_answered = true;
    }
    return vq_p2p_success;
}

int session_stun::handle_candidate(const unsigned char* frame, int server)
{
    if (config_->all_candidates)
        return vq_p2p_success;
    const std::string client_ip = ipv4_text(frame + 5);
    const std::string dev_ip = ipv4_text(frame + 9);
    const std::uint16_t client_port = read_u16le(frame + 13);
    const std::uint16_t dev_port = read_u16le(frame + 15);
    stun_server_state& st = config_->server_state[server];
    const p2p_server_entry& s = config_->server_list[server];
    report_entry& e = reports_[host_text(s.ip, s.port)];
    if (!e.first_candidate) {
        e.first_candidate = true;
        e.json["recv_candidate"] = Json::UInt(elapsed_ms());
        e.json["state"] = "pair wait";
        e.json["candidate"] = host_text(dev_ip, dev_port);
    }
    const bool newly_answered = !st.answered;
    st.answered = true;
    const bool new_candidate = !st.has_candidate;
    if (new_candidate) {
        st.has_candidate = true;
        write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_candidate");
        process_add_new_candidate_by_stun_server(dev_ip, dev_port);
        st.client_ip = client_ip;
        st.client_port = client_port;
        st.dev_ip = dev_ip;
        st.dev_port = dev_port;
    }
    if (!newly_answered && !new_candidate)
        return vq_p2p_success;
    // Every server is looked at: one that never answered keeps being probed.
    bool all_answered = true, all_candidates = true;
    for (const stun_server_state& o : config_->server_state) {
        all_answered = all_answered && o.answered;
        all_candidates = all_candidates && o.has_candidate;
    }
    if (all_answered)
        config_->all_answered = true;
    if (new_candidate && all_candidates) {
        config_->all_candidates = true;
        process_all_server_recv_candidate();
    }
    return vq_p2p_success;
}

int session_stun::process_add_new_candidate_by_stun_server(const std::string& ip, std::uint16_t port)
{
    if (!config_)
        return vq_p2p_config_is_null;
    auto manager = parent_as<stun_manager_port>();
    std::size_t count = 0;
    bool matched_text = false;
    auto absent = [](const std::vector<batch_domain_port>& list, const std::string& a, std::uint16_t p) {
        for (const batch_domain_port& b : list)
            if (b.ip == a && b.port == p)
                return false;
        return true;
    };
    auto batch_entry = [](const std::string& a, std::uint16_t p) {
        batch_domain_port b;
        b.ip = a;
        b.port = p;
        in_addr x{};
        if (parse_ipv4(a, x))
            std::memcpy(b.addr, &x.s_addr, 4);
        return b;
    };
    for (const stun_server_state& o : config_->server_state) {
        if (!o.has_candidate)
            continue;
        ++count;
        if (o.dev_ip.empty() || o.dev_ip != ip)
            continue;
        matched_text = true;
        if (o.dev_port == port) {
            std::uint64_t key = 0;
            if (address_key(ip, port, key) && !candidates_.count(key) && !batch_syns_.count(key))
                set_candidate({ip, port}, candidate_type::stun_candidate);
            if (absent(config_->batch_fd_list, ip, port)) {
                config_->batch_fd_list.push_back(batch_entry(ip, port));
                if (!config_->batch_fd_started) {
                    config_->batch_fd_started = true;
                    if (manager)
                        manager->notify_start_batch_fd();
                }
            }
        } else if (absent(config_->batch_port_list, ip, port)) {
            config_->batch_port_list.push_back(batch_entry(ip, port));
            if (!config_->batch_port_started) {
                config_->batch_port_started = true;
                if (manager)
                    manager->notify_start_batch_port();
            }
        }
    }
    if (!matched_text && count >= 2) {
        std::uint64_t key = 0;
        if (address_key(ip, port, key) && !candidates_.count(key) && !batch_syns_.count(key))
            set_candidate({ip, port}, candidate_type::stun_candidate);
    }
    return vq_p2p_success;
}

int session_stun::process_all_server_recv_candidate()
{
    if (!config_)
        return vq_p2p_config_is_null;
    const auto& st = config_->server_state;
    if (!config_->batch_fd_list.empty() || st.size() < 2)
        return vq_p2p_success;
    for (std::size_t i = 0; i < st.size(); ++i)
        for (std::size_t j = i + 1; j < st.size(); ++j)
            if (st[i].client_ip == st[j].client_ip && st[i].client_port == st[j].client_port) {
                if (auto manager = parent_as<stun_manager_port>())
                    manager->notify_stop_batch();
                return vq_p2p_success;
            }
    return vq_p2p_success;
}

// ---- SYN-ACK and selection ----

int session_stun::handle_synack(const unsigned char* frame, const udp::endpoint& from)
{
    const std::uint32_t echoed_tag = read_u32le(frame + 5);
    const std::string echoed_ip = ipv4_text(frame + 9);
    const std::uint16_t echoed_port = read_u16le(frame + 13);
    const std::uint16_t protocols = read_u16le(frame + 15);
    std::uint64_t key = 0;
    const bool valid = address_key(echoed_ip, echoed_port, key);
    const bool b = valid && candidates_.count(key) != 0;
    const bool c = b || (valid && batch_syns_.count(key) != 0);
    const candidate_type learned = fd0_ ? candidate_type::fd0_synack_addr : candidate_type::fdx_synack_addr;
    if (echoed_tag != tag_ || !c) {
        if (!c)
            add_peer_reflexive(from, learned);
        return vq_p2p_success;
    }
    std::uint16_t matched = 0;
    if (handle_protocol(protocols, protocol_, matched) != 0) {
        write_log(spdlog::level::err, "[{}] <handle_synack>, but_protocol_is_0");
        return vq_p2p_fail;
    }
    dev_protocol_ = protocols;
    match_protocol_ = matched;
    const char* kind = fd0_ ? (b ? "fd0_candidate_recv_syn_ack" : "fd0_batch_port_recv_syn_ack")
                            : (b ? "fdx_candidate_recv_syn_ack" : "fdx_batch_fd_recv_syn_ack");
    return select_this_stun(from, kind, b);
}

int session_stun::select_this_stun(const udp::endpoint& peer, const char* text, bool from_candidate)
{
    const std::string ip = peer.address().to_string();
    selected_port_ = peer.port();
    const std::uint32_t now = elapsed_ms();
    if (from_candidate) {
        auto it = reports_.find(host_text(ip, peer.port()));
        if (it != reports_.end())
            it->second.json["state"] = "pair ok";
    }
    const candidate_record* record = nullptr;
    std::uint64_t key = 0;
    if (address_key(ip, peer.port(), key)) {
        const auto& table = from_candidate ? candidates_ : batch_syns_;
        const auto it = table.find(key);
        if (it != table.end())
            record = &it->second;
    }
    if (record) {
        selected_type_ = record->type;
        selected_number_ = record->number;
    }
    result_["choose_candidate"] = host_text(ip, peer.port());
    result_["ok_time"] = Json::UInt(now);
    result_["type"] = record ? candidate_type_name(record->type) : "unknown";
    result_["number"] = Json::UInt(selected_number_);
    result_["random_times"] = Json::UInt(record ? record->syn_count : 0);
    result_["send_syn"] = Json::UInt(record ? record->first_syn : 0);
    result_["recv_synack"] = Json::UInt(now);
    result_["send_keepalive"] = Json::UInt(now);

    set_log_enabled(true);
    const std::uint32_t mtu = config_ && config_->mtu_size ? config_->mtu_size : kMtuDefault;
    std::weak_ptr<session_stun> weak = shared_as<session_stun>();
    try {
        ptcp_ = std::make_shared<vq_ptcp::ptcp_io>(
            context().context(), static_cast<std::uint16_t>(mtu),
            [weak](std::uint32_t conv, vq_ptcp::ptcp_state state) {
                if (auto self = weak.lock())
                    if (self->channels_)
                        self->channels_->on_state(conv, state, false);
            },
            vq_ptcp::nodata_fn(), false, 0, false);
    } catch (const std::exception&) {
        ptcp_.reset();
    }
    if (ptcp_) {
        ptcp_->set_send_cb([weak](pj::shared_buffer& segment, vq_ptcp::send_done_fn done) {
            auto self = weak.lock();
            // One line per segment: at debug level, so that a transfer does not fill the log.
            if (self)
                self->write_log(spdlog::level::debug, "[{}] call udp::sendto, count:{}", segment.size());
            if (self && !segment.empty()) {
                buffer datagram;
                const unsigned char head[5] = {kPtcpData, 0, 0, 0, 0};
                datagram.append(head, sizeof(head));
                datagram.append(segment.data(), segment.size());
                self->send_to(std::move(datagram), self->peer_);
            }
            if (done) {
                if (self)
                    self->context().post([done] { done(true); });
            }
        });
        ptcp_channel_owner& owner = *this;
        channels_ = std::make_unique<ptcp_channels>(context().context(), owner, log_tag());
        channels_->set_ptcp(ptcp_);
    }
    peer_ = peer;
    remote_endpoint = peer;
    set_log_tag(masked_label(ip, peer.port()));
    if (channels_)
        channels_->set_tag(log_tag());
    batch_recv = true;
    if (config_ && config_->recv_buf_per_stream != 0)
        set_recv_buf_size(static_cast<int>(config_->recv_buf_per_stream));
    int ret = process_net_status(client_status::send_ready);
    if (!ptcp_)
        ret = vq_p2p_fail;
    write_log(spdlog::level::info, "[{}] ptcp:{}, <select_this_stun>, msg:{}, ret:{}", ptcp_ ? 1 : 0, text, ret);
    return ret;
}

int session_stun::handle_net_status(client_status status)
{
    if (status == client_status::send_ready) {
        const int r = start_private();
        if (r != 0)
            return r;
        is_p2p_success_ = true;
        send_heartbeat();
        return vq_p2p_success;
    }
    if (status == client_status::close) {
        is_p2p_success_ = false;
        stop_private();
    }
    return vq_p2p_success;
}

void session_stun::send_heartbeat()
{
    buffer beat;
    append_u8(beat, kHeartbeat);
    append_u32le(beat, 0);
    send_to(std::move(beat), peer_);
}

int session_stun::packer_heart_beat(buffer& buf)
{
    if (!is_p2p_success_)
        return vq_p2p_success;
    append_u8(buf, kHeartbeat);
    append_u32le(buf, 0);
    buf.set_endpoint(peer_);
    return vq_p2p_success;
}

int session_stun::start_private()
{
    auto manager = parent_as<stun_manager_port>();
    if (!manager)
        return vq_p2p_fail;
    notify_stun_status_param p;
    p.kind = 1;
    p.session = this;
    p.win_type = selected_type_;
    p.dev_protocol = dev_protocol_;
    p.match_protocol = match_protocol_;
    return manager->notify_stun_status(p);
}

int session_stun::stop_private()
{
    boost::system::error_code ignored;
    syn_timer_.cancel();
    verify_timer_.cancel();
    if (channels_)
        channels_->close_all("call <stop_private>");
    if (ptcp_) {
        auto keep = ptcp_;
        ptcp_.reset();
        keep->stop(true);
    }
    utils_.clear();
    if (auto manager = parent_as<stun_manager_port>()) {
        notify_stun_status_param p;
        p.kind = 2;
        p.session = this;
        p.win_type = selected_type_;
        p.dev_protocol = dev_protocol_;
        p.match_protocol = match_protocol_;
        manager->notify_stun_status(p);
    }
    clear_parent();
    return vq_p2p_success;
}

// ---- channels ----

int session_stun::start_channel(const char* msg, const task_info& task, const char* extra)
{
    if (!running_)
        return is_p2p_success_ || stopped() ? vq_p2p_app_stopped : vq_p2p_fail;
    if (!is_p2p_success_ || !channels_ || !ptcp_ || task.conn_id == 0)
        return vq_p2p_fail;
    if (channels_->find(task.conn_id))
        return vq_p2p_fail;
    session_p2p_util util;
    util.init_util(task, log_tag(), extra);
    utils_[task.conn_id] = std::move(util);
    const int r = channels_->open(task.conn_id, nullptr, extra != nullptr, log_tag(), msg ? msg : "");
    if (r != 0)
        utils_.erase(task.conn_id);
    return r;
}

int session_stun::stop_channel(const char* msg, std::uint64_t conn_id)
{
    if (!channels_) {
        write_log(spdlog::level::warn, "[{}] conn_id:{}, ptcp_{} {}, <channel_close_in_loop> map_not_find, msg:{}",
                  conn_id, 0, "", msg ? msg : "");
        return vq_p2p_fail;
    }
    return channels_->close(msg ? msg : "", conn_id);
}

void session_stun::send_frame(buffer_queue&& frames, std::uint64_t conn_id)
{
    if (!is_p2p_success_ || !channels_)
        return;
    auto u = utils_.find(conn_id);
    ptcp_channel* ch = channels_->find(conn_id);
    if (u == utils_.end() || !ch || !ch->first_sent)
        return;
    if (u->second.build_frame(frames) != vq_p2p_success)
        return;
    channels_->send(conn_id, std::move(frames));
}

void session_stun::stop_cache_msg(std::uint64_t conn_id)
{
    if (channels_ && is_p2p_success_)
        channels_->stop_cache_msg(conn_id);
}

int session_stun::notify_channel(std::uint64_t conn_id, std::uint32_t ptcp_id, void* user, std::uint32_t value,
                                 const char* msg)
{
    if (!running_)
        return vq_p2p_app_stopped;
    auto manager = parent_as<stun_manager_port>();
    if (!manager)
        return vq_p2p_fail;
    notify_stun_status_param_sub p;
    p.msg = msg;
    p.value = value;
    p.user_data = user;
    p.conn_id = conn_id;
    p.ptcp_id = ptcp_id;
    return manager->notify_status(p);
}

int session_stun::first_message(ptcp_channel& channel, buffer_queue& out, std::string& text)
{
    auto u = utils_.find(channel.conn_id);
    if (u == utils_.end())
        return vq_p2p_fail;
    out.push_back(u->second.build_protocol(match_protocol_, false, remote_port_));
    if (channel.switching) {
        out.push_back(u->second.build_stun_change_req());
        return vq_p2p_success;
    }
    buffer_queue cached = u->second.steal_first_cached_msg(text);
    for (buffer& b : cached)
        out.push_back(std::move(b));
    return vq_p2p_success;
}

int session_stun::input_frame(ptcp_channel& channel, const unsigned char* frame, std::size_t size)
{
    auto u = utils_.find(channel.conn_id);
    if (u == utils_.end())
        return vq_p2p_fail;
    return u->second.input_frame(frame, size);
}

void session_stun::business_timers(bool on)
{
    if (!config_ || on == business_timer_)
        return;
    business_timer_ = on;
    if (on) {
        apply_timing(config_->create_time, config_->heartbeat_time, config_->work_heartbeat_timeout);
        write_log(spdlog::level::info, "[{}] <change_timer> to_business:{} {} {}", conn_timeout, heartbeat_interval,
                  recv_timeout);
    } else {
        apply_timing(config_->create_time, config_->heartbeat_time, config_->client_heartbeat_timeout);
        write_log(spdlog::level::info, "[{}] <change_timer> to_free:{} {} {}", conn_timeout, heartbeat_interval,
                  recv_timeout);
    }
}

void session_stun::channel_closed(std::uint64_t conn_id)
{
    utils_.erase(conn_id);
}

void session_stun::reader_blocked(ptcp_channel& channel, bool blocked)
{
    auto u = utils_.find(channel.conn_id);
    if (u != utils_.end() && u->second.client())
        u->second.client()->set_path_blocked(blocked);
}

bool session_stun::hold_app_data(ptcp_channel& channel)
{
    auto u = utils_.find(channel.conn_id);
    if (u == utils_.end() || !u->second.app_blocked())
        return false;
    const std::uint64_t conn = channel.conn_id;
    std::weak_ptr<session_stun> self = shared_as<session_stun>();
    // Posted, so the device's bytes never reach the connection from inside its own drain.
    u->second.client()->wait_app_drained([self, conn] {
        if (const auto s = self.lock())
            s->context().post([self, conn] {
                const auto again = self.lock();
                if (again && again->channels_)
                    again->channels_->resume_app_data(conn);
            });
    });
    return true;
}

} // namespace vq_p2p_v1
