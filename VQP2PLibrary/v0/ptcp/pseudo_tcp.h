#pragma once
// One pseudo-TCP conversation of the first generation: a reliable ordered byte stream in
// each direction over a lossy datagram path, opened by a three-way exchange of connect
// segments that carry a TCP option list (window scaling). Classic congestion control: a
// time-out halves the threshold and drops the window to one segment. The engine never
// touches a socket or a timer: its owner feeds it received segments, calls NotifyClock
// when the deadline from clock_check has passed and sends what it hands out. Time is read
// only through the clock seam; all calls come from one thread.
//
// What both generations do alike (segment handling, reassembly, acknowledgements, reading,
// closing) is the shared core's; its states, constants, opening and congestion rules are
// its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "core/ptcp/engine_core.h"

namespace vq_ptcp_v0 {

using vq_ptcp::log_sink;
using vq_ptcp::ptcp_clock;

class IPseudoTcpNotify {
public:
    virtual void OnTcpOpened() = 0;
    virtual void OnTcpReadReady() = 0;
    virtual void OnTcpWriteReady() = 0;
    virtual void OnTcpClosed() = 0;
    virtual void OnTcpClockChanged() = 0;
    // `opening` is true for the connect segment sent while opening actively. Results:
    // 0 success, 2 failure; the engine does not use them.
    virtual int TcpWritePacket(pj::shared_buffer& packet, bool opening) = 0;
    virtual ~IPseudoTcpNotify() = default;
};

class PseudoTcp : public vq_ptcp::engine_core<PseudoTcp, IPseudoTcpNotify> {
    using core = vq_ptcp::engine_core<PseudoTcp, IPseudoTcpNotify>;
    friend core;

public:
    enum tcp_state : uint32_t {
        TCP_LISTEN = 0,
        TCP_SYN_SENT = 1,
        TCP_SYN_RECEIVED = 2,
        TCP_ESTABLISHED = 3,
        TCP_CLOSED = 4
    };

    static constexpr uint32_t HEADER_SIZE = vq_ptcp::HEADER_SIZE;
    static constexpr uint32_t MAX_PACKET = vq_ptcp::MAX_PACKET;
    static constexpr uint32_t RCV_BUF_SIZE = 61440;
    static constexpr uint32_t SND_BUF_SIZE = 92160;
    static constexpr uint32_t DEFAULT_MSS = 272;
    static constexpr uint32_t INITIAL_CWND = 544;
    static constexpr uint32_t DEFAULT_MTU = 65535;
    static constexpr uint32_t CONNECT_SND_WND = 61440;
    static constexpr uint32_t INITIAL_RTO = 1000;
    static constexpr uint32_t MIN_RTO = 250;
    static constexpr uint32_t MAX_RTO = 60000;
    static constexpr uint32_t OPENING_MAX_RTO = 1000;
    static constexpr uint32_t ACK_DELAY = 100;
    static constexpr uint32_t MAX_XMIT_ESTABLISHED = 15;
    static constexpr uint32_t MAX_XMIT_OTHER = 30;
    static constexpr uint32_t PROBE_ABORT = 15000;
    static constexpr int32_t IDLE_INTERVAL = 4000;
    static constexpr int32_t CLOSED_INTERVAL = 60000;
    static constexpr int32_t FIRST_IDLE_INTERVAL = 500;
    static constexpr uint32_t KEEPALIVE_STEP = 2;
    static constexpr uint32_t KEEPALIVE_PROBE_AT = 450;
    static constexpr uint32_t KEEPALIVE_CLOSE_AT = 454;
    static constexpr uint32_t WRITEABLE_BELOW = (RCV_BUF_SIZE + SND_BUF_SIZE) / 2;
    // Window scales above this shift a 16-bit window past 2^30 (TCP's own cap).
    static constexpr uint8_t MAX_WSCALE = 14;

    // Control payload: the connect code and the TCP option kinds read from it.
    static constexpr uint8_t CTL_CONNECT = 0;
    static constexpr uint8_t OPT_EOL = 0;
    static constexpr uint8_t OPT_NOOP = 1;
    static constexpr uint8_t OPT_MSS = 2;
    static constexpr uint8_t OPT_WND_SCALE = 3;

    static constexpr int ERR_WRONG_STATE = 22;
    static constexpr int ERR_WOULD_BLOCK = 35;
    static constexpr int ERR_NOT_CONNECTED = 57;

    // Rules of this generation the shared core follows: connect segments open the
    // conversation; Recv without room is refused; after a read the announced window grows
    // back only by a useful step (half the ring or a segment). With sd_limit, 0 is no
    // write at the owner, and every round of the scheduler notes that more waits; a
    // transmission goes whatever is at the owner. The window probe is due at the same
    // moment for a window that is shut and for one under the waiting segment (segments go
    // whole): waiting for the idle tick instead stalls a sender whose peer announces no
    // opening of a window that was not 0.
    static constexpr bool CONNECT_EXCHANGE = true;
    static constexpr int EMPTY_READ_RESULT = -1;
    static constexpr bool REOPEN_WINDOW_ON_READ = true;
    static constexpr bool LOG_CONV_GAP = true;
    static constexpr uint32_t ASYNC_IDLE = 0;
    static constexpr bool MARK_WAITING_EACH_ROUND = true;
    static constexpr bool SKIP_TRANSMIT_WHILE_WRITING = false;
    static constexpr bool PROBE_BELOW_SEGMENT = true;

    // `clock` defaults to the monotonic clock.
    PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, ptcp_clock* clock = nullptr);

    int Connect();
    int Send(const uint8_t* data, std::size_t len);
    using core::attemptSend;

    // Fields the owner writes.
    uint32_t async_state() const { return _async_state; }
    void set_async_state(uint32_t s) { _async_state = s; }

    // Read-only views of this generation's own, for owners and tests.
    uint8_t snd_wscale() const { return m_snd_wscale; }
    int32_t cur_timeout() const { return m_sched_timeout; }
    std::size_t snd_capacity() const { return m_sbuf.capacity(); }
    uint64_t snd_buffered_data() const { return queued_data_bytes(); }

private:
    // Hooks of the shared core.
    static bool accept_reset(const vq_ptcp::segment&) { return true; }
    bool control_segment(const vq_ptcp::segment& seg);
    void opened_by_segment(bool connect_segment);
    static bool writes_bytes() { return true; }
    void on_una_advanced(uint32_t) {}
    bool on_duplicate_ack(uint32_t now);
    uint32_t sendable(const send_room& room) const;
    void data_timed(bool timer_started);
    void clock_changed();
    void write_segment(const vq_ptcp::segment& header, std::size_t offset, uint32_t len, bool ctrl);
    bool retransmission_due(uint32_t now);
    void on_timeout_retransmit();
    void idle_with_data();
    void overdue(uint32_t now);

    void parse_options(const uint8_t* data, uint32_t len);
    void queue_connect();
    void establish();
};

} // namespace vq_ptcp_v0
