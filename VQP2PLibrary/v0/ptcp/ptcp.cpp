/*
 * Ties the pseudo-TCP engine to its channel: connect starts the engine's opening and then the
 * clock, read readiness moves the channel state, and a close reported by the engine reaches the
 * multiplexer as a posted notice.
 */
#include "v0/ptcp/ptcp.h"

#include "v0/ptcp/ptcp_log.h"

namespace vq_ptcp_v0 {

#define CONV_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

ptcp::ptcp(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
           send_fn send_cb, notify_fn notify, log_sink sink)
    : core(std::move(loop), conv, std::move(notify), std::move(sink), this, conv) {
    send_cb_ = std::move(send_cb);
    set_up_engine(mtu, sd_limit, head_size);
    CONV_LOG("mtu={}, sd_limit={}, head_size={}", mtu, sd_limit, head_size);
}

ptcp::~ptcp() { CONV_LOG("~ptcp"); }

int ptcp::connect() {
    if (engine_.Connect() != 0) {
        CONV_LOG("connect err");
        return -1;
    }
    // Connect already tries to send, so a channel closed during that call must not be put back to
    // CONNECTING.
    if (!closed_) {
        state_ = ptcp_state::CONNECTING;
        up_clock();
    }
    return 0;
}

ptcp_state ptcp::state_on_read_ready(ptcp_state was) {
    // The write half of the state survives: WRITING becomes READWRITING, and a state that already
    // includes reading stays as it is.
    switch (was) {
    case ptcp_state::WRITING: return ptcp_state::READWRITING;
    case ptcp_state::WRITEABLE: return ptcp_state::READWRITE;
    case ptcp_state::READABLE:
    case ptcp_state::READWRITING:
    case ptcp_state::READWRITE: return was;
    default: return ptcp_state::READABLE; // before any send: nothing may go until the bytes are read
    }
}

void ptcp::OnTcpClosed() {
    if (closed_)
        return;
    CONV_LOG("OnTcpClosed_(state={})", state_text(state_));
    state_ = ptcp_state::CLOSED;
    CONV_LOG("ptcp_io close");
    // Posted: the conversation leaves the multiplexer only after the current call returned.
    notify_fn fn = take_notify();
    go_quiet();
    if (fn) {
        // The lambda captures copies and not this, so it can run after the channel is gone.
        const uint32_t id = conv_;
        loop_->post([fn, id]() { fn(id, ptcp_state::CLOSED); });
    }
}

void ptcp::log_timer_refused(int32_t, uint32_t) { CONV_LOG("timeout = 0 timeout = 0 timeout = 0"); }

} // namespace vq_ptcp_v0
