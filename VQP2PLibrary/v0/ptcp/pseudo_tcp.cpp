#include "v0/ptcp/pseudo_tcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace vq_ptcp_v0 {

using vq_ptcp::FLAG_CTL;
using vq_ptcp::FLAG_RST;
using vq_ptcp::FLAG_RTX;
using vq_ptcp::seq_before;
using vq_ptcp::seq_before_eq;
using vq_ptcp::seq_diff;

namespace {

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

} // namespace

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
    if (m_state != TCP_LISTEN) {
        m_last_error = ERR_WRONG_STATE;
        log("conn fail: m_state(%u) != TCP_LISTEN", m_state);
        return -1;
    }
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
        if (m_cur_timeout > 0 && uint32_t(m_cur_timeout) > 2 * m_rx_rto) {
            log("reset_clock m_cur_timeout=%d, m_rx_rto=%u", m_cur_timeout, m_rx_rto);
            if (notify)
                notify->OnTcpClockChanged();
        }
        m_recover_seq = m_snd_nxt;
        m_slowstart_limit = max32((m_snd_nxt - m_snd_una) / 2, 2 * m_mss);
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
    if (m_state != TCP_ESTABLISHED) {
        m_last_error = ERR_NOT_CONNECTED;
        log("conn fail: m_state(%u) != TCP_ESTABLISHED", m_state);
        return -1;
    }
    if (data == nullptr && len != 0)
        return -1;
    if (m_sbuf.free_space() == 0) {
        m_bWriteEnable = true;
        m_last_error = ERR_WOULD_BLOCK;
        log("m_sbuf full");
        return 0;
    }
    if (len == 0)
        return 0;
    const uint32_t n = queue(data, uint32_t(len), false);
    // With a segment at the socket this only marks that more waits (the completion then
    // sends it); skipping it would leave the bytes queued until the peer sends something.
    attemptSend(no_ack);
    return int(n);
}

void PseudoTcp::attemptSend(send_flag flag) {
    const uint32_t t = now();
    if (sd_limit && flag == no_ack && _async_state != 0) {
        _async_state = 2;
        return;
    }
    if (flag == reset_close) {
        packet(m_snd_nxt, FLAG_RST, 0, 0);
        closedown(CT_RST);
        log("closedown");
        return;
    }
    for (;;) {
        if (sd_limit && flag == no_ack && _async_state != 0) {
            _async_state = 2;
            return;
        }
        // Segments are sent whole: one that the usable window does not admit waits (a
        // window less than a quarter used waits for more, against silly windows), and an
        // acknowledgement due goes out bare.
        const send_room room = room_to_send();
        uint32_t available = uint32_t(std::min<uint64_t>(m_mss, room.waiting));
        if (available > room.usable)
            available = uint64_t(room.usable) * 4 < room.window ? 0 : room.usable;
        const std::size_t first_unsent = room.first_unsent;
        if (available != 0 && (first_unsent == m_slist.size() || m_slist[first_unsent].len > available))
            available = 0;

        if (available == 0) {
            if (flag == no_ack)
                return;
            if (flag == ack_now || m_ack_pending_since != 0) {
                packet(m_snd_nxt, 0, 0, 0);
                return;
            }
            m_ack_pending_since = stamp(t);
            if (m_rto_start == 0 && m_snd_wnd != 0 && notify)
                notify->OnTcpClockChanged();
            return;
        }
        if (!transmit(first_unsent, t)) {
            log("transmit failed");
            return;
        }
        if (m_state == TCP_CLOSED)
            return;
        flag = no_ack;
    }
}

bool PseudoTcp::transmit(std::size_t index, uint32_t t) {
    std::size_t offset = 0;
    if (!locate_for_sending(index, offset))
        return false;
    send_segment& seg = m_slist[index];
    const uint32_t len = seg.len;
    const bool first = seg.xmit == 0;
    seg.xmit += 1;
    if (first)
        m_snd_nxt += len;
    m_max_in_flight = max32(m_max_in_flight, m_snd_nxt - m_snd_una);
    packet(seg.seq, uint8_t((seg.ctrl ? FLAG_CTL : 0) | (first ? 0 : FLAG_RTX)), offset, len, seg.ctrl);
    if (m_rto_start == 0) {
        m_rto_start = stamp(t);
        if (len && m_cur_timeout == IDLE_INTERVAL && notify)
            notify->OnTcpClockChanged();
    }
    return true;
}

void PseudoTcp::packet(uint32_t seq, uint8_t flags, std::size_t offset, uint32_t len, bool ctrl) {
    const uint32_t t = now();
    pj::shared_buffer block = framed_block(header_for(seq, flags, t), offset, len);

    bool opening = false;
    if (ctrl && m_state == TCP_SYN_SENT) {
        log("send SYN");
        opening = true;
    } else if (ctrl && m_state == TCP_SYN_RECEIVED) {
        log("send SYNACK");
    } else if (!len && seq == 4 && m_rcv_nxt == 4) {
        log("send ACK");
    }
    if (sd_limit)
        _async_state = len < m_sbuf.stored() ? 2 : 1;
    m_ack_pending_since = 0;
    if (len)
        m_last_send_time = t;
    if (notify)
        notify->TcpWritePacket(block, opening);
}

// ---------------------------------------------------------------------------------------
// Clock

void PseudoTcp::send_bare(uint32_t seq) { packet(seq, 0, 0, 0); }

bool PseudoTcp::clock_check(uint32_t t, int32_t& timeout) {
    // The window probe of NotifyClock is due at the same moment for a window that is shut
    // and for one under the waiting segment (segments go whole): waiting for the idle tick
    // instead stalls a sender whose peer announces no opening of a window that was not 0.
    if (!clock_due(t, timeout, true))
        return false;

    if (timeout == IDLE_INTERVAL) {
        if (m_first_idle) {
            m_first_idle = false;
            timeout = FIRST_IDLE_INTERVAL;
        } else if (m_sbuf.stored() != 0) {
            log("4000 %zu in buffer, m_snd_una=%u, m_snd_nxt=%u,%u, ", m_sbuf.stored(), m_snd_una, m_snd_nxt,
                m_snd_wnd);
        } else if (keepalive_tick(t)) {
            timeout = 0;
            return true;
        }
    } else if (timeout < 0) {
        if (m_rto_start != 0 && seq_diff(m_rto_start + m_rx_rto, t) < 0)
            log("%u+%u=%u -%u=%d", m_rto_start, m_rx_rto, m_rto_start + m_rx_rto, t,
                seq_diff(m_rto_start + m_rx_rto, t));
    } else if (timeout == 0) {
        timeout = -1;
    }
    m_cur_timeout = timeout;
    return true;
}

void PseudoTcp::NotifyClock(uint32_t t) {
    if (m_state == TCP_CLOSED) {
        log("m_state == TCP_CLOSED");
        return;
    }
    if (m_rto_start != 0) {
        if (m_slist.empty()) {
            // Nothing left to time: the timer has nothing to guard.
            m_rto_start = 0;
        } else if (m_rx_rto == MIN_RTO) {
            m_rx_rto = 2 * MIN_RTO;
        } else if (seq_diff(m_rto_start + m_rx_rto, t) <= 0) {
            const send_segment& first = m_slist.front();
            log("timeout retransmit%u,xmit=%u,rto=%u, timeout=%d, %u-%u=%d", first.seq, first.xmit, m_rx_rto,
                m_cur_timeout, t, m_rto_start, seq_diff(t, m_rto_start));
            if (!transmit(0, t)) {
                log("timeout retransmit failed");
                closedown(CT_ERR);
                return;
            }
            if (m_state == TCP_CLOSED)
                return;
            const uint32_t in_flight = m_snd_nxt - m_snd_una;
            m_slowstart_limit = max32(in_flight / 2, 2 * m_mss);
            log("m_cwnd%u->%u", m_cwnd, m_mss);
            m_cwnd = m_mss;
            m_rx_rto = min32(2 * m_rx_rto, m_state == TCP_ESTABLISHED ? MAX_RTO : OPENING_MAX_RTO);
            m_rto_start = stamp(t);
        }
    }

    probe_and_delayed_ack(t);
}

} // namespace vq_ptcp_v0
