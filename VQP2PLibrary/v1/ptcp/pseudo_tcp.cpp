#include "v1/ptcp/pseudo_tcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vq_ptcp {

namespace {

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

} // namespace

PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify_, uint32_t conv_, bool zero_copy, ptcp_clock* clock)
    : core(notify_, conv_, clock), m_zero_copy(zero_copy) {
    _async_state = 1;
    m_sched_time = m_last_send_time;
}

void PseudoTcp::maybe_clock_changed(uint32_t una) {
    if (m_rto_start != 0 &&
        seq_before(m_rto_start + m_rx_rto + RTO_SLACK, m_sched_time + uint32_t(m_sched_timeout)) && notify)
        notify->OnTcpClockChanged(una);
}

// ---------------------------------------------------------------------------------------
// Opening, receiving, reading, closing

int PseudoTcp::Connect() {
    if (m_state != TCP_LISTEN) {
        m_last_error = ERR_WRONG_STATE;
        log("conn fail: m_state(%u) != TCP_LISTEN", m_state);
        return -1;
    }
    m_state = TCP_ESTABLISHED;
    update_mtu();
    if (notify)
        notify->OnTcpOpened();
    return 0;
}

void PseudoTcp::opened_by_segment(bool) {
    if (m_state != TCP_LISTEN)
        return;
    m_state = TCP_ESTABLISHED;
    log("State: TCP_ESTABLISHED");
    update_mtu();
    if (notify)
        notify->OnTcpOpened();
    else
        log("no opencb");
}

// A peer resets with its next send sequence number, which lies at or after m_rcv_nxt and
// at most one whole segment beyond the window it was given (segments go whole). Anything
// else is a stale or blind reset: taking it would let any datagram end the conversation.
bool PseudoTcp::reset_in_window(uint32_t seq) const {
    const uint64_t offset = uint32_t(seq - m_rcv_nxt);
    return offset <= uint64_t(m_rcv_buf.free_space()) + m_mss;
}

// ---------------------------------------------------------------------------------------
// Acknowledgements, congestion control, retransmission

// Congestion rules on a duplicate acknowledgement (the core counted it): the third
// starts a fast recovery with the threshold capped at 30 segments; every one lets one more
// segment out, and every third repeats the oldest at most once a retransmission timeout.
bool PseudoTcp::on_duplicate_ack(uint32_t t) {
    if (m_dup_acks == 3) {
        if (!retransmit_oldest(t))
            return false;
        m_recover_seq = m_snd_nxt;
        m_slowstart_limit = max32((m_snd_nxt - m_snd_una) / 2, 2 * m_mss);
        m_cwnd = min32(m_slowstart_limit, 30 * m_mss) + 3 * m_mss;
        m_ts_last_fast_retrans = t;
    } else {
        m_cwnd += m_mss;
        if (m_dup_acks % 3 == 0 && seq_before(m_ts_last_fast_retrans + m_rx_rto, t)) {
            if (!retransmit_oldest(t))
                return false;
            m_ts_last_fast_retrans = t;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Sending

int PseudoTcp::Send(const uint8_t* data, std::size_t len) {
    if (m_state != TCP_ESTABLISHED) {
        m_last_error = ERR_NOT_CONNECTED;
        log("conn fail: m_state(%u) != TCP_ESTABLISHED", m_state);
        return -1;
    }
    if (m_zero_copy || m_mss == 0 || data == nullptr) {
        // No byte path in zero-copy mode, none without data room; nothing to take.
        log("send refused: mode %s, mss %u", m_zero_copy ? "0cp" : "1cp", m_mss);
        return -1;
    }
    if (len == 0)
        return 0;
    if (m_sbuf.free_space() == 0) {
        m_bWriteEnable = true;
        m_last_error = ERR_WOULD_BLOCK;
        log("m_sbuf full");
        return 0;
    }
    // A chunk becomes one segment: never more than one segment's data room.
    const uint32_t chunk = uint32_t(std::min<std::size_t>(len, m_mss));
    const uint32_t n = queue(data, chunk, false);
    // With a write outstanding this only marks that more waits, so its completion sends
    // the chunk: skipped, a chunk queued behind a bare acknowledgement would wait for the
    // next idle check.
    attemptSend("Send", no_ack);
    return int(n);
}

bool PseudoTcp::attemptSend(const char* caller, send_flag flag) {
    ++m_send_attempts;
    const uint32_t t = now();
    if (!sd_limit || flag != no_ack) {
        if (flag == reset_close) {
            packet(caller, m_snd_nxt, FLAG_RST, 0, 0, false, false);
            closedown(CT_RST);
            log("closedown");
            return false;
        }
    }
    if (sd_limit && flag == no_ack && write_outstanding()) {
        _async_state = 3;
        return false;
    }

    m_send_lock = true;
    bool sent = false;
    for (;;) {
        if (sd_limit && flag == no_ack && write_outstanding())
            break;
        const send_room room = room_to_send();
        const std::size_t first_unsent = room.first_unsent;
        uint32_t nAvailable = 0;
        if (!m_zero_copy && first_unsent != m_slist.size())
            nAvailable = uint32_t(std::min<uint64_t>({room.waiting, m_mss, room.usable}));

        if (nAvailable == 0) {
            if (flag == ack_now || m_ack_pending_since != 0) {
                packet(caller, m_snd_nxt, 0, 0, 0, false, false);
            } else if (flag == ack_later) {
                m_ack_pending_since = stamp(t);
                if (m_rto_start == 0 && m_snd_wnd != 0 && notify)
                    notify->OnTcpClockChanged(m_snd_una);
            }
            m_send_lock = false;
            return false;
        }

        if (!transmit(first_unsent, t)) {
            log("transmit failed");
            m_send_lock = false;
            return false;
        }
        sent = true;
        flag = no_ack;
    }
    m_send_lock = false;
    return sent;
}

bool PseudoTcp::transmit(std::size_t position, uint32_t t) {
    if (write_outstanding())
        return true;
    std::size_t offset = 0;
    if (!locate_for_sending(position, offset))
        return false;
    send_segment& seg = m_slist[position];
    packet("transmit", seg.seq, seg.ctrl ? FLAG_CTL : 0, offset, seg.len, seg.xmit != 0, false);
    if (seg.xmit == 0)
        m_snd_nxt += seg.len;
    seg.xmit += 1;
    if (m_rto_start == 0)
        m_rto_start = stamp(t);
    if (seg.len)
        maybe_clock_changed(m_snd_una);
    return true;
}

int PseudoTcp::packet(const char* caller, uint32_t seq, uint8_t flags, std::size_t offset, uint32_t len,
                      bool retransmission, bool batch) {
    (void)caller;
    (void)batch;
    const uint32_t t = now();
    if (retransmission)
        flags |= FLAG_RTX;

    const segment h = header_for(seq, flags, t);

    if (m_zero_copy) {
        packet_buffer p;
        p.bytes = std::make_shared<std::vector<uint8_t>>(hdr(), 0);
        p.len = uint16_t(hdr());
        write_header(p.bytes->data() + head_size, h);
        m_ack_sent = m_rcv_nxt;
        std::list<packet_buffer> packets{p};
        if (notify)
            notify->TcpWritePacket(packets, true);
    } else {
        pj::shared_buffer block = framed_block(h, offset, len);
        if (notify)
            notify->TcpWritePacket(block);
        if (sd_limit)
            _async_state = m_sbuf.stored() > len ? 3 : 2;
    }
    m_ack_pending_since = 0;
    if (len)
        m_last_send_time = t;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Clock

void PseudoTcp::NotifyClock(uint32_t t) {
    if (m_state == TCP_CLOSED) {
        log("m_state == TCP_CLOSED");
        return;
    }
    if (m_rto_start != 0 && seq_before_eq(m_rto_start + m_rx_rto, t) && !m_slist.empty()) {
        if (!transmit(0, t)) {
            log("timeout retransmit failed");
            closedown(CT_ERR);
            return;
        }
        if (m_rx_rto < BACKOFF_BELOW_RTO && m_slist.front().xmit >= BACKOFF_MIN_XMIT)
            m_rx_rto = min32(2 * m_rx_rto, m_state == TCP_LISTEN ? LISTEN_MAX_RTO : MAX_RTO);
        m_rto_start = stamp(t);
    }

    probe_and_delayed_ack(t);
}

void PseudoTcp::send_bare(uint32_t seq) { packet("NotifyClock", seq, 0, 0, 0, false, false); }

bool PseudoTcp::clock_check(uint32_t t, int32_t& timeout) {
    if (!clock_due(t, timeout, false))
        return false;

    if (timeout == IDLE_INTERVAL) {
        if (m_first_idle) {
            m_first_idle = false;
            timeout = FIRST_IDLE_INTERVAL;
        } else if (m_sbuf.stored() == 0) {
            if (keepalive_tick(t)) {
                timeout = 0;
                return false;
            }
        } else if (queued_data_bytes() > uint32_t(m_snd_nxt - m_snd_una) && !m_send_lock && !write_outstanding()) {
            attemptSend("clock_check", no_ack);
        }
    } else if (timeout == 0) {
        timeout = -1;
    }
    m_sched_timeout = timeout;
    m_sched_time = t;
    return true;
}

void PseudoTcp::OnAsyncSend(bool ack_only) {
    if (ack_only && !write_outstanding())
        attemptSend("OnAsyncSend", no_ack);
}

void PseudoTcp::OnWriteDone() {
    const uint32_t was = _async_state;
    _async_state = 1;
    if (was == 3 && m_state == TCP_ESTABLISHED)
        attemptSend("OnAsyncSend", no_ack);
}

} // namespace vq_ptcp
