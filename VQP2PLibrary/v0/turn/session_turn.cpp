/*
 * Carries out the client side of the relay handshake, then forwards raw relay bytes to the local
 * session. Pair registers the link, the relay's Pair reply triggers Syn, and a SynAck settles the
 * protocol and triggers Ack. Once paired_ is set, unpacker stops parsing frames and treats all
 * input as data. handle_connect_status reports the outcome to the manager first and then to the
 * top-level or local session. The manager and both sessions are held weakly, so each is locked
 * before use and may already be gone.
 */
#include "v0/turn/session_turn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "v0/proto/client_turn.pb.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/protocol_bits.h"
#include "v0/session/take_unread_bytes.h"
#include "v0/turn/client_manager_turn.h"
#include "v0/turn/local_tcp_session_turn.h"
#include "v0/turn/turn_frame.h"
#include "vq_p2p_agent.h"

namespace vq_p2p {

namespace {

// The relay link is in practice never closed for silence (4294967 s).
constexpr std::uint32_t kNoReadTimeoutMs = 4294967295u;

// Builds the list for the log: "a" and "b" give "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& list)
{
    std::string out;
    for (const std::string& p : list) {
        if (!out.empty())
            out += ", ";
        out += p;
    }
    return out;
}

} // namespace

// Both public constructors delegate here and then set the one session they serve. Without a
// manager, reporter_ stays empty.
session_turn::session_turn(const std::string& id, io_service& io, const std::shared_ptr<client_manager_turn>& manager,
                           std::string uuid, std::string protocol)
    : tcp_client(io), manager_(manager), app_protocol_(std::move(protocol)), uuid_(std::move(uuid))
{
    id_ = id;
    type_ = "turn_cli";
    if (manager)
        reporter_ = manager->iot_index();
    set_timeout(0, 0, kNoReadTimeoutMs);
}

session_turn::session_turn(const std::string& id, io_service& io, const std::shared_ptr<client_manager_turn>& manager,
                           std::weak_ptr<local_tcp_session_turn> local, std::string uuid, std::string protocol)
    : session_turn(id, io, manager, std::move(uuid), std::move(protocol))
{
    local_session_ = std::move(local);
    log(spdlog::level::info, "<session_turn> create");
}

session_turn::session_turn(const std::string& id, io_service& io, const std::shared_ptr<client_manager_turn>& manager,
                           std::weak_ptr<p2p_session_base> p2p, std::string uuid, std::string protocol)
    : session_turn(id, io, manager, std::move(uuid), std::move(protocol))
{
    p2p_session_ = std::move(p2p);
    // The kind needs its own flag, because an expired weak pointer looks the same as one that was
    // never set.
    notify_p2p_session_ = true;
    log(spdlog::level::info, "<session_turn> create");
}

session_turn::~session_turn()
{
    log(spdlog::level::info, "<session_turn> destroy");
}

int session_turn::packer_msg(unsigned int tag, const google::protobuf::MessageLite& message, buffer& out, bool flag)
{
    const int ret = pack_turn_frame(tag, message, out);
    if (ret != vq_p2p_success) {
        log(spdlog::level::err, "<packer_msg> err, {}", vq_p2p_agent_error_code_message(ret));
        return ret;
    }
    out.set_heart_beat(flag);
    return vq_p2p_success;
}

int session_turn::packer(buffer& buf)
{
    // id_ goes out as the device id and uuid_ as the ticket. If packing fails, packer_msg logs the
    // error text and not the message.
    client_turn::Client2Turn pair;
    pair.mutable_pair()->set_p2pid(id_);
    pair.mutable_pair()->set_ticket(uuid_);
    return packer_msg(kTurnTagToRelay, pair, buf, false);
}

int session_turn::packer_heart_beat(buffer&)
{
    // The buffer stays untouched, so no heartbeat frame is built; set_keep_alive leaves the
    // detection of a dead peer to TCP.
    return 0;
}

void session_turn::sub_clear_all()
{
    recv_data_logged_ = false;
}

int session_turn::unpacker(buffer& buf)
{
    if (paired_)
        return forward_data(buf);
    // One read may hold several frames or part of one. An incomplete frame stays in buf, and
    // returning 0 waits for the rest; a scan that finds neither a frame nor a need for more bytes
    // ends with the head-size error.
    while (buf.readable_bytes() >= kTurnFrameHead && buf.has_block()) {
        const turn_frame_scan scan = scan_turn_frame(buf.read_begin(), static_cast<std::size_t>(buf.readable_bytes()));
        if (scan.result == turn_frame_scan::need_more)
            return 0;
        int ret = vq_p2p_frame_head_size_incorrect;
        if (scan.result == turn_frame_scan::frame)
            ret = dispatch_msg(buf.read_begin(), scan.size);
        if (ret != 0) {
            log(spdlog::level::err, "<unpacker> err");
            return ret;
        }
        // dispatch_msg parses the frame in place, so the read index may move only after it
        // returns. Handling the frame can also stop the link, in which case the remaining bytes
        // are left alone.
        buf.update_read_index(scan.size);
        if (stopped_)
            return 0;
        // Bytes after the SynAck in the same read are the device's first data.
        if (paired_)
            return buf.empty() ? 0 : forward_data(buf);
    }
    return 0;
}

int session_turn::forward_data(buffer& in)
{
    if (!recv_data_logged_) {
        recv_data_logged_ = true;
        log(spdlog::level::info, "recv data");
    }
    buffer data;
    const int ret = take_unread_bytes(in, data);
    if (ret != vq_p2p_success)
        return ret;
    // The top-level kind never sets local_session_, so its first data takes the vq_p2p_fail
    // return, as does a local kind whose session has gone.
    auto local = local_session_.lock();
    if (!local)
        return vq_p2p_fail;
    const int sent = local->send_from_outside(std::move(data));
    if (sent != vq_p2p_success)
        return sent;
    // A slow application holds the relay back instead of making its queue grow.
    std::weak_ptr<tcp_client> weak = shared_from_this();
    // Asked after the send, so that the bytes just passed on count toward the mark. The callback
    // holds the link weakly and does nothing if the link is gone by the time the application
    // catches up.
    if (local->hold_device(kRelayFlowMark, [weak] {
            if (auto self = weak.lock())
                self->resume_reading_from_outside();
        }))
        pause_reading();
    return vq_p2p_success;
}

int session_turn::dispatch_msg(const unsigned char* frame, std::size_t size)
{
    // size includes the head, so the message starts kTurnFrameHead bytes in and is that much
    // shorter. The caller must have confirmed a whole frame, or the subtraction could wrap.
    client_turn::Turn2Client message;
    if (!message.ParseFromArray(frame + kTurnFrameHead, static_cast<int>(size - kTurnFrameHead)))
        return vq_p2p_proto_parse_fail;
    if (message.has_pair()) {
        log(spdlog::level::info, "recv pair");
        client_turn::Client2Turn syn;
        syn.mutable_syn();
        buffer out;
        const int ret = packer_msg(kTurnTagToRelay, syn, out, false);
        // Syn is handed to the sender before the manager is told of the pairing. The manager is
        // told even when packing failed; the error is then returned to unpacker.
        if (ret == vq_p2p_success)
            send_in_loop(std::move(out));
        if (auto manager = manager_.lock())
            manager->notify_pair(index);
        return ret;
    }
    if (message.has_syn_ack()) {
        // Empty names are dropped here, so a SynAck listing only empty names is refused just like
        // one with no list.
        std::vector<std::string> offered;
        for (const std::string& p : message.syn_ack().support_protocol())
            if (!p.empty())
                offered.push_back(p);
        return on_syn_ack(std::move(offered));
    }
    // Returning 0 lets unpacker consume the message and go on, so an unknown message does not end
    // the link.
    log(spdlog::level::info, "recv unknown_msg");
    return 0;
}

int session_turn::on_syn_ack(std::vector<std::string>&& offered)
{
    // The text "empty" is the answer for no match and must be tested before the choice is used as
    // a protocol name.
    const std::string choice = choose_turn_protocol(offered, app_protocol_);
    if (offered.empty())
        log(spdlog::level::info, "recv syn_ack, support:empty, find:empty, app:{}", app_protocol_);
    else
        log(spdlog::level::info, "recv syn_ack, support:{}, find:{}, app:{}", joined(offered), choice, app_protocol_);
    // Both refusals come before the manager is notified and before paired_ is set, so a refused
    // SynAck changes no handshake state.
    if (offered.empty())
        return vq_p2p_protocol_empty;
    if (choice == "empty")
        return vq_p2p_protocol_not_find;
    if (auto manager = manager_.lock())
        manager->notify_syn_ack(index);
    // The protocols must be stored before the net_send_ready report, because convert_map_info
    // reads them for the top-level session.
    find_protocol_ = choice;
    support_protocols_ = std::move(offered);
    paired_ = true;
    // A nonzero answer, such as a refusal by the manager, ends the handshake without an Ack. It is
    // not passed on as an unpacking error.
    if (process_connect_status(net_send_ready) != 0)
        return 0;
    client_turn::Client2Turn ack;
    ack.mutable_ack()->set_protocol(find_protocol_);
    buffer out;
    const int ret = packer_msg(kTurnTagToRelay, ack, out, false);
    if (ret == vq_p2p_success)
        send_in_loop(std::move(out));
    return ret;
}

int session_turn::handle_connect_status(connect_status status)
{
    // Ready and failed are each reported once, guarded by separate flags, so a link that was ready
    // can still report its later end. Statuses not listed here count as failure.
    switch (status) {
    case net_send_ready:
        if (success_notified_)
            return 0;
        success_notified_ = true;
        break;
    case net_connected:
        set_keep_alive();
        return 0;
    case net_uninitialized:
    case net_resolveing:
    case net_connecting:
    case net_handshaking:
    case net_accepted:
        return 0;
    default:
        if (failure_notified_)
            return 0;
        failure_notified_ = true;
        break;
    }
    if (auto manager = manager_.lock()) {
        auto self = std::static_pointer_cast<session_turn>(shared_from_this());
        const int answer = manager->connect_notify(status == net_send_ready, std::move(self));
        // Once a live manager has heard one outcome, it is dropped. A close after success
        // therefore skips this block and goes straight to the session below. A nonzero answer
        // returns before either session hears anything.
        manager_.reset();
        if (answer != 0)
            return answer;
    }
    if (notify_p2p_session_) {
        if (auto p2p = p2p_session_.lock()) {
            // The top-level session hears of success only; a failure has already gone to the
            // manager, if it was still there.
            if (status == net_send_ready) {
                p2p->map_notify(vq_p2p_success, CALL_BY_TURN, convert_map_info());
                p2p_session_.reset();
                log(spdlog::level::info, "notify map_var to p2p_session");
            }
        } else {
            log(spdlog::level::trace, "p2p_session.lock() empty");
        }
        return 0;
    }
    if (auto local = local_session_.lock()) {
        // After success local_session_ is kept, since forward_data needs it for every read. After
        // failure it is released once stop() has been asked to let the application take its queued
        // bytes.
        if (status == net_send_ready) {
            local->trigger_send_local_session_frame_data();
        } else {
            local->stop(CALL_BY_TURN_ERROR);
            local_session_.reset();
        }
    }
    return 0;
}

map_info session_turn::convert_map_info() const
{
    // The bits are combined with OR, so a protocol offered twice changes nothing. find_protocol_
    // and support_protocols_ are filled by on_syn_ack, so the report is complete only after that.
    map_info info;
    for (const std::string& p : support_protocols_)
        info.device_protocols |= protocol_bit(p);
    info.matched_protocol = protocol_bit(find_protocol_);
    info.app_protocol = protocol_bit(app_protocol_);
    info.reporter = reporter_;
    return info;
}

void session_turn::set_keep_alive()
{
    boost::system::error_code ec;
    socket_.set_option(boost::asio::socket_base::keep_alive(true), ec);
    if (ec || !socket_.is_open())
        return;
    const int fd = socket_.native_handle();
    // With the defaults, a silent peer is probed after 60 s and given up after 3 unanswered probes
    // 10 s apart, about 90 s in all. If an option cannot be set, the failure is logged and the
    // link carries on.
    const int idle = static_cast<int>(keep_alive_idle.count());
    const int interval = static_cast<int>(keep_alive_interval.count());
    const int count = keep_alive_count;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        log(spdlog::level::err, "<set_keep_alive> failed");
}

} // namespace vq_p2p
