#pragma once
// One pseudo-TCP conversation of the first generation: a reliable ordered byte stream in
// each direction over a lossy datagram path, opened by a three-way exchange of connect
// segments that carry a TCP option list (window scaling). Classic congestion control: a
// time-out halves the threshold and drops the window to one segment. The engine never
// touches a socket or a timer: its owner feeds it received segments, calls NotifyClock
// when the deadline from clock_check has passed and sends what it hands out. Time is read
// only through the clock seam; all calls come from one thread.
//
// It shares the segment layout, the byte ring, the clock seam and the header-block pool
// with the second generation's engine; its states, constants and rules are its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "ptcp_core/shared_buffer.h"
#include "ptcp_core/ptcp_clock.h"
#include "ptcp_core/log_sink.h"
#include "ptcp_core/ptcp_segment.h"
#include "ptcp_core/receive_ranges.h"
#include "ptcp_core/ack_buffer.h"
#include "ptcp_core/ring_buffer.h"
#include "ptcp_core/rtt_estimator.h"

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

class PseudoTcp {
public:
    enum tcp_state : uint32_t {
        TCP_LISTEN = 0,
        TCP_SYN_SENT = 1,
        TCP_SYN_RECEIVED = 2,
        TCP_ESTABLISHED = 3,
        TCP_CLOSED = 4
    };
    enum shutdown_mode : uint32_t { SD_NONE = 0, SD_GRACEFUL = 1, SD_FORCEFUL = 2, SD_PASSIVE = 3 };
    enum close_type : uint8_t { CT_RST = 0, CT_RCVRST = 1, CT_ERR = 2, CT_TMOUT = 3, CT_PCLS = 4, CT_GCLS = 5 };
    enum send_flag : uint32_t { no_ack = 0, ack_later = 1, ack_now = 2, reset_close = 3 };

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
    static constexpr uint32_t WND_SHRINK_LOGGED = 1284;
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

    // `clock` defaults to the monotonic clock.
    PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, ptcp_clock* clock = nullptr);
    ~PseudoTcp();
    PseudoTcp(const PseudoTcp&) = delete;
    PseudoTcp& operator=(const PseudoTcp&) = delete;

    // Set by the owner before use, then update_mtu.
    void set_mtu(uint32_t mtu) { m_mtu = mtu; }
    void set_head_size(uint32_t head_size);
    void set_sd_limit(bool on) { sd_limit = on; }
    void set_more_in_batch(bool on) { m_more_in_batch = on; }
    void set_logger(log_sink sink) { m_log = std::move(sink); }
    void update_mtu();

    int Connect();
    bool NotifyPacket(const uint8_t* data, std::size_t len);
    int Recv(uint8_t* buffer, std::size_t len);
    int Send(const uint8_t* data, std::size_t len);
    void Close(bool force);
    void NotifyClock(uint32_t now);
    bool clock_check(uint32_t now, int32_t& timeout);
    void attemptSend(send_flag flag);

    // Fields the owner writes.
    void arm_write_notify() { m_bWriteEnable = true; }
    uint32_t async_state() const { return _async_state; }
    void set_async_state(uint32_t s) { _async_state = s; }

    // Starts this side's send and receive sequence numbers elsewhere than 0 (tests cross
    // the 2^32 wrap with it); only before anything was queued or received.
    void start_sequences(uint32_t snd, uint32_t rcv);

    // Read-only views for owners and tests.
    uint32_t state() const { return m_state; }
    uint32_t shutdown() const { return m_shutdown; }
    int last_error() const { return m_last_error; }
    uint32_t conv_id() const { return conv; }
    uint32_t mss() const { return m_mss; }
    uint32_t mtu() const { return m_mtu; }
    uint32_t adv_wnd() const { return m_adv_wnd; }
    uint32_t rcv_nxt() const { return m_rcv_nxt; }
    uint32_t snd_nxt() const { return m_snd_nxt; }
    uint32_t snd_una() const { return m_snd_una; }
    uint32_t snd_wnd() const { return m_snd_wnd; }
    uint8_t snd_wscale() const { return m_snd_wscale; }
    uint32_t cwnd() const { return m_cwnd; }
    uint32_t slowstart_limit() const { return m_slowstart_limit; }
    uint32_t rx_rto() const { return m_rx_rto; }
    uint32_t srtt() const { return m_rtt.srtt_ms; }
    uint32_t rto_start() const { return m_rto_start; }
    uint8_t dup_acks() const { return m_dup_acks; }
    uint32_t idle_count() const { return m_idle_count; }
    int32_t cur_timeout() const { return m_cur_timeout; }
    uint32_t ack_pending_since() const { return m_ack_pending_since; }
    std::size_t rcv_free_space() const { return m_rcv_buf.free_space(); }
    std::size_t rcv_stored() const { return m_rcv_buf.stored(); }
    std::size_t snd_capacity() const { return m_sbuf.capacity(); }
    std::size_t snd_queued() const { return m_sbuf.stored(); }
    std::size_t snd_free_space() const { return m_sbuf.free_space(); }
    uint64_t snd_buffered_data() const { return buffered_data(); }
    std::size_t ooo_ranges() const { return m_rcv_list.count(); }
    uint64_t ooo_bytes() const { return m_rcv_list.bytes(); }
    std::size_t segments_queued() const { return m_slist.size(); }
    uint32_t oldest_xmit() const { return m_slist.empty() ? 0 : m_slist.front().xmit; }
    // The largest number of bytes sent and not yet acknowledged so far.
    uint32_t max_in_flight() const { return m_max_in_flight; }
    const char* close_reason() const;
    bool closed_by(close_type t) const { return m_closed && m_close_reason == t; }
    const vq_ptcp::ack_buffer& ack_pool() const { return m_ack_pool; }

private:
    struct send_segment {
        uint32_t seq = 0;
        uint32_t len = 0;
        uint8_t xmit = 0;
        bool ctrl = false;
    };

    uint32_t now() { return m_clock->now_ms(); }
    // Times that mark a running timer are never 0 (0 means "not running").
    static uint32_t stamp(uint32_t t) { return t ? t : 1; }
    uint32_t hdr() const { return head_size + HEADER_SIZE; }
    // The peer's window is under one segment and shorter than the first segment waiting
    // (segments are not split): only a window probe learns of its opening.
    bool window_below_waiting_segment() const;
    uint64_t buffered_data() const;
    uint32_t scaled(uint16_t wnd) const { return uint32_t(wnd) << m_snd_wscale; }

    bool process(vq_ptcp::segment& seg);
    bool control_segment(const vq_ptcp::segment& seg);
    void parse_options(const uint8_t* data, uint32_t len);
    void queue_connect();
    bool ack_step(const vq_ptcp::segment& seg, uint32_t now);
    bool retransmit_first(uint32_t now);
    void establish();
    uint32_t queue(const uint8_t* data, uint32_t len, bool ctrl);
    bool transmit(std::size_t index, uint32_t now);
    void packet(uint32_t seq, uint8_t flags, std::size_t offset, uint32_t len, bool ctrl = false);
    void closedown(close_type reason);
    void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    IPseudoTcpNotify* notify;
    uint32_t m_shutdown = SD_NONE;
    int m_last_error = 0;
    uint32_t m_state = TCP_LISTEN;
    uint32_t conv;
    bool m_bReadNotify = true;
    bool m_bWriteEnable = false;

    vq_ptcp::receive_ranges m_rcv_list;
    uint32_t m_rcv_buf_len = RCV_BUF_SIZE;
    uint32_t m_rcv_nxt = 0;
    uint32_t m_adv_wnd = RCV_BUF_SIZE;
    uint32_t m_lastrecv;
    uint8_t m_rcv_wscale = 0;
    vq_ptcp::ring_buffer m_rcv_buf;

    std::deque<send_segment> m_slist;
    uint32_t m_snd_buf_len = SND_BUF_SIZE;
    uint32_t m_snd_nxt = 0;
    uint32_t m_snd_wnd = 1;
    uint32_t m_last_send_time;
    uint32_t m_snd_una = 0;
    uint8_t m_snd_wscale = 0;
    vq_ptcp::ring_buffer m_sbuf;

    uint32_t m_mss = DEFAULT_MSS;
    uint32_t m_mtu = DEFAULT_MTU;
    uint32_t m_rto_start = 0;
    uint32_t m_echo_ts = 0;
    uint32_t m_ack_sent = 0;
    vq_ptcp::rtt_estimate m_rtt;
    uint32_t m_rx_rto = INITIAL_RTO;
    uint32_t m_slowstart_limit = RCV_BUF_SIZE;
    uint32_t m_cwnd = INITIAL_CWND;
    uint8_t m_dup_acks = 0;
    uint32_t m_recover_seq = 0;
    uint32_t m_ack_pending_since = 0;
    uint32_t m_ack_delay_ms = ACK_DELAY;
    uint32_t _async_state = 0;
    bool sd_limit = false;
    uint32_t head_size = 0;
    bool m_more_in_batch = false;
    bool m_wnd_update_owed = false;
    vq_ptcp::ack_buffer m_ack_pool;
    bool m_first_idle = true;
    int32_t m_cur_timeout = 0;
    uint32_t m_idle_count = 0;

    ptcp_clock* m_clock;
    log_sink m_log;
    bool m_closed = false;
    close_type m_close_reason = CT_RST;
    uint32_t m_max_in_flight = 0;
};

} // namespace vq_ptcp_v0
