/*
 * Turns a matching SYN-ACK into the chosen remote address of a UDP session. handle_synack compares
 * the echoed tag and address with what was sent, then select_this_stun fills result_, builds ptcp_
 * and channels_ and passes send_ready to process_net_status. handle_net_status answers that status
 * by reporting to the manager and sending a heartbeat, and close by tearing down through
 * stop_private. peer_ must be set before send_ready, because heartbeats go there.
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

using session_stun_detail::ipv4_text;
using session_stun_detail::host_text;

} // namespace

// ---- SYN-ACK and selection ----

int session_stun::handle_synack(const unsigned char* frame, const udp::endpoint& from)
{
    // The offsets are fixed and no length is tested here, so the caller must hand over at least 17
    // bytes: a 5-byte head, the tag at 5, the IPv4 bytes at 9, the port at 13 and the protocols at
    // 15.
    const std::uint32_t echoed_tag = read_u32le(frame + 5);
    const std::string echoed_ip = ipv4_text(frame + 9);
    const std::uint16_t echoed_port = read_u16le(frame + 13);
    const std::uint16_t protocols = read_u16le(frame + 15);
    std::uint64_t key = 0;
    const bool valid = address_key(echoed_ip, echoed_port, key);
    const bool b = valid && candidates_.count(key) != 0;
    const bool c = b || (valid && batch_syns_.count(key) != 0);
    const candidate_type learned = fd0_ ? candidate_type::fd0_synack_addr : candidate_type::fdx_synack_addr;
    // An unknown echoed address makes the sender a new candidate, whatever the tag; a known
    // address with a foreign tag is dropped. Both return success, so a stray answer is not an
    // error for the session.
    if (echoed_tag != tag_ || !c) {
        if (!c)
            add_peer_reflexive(from, learned);
        return vq_p2p_success;
    }
    if (!take_peer_protocols(protocols, protocol_, dev_protocol_, match_protocol_)) {
        write_log(spdlog::level::err, "[{}] <handle_synack>, but_protocol_is_0");
        return vq_p2p_fail;
    }
    const char* kind = fd0_ ? (b ? "fd0_candidate_recv_syn_ack" : "fd0_batch_port_recv_syn_ack")
                            : (b ? "fdx_candidate_recv_syn_ack" : "fdx_batch_fd_recv_syn_ack");
    return select_this_stun(from, kind, b);
}

// The record is looked up by the address the answer came from, whereas handle_synack matched the
// echoed one. If the two differ there may be no record: the result then says "unknown" with zero
// counts, and the peer is selected all the same.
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
    // The session owns ptcp_, which holds these callbacks. A strong pointer in them would form a
    // cycle, and neither object would be freed.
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
        // Puts a 5-byte head, kPtcpData and a zero length, before the segment. peer_ is read at
        // send time, so it may be set further down. done is posted, not called from inside the
        // send callback; it gets true even for an empty segment and is dropped when the session is
        // gone.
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
    // The channels took the old tag when they were built, so the new one has to be passed on.
    set_log_tag(masked_label(ip, peer.port()));
    if (channels_)
        channels_->set_tag(log_tag());
    batch_recv = true;
    if (config_ && config_->recv_buf_per_stream != 0)
        set_recv_buf_size(static_cast<int>(config_->recv_buf_per_stream));
    int ret = process_net_status(client_status::send_ready);
    // Without a ptcp the selection counts as failed, whatever the status step returned.
    if (!ptcp_)
        ret = vq_p2p_fail;
    write_log(spdlog::level::info, "[{}] ptcp:{}, <select_this_stun>, msg:{}, ret:{}", ptcp_ ? 1 : 0, text, ret);
    return ret;
}

// is_p2p_success_ goes up after the manager has accepted, so a refusal leaves packer_heart_beat
// silent. The flag also keeps insert_candidate from taking more peer-reflexive addresses.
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
        // ptcp_ is emptied before stop runs, so code called back from it finds no ptcp, while the
        // local copy keeps the object alive until stop returns.
        auto keep = ptcp_;
        ptcp_.reset();
        keep->stop(true);
    }
    utils_.clear();
    // Kind 2 is the counterpart of kind 1 in start_private. This must come before clear_parent,
    // since the manager is reached through the parent.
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

} // namespace vq_p2p_v1
