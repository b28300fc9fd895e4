/*
 * Decodes the datagrams a session receives and acts on them by frame type. unpacker takes one
 * datagram and unpacker_buffers a batch; both lead to unpacker_udp_msg, except that the batch path
 * gathers the selected peer's segments for ptcp_ itself. Before the selection, server answers
 * update server_state in config_ and may start or stop the manager's batches; after it, datagrams
 * from other senders are dropped. A dropped frame counts as success, so bad input does not break
 * off the rest of a batch.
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

using session_stun_detail::kProbeMark;
using session_stun_detail::parse_ipv4;
using session_stun_detail::ipv4_text;
using session_stun_detail::host_text;

// In a candidate these are two IPv4 addresses of 4 bytes and two ports of 2. After the 5-byte
// head, a type byte and a 32-bit length, such a frame needs 17 bytes.
constexpr std::size_t kAddressReportBytes = 12; // SYN-ACK and candidate payloads
constexpr auto kHeartbeatLogPeriod = std::chrono::seconds(15);

} // namespace

// ---- receiving ----

int session_stun::unpacker(buffer& buf, bool& alive, const udp::endpoint& from)
{
    const int r = unpacker_udp_msg(buf.read_begin(), buf.readable_bytes(), alive, from);
    // After an error the datagram stays unread in buf.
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
            // The copy keeps the multiplexer alive should the session drop ptcp_ during the call.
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
            // The failing record is not consumed, but the segments before it have already been
            // handed on.
            if (r != 0)
                return r;
        }
        buf.update_read_index(consumed);
    }
    hand_on();
    // Whatever follows an unreadable record is discarded, so the buffer ends up empty.
    buf.update_read_index(buf.readable_bytes());
    return vq_p2p_success;
}

// alive is only raised here, by heartbeats, by segments and by complete SYN-ACKs before the
// selection; dropped frames, server answers and unknown types leave it as it was. A non-zero
// return means that the session has stopped or a handler failed.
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
    // Added in 64 bits: a length field of 4294967295 plus the 5-byte head would wrap to 4 in 32
    // bits and pass both tests below.
    const std::uint64_t total = kFrameHeadSize + std::uint64_t(read_u32le(data + 1));
    if (total > kFrameLimit - 1) {
        drop("length above 16 MiB", from);
        return vq_p2p_success;
    }
    // A longer datagram is accepted. Its extra bytes are the payload of a segment, whose length
    // field is 0, and are ignored for the other types.
    if (length < total) {
        drop("shorter than its length", from);
        return vq_p2p_success;
    }
    const std::uint8_t type = data[0];
    switch (type) {
    case kHeartbeat: {
        alive = true;
        const auto now = heartbeat_log_clock_();
        // The log line appears at most once in 15 seconds, while alive is set by each heartbeat.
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
        // handle_synack gets a bare pointer without a length, so the size has to be settled here.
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
        // Server answers count only at the fd0_ socket and only from a listed server; a sender
        // outside the list gives a negative index.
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
        // A repeated candidate returns success without changing anything, so it is acknowledged
        // again below.
        const int r = handle_candidate(data, server);
        if (r != 0) {
            write_log(spdlog::level::err, "[{}] <dispatch_msg> handle_candidate failed, ret:{}", r);
            return r;
        }
        buffer ack;
        append_u8(ack, kCandidateAck);
        // Length 9 is 1 byte for the mark plus 8 for the 64-bit random, whose low half goes first
        // so that the whole is little-endian.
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
    // One index serves server_list and server_state, so the two must be kept in the same order.
    stun_server_state& st = config_->server_state[server];
    const p2p_server_entry& s = config_->server_list[server];
    report_entry& e = reports_[host_text(s.ip, s.port)];
    if (!e.first_ok) {
        e.first_ok = true;
        e.json["recv_ok"] = Json::UInt(elapsed_ms());
    }
    // The flag for all servers can change only when this one answers for the first time, so the
    // others are looked at just then.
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
    // Once each server has given a candidate, later ones are ignored.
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
        // The order matters: has_candidate is already set, so this server is counted, but its
        // dev_ip is not stored yet, so the new address cannot match itself. The first candidate
        // therefore gives a count of 1 and no match.
        process_add_new_candidate_by_stun_server(dev_ip, dev_port);
        st.client_ip = client_ip;
        st.client_port = client_port;
        st.dev_ip = dev_ip;
        st.dev_port = dev_port;
    }
    // With nothing new from this server, neither of the flags below can change.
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
        // Compares the client addresses, so it has to come after this server's were stored above.
        process_all_server_recv_candidate();
    }
    return vq_p2p_success;
}

// Compares the new address with those other servers reported and chooses how to probe. Say the
// first server gave port 4000. If the second gives the same ip and 4000, the address becomes a
// candidate and a target of the descriptor batch; the same ip with 4001 goes to the port batch;
// another ip becomes a candidate without a batch. A single report decides nothing yet.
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
        // s_addr is in network order, so addr receives the bytes as they stand on the wire. A text
        // that does not parse leaves addr at its initial value.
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
            // An address already held in candidates_ or batch_syns_ is not set a second time.
            if (address_key(ip, port, key) && !candidates_.count(key) && !batch_syns_.count(key))
                set_candidate({ip, port}, candidate_type::stun_candidate);
            if (absent(config_->batch_fd_list, ip, port)) {
                // The entry goes in before the manager is told, since notify_start_batch_fd does
                // nothing while the list is empty. Entries added later are picked up by the
                // running steps, which read the list's size afresh.
                config_->batch_fd_list.push_back(batch_entry(ip, port));
                if (!config_->batch_fd_started) {
                    config_->batch_fd_started = true;
                    if (manager)
                        manager->notify_start_batch_fd();
                }
            }
        } else if (absent(config_->batch_port_list, ip, port)) {
            // The port stored here serves to tell entries apart; batch_port_step replaces it with
            // a drawn one before sending.
            config_->batch_port_list.push_back(batch_entry(ip, port));
            if (!config_->batch_port_started) {
                config_->batch_port_started = true;
                if (manager)
                    manager->notify_start_batch_port();
            }
        }
    }
    // count includes the server being added, so 2 means that at least one other has reported and
    // none of them gave this ip.
    if (!matched_text && count >= 2) {
        std::uint64_t key = 0;
        if (address_key(ip, port, key) && !candidates_.count(key) && !batch_syns_.count(key))
            set_candidate({ip, port}, candidate_type::stun_candidate);
    }
    return vq_p2p_success;
}

// Runs when the last outstanding candidate has come in. If the descriptor batch has no target and
// two servers reported the same client_ip and client_port, the manager's batches are stopped. One
// equal pair is enough: with three servers, 0-1, 0-2 and 1-2 are compared in that order until one
// matches.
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

} // namespace vq_p2p_v1
