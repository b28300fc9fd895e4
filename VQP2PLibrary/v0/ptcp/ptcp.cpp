#include "v0/ptcp/ptcp.h"

#include <algorithm>

#include <fmt/format.h>

#include "v0/ptcp/ptcp_log.h"

namespace vq_ptcp_v0 {

#define CONV_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

template <class... Args>
void ptcp::log(const char* func, int line, const char* fmt, Args&&... args) {
    std::string body;
    try {
        body = fmt::format(fmt::runtime(fmt), std::forward<Args>(args)...);
    } catch (const std::exception&) {
        body = fmt;
    }
    write_line(sink_, vq_ptcp::channel_line(func, line, fmt::format("[conv={}] ", conv_) + body));
}

ptcp::ptcp(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
           send_fn send_cb, notify_fn notify, log_sink sink)
    : engine_(this, conv, &loop->clock()),
      loop_(std::move(loop)),
      timer_(loop_->make_timer()),
      conv_(conv),
      _send_cb(std::move(send_cb)),
      notify_cb_(std::move(notify)),
      sink_(std::move(sink)) {
    log_sink to = sink_;
    engine_.set_logger(
        [to](const std::string& line) { write_line(to, vq_ptcp::channel_line("PseudoTcp", 0, line)); });
    engine_.set_head_size(head_size);
    engine_.set_mtu(mtu);
    engine_.set_sd_limit(sd_limit);
    engine_.update_mtu();
    CONV_LOG("mtu={}, sd_limit={}, head_size={}", mtu, sd_limit, head_size);
}

ptcp::~ptcp() {
    if (timer_)
        timer_->cancel();
    CONV_LOG("~ptcp");
}

void ptcp::release() {
    closed_ = true;
    notify_cb_ = nullptr;
    _send_cb = nullptr;
    send_data_ = nullptr;
    total_len_ = sent_ = 0;
    ++generation_;
    timer_->cancel();
}

void ptcp::notify(ptcp_state state) {
    if (notify_cb_) {
        // A copy: the callback may drop this conversation's callbacks while it runs.
        notify_fn fn = notify_cb_;
        fn(conv_, state);
    }
}

int ptcp::connect() {
    if (engine_.Connect() != 0) {
        CONV_LOG("connect err");
        return -1;
    }
    if (!closed_) {
        _conn_state = ptcp_state::CONNECTING;
        up_clock();
    }
    return 0;
}

int ptcp::notify_packet(const uint8_t* data, std::size_t len) {
    if (closed_)
        return -1;
    if (!engine_.NotifyPacket(data, len)) {
        CONV_LOG("recv err");
        return -1;
    }
    return 0;
}

int ptcp::send(const uint8_t* data, uint32_t len, bool resume) {
    if (closed_)
        return -1;
    if (!resume) {
        if (!state_below(_conn_state, ptcp_state::CLOSING)) {
            CONV_LOG("_conn_state({}) >= ptcp_state::CLOSING", state_text(_conn_state));
            return -1;
        }
        if (total_len_ != 0) {
            CONV_LOG("_send_buf.total_len={}", total_len_);
            return -1;
        }
        if (data == nullptr && len != 0)
            return -1;
        send_data_ = data;
        total_len_ = len;
        sent_ = 0;
        if (len != 0 && engine_.snd_free_space() == 0) {
            engine_.arm_write_notify();
            _conn_state = state_below(_conn_state, ptcp_state::READABLE) ? ptcp_state::WRITING : ptcp_state::READWRITING;
            return 0;
        }
    } else if (total_len_ == 0) {
        return 1;
    }

    while (sent_ < total_len_) {
        const uint32_t rest = total_len_ - sent_;
        const std::size_t room = engine_.snd_free_space();
        if (room < rest && room < engine_.mss())
            break;
        const uint32_t chunk = std::min<uint32_t>(rest, engine_.mss());
        if (engine_.Send(send_data_ + sent_, chunk) <= 0)
            break;
        sent_ += chunk;
        if (closed_)
            return -1;
    }

    const ptcp_state was = _conn_state;
    if (sent_ < total_len_) {
        engine_.arm_write_notify();
        if (vq_ptcp::state_readable(was))
            _conn_state = ptcp_state::READWRITING;
        else if (state_below(was, ptcp_state::CLOSING))
            _conn_state = ptcp_state::WRITING;
        return 0;
    }
    send_data_ = nullptr;
    total_len_ = sent_ = 0;
    if (vq_ptcp::state_readable(was))
        _conn_state = ptcp_state::READWRITE;
    else if (state_below(was, ptcp_state::READABLE))
        _conn_state = ptcp_state::WRITEABLE;
    if (_conn_state == ptcp_state::WRITEABLE || _conn_state == ptcp_state::READWRITE)
        notify(ptcp_state::WRITEABLE);
    return 1;
}

void ptcp::close(bool force) {
    if (state_below(_conn_state, ptcp_state::CLOSING)) {
        _conn_state = ptcp_state::CLOSING;
        engine_.Close(force);
    } else {
        CONV_LOG("_conn_state={}", state_text(_conn_state));
    }
}

void ptcp::close_() {
    if (closed_)
        return;
    CONV_LOG("ptcp_io close");
    closed_ = true;
    if (notify_cb_) {
        // Posted: the conversation leaves the map only after the current call returned.
        notify_fn fn = std::move(notify_cb_);
        notify_cb_ = nullptr;
        const uint32_t id = conv_;
        loop_->post([fn, id]() { fn(id, ptcp_state::CLOSED); });
    }
    _send_cb = nullptr;
    send_data_ = nullptr;
    total_len_ = sent_ = 0;
    ++generation_;
    timer_->cancel();
}

void ptcp::OnTcpOpened() {
    if (closed_)
        return;
    up_clock();
    _conn_state = ptcp_state::OPENED;
    notify(ptcp_state::OPENED);
}

void ptcp::OnTcpReadReady() {
    if (closed_)
        return;
    switch (_conn_state) {
    case ptcp_state::WRITING:
        _conn_state = ptcp_state::READWRITING;
        break;
    case ptcp_state::WRITEABLE:
        _conn_state = ptcp_state::READWRITE;
        break;
    case ptcp_state::READABLE:
    case ptcp_state::READWRITING:
    case ptcp_state::READWRITE:
        break;
    case ptcp_state::CLOSING:
    case ptcp_state::CLOSED:
        return; // a close under way keeps its state
    default:
        _conn_state = ptcp_state::READABLE;
        break;
    }
    notify(ptcp_state::READABLE);
}

void ptcp::OnTcpWriteReady() {
    if (closed_)
        return;
    if (total_len_ != 0)
        send(nullptr, 0, true);
}

void ptcp::OnTcpClosed() {
    if (closed_)
        return;
    CONV_LOG("OnTcpClosed_(state={})", state_text(_conn_state));
    _conn_state = ptcp_state::CLOSED;
    close_();
}

void ptcp::OnTcpClockChanged() { up_clock(); }

int ptcp::TcpWritePacket(pj::shared_buffer& packet, bool opening) {
    if (closed_) {
        CONV_LOG("dead");
        return 2;
    }
    if (!_send_cb) {
        CONV_LOG("_send_cb=NULL");
        return 2;
    }
    send_fn fn = _send_cb;
    fn(packet, nullptr, opening);
    return 0;
}

void ptcp::up_clock() {
    if (closed_)
        return;
    timer_->cancel();
    ++generation_;
    int32_t timeout = 0;
    engine_.clock_check(loop_->clock().now_ms(), timeout);
    if (closed_ || timeout == 0)
        return;
    if (timeout < 0) {
        CONV_LOG("timeout = 0 timeout = 0 timeout = 0");
        timeout = 0;
    }
    std::shared_ptr<ptcp> self = weak_from_this().lock();
    if (!self)
        return; // not held by a shared pointer: nothing may keep it for the wait
    const uint64_t generation = generation_;
    timer_->arm(uint32_t(timeout), [self, generation]() { self->on_timeout(generation); });
}

void ptcp::on_timeout(uint64_t generation) {
    if (closed_ || generation != generation_)
        return;
    engine_.NotifyClock(loop_->clock().now_ms());
    up_clock();
}

} // namespace vq_ptcp_v0
