/*
 * Runs a session over a TCP relay connection, from verification to data exchange. packer writes
 * the verify frame, unpacker cuts the received bytes into frames and dispatch_msg acts on them; a
 * SYN-ACK leads through process_net_status to paired_, and start_business then sets business_.
 * Data arriving between the two is held in early_data_ and replayed into util_. Back-pressure runs
 * both ways: hold_reading pauses the socket while the application is full, and update_path_blocked
 * tells the client when the send queue is.
 */
#include "v1/session/session_turn.h"

#include "core/common/queue_memory.h"
#include "v1/common/p2p_protocol.h"
#include "v1/common/v1_frame.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint8_t kVerifyMark = 0x43; // 'C'
constexpr std::uint32_t kMinTimingMs = 1000;
constexpr auto kTurnHeartbeatLogPeriod = std::chrono::seconds(15);
// The last frame's numbers the switch warning carries (fixed on this path).
constexpr int kSwitchLastFrame = 48;

// A timing value from the relay: 0 keeps the current one, anything up to a second is one.
void take_timing(std::uint32_t& member, std::uint32_t value)
{
    if (value == 0)
        return;
    member = value <= kMinTimingMs ? kMinTimingMs : value;
}

} // namespace

// The start time comes from the caller, so recorded times count from its origin and not from
// construction. last_heartbeat_log_ starts at now, so heartbeats of the first 15 seconds are not
// logged.
session_turn::session_turn(io_context& ctx, std::string did, std::weak_ptr<client_base> manager, std::string protocol,
                           std::chrono::steady_clock::time_point start_time, std::uint32_t remote_port)
    : client_net<tcp>(ctx, std::move(did), "session_turn", std::move(manager), 0, true),
      protocol_(std::move(protocol)),
      remote_port_(remote_port),
      start_time_(start_time),
      last_heartbeat_log_(std::chrono::steady_clock::now())
{
    log_module_ = kModuleP2p;
}

session_turn::~session_turn() = default;

std::uint32_t session_turn::elapsed_ms() const
{
    const auto d = std::chrono::steady_clock::now() - start_time_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A start time in the future gives 0. The 32-bit millisecond count wraps after about 49.7
    // days.
    return ms <= 0 ? 0 : static_cast<std::uint32_t>(ms);
}

std::string session_turn::record_name() const
{
    return fmt::format("{}:{}", host, port);
}

// Looks up without creating, so the result is null until set_p2p_util has made a record for the
// current host and port.
session_turn::server_record* session_turn::find_record()
{
    const auto it = records_.find(record_name());
    return it == records_.end() ? nullptr : &it->second;
}

// recv_elapsed restarts so that silence gathered under the old time-out is not charged against a
// shorter new one.
void session_turn::apply_timing(std::uint32_t create, std::uint32_t heartbeat, std::uint32_t timeout)
{
    take_timing(conn_timeout, create);
    take_timing(heartbeat_interval, heartbeat);
    take_timing(recv_timeout, timeout);
    recv_elapsed = 0;
}

// The free_ heartbeat values apply first; start_business later switches to the work_ ones. A null
// config is accepted and leaves the timings alone, but packer then fails.
int session_turn::set_p2p_util(const std::shared_ptr<p2p_turn_config>& config)
{
    const std::string name = record_name();
    server_record& record = records_[name];
    record.json["host"] = name;
    record.json["connect"] = Json::UInt(elapsed_ms());
    record.json["state"] = "pair wait";
    record.type = static_cast<std::uint32_t>(candidate_type::turn_server);
    config_ = config;
    if (config_)
        apply_timing(config_->create_time, config_->free_heartbeat_time, config_->free_heartbeat_timeout);
    return vq_p2p_success;
}

// The fields before the id take 23 bytes: 1 for the mark, five times 4, and 2 zero bytes. A
// 20-byte id thus gives a payload of 43. The 64-bit random goes low half first, which makes it one
// little-endian number.
buffer session_turn::build_verify_code(const p2p_turn_config& config)
{
    buffer payload;
    append_u8(payload, kVerifyMark);
    append_u32le(payload, config.work_heartbeat_timeout);
    append_u32le(payload, config.create_time);
    append_u32le(payload, static_cast<std::uint32_t>(config.random));
    append_u32le(payload, static_cast<std::uint32_t>(config.random >> 32));
    append_u32le(payload, config.free_heartbeat_timeout);
    append_u16le(payload, 0);
    payload.append(config.id.data(), config.id.size());
    buffer out;
    const std::string_view body(reinterpret_cast<const char*>(payload.read_begin()), payload.readable_bytes());
    append_frame(out, kVerifyCode, body);
    return out;
}

int session_turn::packer(buffer& buf)
{
    if (!config_)
        return vq_p2p_fail;
    buffer frame = build_verify_code(*config_);
    if (frame.empty() || buf.append(frame.read_begin(), frame.readable_bytes()) != vq_p2p_success)
        return vq_p2p_fail;
    if (server_record* record = find_record()) {
        const Json::UInt now = elapsed_ms();
        // connect_ok takes the time of the latest call, send_verify_code that of the first.
        record->json["connect_ok"] = now;
        if (!record->verify_recorded) {
            record->verify_recorded = true;
            record->json["send_verify_code"] = now;
        }
    }
    return vq_p2p_success;
}

int session_turn::packer_heart_beat(buffer& buf)
{
    if (!paired_)
        return vq_p2p_success;
    append_u8(buf, kHeartbeat);
    append_u32le(buf, 0);
    return vq_p2p_success;
}

int session_turn::unpacker(buffer& buf, bool& alive)
{
    // More than 4 bytes means the 5-byte head is complete: the type, then a 4-byte length.
    while (buf.readable_bytes() > 4) {
        // The connection's queue towards the application is full: the rest waits in the
        // receive buffer and the socket is not read until the connection has drained.
        if (business_ && util_.app_blocked()) {
            hold_reading();
            return vq_p2p_success;
        }
        const unsigned char* p = buf.read_begin();
        // The sum is 64-bit because a length near the 32-bit maximum would otherwise wrap to a
        // small total and pass the limit. The limit is tested before the body is waited for, so an
        // oversized frame fails on its head alone.
        const std::uint64_t total = kFrameHeadSize + std::uint64_t(read_u32le(p + 1));
        if (total > kFrameLimit - 1) {
            write_log(spdlog::level::err, "[{}] <unpacker> err, ret:{}", int(vq_p2p_body_size_bigger_than_16m));
            return vq_p2p_body_size_bigger_than_16m;
        }
        if (buf.readable_bytes() < total)
            return vq_p2p_success;
        if (!running_)
            return vq_p2p_app_stopped;
        const int ret = dispatch_msg(p, static_cast<std::size_t>(total), alive);
        if (ret != vq_p2p_success) {
            write_log(spdlog::level::err, "[{}] <unpacker> err, ret:{}", ret);
            return ret;
        }
        // The index moves after dispatch because p points into this buffer. A frame that failed
        // stays unread.
        buf.update_read_index(total);
    }
    return vq_p2p_success;
}

int session_turn::dispatch_msg(const unsigned char* frame, std::size_t size, bool& alive)
{
    const std::uint8_t previous = last_msg_type_;
    const std::uint8_t type = frame[0];
    last_msg_type_ = type;
    int ret = vq_p2p_success;
    switch (type) {
    case kData:
        alive = true;
        // Before start_business there is no consumer yet, so a paired session holds the frame;
        // data before pairing is an error.
        if (business_)
            ret = util_.input_frame(frame, size);
        else if (paired_)
            ret = hold_early_data(frame, size);
        else
            ret = vq_p2p_fail;
        break;
    case kEndAck:
        // The end ack is not kept as the last type, so last_msg_type_ still tells what came before
        // it.
        last_msg_type_ = previous;
        business_ = false;
        write_log(spdlog::level::warn,
                  "[{}] <dispatch_msg>, <turn_switch_to_stun>, recv_end_ack, last_msg:{}, last_frame:{}, last_v_no:{}, "
                  "last_a_no:{}",
                  int(previous), kSwitchLastFrame, 0, 0);
        // stop_private hands this status to the manager; the non-success code makes unpacker
        // return.
        end_status_ = notify_end_ack;
        ret = vq_p2p_end_ack;
        break;
    case kHeartbeat: {
        alive = true;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_heartbeat_log_ >= kTurnHeartbeatLogPeriod) {
            last_heartbeat_log_ = now;
            write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_heartbeat");
        }
        break;
    }
    case kSynack:
        ret = handle_synack(frame, size, alive);
        break;
    default:
        write_log(spdlog::level::warn, "[{}] <dispatch_msg>, recv_unknown_type:{}", int(type));
        ret = vq_p2p_unknown_type;
        break;
    }
    // Once the end request is out, only the end ack or the receive time-out ends the session.
    if (end_sent_)
        alive = false;
    return ret;
}

int session_turn::handle_synack(const unsigned char* frame, std::size_t size, bool& alive)
{
    const std::uint32_t length = read_u32le(frame + 1);
    // A payload shorter than two bytes counts as protocols 0, which avoids reading beyond the
    // frame.
    const std::uint16_t protocols = (length >= 2 && size >= kFrameHeadSize + 2) ? read_u16le(frame + 5) : 0;
    if (!take_peer_protocols(protocols, protocol_, dev_protocol_, match_protocol_)) {
        write_log(spdlog::level::err, "[{}] <handle_synack>, but_protocol_is_0");
        return vq_p2p_fail;
    }
    alive = true;
    // Recorded for the first SYN-ACK alone. win_type_ has to be set before process_net_status,
    // because start_private passes it to the manager.
    if (server_record* record = find_record(); record && !record->pair_recorded) {
        record->pair_recorded = true;
        win_type_ = record->type;
        record->json["recv_ok"] = Json::UInt(elapsed_ms());
        record->json["state"] = "pair ok";
    }
    const int ret = process_net_status(client_status::send_ready);
    write_log(spdlog::level::info, "[{}] <dispatch_msg> recv_ok, ret:{}", ret);
    return vq_p2p_success;
}

int session_turn::hold_early_data(const unsigned char* frame, std::size_t size)
{
    // Whole frames, back to back: a small one joins the buffer before it. The cap counts
    // the memory held; going past it stops the session, which lets the frames go.
    std::uint64_t grown = 0;
    // A data frame with no payload is refused as well. push_joined must run before the cap test,
    // which needs the growth it reports.
    if (read_u32le(frame + 1) == 0 || vq_p2p::push_joined(early_data_, frame, size, true, grown) != vq_p2p_success ||
        early_bytes_ + grown > kEarlyDataCap) {
        write_log(spdlog::level::err, "[{}] <dispatch_msg> data before the binding, held:{}, more:{}", early_bytes_,
                  size);
        return vq_p2p_fail;
    }
    early_bytes_ += grown;
    return vq_p2p_success;
}

int session_turn::handle_net_status(client_status status)
{
    switch (status) {
    case client_status::send_ready: {
        // The ports are read while the socket is connected and kept for get_port; one that cannot
        // be read becomes 0.
        boost::system::error_code ec;
        const tcp::endpoint local = socket_.local_endpoint(ec);
        local_port_ = ec ? 0 : local.port();
        const tcp::endpoint remote = socket_.remote_endpoint(ec);
        remote_port_read_ = ec ? 0 : remote.port();
        const int r = start_private();
        if (r != 0)
            return r;
        // Set after start_private, so a refusal by the manager leaves the session unpaired.
        // start_business sends the protocol frame too, hence the flag test.
        paired_ = true;
        if (!protocol_sent_)
            send_protocol();
        return vq_p2p_success;
    }
    case client_status::close:
        // The flags go down first, so a send_frame or send_end made while the manager is being
        // told does nothing.
        business_ = false;
        paired_ = false;
        stop_private();
        return vq_p2p_success;
    default:
        return vq_p2p_success;
    }
}

void session_turn::send_protocol()
{
    protocol_sent_ = true;
    send_in_loop(util_.build_protocol(match_protocol_, true, remote_port_));
}

int session_turn::start_private()
{
    auto manager = parent_as<turn_manager_port>();
    if (!manager)
        return vq_p2p_fail;
    notify_turn_status_param param;
    param.status = notify_success;
    param.session = this;
    param.net = this;
    param.conn_id = util_.conn_id();
    param.ptcp_id = util_.ptcp_id();
    param.win_type = win_type_;
    param.dev_protocol = dev_protocol_;
    param.match_protocol = match_protocol_;
    return manager->notify_turn_status(param);
}

int session_turn::stop_private()
{
    // The manager is told before the clearing below, since the ids come from util_ and the manager
    // itself from the parent.
    if (auto manager = parent_as<turn_manager_port>()) {
        notify_turn_status_param param;
        param.status = end_status_;
        param.session = this;
        param.net = this;
        param.conn_id = util_.conn_id();
        param.ptcp_id = util_.ptcp_id();
        param.win_type = 0;
        manager->notify_turn_status(param);
    }
    clear_parent();
    util_.clear();
    early_data_.clear();
    early_bytes_ = 0;
    return vq_p2p_success;
}

void session_turn::start_business(const task_info& task)
{
    if (!running_)
        return;
    // The protocol frame has to be queued ahead of the cached first frames sent below.
    if (!protocol_sent_)
        send_protocol();
    util_.init_util(task, log_tag(), nullptr);
    std::string text;
    buffer_queue first = util_.steal_first_cached_msg(text);
    send_frames_in_loop(std::move(first));
    if (!text.empty())
        set_log_tag(text);
    if (!business_timing_ && config_) {
        business_timing_ = true;
        apply_timing(config_->create_time, config_->work_heartbeat_time, config_->work_heartbeat_timeout);
        write_log(spdlog::level::info, "[{}] <change_timer> to_business:{} {} {}", conn_timeout, heartbeat_interval,
                  recv_timeout);
    }
    business_ = true;
    // What the relay sent before the binding goes to the connection first, in order.
    buffer_queue held;
    // Swapped into a local, so that a stop during the replay, which clears early_data_, cannot
    // free the buffers being walked.
    held.swap(early_data_);
    early_bytes_ = 0;
    for (const buffer& frames : held) {
        const unsigned char* frame = frames.read_begin();
        std::uint64_t left = frames.readable_bytes();
        // One buffer may hold several joined frames, so each length gives the step to the next.
        // Payloads of 10 and 20 bytes make frames of 15 and 25: left goes 40, 25, 0. It ends
        // exactly at 0 because hold_early_data stores whole frames.
        while (left > 0) {
            const std::uint64_t size = kFrameHeadSize + std::uint64_t(read_u32le(frame + 1));
            if (util_.input_frame(frame, static_cast<std::size_t>(size)) != vq_p2p_success) {
                stop("<start_business> held data", boost::system::error_code(), vq_p2p_fail, false);
                return;
            }
            frame += size;
            left -= size;
        }
    }
    update_path_blocked();
}

// Frames offered before pairing or before start_business, or refused by build_frame, are dropped
// and the caller is not told.
void session_turn::send_frame(buffer_queue&& frames)
{
    if (!paired_ || !business_ || util_.build_frame(frames) != vq_p2p_success)
        return;
    send_frames_in_loop(std::move(frames));
    update_path_blocked();
}

void session_turn::send_frames_in_loop(buffer_queue&& frames)
{
    const client_status s = status();
    if (!running_ || (s != client_status::success && s != client_status::send_ready) || frames.empty())
        return;
    for (buffer& frame : frames)
        send_in_loop(std::move(frame));
}

void session_turn::send_end(std::uint32_t conv, const std::string& uuid)
{
    write_log(spdlog::level::warn, "[{}] <turn_switch_to_stun>, <send_end> net_status:{}, ptcp_id:{}",
              client_status_name(status()), conv);
    if (!paired_ || !business_)
        return;
    send_in_loop(session_p2p_util::build_turn_end_req(conv, uuid));
    // Set once the request has been handed over. A call turned away above leaves the alive
    // handling in dispatch_msg unchanged.
    end_sent_ = true;
}

void session_turn::get_port(std::uint16_t& local, std::uint16_t& remote) const
{
    local = local_port_;
    remote = remote_port_read_;
}

void session_turn::on_write_done()
{
    update_path_blocked();
}

void session_turn::hold_reading()
{
    // A pause already in force has its wait registered, so a second one is not added.
    if (reading_paused())
        return;
    pause_reading();
    std::weak_ptr<session_turn> self = shared_as<session_turn>();
    // Posted, so the relay's bytes never reach the connection from inside its own drain.
    util_.client()->wait_app_drained([self] {
        if (const auto s = self.lock())
            s->context().post([self] {
                if (const auto again = self.lock())
                    again->resume_reading();
            });
    });
}

void session_turn::update_path_blocked()
{
    // Reaching the high-water mark blocks the path and falling below it unblocks it; the client
    // hears of changes alone. A session that is not running counts as unblocked, so a stopped one
    // does not keep the client waiting once this runs.
    const bool blocked = running_ && queued_memory() >= kPathQueueHighWater;
    if (blocked == path_blocked_)
        return;
    path_blocked_ = blocked;
    if (const auto& client = util_.client())
        client->set_path_blocked(blocked);
}

} // namespace vq_p2p_v1
