#pragma once
// What both generations' pseudo-TCP multiplexers do alike, written once: the table of
// conversations, making an id for an active open, the owner's calls on one conversation
// (send, read, close), handing the conversations' segments to the owner (counting the
// writes in flight with sd_limit), telling the owner of their events (always posted to
// the io thread, never inside a call into the multiplexer) and the stop. Everything runs
// on the owner's io thread, without locks.
//
// `Mux` is the generation's multiplexer class, which derives from this one (no virtual
// call on the per-segment path). It keeps what is its own (making a conversation, taking
// a received batch) and this code asks of it:
//   EMPTY_READ_RESULT        what a read of length 0 returns
//   ID_IN_USE_LOG            the log line of an active open under an id in use
//   NOTICES_END_WITH_RUN     an event still on its way when the multiplexer stops is dropped
//   drop_send_callbacks()    lets go of the owner's send functions at the stop
// `Channel` is the generation's conversation class (core/ptcp/channel_core.h), whose
// static write_log_line(sink, line) takes the multiplexer's lines too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/ptcp/channel_core.h"
#include "core/ptcp/conv_id.h"
#include "core/ptcp/conversation_table.h"
#include "core/ptcp/log_sink.h"
#include "core/ptcp/ptcp_loop.h"
#include "core/ptcp/ptcp_segment.h"
#include "core/ptcp/shared_callback.h"
#include "core/ptcp/ptcp_state.h"

namespace vq_ptcp {

template <class Mux, class Channel>
class mux_core {
public:
    enum run_state : uint8_t { running = 0, stopping = 1, stopped = 2 };
    // Conversations at most: all of them for an active open, and those opened passively.
    static constexpr std::size_t MAX_CONVERSATIONS = 1024;
    static constexpr std::size_t MAX_PASSIVE = 1024;

    mux_core(const mux_core&) = delete;
    mux_core& operator=(const mux_core&) = delete;

    // Where the lines of the multiplexer, its conversations and engines go (tests); by
    // default the generation's log.
    void set_logger(log_sink sink) { sink_ = std::move(sink); }

    // Makes a conversation for an active open (`conv` 0 draws a fresh id); the id, or -1.
    int64_t new_ptcp(uint32_t conv) {
        if (state_ != running) {
            log(__func__, __LINE__, "conv{}, state={}", conv, int(state_));
            return -1;
        }
        if (table_.size() >= MAX_CONVERSATIONS) {
            log(__func__, __LINE__, "_ptcps.size()={}", table_.size());
            return -1;
        }
        if (!data_room()) {
            log(__func__, __LINE__, "mtu={} leaves no data room (head_size={})", mtu_, head_size_);
            return -1;
        }
        if (conv == 0) {
            conv = draw_conv_id([this](uint32_t id) { return table_.contains(id); });
            if (conv == 0) {
                log(__func__, __LINE__, "no conversation id drawn");
                return -1;
            }
        } else if (table_.contains(conv)) {
            // Replacing it would leave the live one sending under the same id.
            log(__func__, __LINE__, Mux::ID_IN_USE_LOG, conv);
            return -1;
        }
        log(__func__, __LINE__, "new ptcp conv{}", conv);
        self().make_conversation(conv, false);
        return int64_t(conv);
    }

    // 1 all queued, 0 the rest waits for room (WRITEABLE follows), -1 refused.
    int send(uint32_t conv, const uint8_t* data, uint32_t len) {
        std::shared_ptr<Channel> c = running_conversation(conv, __func__);
        if (!c)
            return -1;
        const ptcp_state s = c->get_state();
        if (!state_accepts_send(s)) {
            log(__func__, __LINE__, "_ptcps[{}]->get_state()={}", conv, state_text(s));
            return -1;
        }
        return c->send(data, len, false);
    }

    // Bytes read, 0 when nothing is there, -1 refused, EMPTY_READ_RESULT for a read of
    // length 0 (a read with no room would report "nothing left" while data waits).
    int get_data(uint32_t conv, uint8_t* buffer, uint32_t len) {
        if (state_ != running) {
            log(__func__, __LINE__, "conv{}, state={}", conv, int(state_));
            return -1;
        }
        if (len == 0) {
            log(__func__, __LINE__, "conv{}, read size==0", conv);
            return Mux::EMPTY_READ_RESULT;
        }
        std::shared_ptr<Channel> c = running_conversation(conv, __func__);
        if (!c)
            return -1;
        const ptcp_state s = c->get_state();
        if (!state_readable(s) || buffer == nullptr) {
            log(__func__, __LINE__, "_ptcps[{}]->get_state()={}", conv, state_text(s));
            return -1;
        }
        const int n = c->engine().Recv(buffer, len);
        // The engine may have closed inside Recv (the peer closed or reset and all was read).
        if (n <= 0)
            c->set_state(state_after_drained_read(c->get_state()));
        return n;
    }

    int close_ptcp(uint32_t conv, bool force) {
        std::shared_ptr<Channel> c = running_conversation(conv, __func__);
        if (!c)
            return -1;
        log(__func__, __LINE__, "close{} {}", conv, force ? "force" : "!force");
        c->close(force);
        return 0;
    }

    void stop(bool force) {
        if (state_ != running) {
            log(__func__, __LINE__, "state={}", int(state_));
            return;
        }
        std::shared_ptr<Mux> keep = self().weak_from_this().lock();
        state_ = stopping;
        log(__func__, __LINE__, "stop {}", force ? "force" : "!force");
        // A close may end a conversation at once, which may take it out of the table.
        const std::vector<std::shared_ptr<Channel>> all = table_.all();
        for (const std::shared_ptr<Channel>& c : all) {
            c->close(force);
            log(__func__, __LINE__, "close {}", c->conv());
        }
        if (force || (state_ == stopping && table_.empty()))
            stop_();
    }

    // Read-only views for the owner and tests.
    run_state state() const { return state_; }
    std::size_t size() const { return table_.size(); }
    std::size_t passive_count() const { return table_.passive_count(); }
    std::shared_ptr<Channel> find(uint32_t conv) const { return table_.find(conv); }
    std::vector<uint32_t> ids() const { return table_.ids(); }

    // The conversation, while the multiplexer runs; nullptr otherwise, logged under the
    // caller's name.
    std::shared_ptr<Channel> running_conversation(uint32_t conv, const char* caller) {
        if (state_ != running) {
            log(caller, __LINE__, "conv{}, state={}", conv, int(state_));
            return nullptr;
        }
        std::shared_ptr<Channel> c = find(conv);
        if (!c)
            log(caller, __LINE__, "no_conv{}", conv);
        return c;
    }

protected:
    mux_core(std::shared_ptr<ptcp_loop> loop, uint16_t mtu, notify_fn notify, bool sd_limit, uint16_t head_size)
        : loop_(std::move(loop)), mtu_(mtu), head_size_(head_size), notify_cb_(std::move(notify)), sd_limit_(sd_limit) {}

    ~mux_core() {
        log(__func__, __LINE__, "~ptcp_io");
        // Conversations that a pending timer or post still holds go quiet with their owner.
        for (const auto& entry : table_.entries())
            entry.second->release();
    }

    Mux& self() { return static_cast<Mux&>(*this); }

    template <class... Args>
    void log(const char* func, int line, const char* fmt, Args&&... args) {
        Channel::write_log_line(sink_, channel_line(func, line, format_log_body(fmt, std::forward<Args>(args)...)));
    }

    bool data_room() const { return leaves_data_room(mtu_, head_size_); }

    // A conversation's event: a closed one leaves the table (and may end a stop under
    // way); the owner hears of it on the loop. A WRITEABLE of a send that completed at
    // once (1) may still be on its way when the owner's next send returned 0: delivered
    // then, the owner would take it for the completion of that send and reuse bytes the
    // conversation still reads. While a send is pending, WRITEABLE means its completion only.
    void on_notify(uint32_t conv, ptcp_state state) {
        if (state == ptcp_state::CLOSED) {
            if (table_.contains(conv)) {
                log(__func__, __LINE__, "conv{} closed", conv);
                erase(conv);
            }
            if (state_ == stopping && table_.empty())
                stop_();
        }
        if (state_ != running || !notify_cb_)
            return;
        std::weak_ptr<Mux> weak = self().weak_from_this();
        notify_fn fn = notify_cb_;
        loop_->post([weak, fn, conv, state]() {
            auto keep = weak.lock();
            if (!keep || (Mux::NOTICES_END_WITH_RUN && keep->state_ != running))
                return;
            if (state == ptcp_state::WRITEABLE) {
                const auto c = keep->find(conv);
                if (c && c->send_pending())
                    return;
            }
            fn(conv, state);
        });
    }

    // Hands a conversation's segment (or list) to the owner's function `fn`. With sd_limit
    // the write counts as in flight until `on_result(mux, ok)` runs with its completion
    // (posted when the owner completes inside its own call); `on_result` may hold the
    // bytes until then.
    template <class Fn, class Payload, class OnResult, class... Extra>
    void hand_out(uint32_t conv, const shared_callback<Fn>& cb, Payload& payload, OnResult on_result,
                  Extra... extra) {
        if (!cb)
            return;
        const shared_callback<Fn> fn = cb;
        if (!sd_limit_) {
            fn(payload, nullptr, extra...);
            return;
        }
        if (std::shared_ptr<Channel> c = find(conv))
            c->write_started();
        write_completion done(loop_);
        std::weak_ptr<Mux> weak = self().weak_from_this();
        fn(payload,
           done.callback([weak, on_result](bool ok) {
               if (auto keep = weak.lock())
                   on_result(*keep, ok);
           }),
           extra...);
        done.owner_returned();
    }

    // A write's completion: the conversation it leaves, with the writes still in flight in
    // `left`, or nullptr when it is gone or closed; a failed write resets it.
    std::shared_ptr<Channel> settle_write(uint32_t conv, bool ok, uint32_t& left) {
        std::shared_ptr<Channel> c = find(conv);
        if (!c) {
            log(__func__, __LINE__, "no_conv{}", conv);
            return nullptr;
        }
        left = c->write_done();
        if (!ok) {
            log(__func__, __LINE__, "conv{} send err", conv);
            c->close(true);
            return nullptr;
        }
        return c->is_closed() ? nullptr : c;
    }

    void erase(uint32_t conv) {
        std::shared_ptr<Channel> c = table_.take(conv);
        if (!c)
            return;
        // The conversation may be inside its own close: it is let go on the loop.
        loop_->post([c = std::move(c)]() {});
    }

    void stop_() {
        if (state_ == stopped) {
            log(__func__, __LINE__, "state={}", int(state_));
            return;
        }
        state_ = stopped;
        self().drop_send_callbacks();
        notify_cb_ = nullptr;
        typename conversation_table<Channel>::map_type all = table_.take_all();
        for (auto& entry : all)
            entry.second->release();
        // This may run inside a conversation's own call: they are let go on the loop.
        if (!all.empty())
            loop_->post([all = std::move(all)]() {});
        log(__func__, __LINE__, "endof stop()");
    }

    run_state state_ = running;
    conversation_table<Channel> table_;
    std::shared_ptr<ptcp_loop> loop_;
    uint16_t mtu_;
    uint16_t head_size_;
    notify_fn notify_cb_;
    bool sd_limit_;
    log_sink sink_;
};

} // namespace vq_ptcp
