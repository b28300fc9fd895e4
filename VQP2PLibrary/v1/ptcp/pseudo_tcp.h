#pragma once
// One pseudo-TCP conversation of the second generation: a reliable ordered byte stream in
// each direction over a lossy, reordering datagram path. The engine never touches a socket
// or a timer: its owner feeds it received segments, calls NotifyClock when the deadline
// from clock_check has passed, and sends the segments the engine hands to its notify
// object. Time is read only through the clock seam. All calls come from one thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ptcp_core/shared_buffer.h"
#include "ptcp_core/ptcp_clock.h"
#include "v1/ptcp/ptcp_log.h"
#include "ptcp_core/ptcp_segment.h"
#include "ptcp_core/receive_ranges.h"
#include "ptcp_core/ack_buffer.h"
#include "ptcp_core/ring_buffer.h"
#include "ptcp_core/rtt_estimator.h"

namespace vq_ptcp {

// A segment of zero-copy mode: its bytes (head room, header, data) and their count.
struct packet_buffer {
    std::shared_ptr<std::vector<uint8_t>> bytes;
    uint16_t len = 0;
};

class IPseudoTcpNotify {
public:
    virtual void OnTcpOpened() = 0;
    virtual void OnTcpReadReady() = 0;
    virtual void OnTcpWriteReady() = 0;
    virtual void OnTcpClosed() = 0;
    virtual void OnTcpClockChanged(uint32_t una) = 0;
    // Results: 0 success, 2 failure; the engine does not use them.
    virtual int TcpWritePacket(pj::shared_buffer& packet) = 0;
    virtual int TcpWritePacket(std::list<packet_buffer>& packets, bool ack_only) = 0;
    virtual void OnTcpNoData() = 0;
    virtual ~IPseudoTcpNotify() = default;
};

class PseudoTcp {
public:
    enum tcp_state : uint32_t { TCP_LISTEN = 0, TCP_ESTABLISHED = 1, TCP_CLOSED = 2 };
    enum shutdown_mode : uint32_t { SD_NONE = 0, SD_GRACEFUL = 1, SD_FORCEFUL = 2, SD_PASSIVE = 3 };
    enum close_type : uint8_t { CT_RST = 0, CT_RCVRST = 1, CT_ERR = 2, CT_TMOUT = 3, CT_PCLS = 4, CT_GCLS = 5 };
    enum send_flag : uint32_t { no_ack = 0, ack_later = 1, ack_now = 2, reset_close = 3 };

    static constexpr uint32_t RCV_BUF_SIZE = 61440;
    static constexpr uint32_t SND_BUF_SIZE = 92160;
    static constexpr uint32_t DEFAULT_MSS = 272;
    static constexpr uint32_t DEFAULT_MTU = 65535;
    static constexpr uint32_t INITIAL_CWND = 8160;
    static constexpr uint32_t MIN_RTO = 100;
    static constexpr uint32_t MAX_RTO = 60000;
    static constexpr uint32_t LISTEN_MAX_RTO = 1000;
    static constexpr uint32_t BACKOFF_BELOW_RTO = 300;
    static constexpr uint32_t BACKOFF_MIN_XMIT = 4;
    static constexpr uint32_t ACK_DELAY = 100;
    static constexpr int32_t IDLE_INTERVAL = 4000;
    static constexpr int32_t CLOSED_INTERVAL = 60000;
    static constexpr int32_t FIRST_IDLE_INTERVAL = 100;
    static constexpr uint32_t MAX_XMIT_ESTABLISHED = 15;
    static constexpr uint32_t MAX_XMIT_OTHER = 30;
    static constexpr uint32_t PROBE_ABORT = 15000;
    static constexpr uint32_t WRITEABLE_BELOW = (RCV_BUF_SIZE + SND_BUF_SIZE) / 2;
    static constexpr uint32_t KEEPALIVE_PROBE_AT = 450;
    static constexpr uint32_t KEEPALIVE_CLOSE_AT = 454;
    static constexpr uint32_t KEEPALIVE_STEP = 2;
    static constexpr uint32_t RTO_SLACK = 100;

    static constexpr int ERR_WRONG_STATE = 22;
    static constexpr int ERR_WOULD_BLOCK = 35;
    static constexpr int ERR_NOT_CONNECTED = 57;

    // `clock` defaults to the monotonic clock.
    PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, bool zero_copy, ptcp_clock* clock = nullptr);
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
    void OnAsyncSend(bool ack_only);
    // A copying-mode write of the owner completed (sd_limit): the next may go.
    void OnWriteDone();
    // The owner could not queue everything: tell it when room comes back.
    void arm_write_notify() { m_bWriteEnable = true; }

    // Starts this side's send and receive sequence numbers elsewhere than 0 (tests cross
    // the 2^32 wrap with it); only before anything was sent or received.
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
    uint32_t cwnd() const { return m_cwnd; }
    uint32_t slowstart_limit() const { return m_slowstart_limit; }
    uint32_t rx_rto() const { return m_rx_rto; }
    uint32_t srtt() const { return m_rtt.srtt_ms; }
    uint32_t rto_start() const { return m_rto_start; }
    uint8_t dup_acks() const { return m_dup_acks; }
    uint32_t idle_count() const { return m_idle_count; }
    // How often the engine tried to send (owners check that a batch costs one attempt).
    uint64_t send_attempts() const { return m_send_attempts; }
    uint32_t ack_pending_since() const { return m_ack_pending_since; }
    std::size_t rcv_free_space() const { return m_rcv_buf.free_space(); }
    std::size_t rcv_stored() const { return m_rcv_buf.stored(); }
    std::size_t snd_queued() const { return m_sbuf.stored(); }
    std::size_t snd_free_space() const { return m_sbuf.free_space(); }
    std::size_t ooo_ranges() const { return m_rcv_list.count(); }
    uint64_t ooo_bytes() const { return m_rcv_list.bytes(); }
    std::size_t segments_queued() const { return m_slist.size(); }
    uint32_t oldest_xmit() const { return m_slist.empty() ? 0 : m_slist.front().xmit; }
    const char* close_reason() const;
    bool closed_by(close_type t) const { return m_closed && m_close_reason == t; }
    const ack_buffer& ack_pool() const { return m_ack_pool; }

private:
    struct send_segment {
        uint32_t seq = 0;
        uint32_t len = 0;
        uint8_t xmit = 0;
        uint8_t ctrl = 0;
    };

    uint32_t now() { return m_clock->now_ms(); }
    // Times that mark a running timer are never 0 (0 means "not running").
    static uint32_t stamp(uint32_t t) { return t ? t : 1; }
    bool write_outstanding() const { return sd_limit && _async_state != 1; }
    uint32_t hdr() const { return head_size + HEADER_SIZE; }
    uint64_t queued_data_bytes() const;

    bool process(segment& seg);
    bool reset_in_window(uint32_t seq) const;
    bool ack_step(const segment& seg, uint32_t now);
    bool retransmit_oldest(uint32_t now, const char* why);
    uint32_t queue(const uint8_t* data, uint32_t len, bool ctrl);
    bool attemptSend(const char* caller, send_flag flag);
    bool transmit(send_segment& seg, std::size_t position, uint32_t now, bool batch);
    int packet(const char* caller, uint32_t seq, uint8_t flags, std::size_t offset, uint32_t len,
               bool retransmission, bool batch);
    void closedown(close_type reason);
    void maybe_clock_changed(uint32_t una);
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
    ring_buffer m_rcv_buf;

    std::deque<send_segment> m_slist;
    uint32_t m_snd_buf_len = SND_BUF_SIZE;
    uint32_t m_snd_nxt = 0;
    uint32_t m_snd_wnd = 1;
    uint32_t m_last_send_time;
    uint32_t m_snd_una = 0;
    ring_buffer m_sbuf;

    uint32_t m_mss = DEFAULT_MSS;
    uint32_t m_mtu = DEFAULT_MTU;
    uint32_t m_rto_start = 0;
    uint32_t m_echo_ts = 0;
    uint32_t m_ack_sent = 0;
    vq_ptcp::rtt_estimate m_rtt;
    uint32_t m_rx_rto = MIN_RTO;
    uint32_t m_slowstart_limit = RCV_BUF_SIZE;
    uint32_t m_cwnd = INITIAL_CWND;
    uint8_t m_dup_acks = 0;
    uint32_t m_recover_seq = 0;
    uint32_t m_ack_pending_since = 0;
    uint32_t m_ack_delay_ms = ACK_DELAY;
    uint32_t _async_state = 1;
    bool sd_limit = false;
    uint32_t head_size = 0;
    bool m_more_in_batch = false;
    uint64_t m_send_attempts = 0;
    bool m_wnd_update_owed = false;
    ack_buffer m_ack_pool;
    bool m_first_idle = true;
    int32_t m_sched_timeout = 0;
    uint32_t m_idle_count = 0;
    bool m_zero_copy;
    bool m_send_lock = false;
    uint32_t m_ts_last_fast_retrans = 0;
    uint32_t m_sched_time;

    ptcp_clock* m_clock;
    log_sink m_log;
    bool m_closed = false;
    close_type m_close_reason = CT_RST;
};

} // namespace vq_ptcp
