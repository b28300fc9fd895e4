#pragma once
// One pseudo-TCP conversation of the second generation: a reliable ordered byte stream in
// each direction over a lossy, reordering datagram path. The engine never touches a socket
// or a timer: its owner feeds it received segments, calls NotifyClock when the deadline
// from clock_check has passed, and sends the segments the engine hands to its notify
// object. Time is read only through the clock seam. All calls come from one thread.
//
// What both generations do alike is the shared core's; the opening without an exchange,
// the congestion rules, the zero-copy mode and the constants are this generation's own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/ptcp/engine_core.h"
#include "v1/ptcp/ptcp_log.h"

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

class PseudoTcp : public engine_core<PseudoTcp, IPseudoTcpNotify> {
    using core = engine_core<PseudoTcp, IPseudoTcpNotify>;
    friend core;

public:
    enum tcp_state : uint32_t { TCP_LISTEN = 0, TCP_ESTABLISHED = 1, TCP_CLOSED = 2 };

    static constexpr uint32_t RCV_BUF_SIZE = 61440;
    static constexpr uint32_t SND_BUF_SIZE = 92160;
    static constexpr uint32_t DEFAULT_MSS = 272;
    static constexpr uint32_t DEFAULT_MTU = 65535;
    static constexpr uint32_t INITIAL_CWND = 8160;
    static constexpr uint32_t MIN_RTO = 100;
    static constexpr uint32_t INITIAL_RTO = MIN_RTO;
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

    // Rules of this generation the shared core follows: no connect exchange (the first
    // segment from the peer opens); Recv without room reads nothing; the announced window
    // grows back by every byte read. With sd_limit, 1 is no write at the owner, the
    // scheduler's entry notes that more waits, and a transmission while a write is out is
    // left to a later attempt. The window probe is timed for a shut window only.
    static constexpr bool CONNECT_EXCHANGE = false;
    static constexpr int EMPTY_READ_RESULT = 0;
    static constexpr bool REOPEN_WINDOW_ON_READ = false;
    static constexpr bool LOG_CONV_GAP = false;
    static constexpr uint32_t ASYNC_IDLE = 1;
    static constexpr bool MARK_WAITING_EACH_ROUND = false;
    static constexpr bool SKIP_TRANSMIT_WHILE_WRITING = true;
    static constexpr bool PROBE_BELOW_SEGMENT = false;

    // `clock` defaults to the monotonic clock.
    PseudoTcp(IPseudoTcpNotify* notify, uint32_t conv, bool zero_copy, ptcp_clock* clock = nullptr);

    int Connect();
    int Send(const uint8_t* data, std::size_t len);
    void OnAsyncSend(bool ack_only);
    // A copying-mode write of the owner completed (sd_limit): the next may go.
    void OnWriteDone();

private:
    // Hooks of the shared core.
    bool accept_reset(const segment& seg) const { return reset_in_window(seg.seq); }
    void opened_by_segment(bool connect_segment);
    bool writes_bytes() const { return !m_zero_copy; }
    void on_una_advanced(uint32_t una) { maybe_clock_changed(una); }
    bool on_duplicate_ack(uint32_t now);
    uint32_t sendable(const send_room& room) const;
    void data_timed(bool) { maybe_clock_changed(m_snd_una); }
    void clock_changed();
    void write_segment(const segment& header, std::size_t offset, uint32_t len, bool ctrl);
    bool retransmission_due(uint32_t now) const;
    void on_timeout_retransmit();
    void idle_with_data();
    static void overdue(uint32_t) {}

    bool reset_in_window(uint32_t seq) const;
    void maybe_clock_changed(uint32_t una);

    bool m_zero_copy;
    uint32_t m_ts_last_fast_retrans = 0;
};

} // namespace vq_ptcp
