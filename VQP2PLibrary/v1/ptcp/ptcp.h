#pragma once
// One pseudo-TCP channel (conversation) of a multiplexer (ptcp_io.h): it owns its engine,
// drives the engine's clock with a one-shot timer, keeps the application's pending send
// (the caller's pointer, not a copy) and tracks the state the owner reads. It runs on the
// owner's io thread and tells the multiplexer of its events directly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ptcp/ptcp_loop.h"
#include "core/ptcp/ptcp_state.h"
#include "core/ptcp/segment_batch.h"
#include "core/ptcp/shared_buffer.h"
#include "v1/ptcp/pseudo_tcp.h"
#include "v1/ptcp/ptcp_log.h"

namespace vq_ptcp {

using send_done_fn = std::function<void(bool ok)>;
using send_fn = std::function<void(pj::shared_buffer& packet, send_done_fn done)>;
using send0_fn = std::function<void(std::list<packet_buffer>& packets, send_done_fn done, bool ack_only)>;
using notify_fn = std::function<void(uint32_t conv, ptcp_state event)>;
using nodata_fn = std::function<void(uint32_t conv)>;

class ptcp final : public IPseudoTcpNotify, public std::enable_shared_from_this<ptcp> {
public:
    ptcp(std::shared_ptr<ptcp_loop> loop, uint32_t conv, uint16_t mtu, bool sd_limit, bool zero_copy,
         uint16_t head_size, notify_fn notify, nodata_fn nodata, log_sink sink);
    ~ptcp() override;
    ptcp(const ptcp&) = delete;
    ptcp& operator=(const ptcp&) = delete;

    // 0, or -1 when dead or when the engine dropped the segment.
    int notify_packet(const uint8_t* data, std::size_t len);
    // 1 all queued, 0 the rest waits for room (WRITEABLE follows), -1 refused. The bytes
    // must stay valid and unchanged until the send completed.
    int send(const uint8_t* data, uint32_t len, bool retry);

    ptcp_state get_state() const { return state_; }
    void set_state(ptcp_state s) { state_ = s; }
    uint32_t conv() const { return conv_; }
    bool dead() const { return dead_; }
    bool send_pending() const { return send_total_ != 0; }
    PseudoTcp& engine() { return engine_; }
    const PseudoTcp& engine() const { return engine_; }
    void set_send_cb(send_fn fn) { send_cb_ = std::move(fn); }
    void set_send0_cb(send0_fn fn) { send0_cb_ = std::move(fn); }
    // Owner writes started and not yet completed (with sd_limit).
    void write_started() { ++writes_outstanding_; }
    uint32_t write_done() { return writes_outstanding_ ? --writes_outstanding_ : 0; }
    uint32_t writes_outstanding() const { return writes_outstanding_; }
    // The multiplexer lets go of a conversation that did not close: it goes dead without
    // an event, its callbacks are dropped and its timer stops.
    void release();

    // IPseudoTcpNotify
    void OnTcpOpened() override;
    void OnTcpReadReady() override;
    void OnTcpWriteReady() override;
    void OnTcpClosed() override;
    void OnTcpClockChanged(uint32_t una) override;
    int TcpWritePacket(pj::shared_buffer& packet) override;
    int TcpWritePacket(std::list<packet_buffer>& packets, bool ack_only) override;
    void OnTcpNoData() override;

    void up_clock(int32_t last_timeout, uint32_t last_una);
    void on_timeout(uint64_t generation, int32_t last_timeout, uint32_t last_una);

private:
    template <class... Args>
    void log(const char* func, int line, const char* fmt, Args&&... args);
    void notify(ptcp_state event);

    bool dead_ = false;
    PseudoTcp engine_;
    ptcp_state state_ = ptcp_state::INIT;
    std::shared_ptr<ptcp_loop> loop_;
    std::unique_ptr<ptcp_timer> timer_;
    uint64_t generation_ = 1;
    uint32_t conv_;
    send_fn send_cb_;
    send0_fn send0_cb_;
    notify_fn notify_cb_;
    nodata_fn nodata_cb_;
    bool zero_copy_;
    log_sink sink_;
    // The pending application send: the caller's bytes, their count, how many are queued.
    const uint8_t* send_data_ = nullptr;
    uint32_t send_total_ = 0;
    uint32_t send_queued_ = 0;
    uint32_t writes_outstanding_ = 0;
};

} // namespace vq_ptcp
