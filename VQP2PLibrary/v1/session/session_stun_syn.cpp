/*
 * Keeps the remote addresses to probe and sends SYNs to them. candidates_ holds listed addresses
 * and those learned from incoming packets, and send_syn walks it in rounds; batch_syns_ holds the
 * addresses given to send_batch_syn, with one SYN per call. Both are keyed by address_key, and
 * handle_synack looks up the address the peer echoes in them. New entries pass through
 * insert_candidate, which applies the limits and opens the report that select_this_stun later
 * marks as paired.
 */
#include "v1/session/session_stun.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v1/common/p2p_protocol.h"
#include "v1/common/v1_frame.h"
#include "v1/session/session_stun_detail.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

using session_stun_detail::parse_ipv4;
using session_stun_detail::host_text;

// These types belong to addresses learned from packets that arrived, not from a list;
// insert_candidate caps them separately.
bool peer_reflexive(candidate_type t)
{
    return t == candidate_type::fd0_null_addr || t == candidate_type::fd0_synack_addr ||
           t == candidate_type::fdx_null_addr || t == candidate_type::fdx_synack_addr;
}

} // namespace

// ---- SYN and candidates ----

void session_stun::send_syn_to(const candidate_record& record)
{
    in_addr a{};
    if (!parse_ipv4(record.addr.ip, a) || record.addr.port == 0)
        return;
    const std::string uuid = config_ ? config_->uuid : std::string();
    buffer syn;
    append_u8(syn, kSyn);
    // The length leaves out the 5-byte head: 4 for the tag, 4 for the address, 2 for the port,
    // plus the uuid. A 36-character uuid gives 46, so a datagram of 51 bytes.
    append_u32le(syn, static_cast<std::uint32_t>(10 + uuid.size()));
    append_u32le(syn, tag_);
    syn.append(&a.s_addr, 4);
    append_u16le(syn, record.addr.port);
    syn.append(uuid.data(), uuid.size());
    // s_addr is in network order, so its bytes were copied as they stand, but address_v4 takes a
    // host-order number, hence ntohl.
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
        // Zero marks a candidate not yet probed. Later rounds send again but keep the time and
        // count of the first.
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

// Known addresses are turned away before the counter is touched, and peer_reflexive_ rises once
// nothing can refuse the entry any more, so the cap counts real entries. False covers a duplicate,
// a full table, a reached cap and a learned address after pairing.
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

// Success is also returned when the address was unusable or not added. Until syn_started_ is set,
// a new entry triggers a round over the whole table; afterwards it waits for a later round. If
// send_syn fails, the entry stays in the table.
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
            // The range is checked in 64 bits before narrowing: 65537 cast straight to 16 bits
            // would become port 1.
            const Json::Int64 p = port->asInt64();
            if (p < 1 || p > 65535)
                continue;
            domain_port dp{ip->asString(), static_cast<std::uint16_t>(p)};
            std::uint64_t key = 0;
            // handle_synack tries candidates_ first, so an address in both tables would be
            // credited as a candidate and not as a batch address.
            if (!address_key(dp.ip, dp.port, key) || batch_syns_.count(key))
                continue;
            insert_candidate(key, dp, candidate_type::local_candidate);
        }
    }
    // One round follows the whole list. When the session is not running the entries just stay
    // stored and the result is success, where send_syn would have returned a failure.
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

// The first call for an address fixes its type, number and first_syn; repeats raise syn_count
// alone, so three calls leave 3, which select_this_stun reports as random_times. Port 0 is skipped
// with success, while a wrong state, an unusable address or a full table fails.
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

} // namespace vq_p2p_v1
