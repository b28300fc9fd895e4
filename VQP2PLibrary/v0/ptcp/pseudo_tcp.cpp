#include "v0/ptcp/pseudo_tcp.h"

#include <algorithm>

namespace vq_ptcp_v0 {

using vq_ptcp::seq_diff;

PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify_, uint32_t conv_, ptcp_clock* clock) : core(notify_, conv_, clock) {}

void PseudoTcp::establish() {
    m_state = TCP_ESTABLISHED;
    log("State: TCP_ESTABLISHED");
    update_mtu();
    if (notify)
        notify->OnTcpOpened();
}

// ---------------------------------------------------------------------------------------
// Opening

int PseudoTcp::Connect() {
    if (!listening_for_connect())
        return -1;
    m_state = TCP_SYN_SENT;
    log(" State: TCP_SYN_SENT");
    queue_connect();
    attemptSend(no_ack);
    return 0;
}

void PseudoTcp::queue_connect() {
    const uint8_t payload[4] = {CTL_CONNECT, OPT_WND_SCALE, 1, m_rcv_wscale};
    // The connect goes out before the peer has announced any window.
    m_snd_wnd = CONNECT_SND_WND;
    queue(payload, sizeof payload, true);
}

void PseudoTcp::parse_options(const uint8_t* data, uint32_t len) {
    bool window_scale = false;
    uint32_t i = 0;
    while (i < len) {
        const uint8_t kind = data[i++];
        if (kind == OPT_EOL)
            break;
        if (kind == OPT_NOOP)
            continue;
        // Every other kind has a length byte and that many value bytes.
        if (i >= len || data[i] > len - i - 1) {
            log("Invalid option length received.");
            return;
        }
        const uint8_t opt_len = data[i++];
        if (kind == OPT_WND_SCALE) {
            if (opt_len == 1) {
                m_snd_wscale = std::min<uint8_t>(data[i], MAX_WSCALE);
                window_scale = true;
            } else {
                log("Invalid window scale option received.");
            }
        } else if (kind == OPT_MSS) {
            log("Peer specified MSS option which is not supported.");
        }
        i += opt_len;
    }
    if (!window_scale)
        log("Peer doesn't support window scaling");
}

// A received control segment (the caller checked the flag). False rejects the segment.
bool PseudoTcp::control_segment(const vq_ptcp::segment& seg) {
    if (seg.len == 0) {
        log("Missing control code");
        return false;
    }
    if (seg.data[0] != CTL_CONNECT) {
        log("Unknown control code:%u", seg.data[0]);
        return false;
    }
    parse_options(seg.data + 1, seg.len - 1);
    switch (m_state) {
    case TCP_LISTEN:
        m_state = TCP_SYN_RECEIVED;
        log("State: TCP_SYN_RECEIVED");
        queue_connect();
        break;
    case TCP_SYN_RECEIVED:
        log("State: TCP_SYN_RECEIVED AGAIN");
        queue_connect();
        break;
    case TCP_SYN_SENT:
        establish();
        break;
    default:
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Receiving

void PseudoTcp::opened_by_segment(bool connect_segment) {
    if (m_state == TCP_SYN_RECEIVED && !connect_segment)
        establish();
}

// Congestion rules on a duplicate acknowledgement (the core counted it): the third
// starts a fast recovery, each further one lets one more segment out.
bool PseudoTcp::on_duplicate_ack(uint32_t t) {
    if (m_dup_acks == 3) {
        if (!retransmit_oldest(t))
            return false;
        if (m_sched_timeout > 0 && uint32_t(m_sched_timeout) > 2 * m_rx_rto) {
            log("reset_clock m_cur_timeout=%d, m_rx_rto=%u", m_sched_timeout, m_rx_rto);
            clock_changed();
        }
        m_recover_seq = m_snd_nxt;
        m_slowstart_limit = vq_ptcp::core_max32((m_snd_nxt - m_snd_una) / 2, 2 * m_mss);
        m_cwnd = m_slowstart_limit + 3 * m_mss;
    } else if (m_dup_acks > 3) {
        m_cwnd += m_mss;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Sending

int PseudoTcp::Send(const uint8_t* data, std::size_t len) {
    if (len > m_mss) {
        log("pack length more than mss");
        return -1;
    }
    if (!established_for_send() || (data == nullptr && len != 0))
        return -1;
    return queue_and_send(data, uint32_t(len));
}

// Segments are sent whole: one that the usable window does not admit waits, and a window
// less than a quarter used waits for more (against silly windows).
uint32_t PseudoTcp::sendable(const send_room& room) const {
    uint32_t available = uint32_t(std::min<uint64_t>(m_mss, room.waiting));
    if (available > room.usable)
        available = uint64_t(room.usable) * 4 < room.window ? 0 : room.usable;
    if (available != 0 && (room.first_unsent == m_slist.size() || m_slist[room.first_unsent].len > available))
        available = 0;
    return available;
}

// A data segment started the retransmission timer while the owner's clock waits for an
// idle tick: the owner asks for the clock again.
void PseudoTcp::data_timed(bool timer_started) {
    if (timer_started && m_sched_timeout == IDLE_INTERVAL)
        clock_changed();
}

void PseudoTcp::clock_changed() {
    if (notify)
        notify->OnTcpClockChanged();
}

void PseudoTcp::write_segment(const vq_ptcp::segment& header, std::size_t offset, uint32_t len, bool ctrl) {
    pj::shared_buffer block = framed_block(header, offset, len);
    bool opening = false;
    if (ctrl && m_state == TCP_SYN_SENT) {
        log("send SYN");
        opening = true;
    } else if (ctrl && m_state == TCP_SYN_RECEIVED) {
        log("send SYNACK");
    } else if (!len && header.seq == 4 && m_rcv_nxt == 4) {
        log("send ACK");
    }
    if (notify)
        notify->TcpWritePacket(block, opening);
}

// ---------------------------------------------------------------------------------------
// Clock

// The retransmission timer: with nothing left to time it stops; a time-out of exactly the
// minimum first becomes twice that without a retransmission.
bool PseudoTcp::retransmission_due(uint32_t t) {
    if (m_slist.empty()) {
        m_rto_start = 0;
        return false;
    }
    if (m_rx_rto == MIN_RTO) {
        m_rx_rto = 2 * MIN_RTO;
        return false;
    }
    if (seq_diff(m_rto_start + m_rx_rto, t) > 0)
        return false;
    const send_segment& first = m_slist.front();
    log("timeout retransmit%u,xmit=%u,rto=%u, timeout=%d, %u-%u=%d", first.seq, first.xmit, m_rx_rto, m_sched_timeout,
        t, m_rto_start, seq_diff(t, m_rto_start));
    return true;
}

// Classic back-off: the threshold halves to half what is in flight, the window drops to
// one segment and the time-out doubles (capped lower while opening).
void PseudoTcp::on_timeout_retransmit() {
    const uint32_t in_flight = m_snd_nxt - m_snd_una;
    m_slowstart_limit = vq_ptcp::core_max32(in_flight / 2, 2 * m_mss);
    log("m_cwnd%u->%u", m_cwnd, m_mss);
    m_cwnd = m_mss;
    m_rx_rto = vq_ptcp::core_min32(2 * m_rx_rto, m_state == TCP_ESTABLISHED ? MAX_RTO : OPENING_MAX_RTO);
}

void PseudoTcp::idle_with_data() {
    log("4000 %zu in buffer, m_snd_una=%u, m_snd_nxt=%u,%u, ", m_sbuf.stored(), m_snd_una, m_snd_nxt, m_snd_wnd);
}

void PseudoTcp::overdue(uint32_t t) {
    if (m_rto_start != 0 && seq_diff(m_rto_start + m_rx_rto, t) < 0)
        log("%u+%u=%u -%u=%d", m_rto_start, m_rx_rto, m_rto_start + m_rx_rto, t, seq_diff(m_rto_start + m_rx_rto, t));
}

} // namespace vq_ptcp_v0
