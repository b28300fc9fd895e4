#include "v1/ptcp/ptcp.h"

#include <algorithm>

#include <fmt/format.h>

namespace vq_ptcp {

#define CONV_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

template <class... Args>
void ptcp::log(const char* func, int line, const char* fmt, Args&&... args) {
    std::string body;
    try {
        body = fmt::format(fmt::runtime(fmt), std::forward<Args>(args)...);
    } catch (const std::exception&) {
        body = fmt;
    }
    write_channel_line(sink_, channel_line(func, line, fmt::format("[conv={}]", conv_) + body));
}

ptcp::ptcp(std::shared_ptr<ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, bool zero_copy,
           uint16_t head_size, notify_fn notify, nodata_fn nodata, log_sink sink)
    : engine_(this, conv, zero_copy, &loop->clock()),
      loop_(std::move(loop)),
      timer_(loop_->make_timer()),
      conv_(conv),
      notify_cb_(std::move(notify)),
      nodata_cb_(zero_copy ? std::move(nodata) : nodata_fn()),
      zero_copy_(zero_copy),
      sink_(std::move(sink)) {
    // The engine's own lines carry "[conv=N]" already.
    log_sink to = sink_;
    engine_.set_logger([to](const std::string& line) { write_channel_line(to, channel_line("PseudoTcp", 0, line)); });
    engine_.set_head_size(head_size);
    engine_.set_mtu(mtu);
    engine_.update_mtu();
    engine_.set_sd_limit(sd_limit);
    CONV_LOG("mtu={}, sd_limit={}, head_size={}, mode={}", mtu, sd_limit, head_size, zero_copy ? "0cp" : "1cp");
}

ptcp::~ptcp() {
    if (timer_)
        timer_->cancel();
}

void ptcp::release() {
    if (!dead_)
        CONV_LOG("released in state {}", state_text(state_));
    dead_ = true;
    notify_cb_ = nullptr;
    nodata_cb_ = nullptr;
    send_cb_ = nullptr;
    send0_cb_ = nullptr;
    send_data_ = nullptr;
    send_total_ = send_queued_ = 0;
    ++generation_;
    timer_->cancel();
}

void ptcp::notify(ptcp_state event) {
    if (notify_cb_) {
        // A copy: the callback may drop this conversation's callbacks while it runs.
        notify_fn fn = notify_cb_;
        fn(conv_, event);
    }
}

int ptcp::notify_packet(const uint8_t* data, std::size_t len) {
    if (dead_) {
        CONV_LOG("dead");
        return -1;
    }
    if (!engine_.NotifyPacket(data, len)) {
        CONV_LOG("recv err");
        return -1;
    }
    return 0;
}

int ptcp::send(const uint8_t* data, uint32_t len, bool retry) {
    if (dead_)
        return -1;
    if (!retry) {
        if (!state_below(state_, ptcp_state::CLOSING)) {
            CONV_LOG("_conn_state({}) >= ptcp_state::CLOSING", state_text(state_));
            return -1;
        }
        if (send_total_ != 0) {
            CONV_LOG("_send_buf.total_len={}", send_total_);
            return -1;
        }
        if (zero_copy_ || (data == nullptr && len != 0)) {
            CONV_LOG("send refused: mode {}, {} bytes", zero_copy_ ? "0cp" : "1cp", len);
            return -1;
        }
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
    }

    if (send_queued_ >= send_total_) {
        send_data_ = nullptr;
        send_total_ = send_queued_ = 0;
        const ptcp_state was = state_;
        if (state_readable(was))
            state_ = ptcp_state::READWRITE;
        else if (state_below(was, ptcp_state::CLOSING))
            state_ = ptcp_state::WRITEABLE;
        if (state_ == ptcp_state::READWRITE || state_ == ptcp_state::WRITEABLE)
            notify(ptcp_state::WRITEABLE);
        return 1;
    }
    engine_.arm_write_notify();
    const ptcp_state was = state_;
    if (state_readable(was))
        state_ = ptcp_state::READWRITING;
    else if (state_below(was, ptcp_state::CLOSING))
        state_ = ptcp_state::WRITING;
    return 0;
}

void ptcp::OnTcpOpened() {
    if (dead_)
        return;
    up_clock(0, 0);
    state_ = ptcp_state::OPENED;
    notify(ptcp_state::OPENED);
    OnTcpNoData();
}

void ptcp::OnTcpReadReady() {
    if (dead_)
        return;
    const ptcp_state was = state_;
    // A close under way keeps its state (the engine delivers no data while closing).
    if (!state_below(was, ptcp_state::CLOSING))
        return;
    if (was == ptcp_state::OPENED || was == ptcp_state::WRITEABLE || was == ptcp_state::READWRITE)
        state_ = ptcp_state::READWRITE;
    else if (was == ptcp_state::WRITING || was == ptcp_state::READWRITING)
        state_ = ptcp_state::READWRITING;
    else
        state_ = ptcp_state::READABLE;
    notify(ptcp_state::READABLE);
}

void ptcp::OnTcpWriteReady() {
    if (dead_)
        return;
    if (send_total_ != 0)
        send(nullptr, 0, true);
}

void ptcp::OnTcpClosed() {
    if (dead_)
        return;
    CONV_LOG("OnTcpClosed_(state={})", state_text(state_));
    state_ = ptcp_state::CLOSED;
    dead_ = true;
    notify_fn fn = std::move(notify_cb_);
    notify_cb_ = nullptr;
    nodata_cb_ = nullptr;
    send_cb_ = nullptr;
    send0_cb_ = nullptr;
    send_data_ = nullptr;
    send_total_ = send_queued_ = 0;
    ++generation_;
    timer_->cancel();
    if (fn)
        fn(conv_, ptcp_state::CLOSED);
}

void ptcp::OnTcpClockChanged(uint32_t una) {
    if (dead_)
        return;
    up_clock(0, una);
}

int ptcp::TcpWritePacket(pj::shared_buffer& packet) {
    if (dead_) {
        CONV_LOG("dead");
        return 2;
    }
    if (!send_cb_) {
        CONV_LOG("_send_cb=NULL");
        return 2;
    }
    send_fn fn = send_cb_;
    fn(packet, nullptr);
    return 0;
}

int ptcp::TcpWritePacket(std::list<packet_buffer>& packets, bool ack_only) {
    if (dead_) {
        CONV_LOG("dead");
        return 2;
    }
    if (!send0_cb_) {
        CONV_LOG("_send_cb=NULL");
        return 2;
    }
    send0_fn fn = send0_cb_;
    fn(packets, nullptr, ack_only);
    return 0;
}

void ptcp::OnTcpNoData() {
    if (dead_)
        return;
    if (nodata_cb_) {
        nodata_fn fn = nodata_cb_;
        fn(conv_);
    }
}

void ptcp::up_clock(int32_t last_timeout, uint32_t last_una) {
    timer_->cancel();
    ++generation_;
    if (dead_)
        return;
    int32_t interval = 0;
    engine_.clock_check(loop_->clock().now_ms(), interval);
    if (interval == 0)
        return;
    if (interval < 0) {
        CONV_LOG("timeout = 0, last_timeout={}, last_una={}", last_timeout, last_una);
        interval = 0;
    }
    const uint64_t generation = generation_;
    std::shared_ptr<ptcp> self = weak_from_this().lock();
    if (!self)
        return; // not held by a shared pointer: nothing may keep it for the wait
    timer_->arm(uint32_t(interval), [self, generation, interval, last_una]() {
        self->on_timeout(generation, interval, last_una);
    });
}

void ptcp::on_timeout(uint64_t generation, int32_t last_timeout, uint32_t last_una) {
    if (dead_ || generation != generation_)
        return;
    engine_.NotifyClock(loop_->clock().now_ms());
    up_clock(last_timeout, last_una);
}

} // namespace vq_ptcp
