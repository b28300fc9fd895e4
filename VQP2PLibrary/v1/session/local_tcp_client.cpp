#include "v1/session/local_tcp_client.h"

#include <algorithm>
#include <cassert>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/common/queue_memory.h"
#include "core/common/peer_acknowledged.h"
#include "core/common/peer_reading.h"
#include "v1/common/v1_frame.h"
#include "v1/session/local_head.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {
constexpr std::uint8_t kDataFrame = 0x01;
constexpr const char* kStream = "[stream]";
constexpr const char* kConn = "[conn]";

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}
} // namespace

local_tcp_client::local_tcp_client(io_context& ctx, std::string did, std::weak_ptr<client_base> parent)
    : net_base(ctx, std::move(did), "local_tcp_client", std::move(parent), 0, true),
      socket_(ctx.context()),
      delay_timer_(ctx.context()),
      opening_timer_(ctx.context()),
      quiet_timer_(ctx.context()),
      ack_timer_(ctx.context()),
      look_timer_(ctx.context())
{
}

local_tcp_client::~local_tcp_client() = default;

void local_tcp_client::start_in_loop()
{
    last_taken_ = last_given_ = std::chrono::steady_clock::now();
    if (process_net_status(client_status::send_ready) != 0 || !running_)
        return;
    opening_timer_.expires_after(opening_limit);
    auto self = shared_as<local_tcp_client>();
    opening_timer_.async_wait(
        context().in_run([self](const boost::system::error_code& ec) { self->on_opening_limit(ec); }));
    start_read();
}

void local_tcp_client::on_opening_limit(const boost::system::error_code& ec)
{
    if (ec || !running_ || head_done_)
        return;
    write_log(spdlog::level::warn, "[{}] <opening_limit>, opening bytes not complete within {} ms, {} bytes read, close",
              opening_limit.count(), head_buf_.size());
    stop("opening_bytes_timeout", {}, 0, false);
}

void local_tcp_client::refresh_progress()
{
    const vq_p2p::local_stream_counts now_counts = vq_p2p::local_stream_progress(socket_);
    if (now_counts.first_refusal)
        write_log(spdlog::level::warn, "[{}] <refresh_progress>, {}", vq_p2p::kPeerLookupRefusedLine);
    const auto moved = vq_p2p::fold_progress(seen_, now_counts);
    const auto now = std::chrono::steady_clock::now();
    if (moved.taken)
        last_taken_ = now;
    if (moved.given)
        last_given_ = now;
}

bool local_tcp_client::waits_for_unseen_reader()
{
    return seen_.app_unseen && socket_.is_open() &&
           (!send_buf_.empty() || vq_p2p::unacknowledged_bytes(socket_) > 0);
}

bool local_tcp_client::bytes_on_their_way() const
{
    // Where the application's reads cannot be seen, its acknowledgements stand in for them.
    const std::uint64_t taken = seen_.app_seen ? seen_.app_read : seen_.acked;
    return written_total_ > taken || (head_done_ && !app_ended_ && read_paused());
}

void local_tcp_client::look_at_progress()
{
    if (looking_ || !running_ || !bytes_on_their_way())
        return;
    looking_ = true;
    arm(look_timer_, std::chrono::steady_clock::now() + kProgressLook, &local_tcp_client::on_look);
}

void local_tcp_client::on_look(const boost::system::error_code& ec)
{
    looking_ = false;
    if (ec || !running_)
        return;
    refresh_progress();
    look_at_progress();
}

bool local_tcp_client::ended_unanswered(std::chrono::steady_clock::time_point& since) const
{
    since = app_ended_at_;
    return app_ended_ && device_bytes_ == device_bytes_at_last_read_;
}

bool local_tcp_client::device_silence_counts() const
{
    // Once a drain has begun, nothing is left to count.
    return running_ && app_ended_ && !unbound_ && !delay_stop_marked_ && (stun_ || turn_) && cache_taken_ &&
           cache_.empty() && drain_waiters_.empty() && !app_blocked();
}

void local_tcp_client::update_app_end_quiet()
{
    if (!device_silence_counts()) {
        if (quiet_counting_) {
            quiet_counting_ = false;
            boost::system::error_code ignored;
            quiet_timer_.cancel(ignored);
        }
        return;
    }
    if (quiet_counting_)
        return;
    quiet_counting_ = true;
    quiet_since_ = std::chrono::steady_clock::now();
    arm(quiet_timer_, quiet_since_ + app_end_quiet_limit, &local_tcp_client::on_app_end_quiet);
}

void local_tcp_client::arm(boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point at,
                           void (local_tcp_client::*on)(const boost::system::error_code&))
{
    timer.expires_at(at);
    auto self = shared_as<local_tcp_client>();
    timer.async_wait(context().in_run([self, on](const boost::system::error_code& ec) { ((*self).*on)(ec); }));
}

void local_tcp_client::on_app_end_quiet(const boost::system::error_code& ec)
{
    // A wait that ended after its count stopped, or that a later one replaced, decides nothing.
    if (ec || !quiet_counting_ || !running_)
        return;
    const auto due = quiet_since_ + app_end_quiet_limit;
    if (std::chrono::steady_clock::now() < due) {
        arm(quiet_timer_, due, &local_tcp_client::on_app_end_quiet);
        return;
    }
    write_log(spdlog::level::info, "[{}] <app_end_quiet>, nothing_from_the_device_for {} ms, close",
              app_end_quiet_limit.count());
    quiet_counting_ = false;
    delay_stop_in_loop("application_ended_and_device_quiet");
}

void local_tcp_client::stop_in_loop()
{
    boost::system::error_code ignored;
    delay_timer_.cancel(ignored);
    opening_timer_.cancel(ignored);
    quiet_timer_.cancel(ignored);
    ack_timer_.cancel(ignored);
    look_timer_.cancel(ignored);
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    stun_.reset();
    turn_.reset();
    cache_.clear();
    cache_bytes_ = 0;
    send_buf_.clear();
    queued_bytes_ = 0;
    sync_budget();
    if (budget_)
        budget_->close(budget_account_);
    // Paths waiting for this queue to drain must not wait for ever.
    auto waiters = std::move(drain_waiters_);
    drain_waiters_.clear();
    for (auto& wake : waiters)
        wake();
}

int local_tcp_client::handle_net_status(client_status status)
{
    if (status == client_status::send_ready) {
        boost::system::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec)
            peer_port_ = peer.port();
        return 0;
    }
    if (status != client_status::close || close_reported_)
        return 0;
    close_reported_ = true;
    write_log(spdlog::level::info, "[{}], call close");
    boost::system::error_code ignored;
    delay_timer_.cancel(ignored);
    auto front = parent_as<session_p2p>();
    if (!front) {
        write_log(spdlog::level::info, "[{}] <handle_net_status>, status:{}, parent_is_null", "close");
        return vq_p2p_fail;
    }
    // Only a connection that reported itself has a task to end.
    const int ret = head_done_ ? front->handle_local_tcp_client_net_status(unique_id(), client_status::close,
                                                                            shared_as<local_tcp_client>(), this,
                                                                            is_conn_, is_stream_, control_text_)
                               : 0;
    write_log(spdlog::level::info, "[{}] <handle_net_status>, status:{}, ret:{}", "close", ret);
    return ret;
}

void local_tcp_client::set_mapping_budget(std::shared_ptr<vq_p2p::mapping_budget> budget)
{
    budget_ = std::move(budget);
    if (budget_)
        budget_account_ = budget_->open();
}

bool local_tcp_client::read_paused() const
{
    // The opening bytes are always read: the budget holds back only what a connection
    // queues beyond its share, and a connection that has not opened queues nothing. One
    // whose path has ended reads nothing more: no path would ever take its bytes.
    return unbound_ || path_blocked_ || (!cache_taken_ && cache_bytes_ >= kPathQueueHighWater) ||
           (head_done_ && budget_holds());
}

bool local_tcp_client::budget_holds() const
{
    return budget_ && budget_->holds(budget_account_);
}

void local_tcp_client::sync_budget()
{
    if (budget_)
        budget_->recharge(budget_account_, queued_bytes_ + cache_bytes_);
}

void local_tcp_client::wait_budget()
{
    if (budget_waiting_ || !budget_ || !running_)
        return;
    std::weak_ptr<local_tcp_client> weak = shared_as<local_tcp_client>();
    // The wake may run on whichever thread lowered the sum: the work goes to the io thread.
    budget_waiting_ = budget_->wait_released(budget_account_, [weak] {
        if (auto self = weak.lock())
            self->context().post([weak] {
                if (auto client = weak.lock())
                    client->on_budget_under();
            });
    });
    if (!budget_waiting_) {
        auto self = shared_as<local_tcp_client>();
        context().post([self] { self->on_budget_under(); });
    }
}

void local_tcp_client::on_budget_under()
{
    budget_waiting_ = false;
    if (!running_)
        return;
    wake_drain_waiters();
    start_read();
    update_app_end_quiet();
}

void local_tcp_client::wake_drain_waiters()
{
    if (drain_waiters_.empty())
        return;
    if (app_blocked()) {
        // Whatever lowers this connection's queue wakes them again; the mapping's budget
        // must be asked to as well when it is what holds them, since it may let go first.
        if (budget_holds())
            wait_budget();
        return;
    }
    auto waiters = std::move(drain_waiters_);
    drain_waiters_.clear();
    for (auto& wake : waiters)
        wake();
    update_app_end_quiet();
}

void local_tcp_client::start_read()
{
    if (!running_ || reading_ || app_ended_)
        return;
    if (read_paused()) {
        if (head_done_ && budget_holds())
            wait_budget();
        look_at_progress();
        return;
    }
    reading_ = true;
    auto self = shared_as<local_tcp_client>();
    socket_.async_read_some(
        boost::asio::buffer(read_buf_),
        context().in_run([self](const boost::system::error_code& ec, std::size_t n) { self->on_read(ec, n); }));
}

void local_tcp_client::on_read(const boost::system::error_code& ec, std::size_t n)
{
    reading_ = false;
    if (!running_)
        return;
    if (ec == boost::asio::error::eof && head_done_) {
        // The application's half-close ends only its sending. Neither path can carry an
        // end of one direction, so nothing is sent for it: the device's answer still
        // comes, and the connection ends with the device's side or at a time-out.
        app_ended_ = true;
        app_ended_at_ = std::chrono::steady_clock::now();
        write_log(spdlog::level::info, "[{}] <on_read>, application_sending_ended, waits_for_the_device");
        update_app_end_quiet();
        return;
    }
    if (ec) {
        stop("<start_session> err", ec, 0, false);
        return;
    }
    last_given_ = std::chrono::steady_clock::now();
    // The application's latest bytes: a device byte from now on answers them, however late
    // the end of stream behind them is read (reading pauses while a path is held back).
    device_bytes_at_last_read_ = device_bytes_;
    // These bytes arrived and are read: their arrival is not news to a later look.
    read_total_ += n;
    seen_.received = std::max(seen_.received, read_total_);
    if (unpacker(read_buf_.data(), n) != 0) {
        stop("<unpacker> err", {}, 0, false);
        return;
    }
    start_read();
}

int local_tcp_client::unpacker(const unsigned char* data, std::size_t n)
{
    // A read in flight when the path ended: nothing will take its bytes.
    if (unbound_)
        return 0;
    if (head_done_) {
        std::uint64_t grown = 0;
        if (vq_p2p::push_joined(cache_, data, n, true, grown) != vq_p2p_success)
            return vq_p2p_alloc_error;
        cache_bytes_ += grown;
        forward();
        sync_budget();
        return 0;
    }
    head_buf_.append(reinterpret_cast<const char*>(data), n);
    std::string text;
    std::size_t used = 0;
    const auto r = parse_local_head(reinterpret_cast<const unsigned char*>(head_buf_.data()), head_buf_.size(), text,
                                    used);
    if (r == local_head_result::too_long) {
        write_log(spdlog::level::err, "[{}] <unpacker>, control head longer than {}", kLocalHeadMaxLength);
        return vq_p2p_fail;
    }
    if (r == local_head_result::need_more)
        return 0;
    head_done_ = true;
    boost::system::error_code ignored;
    opening_timer_.cancel(ignored);
    if (head_buf_.size() > used) {
        buffer rest;
        if (rest.append(head_buf_.data() + used, head_buf_.size() - used) != vq_p2p_success)
            return vq_p2p_alloc_error;
        cache_bytes_ += vq_p2p::push_joined(cache_, std::move(rest), true);
    }
    std::string().swap(head_buf_);
    if (!text.empty()) {
        if (starts_with(text, kStream))
            is_stream_ = true;
        else if (starts_with(text, kConn))
            is_conn_ = true;
        if (text != "empty") {
            control_text_ = text;
            set_log_tag(text);
        }
    }
    const int ret = report_ready();
    if (ret != 0)
        return ret;
    forward();
    sync_budget();
    return 0;
}

int local_tcp_client::report_ready()
{
    write_log(spdlog::level::info, "[{}], user call connect, is_conn:{}, is_stream:{}, remote_port:{}", is_conn_,
              is_stream_, peer_port_);
    auto front = parent_as<session_p2p>();
    if (!front) {
        write_log(spdlog::level::info, "[{}] <unpacker>, status:{}, parent_is_null", "send_ready");
        return vq_p2p_fail;
    }
    const int ret = front->handle_local_tcp_client_net_status(unique_id(), client_status::send_ready,
                                                              shared_as<local_tcp_client>(), this, is_conn_,
                                                              is_stream_, control_text_);
    write_log(spdlog::level::info, "[{}] <unpacker>, status:{}, ret:{}", "send_ready", ret);
    return ret;
}

buffer local_tcp_client::frame_for_relay(const buffer& raw) const
{
    buffer framed;
    append_u8(framed, kDataFrame);
    append_u32le(framed, static_cast<std::uint32_t>(raw.readable_bytes()));
    framed.append(raw.read_begin(), raw.readable_bytes());
    return framed;
}

void local_tcp_client::forward()
{
    if (cache_.empty() || !cache_taken_)
        return;
    buffer_queue out;
    out.swap(cache_);
    cache_bytes_ = 0;
    if (stun_) {
        stun_->send_frame(std::move(out), unique_id());
    } else if (turn_) {
        buffer_queue framed;
        for (const buffer& b : out)
            framed.push_back(frame_for_relay(b));
        turn_->send_frame(std::move(framed));
    } else {
        out.swap(cache_);
        for (const buffer& b : cache_)
            cache_bytes_ += vq_p2p::held_memory(b);
    }
    update_app_end_quiet();
}

buffer_queue local_tcp_client::steal_first_cached_msg(std::string& text)
{
    write_log(spdlog::level::info, "[{}], steal first cached msg");
    if (!control_text_.empty())
        text = control_text_;
    cache_taken_ = true;
    buffer_queue out;
    out.swap(cache_);
    cache_bytes_ = 0;
    if (!stun_ && turn_) {
        buffer_queue framed;
        for (const buffer& b : out)
            framed.push_back(frame_for_relay(b));
        out.swap(framed);
    }
    sync_budget();
    start_read();
    update_app_end_quiet();
    return out;
}

void local_tcp_client::set_path_blocked(bool blocked)
{
    path_blocked_ = blocked;
    if (!blocked)
        start_read();
}

bool local_tcp_client::app_blocked() const
{
    return queued_bytes_ >= kPathQueueHighWater || budget_holds();
}

void local_tcp_client::wait_app_drained(std::function<void()> wake)
{
    if (!running_ || !app_blocked()) {
        wake();
        return;
    }
    drain_waiters_.push_back(std::move(wake));
    if (budget_holds())
        wait_budget();
    update_app_end_quiet();
}

void local_tcp_client::send_in_loop(buffer&& data)
{
    const client_status s = status();
    if (!running_ || (s != client_status::success && s != client_status::send_ready) || data.empty())
        return;
    device_bytes_ += data.readable_bytes();
    // The device answered: its silence counts afresh.
    quiet_since_ = std::chrono::steady_clock::now();
    // The buffer in flight is written as it was handed to the socket: nothing joins it.
    queued_bytes_ += vq_p2p::push_joined(send_buf_, std::move(data), !(writing_ && send_buf_.size() == 1));
    sync_budget();
    if (!writing_)
        write_next();
    update_app_end_quiet();
}

void local_tcp_client::write_next()
{
    if (send_buf_.empty())
        return;
    writing_ = true;
    auto self = shared_as<local_tcp_client>();
    const buffer& front = send_buf_.front();
    // What the kernel takes of each write counts as it is taken: a reader slower than a
    // buffer is never idle.
    socket_.async_write_some(
        boost::asio::buffer(front.read_begin(), front.readable_bytes()),
        context().in_run([self](const boost::system::error_code& ec, std::size_t n) { self->on_written(ec, n); }));
}

void local_tcp_client::on_written(const boost::system::error_code& ec, std::size_t n)
{
    writing_ = false;
    if (!running_)
        return;
    if (ec) {
        stop("<handle_send> err", ec, 0, false);
        return;
    }
    assert(!send_buf_.empty());
    last_taken_ = std::chrono::steady_clock::now();
    written_total_ += n;
    look_at_progress();
    buffer& front = send_buf_.front();
    front.update_read_index(std::min<std::uint64_t>(n, front.readable_bytes()));
    if (!front.empty()) {
        write_next();
        return;
    }
    queued_bytes_ -= std::min(queued_bytes_, vq_p2p::held_memory(front));
    send_buf_.pop_front();
    sync_budget();
    wake_drain_waiters();
    update_app_end_quiet();
    if (send_buf_.empty()) {
        if (delay_stop_marked_)
            stop_once_acknowledged("mark_delay_stop, but_send_buf_is_empty");
        return;
    }
    write_next();
}

bool local_tcp_client::drained()
{
    return send_buf_.empty() && vq_p2p::unacknowledged_bytes(socket_) == 0;
}

void local_tcp_client::stop_once_acknowledged(std::string reason)
{
    // The delay-stop timer ends the wait when the application stops taking bytes.
    auto self = shared_as<local_tcp_client>();
    vq_p2p::when_peer_acknowledged(ack_timer_, socket_, std::chrono::steady_clock::time_point::max(),
                                   [self, reason = std::move(reason)] {
                                       if (self->running_)
                                           self->stop(reason.c_str(), {}, 0, false);
                                   });
}

void local_tcp_client::bind_p2p(std::shared_ptr<turn_path> turn, p2p_bind_type type)
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    if (!running_ || !turn || turn_)
        return;
    std::uint16_t local = 0, remote = 0;
    turn->path_ports(local, remote);
    write_log(spdlog::level::info, "[{}], bind turn:{}, turn-local-remote:[{}-{}]", fmt::ptr(turn->reporter()), local,
              remote);
    turn_ = std::move(turn);
    write_log(spdlog::level::info, "[{}] <bind_p2p>, type:{}", p2p_bind_type_name(type));
    update_app_end_quiet();
}

void local_tcp_client::bind_p2p(std::shared_ptr<stun_path> stun, p2p_bind_type type)
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    if (!running_ || !stun || stun_)
        return;
    std::uint16_t local = 0, peer = 0;
    stun->path_ports(local, peer);
    write_log(spdlog::level::info, "[{}], bind stun:{}, stun-local-remote:[{}-{}]", fmt::ptr(stun->reporter()), local,
              peer);
    stun_ = std::move(stun);
    write_log(spdlog::level::info, "[{}] <bind_p2p>, type:{}", p2p_bind_type_name(type));
    update_app_end_quiet();
}

void local_tcp_client::turn_switch_to_stun()
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    write_log(spdlog::level::info, "[{}], turn_switch_to_stun");
    turn_.reset();
    update_app_end_quiet();
}

void local_tcp_client::unbind_p2p()
{
    assert(context().running_in_this_thread() && "ctx_.running_in_this_thread()");
    if (unbound_)
        return;
    unbound_ = true;
    write_log(spdlog::level::info, "[{}], unbind turn and stun");
    stun_.reset();
    turn_.reset();
    update_app_end_quiet();
    if (!drained())
        delay_stop("unbind_p2p");
    else
        stop("unbind_p2p", {}, 0, false);
    write_log(spdlog::level::info, "[{}] <unbind_p2p>");
}

void local_tcp_client::delay_stop(const char* msg)
{
    std::string text = msg ? msg : "";
    if (context().running_in_this_thread()) {
        delay_stop_in_loop(text);
        return;
    }
    auto self = shared_as<local_tcp_client>();
    context().post([self, text] { self->delay_stop_in_loop(text); });
}

void local_tcp_client::delay_stop_in_loop(const std::string& msg)
{
    write_log(spdlog::level::info, "[{}], delay_stop, msg:{}, send_buf_size:{}", msg, send_buf_.size());
    if (!running_)
        return;
    if (drained()) {
        stop(msg.c_str(), {}, 0, false);
        return;
    }
    delay_stop_marked_ = true;
    // The wait counts from the application's last progress, and at the earliest from now.
    delay_since_ = std::chrono::steady_clock::now();
    arm(delay_timer_, delay_since_ + delay_stop_time, &local_tcp_client::on_delay_stop);
    // Only the application's acknowledgement of what was written is left to wait for.
    if (send_buf_.empty())
        stop_once_acknowledged(msg);
}

void local_tcp_client::on_delay_stop(const boost::system::error_code& ec)
{
    // A wait that a later one replaced, or that the connection's end cancelled, decides nothing.
    if (ec || !running_)
        return;
    // Bytes the application took since the last look: a reader still reading keeps its
    // drain, for as long as it reads.
    refresh_progress();
    const auto now = std::chrono::steady_clock::now();
    const auto due = std::max(delay_since_, last_taken_) + delay_stop_time;
    if (now < due) {
        arm(delay_timer_, due, &local_tcp_client::on_delay_stop);
        return;
    }
    // A reader the kernel will not show may be taking what waits for it, however slowly:
    // its bytes are kept for as long as they wait (the stop of the mapping ends the wait).
    if (waits_for_unseen_reader()) {
        arm(delay_timer_, now + delay_stop_time, &local_tcp_client::on_delay_stop);
        return;
    }
    stop("3s_timeout_for_delay_stop", {}, 0, false);
}

} // namespace vq_p2p_v1
