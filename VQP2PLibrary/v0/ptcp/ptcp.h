#pragma once
// One first-generation pseudo-TCP channel (conversation) of a multiplexer (ptcp_io.h): it
// owns its engine, drives the engine's clock with a one-shot timer, keeps the
// application's pending send (the caller's pointer, not a copy), cut into sends of one
// segment each, and tracks the state the owner sees. It runs on the owner's io thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/ptcp/ptcp_loop.h"
#include "core/ptcp/ptcp_state.h"
#include "core/ptcp/segment_batch.h"
#include "core/ptcp/shared_buffer.h"
#include "v0/ptcp/pseudo_tcp.h"

namespace vq_ptcp_v0 {

// The conversation states both generations' channels share.
using ptcp_state = vq_ptcp::ptcp_state;
using vq_ptcp::state_below;
using vq_ptcp::state_text;

using send_done_fn = std::function<void(bool ok)>;
// (segment with head room, completion or empty, opening flag of an active connect)
using send_fn = std::function<void(pj::shared_buffer& packet, send_done_fn done, bool opening)>;
using notify_fn = std::function<void(uint32_t conv, ptcp_state state)>;
using vq_ptcp::segment_list;

class ptcp final : public IPseudoTcpNotify, public std::enable_shared_from_this<ptcp> {
public:
    ptcp(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, uint16_t head_size,
         send_fn send_cb, notify_fn notify, log_sink sink);
    ~ptcp() override;
    ptcp(const ptcp&) = delete;
    ptcp& operator=(const ptcp&) = delete;

    int connect();
    // 1 all taken, 0 the rest waits for room (WRITEABLE follows), -1 refused. The bytes
    // must stay valid and unchanged until the send completed.
    int send(const uint8_t* data, uint32_t len, bool resume);
    void close(bool force);
    // 0, or -1 after the close or when the engine rejected the segment.
    int notify_packet(const uint8_t* data, std::size_t len);

    ptcp_state get_state() const { return _conn_state; }
    void set_state(ptcp_state s) { _conn_state = s; }
    uint32_t conv() const { return conv_; }
    bool is_closed() const { return closed_; }
    bool send_pending() const { return total_len_ != 0; }
    uint64_t timer_generation() const { return generation_; }
    PseudoTcp& engine() { return engine_; }
    const PseudoTcp& engine() const { return engine_; }

    // Owner writes started and not yet completed (with sd_limit).
    void write_started() { ++writes_outstanding_; }
    uint32_t write_done() { return writes_outstanding_ ? --writes_outstanding_ : 0; }
    // The multiplexer lets go of a conversation that did not close: it goes quiet without
    // an event, its callbacks are dropped and its timer stops.
    void release();

    // IPseudoTcpNotify
    void OnTcpOpened() override;
    void OnTcpReadReady() override;
    void OnTcpWriteReady() override;
    void OnTcpClosed() override;
    void OnTcpClockChanged() override;
    int TcpWritePacket(pj::shared_buffer& packet, bool opening) override;

    void up_clock();
    void on_timeout(uint64_t generation);

private:
    template <class... Args>
    void log(const char* func, int line, const char* fmt, Args&&... args);
    void notify(ptcp_state state);
    void close_();

    bool closed_ = false;
    PseudoTcp engine_;
    ptcp_state _conn_state = ptcp_state::INIT;
    std::shared_ptr<vq_ptcp::ptcp_loop> loop_;
    std::unique_ptr<vq_ptcp::ptcp_timer> timer_;
    uint64_t generation_ = 1;
    uint32_t conv_;
    send_fn _send_cb;
    notify_fn notify_cb_;
    log_sink sink_;
    const uint8_t* send_data_ = nullptr;
    uint32_t total_len_ = 0;
    uint32_t sent_ = 0;
    uint32_t writes_outstanding_ = 0;
};

} // namespace vq_ptcp_v0
