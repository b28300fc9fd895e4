#pragma once
// One pseudo-TCP channel (conversation) of a multiplexer (ptcp_io.h): the shared channel
// (core/ptcp/channel_core.h) over the second generation's engine. Its own are the
// zero-copy mode (segment lists and the nodata notice), the state a read-ready notice
// leads to, and a close that tells the multiplexer directly. It runs on the owner's io
// thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ptcp/channel_core.h"
#include "core/ptcp/ptcp_loop.h"
#include "core/ptcp/ptcp_state.h"
#include "core/ptcp/segment_batch.h"
#include "core/ptcp/shared_buffer.h"
#include "v1/ptcp/pseudo_tcp.h"
#include "v1/ptcp/ptcp_log.h"

namespace vq_ptcp {

using send_fn = std::function<void(pj::shared_buffer& packet, send_done_fn done)>;
using send0_fn = std::function<void(std::list<packet_buffer>& packets, send_done_fn done, bool ack_only)>;
using nodata_fn = std::function<void(uint32_t conv)>;

class ptcp final : public IPseudoTcpNotify,
                   public channel_core<ptcp, PseudoTcp, send_fn>,
                   public std::enable_shared_from_this<ptcp> {
    using core = channel_core<ptcp, PseudoTcp, send_fn>;
    friend core;

public:
    // Where the lines of the channel and its multiplexer go.
    static void write_log_line(const log_sink& sink, const std::string& line) { write_channel_line(sink, line); }

    ptcp(std::shared_ptr<ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, bool zero_copy,
         uint16_t head_size, notify_fn notify, nodata_fn nodata, log_sink sink);

    bool dead() const { return closed_; }
    void set_send0_cb(send0_fn fn) { send0_cb_ = std::move(fn); }

    // IPseudoTcpNotify
    void OnTcpOpened() override { core::OnTcpOpened(); }
    void OnTcpReadReady() override { core::OnTcpReadReady(); }
    void OnTcpWriteReady() override { core::OnTcpWriteReady(); }
    void OnTcpClosed() override;
    void OnTcpClockChanged(uint32_t una) override;
    int TcpWritePacket(pj::shared_buffer& packet) override { return hand_out(send_cb_, packet); }
    int TcpWritePacket(std::list<packet_buffer>& packets, bool ack_only) override {
        return hand_out(send0_cb_, packets, ack_only);
    }
    void OnTcpNoData() override;

private:
    static constexpr bool LOG_CONV_GAP = false;
    bool takes_send(const uint8_t* data, uint32_t len);
    static ptcp_state state_on_read_ready(ptcp_state was);
    void after_opened() { OnTcpNoData(); }
    void drop_own_callbacks() {
        nodata_cb_ = nullptr;
        send0_cb_ = nullptr;
    }
    void log_timer_refused(int32_t last_timeout, uint32_t last_una);

    shared_callback<send0_fn> send0_cb_;
    nodata_fn nodata_cb_;
    bool zero_copy_;
};

} // namespace vq_ptcp
