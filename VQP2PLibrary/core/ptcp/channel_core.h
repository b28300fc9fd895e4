#pragma once
// What both generations' pseudo-TCP channels (conversations) do alike, written once: own
// the engine and set it up, drive its clock with a one-shot timer, keep the application's
// pending send (the caller's pointer, not a copy) cut into sends of at most one segment,
// hand the engine's segments to the multiplexer, count the owner's writes in flight and
// go quiet when closed or let go.
//
// `Channel` is the generation's channel class, which derives from this one (no virtual
// call on the per-segment path) and from its generation's notice interface. It keeps what
// is its own and this code asks of it:
//   LOG_CONV_GAP                       a space after the conversation tag of a log line
//   write_log_line(sink, line)         (static) where the channel's lines go
//   takes_send(data, len)              a new send of these bytes may start
//   state_on_read_ready(was)           the state when received bytes wait, from `was`
//   after_opened()                     what else an open tells the owner
//   drop_own_callbacks()               lets go of the generation's other callbacks
//   log_timer_refused(last_timeout, last_una)
// `Engine` is the generation's engine; `SendFn` the owner's function for one segment.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/ptcp/log_sink.h"
#include "core/ptcp/ptcp_loop.h"
#include "core/ptcp/ptcp_state.h"
#include "core/ptcp/shared_buffer.h"
#include "core/ptcp/shared_callback.h"

namespace vq_ptcp {

using send_done_fn = std::function<void(bool ok)>;
using notify_fn = std::function<void(uint32_t conv, ptcp_state state)>;

// A log line's body from a run-time format; the format itself when the arguments do not fit.
template <class... Args>
std::string format_log_body(const char* fmt, Args&&... args) {
    try {
        return fmt::format(fmt::runtime(fmt), std::forward<Args>(args)...);
    } catch (const std::exception&) {
        return fmt;
    }
}

template <class Channel, class Engine, class SendFn>
class channel_core {
public:
    channel_core(const channel_core&) = delete;
    channel_core& operator=(const channel_core&) = delete;

    ptcp_state get_state() const { return state_; }
    void set_state(ptcp_state s) { state_ = s; }
    uint32_t conv() const { return conv_; }
    bool is_closed() const { return closed_; }
    bool send_pending() const { return send_total_ != 0; }
    uint64_t timer_generation() const { return generation_; }
    Engine& engine() { return engine_; }
    const Engine& engine() const { return engine_; }
    void set_send_cb(SendFn fn) { send_cb_ = std::move(fn); }

    // Owner writes started and not yet completed (with sd_limit).
    void write_started() { ++writes_outstanding_; }
    uint32_t write_done() { return writes_outstanding_ ? --writes_outstanding_ : 0; }
    uint32_t writes_outstanding() const { return writes_outstanding_; }

    // 0, or -1 after the close or when the engine rejected the segment.
    int notify_packet(const uint8_t* data, std::size_t len) {
        if (closed_) {
            log(__func__, __LINE__, "dead");
            return -1;
        }
        if (!engine_.NotifyPacket(data, len)) {
            log(__func__, __LINE__, "recv err");
            return -1;
        }
        return 0;
    }

    // 1 all queued, 0 the rest waits for room (WRITEABLE follows), -1 refused. The bytes
    // must stay valid and unchanged until the send completed. `resume` goes on with the
    // pending send when room came back.
    int send(const uint8_t* data, uint32_t len, bool resume) {
        if (closed_)
            return -1;
        if (!resume) {
            if (!state_below(state_, ptcp_state::CLOSING)) {
                log(__func__, __LINE__, "_conn_state({}) >= ptcp_state::CLOSING", state_text(state_));
                return -1;
            }
            if (send_total_ != 0) {
                log(__func__, __LINE__, "_send_buf.total_len={}", send_total_);
                return -1;
            }
            if (!self().takes_send(data, len))
                return -1;
            send_data_ = data;
            send_total_ = len;
            send_queued_ = 0;
            if (len != 0 && engine_.snd_free_space() == 0) {
                engine_.arm_write_notify();
                state_ = state_below(state_, ptcp_state::READABLE) ? ptcp_state::WRITING : ptcp_state::READWRITING;
                return 0;
            }
        } else if (send_total_ == 0) {
            return 1;
        }

        while (send_queued_ < send_total_) {
            const uint32_t rest = send_total_ - send_queued_;
            const std::size_t room = engine_.snd_free_space();
            if (room < rest && room < engine_.mss())
                break;
            const int n = engine_.Send(send_data_ + send_queued_, std::min<uint32_t>(rest, engine_.mss()));
            if (n <= 0)
                break;
            send_queued_ += uint32_t(n);
            // The owner's send may fail at once and close the conversation.
            if (closed_)
                return -1;
        }

        const ptcp_state was = state_;
        if (send_queued_ < send_total_) {
            engine_.arm_write_notify();
            if (state_readable(was))
                state_ = ptcp_state::READWRITING;
            else if (state_below(was, ptcp_state::CLOSING))
                state_ = ptcp_state::WRITING;
            return 0;
        }
        send_data_ = nullptr;
        send_total_ = send_queued_ = 0;
        if (state_readable(was))
            state_ = ptcp_state::READWRITE;
        else if (state_below(was, ptcp_state::CLOSING))
            state_ = ptcp_state::WRITEABLE;
        if (state_ == ptcp_state::WRITEABLE || state_ == ptcp_state::READWRITE)
            notify(ptcp_state::WRITEABLE);
        return 1;
    }

    // Starts the close (graceful, or a reset when forced) once; a close under way stays.
    void close(bool force) {
        if (state_below(state_, ptcp_state::CLOSING)) {
            state_ = ptcp_state::CLOSING;
            engine_.Close(force);
        } else {
            log(__func__, __LINE__, "_conn_state={}", state_text(state_));
        }
    }

    // The multiplexer lets go of a conversation that did not close: it goes quiet without
    // an event, its callbacks are dropped and its timer stops.
    void release() {
        if (!closed_)
            log(__func__, __LINE__, "released in state {}", state_text(state_));
        go_quiet();
    }

    // Re-arms the engine's timer for its next deadline (the arguments only tell the log
    // what the previous wait was).
    void up_clock(int32_t last_timeout = 0, uint32_t last_una = 0) {
        timer_->cancel();
        ++generation_;
        if (closed_)
            return;
        int32_t interval = 0;
        engine_.clock_check(loop_->clock().now_ms(), interval);
        if (closed_ || interval == 0)
            return;
        if (interval < 0) {
            self().log_timer_refused(last_timeout, last_una);
            interval = 0;
        }
        std::shared_ptr<Channel> keep = self().weak_from_this().lock();
        if (!keep)
            return; // not held by a shared pointer: nothing may keep it for the wait
        const uint64_t generation = generation_;
        timer_->arm(uint32_t(interval), [keep, generation, interval, last_una]() {
            keep->on_timeout(generation, interval, last_una);
        });
    }

    void on_timeout(uint64_t generation, int32_t last_timeout = 0, uint32_t last_una = 0) {
        if (closed_ || generation != generation_)
            return;
        engine_.NotifyClock(loop_->clock().now_ms());
        up_clock(last_timeout, last_una);
    }

    // Engine notices both generations take alike.
    void OnTcpOpened() {
        if (closed_)
            return;
        up_clock();
        state_ = ptcp_state::OPENED;
        notify(ptcp_state::OPENED);
        self().after_opened();
    }

    void OnTcpReadReady() {
        if (closed_)
            return;
        // A close under way keeps its state.
        if (!state_below(state_, ptcp_state::CLOSING))
            return;
        state_ = Channel::state_on_read_ready(state_);
        notify(ptcp_state::READABLE);
    }

    void OnTcpWriteReady() {
        if (closed_)
            return;
        if (send_total_ != 0)
            send(nullptr, 0, true);
    }

protected:
    template <class... EngineArgs>
    channel_core(std::shared_ptr<ptcp_loop> loop, uint32_t conv, notify_fn notify, log_sink sink,
                 EngineArgs&&... engine_args)
        : engine_(std::forward<EngineArgs>(engine_args)..., &loop->clock()),
          loop_(std::move(loop)),
          timer_(loop_->make_timer()),
          conv_(conv),
          notify_cb_(std::move(notify)),
          sink_(std::move(sink)) {}

    ~channel_core() {
        if (timer_)
            timer_->cancel();
    }

    Channel& self() { return static_cast<Channel&>(*this); }

    // The engine's lines (they carry their conversation tag already) go to this channel's sink.
    void set_up_engine(uint16_t mtu, bool sd_limit, uint16_t head_size) {
        log_sink to = sink_;
        engine_.set_logger(
            [to](const std::string& line) { Channel::write_log_line(to, channel_line("PseudoTcp", 0, line)); });
        engine_.set_head_size(head_size);
        engine_.set_mtu(mtu);
        engine_.set_sd_limit(sd_limit);
        engine_.update_mtu();
    }

    template <class... Args>
    void log(const char* func, int line, const char* fmt, Args&&... args) {
        std::string tag = fmt::format(Channel::LOG_CONV_GAP ? "[conv={}] " : "[conv={}]", conv_);
        Channel::write_log_line(sink_,
                                channel_line(func, line, tag + format_log_body(fmt, std::forward<Args>(args)...)));
    }

    void notify(ptcp_state state) {
        if (notify_cb_) {
            // A copy: the callback may drop this conversation's callbacks while it runs.
            notify_fn fn = notify_cb_;
            fn(conv_, state);
        }
    }

    // Hands one of the engine's segments (or batches) to the owner's function `cb`:
    // 0, or 2 when the conversation is closed or has no such function.
    template <class Fn, class Payload, class... Extra>
    int hand_out(const shared_callback<Fn>& cb, Payload& payload, Extra... extra) {
        if (closed_) {
            log(__func__, __LINE__, "dead");
            return 2;
        }
        if (!cb) {
            log(__func__, __LINE__, "_send_cb=NULL");
            return 2;
        }
        cb(payload, nullptr, extra...);
        return 0;
    }

    // Closed, or let go: no more events, sends or timer.
    void go_quiet() {
        closed_ = true;
        notify_cb_ = nullptr;
        send_cb_ = nullptr;
        self().drop_own_callbacks();
        send_data_ = nullptr;
        send_total_ = send_queued_ = 0;
        ++generation_;
        timer_->cancel();
    }

    // Takes the owner's notify function out (it is called no more).
    notify_fn take_notify() {
        notify_fn fn = std::move(notify_cb_);
        notify_cb_ = nullptr;
        return fn;
    }

    bool closed_ = false;
    Engine engine_;
    ptcp_state state_ = ptcp_state::INIT;
    std::shared_ptr<ptcp_loop> loop_;
    std::unique_ptr<ptcp_timer> timer_;
    uint64_t generation_ = 1;
    uint32_t conv_;
    shared_callback<SendFn> send_cb_;
    notify_fn notify_cb_;
    log_sink sink_;
    // The pending application send: the caller's bytes, their count, how many are queued.
    const uint8_t* send_data_ = nullptr;
    uint32_t send_total_ = 0;
    uint32_t send_queued_ = 0;
    uint32_t writes_outstanding_ = 0;
};

} // namespace vq_ptcp
