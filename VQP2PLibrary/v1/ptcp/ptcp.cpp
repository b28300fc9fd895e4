/*
 * Supplies what this channel does its own way on top of the shared channel core: which sends it
 * takes, the state a read notice leads to, and how the engine's close, clock and no-data events
 * are passed on. Each of those three event handlers returns at once when the channel is already
 * closed, so a late event has no effect.
 */
#include "v1/ptcp/ptcp.h"

namespace vq_ptcp {

#define CONV_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

ptcp::ptcp(std::shared_ptr<ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, bool zero_copy,
           uint16_t head_size, notify_fn notify, nodata_fn nodata, log_sink sink)
    : core(std::move(loop), conv, std::move(notify), std::move(sink), this, conv, zero_copy),
      nodata_cb_(zero_copy ? std::move(nodata) : nodata_fn()),
      zero_copy_(zero_copy) {
    set_up_engine(mtu, sd_limit, head_size);
    CONV_LOG("mtu={}, sd_limit={}, head_size={}, mode={}", mtu, sd_limit, head_size, zero_copy ? "0cp" : "1cp");
}

bool ptcp::takes_send(const uint8_t* data, uint32_t len) {
    // A null pointer passes only with a length of zero; zero-copy mode refuses this kind of send
    // altogether.
    if (zero_copy_ || (data == nullptr && len != 0)) {
        CONV_LOG("send refused: mode {}, {} bytes", zero_copy_ ? "0cp" : "1cp", len);
        return false;
    }
    return true;
}

ptcp_state ptcp::state_on_read_ready(ptcp_state was) {
    // Readability is added to what the state already says about writing: WRITEABLE becomes
    // READWRITE, WRITING becomes READWRITING.
    if (was == ptcp_state::OPENED || was == ptcp_state::WRITEABLE || was == ptcp_state::READWRITE)
        return ptcp_state::READWRITE;
    if (was == ptcp_state::WRITING || was == ptcp_state::READWRITING)
        return ptcp_state::READWRITING;
    return ptcp_state::READABLE;
}

void ptcp::OnTcpClosed() {
    if (closed_)
        return;
    CONV_LOG("OnTcpClosed_(state={})", state_text(state_));
    state_ = ptcp_state::CLOSED;
    notify_fn fn = take_notify();
    go_quiet();
    if (fn)
        fn(conv_, ptcp_state::CLOSED);
}

void ptcp::OnTcpClockChanged(uint32_t una) {
    if (closed_)
        return;
    up_clock(0, una);
}

void ptcp::OnTcpNoData() {
    if (closed_)
        return;
    if (nodata_cb_) {
        // The local copy keeps the function alive if the call itself clears nodata_cb_.
        nodata_fn fn = nodata_cb_;
        fn(conv_);
    }
}

void ptcp::log_timer_refused(int32_t last_timeout, uint32_t last_una) {
    CONV_LOG("timeout = 0, last_timeout={}, last_una={}", last_timeout, last_una);
}

} // namespace vq_ptcp
