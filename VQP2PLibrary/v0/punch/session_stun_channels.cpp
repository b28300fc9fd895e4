/*
 * Runs one pseudo-TCP engine over the punched socket and keeps a record in channels_ for each
 * conversation. Application bytes wait in a record's queue and go to the engine one buffer at a
 * time; the segments it makes from them come back through a callback and leave as datagrams. The
 * engine's state notices drive the rest: they allow the next send, start a read towards the local
 * session, or end the channel. The engine has to be started before a channel can connect. Closing
 * a channel erases its record, so code holding a reference to one must not use it after a call
 * that may close.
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

// A read buffer is enlarged once 1023 or fewer bytes of room are left, so the engine is offered at
// least 1024 bytes on each call.
constexpr std::uint64_t kReadGrowth = 4096;
constexpr std::uint64_t kReadLowWater = 1023;


} // namespace

// ---- channels ----

void session_stun::start_ptcp_in_loop()
{
    // A second call keeps the running engine, since replacing it would lose its conversations.
    if (ptcp_)
        return;
    // The callbacks own the session while the session owns the engine. This cycle holds both alive
    // until stop_ptcp_in_loop stops the engine and resets ptcp_.
    auto self = std::static_pointer_cast<session_stun>(shared_from_this());
    ptcp_ = std::make_shared<vq_ptcp_v0::ptcp_io>(
        io_service_.context(), static_cast<std::uint16_t>(mtu_),
        [self](pj::shared_buffer& segment, vq_ptcp_v0::send_done_fn done, bool with_header) {
            self->send_cb_type_fun(segment, std::move(done), with_header);
        },
        [self](std::uint32_t conv, vq_ptcp_v0::ptcp_state state) { self->notify_cb_type_fun(conv, state, false); },
        false, 0);
}

// Wraps one engine segment as a type 14 datagram. When the engine asks for a header, it carries
// the punch uuid; otherwise the header length is 0, so a 1000-byte segment leaves as 1003 bytes,
// beginning 14, 0, 0.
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
    // The completion is posted, not called here, so the engine is not entered again from inside
    // its own send callback. It is given true without waiting for the socket, so it says nothing
    // about delivery.
    if (done) {
        auto self = std::static_pointer_cast<session_stun>(shared_from_this());
        post_traced(io_service_, "session_stun::send_done", __LINE__, self, [done = std::move(done)] { done(true); });
    }
}

// The length field has 16 bits, so a body over 65535 bytes is refused. A 300-byte body gets the
// head 00 2C 01, low length byte first.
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

// Opens conversation `conv` in the engine and ties it to its local session. A return of 0 only
// means that connecting has begun; data can flow once the OPENED notice arrives.
int session_stun::channel_connect_in_loop(std::shared_ptr<local_session_link>&& local, std::uint32_t conv)
{
    if (!ptcp_)
        return -1;
    if (ptcp_->new_ptcp(conv) != static_cast<std::int64_t>(conv)) {
        log(spdlog::level::err, "ptcp_{}, <ptcp_io::new_ptcp> failed", conv);
        return -1;
    }
    // The record goes in before connect, because notify_cb_type_fun discards a notice for a
    // conversation it cannot find. If a record for `conv` already exists, it stays as it is, with
    // its own local session.
    auto inserted = channels_.try_emplace(conv);
    if (inserted.second)
        inserted.first->second.local = local;
    if (ptcp_->connect(conv) == 0) {
        log(spdlog::level::info, "ptcp_{}, <ptcp_io::connect> success", conv);
        return 0;
    }
    log(spdlog::level::err, "ptcp_{}, <ptcp_io::connect> failed", conv);
    channels_.erase(conv);
    return -1;
}

// Queues the buffers and sends at once if the engine can take one. A return of 0 may also mean
// that they are only queued, for example before the conversation has opened.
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
    // The device has to read the protocol message before any application bytes. Only this method
    // fills `pending`, so the queue is still empty here and own_front = 1 does mark the front
    // buffer.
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
        record.own_front = 1;
    }
    for (auto& b : buffers)
        record.pending.push_back(std::move(b));
    buffers.clear();
    return send_app_data_in_loop(conv, record, false);
}

// Moves the channel on by at most one buffer. `reset` is true when a notice says the engine can
// take more, so the previous buffer is finished with and may be freed. It is false when new data
// was only queued, and then a buffer still in flight blocks the send. Of three buffers queued on a
// writable channel, the first goes at once and the other two wait for one notice each.
int session_stun::send_app_data_in_loop(std::uint32_t conv, _device_info_& record, bool reset)
{
    if (reset)
        record.in_flight = buffer();
    else if (!record.in_flight.empty())
        return 0;
    // Checked after the reset above, so a delayed close happens only when the last buffer has been
    // released too.
    if (record.pending.empty() && record.in_flight.empty() && record.close_when_sent)
        return close_channel(conv);  // the record is gone
    if (record.pending.empty() || !record.writable)
        return 0;
    // One notice permits one send; the next WRITEABLE or READWRITE sets the flag again.
    record.writable = false;
    // The engine gets a pointer into this buffer, so the record keeps it in in_flight until the
    // next notice instead of in a local variable.
    record.in_flight = std::move(record.pending.front());
    record.pending.pop_front();
    // Only the application's bytes count for flow control. With the protocol message followed by a
    // 500-byte buffer, the first pass lowers own_front to 0 and reports nothing, and the second
    // reports 500.
    if (record.own_front > 0) {
        --record.own_front;
    } else if (auto local = record.local.lock()) {
        local->bytes_taken(record.in_flight.readable_bytes());
    }
    const int ret = ptcp_->send(conv, record.in_flight.read_begin(),
                                static_cast<std::uint32_t>(record.in_flight.readable_bytes()));
    // A failed send takes the same way as a close by the engine. That erases the record, so it
    // must not be touched afterwards.
    if (ret < 0) {
        log(spdlog::level::err, "ptcp_{}, <ptcp::send> return < 0", conv);
        notify_cb_type_fun(conv, vq_ptcp_v0::ptcp_state::CLOSING, true);
        return -1;
    }
    log(spdlog::level::debug, "ptcp_{}, <ptcp::send>, size:{}, ret:{}", conv, record.in_flight.readable_bytes(), ret);
    return 0;
}

// Drains the engine into a single buffer and hands it to the local session. A non-zero return
// means the channel was closed here and its record is gone.
int session_stun::get_app_data_in_loop(std::uint32_t conv, _device_info_& record)
{
    // While held, the method returns before clearing `readable`, so a notice that arrives in the
    // meantime is remembered until resume_app_data reads again.
    if (!record.readable || record.held)
        return 0;
    record.readable = false;
    buffer data;
    for (;;) {
        if (data.writeable_bytes() <= kReadLowWater && data.ensure_writeable_bytes(kReadGrowth) != 0)
            break;
        // A positive result is a byte count, 0 means there is nothing more for now, and a negative
        // one closes the channel.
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
        // The local session may keep this callback for long, so it holds only a weak pointer and
        // does not keep a stopped path alive. The read itself is posted to the io service and not
        // run inside the callback.
        std::weak_ptr<udp_client> weak = shared_from_this();
        record.held = local->wait_app_drained([weak, conv] {
            if (auto self = std::static_pointer_cast<session_stun>(weak.lock()))
                post_traced(self->io_service_, "resume_app_data", __LINE__, self,
                            [raw = self.get(), conv] { raw->resume_app_data(conv); });
        });
        if (record.held)
            log(spdlog::level::debug, "ptcp_{}, the application is slow, reading held", conv);
    }
    return 0;
}

// Looks the channel up again by number, because it may have closed, or the engine stopped, while
// the application was catching up. If no notice came during the hold, the read finds `readable`
// false and does nothing.
void session_stun::resume_app_data(std::uint32_t conv)
{
    auto it = channels_.find(conv);
    if (it == channels_.end() || !ptcp_)
        return;
    it->second.held = false;
    get_app_data_in_loop(conv, it->second);
}

// Handles a state notice in two passes: the first sets the flags, the second acts on them, as the
// send and read helpers check those flags. `call_by_self` is true when this class found the
// failure itself, and the engine must then be told to close; for the engine's own notices it is
// false.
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
        if (auto local = record.local.lock())
            local->trigger_send_local_session_frame_data();
        send_app_data_in_loop(conv, record, true);
        break;
    case ptcp_state::READABLE: get_app_data_in_loop(conv, record); break;
    case ptcp_state::READWRITE:
        // A failed read has already run the CLOSING branch, which leaves `record` dangling, so
        // nothing may be sent after it.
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
        // This frees the queue and the buffer in flight as well; from here on only `conv` is used.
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

int session_stun::channel_close_in_loop(std::uint32_t conv)
{
    auto it = channels_.find(conv);
    if (it == channels_.end()) {
        log(spdlog::level::err, "ptcp_{}, <channel_close_in_loop> map_not_find", conv);
        return -1;
    }
    _device_info_& record = it->second;
    // With one buffer in flight and two queued, the close comes at the third notice: the first two
    // send the queued buffers, and the third releases the last one and calls close_channel.
    if (ptcp_ && (!record.pending.empty() || !record.in_flight.empty())) {
        // Erasing now would drop the application's last bytes, and free the buffer the
        // engine is still reading from.
        record.close_when_sent = true;
        log(spdlog::level::info, "ptcp_{}, close once the queued bytes are sent", conv);
        return 0;
    }
    return close_channel(conv);
}

// The record goes first, so a notice raised by the close finds no channel and does not stop the
// local session again. `conv` is passed by value because the caller's record dies here. Without an
// engine the result is -1, but the record is erased all the same.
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
