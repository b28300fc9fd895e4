#include "v1/ptcp/pseudo_tcp.h"

#include <algorithm>

namespace vq_ptcp {

PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify_, uint32_t conv_, bool zero_copy, ptcp_clock* clock)
    : core(notify_, conv_, clock), m_zero_copy(zero_copy) {
    _async_state = ASYNC_IDLE;
}

void PseudoTcp::maybe_clock_changed(uint32_t una) {
    if (m_rto_start != 0 &&
        seq_before(m_rto_start + m_rx_rto + RTO_SLACK, m_sched_time + uint32_t(m_sched_timeout)) && notify)
        notify->OnTcpClockChanged(una);
}

// ---------------------------------------------------------------------------------------
// Opening, receiving, reading, closing

int PseudoTcp::Connect() {
    if (!listening_for_connect())
        return -1;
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
        m_slowstart_limit = core_max32((m_snd_nxt - m_snd_una) / 2, 2 * m_mss);
        m_cwnd = core_min32(m_slowstart_limit, 30 * m_mss) + 3 * m_mss;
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
    if (!established_for_send())
        return -1;
    if (m_zero_copy || m_mss == 0 || data == nullptr) {
        // No byte path in zero-copy mode, none without data room; nothing to take.
        log("send refused: mode %s, mss %u", m_zero_copy ? "0cp" : "1cp", m_mss);
        return -1;
    }
    // A chunk becomes one segment: never more than one segment's data room.
    return queue_and_send(data, uint32_t(std::min<std::size_t>(len, m_mss)));
}

// The first segment never sent goes whole once the windows leave any room (no silly-window
// avoidance); zero-copy mode queues no bytes.
uint32_t PseudoTcp::sendable(const send_room& room) const {
    if (m_zero_copy || room.first_unsent == m_slist.size())
        return 0;
    return uint32_t(std::min<uint64_t>({room.waiting, m_mss, room.usable}));
}

void PseudoTcp::clock_changed() {
    if (notify)
        notify->OnTcpClockChanged(m_snd_una);
}

void PseudoTcp::write_segment(const segment& header, std::size_t offset, uint32_t len, bool) {
    if (m_zero_copy) {
        // Only bare segments exist in this mode.
        packet_buffer p;
        p.bytes = std::make_shared<std::vector<uint8_t>>(hdr(), 0);
        p.len = uint16_t(hdr());
        write_header(p.bytes->data() + head_size, header);
        m_ack_sent = m_rcv_nxt;
        std::list<packet_buffer> packets{p};
        if (notify)
            notify->TcpWritePacket(packets, true);
        return;
    }
    pj::shared_buffer block = framed_block(header, offset, len);
    if (notify)
        notify->TcpWritePacket(block);
}

// ---------------------------------------------------------------------------------------
// Clock

bool PseudoTcp::retransmission_due(uint32_t t) const {
    return seq_before_eq(m_rto_start + m_rx_rto, t) && !m_slist.empty();
}

// A time-out leaves the congestion window alone; the time-out doubles only while short and
// once the segment went four times.
void PseudoTcp::on_timeout_retransmit() {
    if (m_rx_rto < BACKOFF_BELOW_RTO && m_slist.front().xmit >= BACKOFF_MIN_XMIT)
        m_rx_rto = core_min32(2 * m_rx_rto, m_state == TCP_LISTEN ? LISTEN_MAX_RTO : MAX_RTO);
}

// Idle with data queued beyond what is in flight: the scheduler runs unless it is running
// or a write is at the owner.
void PseudoTcp::idle_with_data() {
    if (queued_data_bytes() > uint32_t(m_snd_nxt - m_snd_una) && !m_send_lock && !write_outstanding())
        attemptSend(no_ack);
}

void PseudoTcp::OnAsyncSend(bool ack_only) {
    if (ack_only && !write_outstanding())
        attemptSend(no_ack);
}

void PseudoTcp::OnWriteDone() {
    const uint32_t was = _async_state;
    _async_state = ASYNC_IDLE;
    if (was == ASYNC_IDLE + 2 && m_state == TCP_ESTABLISHED)
        attemptSend(no_ack);
}

} // namespace vq_ptcp
