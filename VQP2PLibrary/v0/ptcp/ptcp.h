#pragma once
// One first-generation pseudo-TCP channel (conversation) of a multiplexer (ptcp_io.h):
// the shared channel (core/ptcp/channel_core.h) over the first generation's engine. Its
// own are the active connect, the state a read-ready notice leads to, and a close that
// tells the multiplexer through the loop. It runs on the owner's io thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ptcp/channel_core.h"
#include "core/ptcp/ptcp_loop.h"
#include "core/ptcp/ptcp_state.h"
#include "core/ptcp/segment_batch.h"
#include "core/ptcp/shared_buffer.h"
#include "v0/ptcp/pseudo_tcp.h"
#include "v0/ptcp/ptcp_log.h"

namespace vq_ptcp_v0 {

// The conversation states both generations' channels share.
using ptcp_state = vq_ptcp::ptcp_state;
using vq_ptcp::state_below;
using vq_ptcp::state_text;

using vq_ptcp::notify_fn;
using vq_ptcp::send_done_fn;
// (segment with head room, completion or empty, opening flag of an active connect)
using send_fn = std::function<void(pj::shared_buffer& packet, send_done_fn done, bool opening)>;
using vq_ptcp::segment_list;

class ptcp final : public IPseudoTcpNotify,
                   public vq_ptcp::channel_core<ptcp, PseudoTcp, send_fn>,
                   public std::enable_shared_from_this<ptcp> {
    using core = vq_ptcp::channel_core<ptcp, PseudoTcp, send_fn>;
    friend core;

public:
    // Where the lines of the channel and its multiplexer go.
    static void write_log_line(const log_sink& sink, const std::string& line) { write_line(sink, line); }

    ptcp(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
         send_fn send_cb, notify_fn notify, log_sink sink);
    ~ptcp() override;

    int connect();

    // IPseudoTcpNotify
    void OnTcpOpened() override { core::OnTcpOpened(); }
    void OnTcpReadReady() override { core::OnTcpReadReady(); }
    void OnTcpWriteReady() override { core::OnTcpWriteReady(); }
    void OnTcpClosed() override;
    void OnTcpClockChanged() override { up_clock(); }
    int TcpWritePacket(pj::shared_buffer& packet, bool opening) override { return hand_out(send_cb_, packet, opening); }

private:
    static constexpr bool LOG_CONV_GAP = true;
    static bool takes_send(const uint8_t* data, uint32_t len) { return data != nullptr || len == 0; }
    static ptcp_state state_on_read_ready(ptcp_state was);
    void after_opened() {}
    void drop_own_callbacks() {}
    void log_timer_refused(int32_t, uint32_t);
};

} // namespace vq_ptcp_v0
