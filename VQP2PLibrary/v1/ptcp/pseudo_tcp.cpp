#include "v1/ptcp/pseudo_tcp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vq_ptcp {

namespace {

const char* const kCloseTexts[] = {"rst", "rcvrst", "err", "tmout", "pcls", "gcls"};

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

} // namespace

// ---------------------------------------------------------------------------------------
// Construction, logging, small helpers

PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify_, uint32_t conv_, bool zero_copy, ptcp_clock* clock)
    : notify(notify_),
      conv(conv_),
      m_rcv_buf(RCV_BUF_SIZE, conv_),
      m_sbuf(SND_BUF_SIZE, conv_),
      m_ack_pool(conv_, 0),
      m_zero_copy(zero_copy),
      m_clock(clock ? clock : &monotonic_clock()) {
    const uint32_t t = now();
    m_lastrecv = t;
    m_last_send_time = t;
    m_sched_time = t;
}

PseudoTcp::~PseudoTcp() { log("~PseudoTcp"); }

void PseudoTcp::log(const char* fmt, ...) {
    const log_sink& sink = m_log ? m_log : default_log_sink();
    if (!sink)
        return;
    char body[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(body, sizeof body, fmt, args);
    va_end(args);
    char line[300];
    std::snprintf(line, sizeof line, "[conv=%u]%s", conv, body);
    sink(line);
}

void PseudoTcp::set_head_size(uint32_t size) {
    head_size = size;
    m_ack_pool.set_head_size(size);
}

const char* PseudoTcp::close_reason() const { return m_closed ? kCloseTexts[m_close_reason] : ""; }

uint64_t PseudoTcp::queued_data_bytes() const {
    const uint64_t framing = uint64_t(hdr()) * m_slist.size();
    return m_sbuf.stored() > framing ? m_sbuf.stored() - framing : 0;
}

void PseudoTcp::start_sequences(uint32_t snd, uint32_t rcv) {
    if (!m_slist.empty() || m_rcv_buf.stored() || !m_rcv_list.empty())
        return;
    m_snd_nxt = m_snd_una = snd;
    m_rcv_nxt = m_ack_sent = rcv;
}

void PseudoTcp::update_mtu() {
    // An MTU without room for data leaves nothing to send rather than a wrapped size.
    const uint32_t mtu = min32(m_mtu, MAX_PACKET);
    m_mss = mtu > hdr() ? mtu - hdr() : 0;
    if (m_mss == 0)
        log("mtu(%u) leaves no data room (head_size %u)", m_mtu, head_size);
    m_slowstart_limit = max32(m_slowstart_limit, 2 * m_mss);
    m_cwnd = max32(m_cwnd, m_mss);
}

void PseudoTcp::closedown(close_type reason) {
    if (m_state == TCP_CLOSED)
        return;
    log("State: TCP_CLOSED(%s)", kCloseTexts[reason]);
    m_state = TCP_CLOSED;
    m_closed = true;
    m_close_reason = reason;
    if (notify)
        notify->OnTcpClosed();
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

bool PseudoTcp::NotifyPacket(const uint8_t* data, std::size_t len) {
    if (m_state == TCP_CLOSED) {
        log("m_state == TCP_CLOSED");
        return false;
    }
    segment seg;
    std::string why;
    if (parse_segment(data, len, seg, &why) != parse_result::ok) {
        log("%s", why.c_str());
        return false;
    }
    if (seg.conv != conv) {
        log("conv%u != conv%u", seg.conv, conv);
        return false;
    }
    return process(seg);
}

bool PseudoTcp::process(segment& seg) {
    if ((seg.flags & FLAG_RST) && !reset_in_window(seg.seq)) {
        log("rst seq%u outside the window (m_rcv_nxt=%u), dropped", seg.seq, m_rcv_nxt);
        return true;
    }
    const uint32_t t = now();
    m_idle_count = 0;
    m_lastrecv = t;

    if (seg.flags & FLAG_RST) {
        if (m_rcv_buf.stored() == 0)
            closedown(CT_RCVRST);
        else
            m_shutdown = SD_PASSIVE;
        return true;
    }

    if (m_shutdown == SD_GRACEFUL) {
        const bool acks_new = seq_before(m_snd_una, seg.ack) && seq_before_eq(seg.ack, m_snd_nxt);
        if (!(acks_new && !m_slist.empty())) {
            log("closing, ignore seq%u(%u)", seg.seq, seg.len);
            // Its window still counts: with everything sent acknowledged and the window shut,
            // only the peer's window update lets the queued rest go; ignored, the close would
            // probe for an opening it never takes.
            if (!m_slist.empty() && seg.ack == m_snd_una && seg.wnd != m_snd_wnd) {
                m_snd_wnd = seg.wnd;
                attemptSend("process", no_ack);
            }
            return true;
        }
        if (seg.len) {
            log("seg.len %u->0", seg.len);
            seg.len = 0;
        }
    }

    if (uint32_t(m_ack_sent - seg.seq) < seg.len)
        m_echo_ts = seg.tsval;

    if (!ack_step(seg, t))
        return false;
    if (m_state == TCP_CLOSED)
        return true;

    if (m_state == TCP_LISTEN) {
        m_state = TCP_ESTABLISHED;
        log("State: TCP_ESTABLISHED");
        update_mtu();
        if (notify)
            notify->OnTcpOpened();
        else
            log("no opencb");
    }

    if (!m_zero_copy && m_bWriteEnable && m_sbuf.stored() < WRITEABLE_BELOW) {
        m_bWriteEnable = false;
        if (notify)
            notify->OnTcpWriteReady();
    }

    send_flag flag = (seg.len > 0 || seg.seq != m_rcv_nxt) ? ack_now : no_ack;

    uint32_t len = seg.len;
    if (seq_before(seg.seq, m_rcv_nxt)) {
        log("dup recv %u, m_rcv_nxt=%u", seg.seq, m_rcv_nxt);
        len = 0;
    }
    const bool ignore = (seg.flags & FLAG_CTL) || m_shutdown != SD_NONE;

    if (len > 0) {
        const int32_t end = seq_diff(seg.seq + len, m_rcv_nxt);
        if (end > 0 && uint64_t(end) > m_rcv_buf.free_space()) {
            log("drop%u-%u", seg.seq, len);
            len = 0;
        }
    }

    bool new_data = false;
    const vq_ptcp::receive_ranges::placed placed =
        m_rcv_list.place(m_rcv_nxt, m_rcv_buf, seg.seq, seg.data, len, ignore);
    if (placed.dropped_ranges)
        log("drop %zu held ranges", placed.dropped_ranges);
    if (placed.readable) {
        m_adv_wnd -= placed.readable;
        new_data = true;
    }

    if (m_rcv_buf.free_space() < m_mss)
        flag = ack_later;
    if (!(m_more_in_batch && flag == no_ack))
        attemptSend("process", flag);
    if (m_state == TCP_CLOSED)
        return true;

    if (m_shutdown == SD_GRACEFUL && m_sbuf.stored() == 0) {
        log("SD_GRACEFUL & sbuf empty=>close");
        attemptSend("process", reset_close);
        return true;
    }

    if (new_data) {
        if (m_bReadNotify) {
            m_bReadNotify = false;
            if (notify)
                notify->OnTcpReadReady();
        } else if (m_rcv_buf.free_space() < m_mss) {
            m_wnd_update_owed = true;
        }
    }
    return true;
}

// A peer resets with its next send sequence number, which lies at or after m_rcv_nxt and
// at most one whole segment beyond the window it was given (segments go whole). Anything
// else is a stale or blind reset: taking it would let any datagram end the conversation.
bool PseudoTcp::reset_in_window(uint32_t seq) const {
    const uint64_t offset = uint32_t(seq - m_rcv_nxt);
    return offset <= uint64_t(m_rcv_buf.free_space()) + m_mss;
}

int PseudoTcp::Recv(uint8_t* buffer, std::size_t len) {
    if (m_state != TCP_ESTABLISHED) {
        m_last_error = ERR_NOT_CONNECTED;
        log("conn fail: m_state(%u) != TCP_ESTABLISHED", m_state);
        return -1;
    }
    if (len == 0 || buffer == nullptr)
        return 0;
    const std::size_t want = std::min<std::size_t>(len, 0x7fffffff);
    const std::size_t got = m_rcv_buf.read(buffer, want);
    m_adv_wnd += uint32_t(got);
    if (got == 0) {
        if (m_shutdown == SD_PASSIVE) {
            closedown(CT_PCLS);
            log("SD_PASSIVE & rbuf empty=>close");
            return 0;
        }
        if (m_wnd_update_owed) {
            m_wnd_update_owed = false;
            attemptSend("Recv", ack_now);
        }
        m_bReadNotify = true;
        m_last_error = ERR_WOULD_BLOCK;
        return 0;
    }
    return int(got);
}

void PseudoTcp::Close(bool force) {
    log("close_%s", force ? "force" : "!force");
    m_shutdown = force ? SD_FORCEFUL : SD_GRACEFUL;
    if (force || m_state != TCP_ESTABLISHED || m_sbuf.stored() == 0) {
        attemptSend("Close", reset_close);
        return;
    }
    log("m_shutdown = %u, %zu in buffer, %u", m_shutdown, m_sbuf.stored(),
        m_slist.empty() ? 0u : m_slist.front().seq);
}

// ---------------------------------------------------------------------------------------
// Acknowledgements, congestion control, retransmission

bool PseudoTcp::retransmit_oldest(uint32_t t, const char* why) {
    if (m_slist.empty())
        return true;
    if (transmit(m_slist.front(), 0, t, false))
        return true;
    closedown(CT_ERR);
    log("%s", why);
    return false;
}

bool PseudoTcp::ack_step(const segment& seg, uint32_t t) {
    uint32_t ack = seg.ack;
    if (seq_before(m_snd_una, ack) && seq_before_eq(ack, m_snd_nxt)) {
        // Only whole segments are ever acknowledged by a peer of this kind; an ack that
        // ends inside one frees the segments before it and the rest goes again whole.
        uint32_t whole = 0;
        std::size_t count = 0;
        const uint32_t acked_raw = ack - m_snd_una;
        for (const send_segment& s : m_slist) {
            if (uint64_t(whole) + s.len > acked_raw)
                break;
            whole += s.len;
            ++count;
        }
        if (whole != acked_raw) {
            log("ack%u inside segment, %u of %u bytes acknowledged whole", ack, whole, acked_raw);
            ack = m_snd_una + whole;
        }
        m_snd_wnd = seg.wnd;
        if (count == 0)
            return true;

        if (seg.tsecr != 0) {
            const int32_t rtt = seq_diff(t, seg.tsecr);
            if (rtt < 0) {
                // The echo claims a time after now: no sample, the acknowledgement counts.
                log("tsecr%u after now%u, no rtt sample", seg.tsecr, t);
            } else {
                m_rx_rto = m_rtt.sample(uint32_t(rtt), MIN_RTO, MAX_RTO);
            }
        }

        const uint32_t old_una = m_snd_una;
        m_snd_una = ack;
        m_rto_start = (ack == m_snd_nxt) ? 0 : stamp(t);

        const uint32_t acked = ack - old_una;
        for (std::size_t i = 0; i < count; ++i) {
            m_sbuf.consume(hdr() + m_slist.front().len);
            m_slist.pop_front();
        }
        // The owner may re-arm its clock (and send) from inside this call: the queue is
        // consistent with m_snd_una by now.
        maybe_clock_changed(ack);

        if (m_dup_acks < 3) {
            m_dup_acks = 0;
            if (m_cwnd < m_slowstart_limit)
                m_cwnd += m_mss;
            else
                m_cwnd += max32(1, uint32_t(uint64_t(m_mss) * m_mss / max32(m_cwnd, 1)));
        } else if (seq_before(ack, m_recover_seq)) {
            if (!retransmit_oldest(t, "recovery retransmit failed"))
                return false;
            m_cwnd = m_cwnd + m_mss - min32(acked, m_cwnd);
        } else {
            m_cwnd = min32(m_slowstart_limit, (m_snd_nxt - m_snd_una) + m_mss);
            m_dup_acks = 0;
        }
        return true;
    }

    if (ack == m_snd_una) {
        m_snd_wnd = seg.wnd;
        if (seg.len > 0)
            return true;
        if (m_snd_una == m_snd_nxt) {
            m_dup_acks = 0;
            return true;
        }
        ++m_dup_acks;
        if (m_dup_acks == 3) {
            if (!retransmit_oldest(t, "recovery retransmit failed"))
                return false;
            m_recover_seq = m_snd_nxt;
            m_slowstart_limit = max32((m_snd_nxt - m_snd_una) / 2, 2 * m_mss);
            m_cwnd = min32(m_slowstart_limit, 30 * m_mss) + 3 * m_mss;
            m_ts_last_fast_retrans = t;
        } else {
            m_cwnd += m_mss;
            if (m_dup_acks % 3 == 0 && seq_before(m_ts_last_fast_retrans + m_rx_rto, t)) {
                if (!retransmit_oldest(t, "recovery retransmit failed"))
                    return false;
                m_ts_last_fast_retrans = t;
            }
        }
        return true;
    }
    // An old acknowledgement, or one beyond what was sent: nothing changes.
    if (seq_before(m_snd_nxt, ack))
        log("ack%u beyond m_snd_nxt%u", ack, m_snd_nxt);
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

uint32_t PseudoTcp::queue(const uint8_t* data, uint32_t len, bool ctrl) {
    const uint64_t need = uint64_t(len) + hdr();
    if (need > m_sbuf.free_space()) {
        log("len(%u) > available_space(%zu)", len, m_sbuf.free_space());
        return 0;
    }
    send_segment s;
    s.seq = m_snd_una + uint32_t(queued_data_bytes());
    s.len = len;
    s.ctrl = ctrl ? 1 : 0;
    m_slist.push_back(s);
    m_sbuf.reserve(hdr());
    m_sbuf.write(data, len);
    return len;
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
        uint32_t cwnd = m_cwnd;
        if (m_dup_acks == 1 || m_dup_acks == 2)
            cwnd += m_dup_acks * m_mss;
        const uint32_t nWindow = min32(m_snd_wnd, cwnd);
        const uint32_t nInFlight = m_snd_nxt - m_snd_una;
        const uint32_t nUseable = nInFlight <= nWindow ? nWindow - nInFlight : 0;

        uint32_t nAvailable = 0;
        std::size_t first_unsent = 0;
        if (!m_zero_copy) {
            while (first_unsent < m_slist.size() && m_slist[first_unsent].xmit != 0)
                ++first_unsent;
            const uint64_t queued = queued_data_bytes();
            const uint64_t waiting = queued > nInFlight ? queued - nInFlight : 0;
            nAvailable = uint32_t(std::min<uint64_t>({waiting, m_mss, nUseable}));
            if (first_unsent == m_slist.size())
                nAvailable = 0;
        }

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

        if (!transmit(m_slist[first_unsent], first_unsent, t, false)) {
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

bool PseudoTcp::transmit(send_segment& seg, std::size_t position, uint32_t t, bool batch) {
    if (!batch && write_outstanding())
        return true;
    const uint32_t limit = m_state == TCP_ESTABLISHED ? MAX_XMIT_ESTABLISHED : MAX_XMIT_OTHER;
    if (seg.xmit >= limit) {
        log("too many retransmits(%u)", seg.xmit);
        return false;
    }
    if (seq_before(seg.seq, m_snd_una)) {
        log("wrong offset(%u-%u=%d)", seg.seq, m_snd_una, seq_diff(seg.seq, m_snd_una));
        return false;
    }
    const std::size_t offset = std::size_t(seg.seq - m_snd_una) + std::size_t(hdr()) * position;
    packet("transmit", seg.seq, seg.ctrl ? FLAG_CTL : 0, offset, seg.len, seg.xmit != 0, batch);
    if (seg.xmit == 0)
        m_snd_nxt += seg.len;
    seg.xmit += 1;
    if (m_rto_start == 0)
        m_rto_start = stamp(t);
    if (seg.len && !batch)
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

    segment h;
    h.conv = conv;
    h.seq = seq;
    h.ack = m_rcv_nxt;
    h.flags = flags;
    h.wnd = uint16_t(min32(m_adv_wnd, 0xffff));
    h.tsval = t;
    h.tsecr = m_echo_ts;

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
        pj::shared_buffer block = len ? pj::shared_buffer(std::size_t(hdr()) + len) : m_ack_pool.get();
        if (len)
            m_sbuf.peek(offset, block.data(), std::size_t(hdr()) + len);
        write_header(block.data() + head_size, h);
        m_ack_sent = m_rcv_nxt;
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
        if (!transmit(m_slist.front(), 0, t, false)) {
            log("timeout retransmit failed");
            closedown(CT_ERR);
            return;
        }
        if (m_rx_rto < BACKOFF_BELOW_RTO && m_slist.front().xmit >= BACKOFF_MIN_XMIT)
            m_rx_rto = min32(2 * m_rx_rto, m_state == TCP_LISTEN ? LISTEN_MAX_RTO : MAX_RTO);
        m_rto_start = stamp(t);
    }

    if (!m_slist.empty() && m_snd_wnd < m_slist.front().len && m_snd_wnd < m_mss &&
        seq_before_eq(m_last_send_time + m_rx_rto, t)) {
        if (seq_diff(t, m_lastrecv) >= int32_t(PROBE_ABORT)) {
            log("more than 15000(now%u, m_lastrecv%u)", t, m_lastrecv);
            closedown(CT_TMOUT);
            return;
        }
        packet("NotifyClock", m_snd_nxt - 1, 0, 0, 0, false, false);
        m_last_send_time = t;
        m_rx_rto = min32(2 * m_rx_rto, MAX_RTO);
    }

    if (m_ack_pending_since != 0 && seq_before_eq(m_ack_pending_since + m_ack_delay_ms, t))
        packet("NotifyClock", m_snd_nxt, 0, 0, 0, false, false);
}

bool PseudoTcp::clock_check(uint32_t t, int32_t& timeout) {
    timeout = IDLE_INTERVAL;
    if (m_shutdown == SD_FORCEFUL) {
        log("m_shutdown == SD_FORCEFUL");
        return false;
    }
    if (m_shutdown == SD_GRACEFUL &&
        (m_state != TCP_ESTABLISHED || (m_sbuf.stored() == 0 && m_ack_pending_since == 0))) {
        log("closing(%u)", m_state);
        return false;
    }
    if (m_state == TCP_CLOSED) {
        timeout = CLOSED_INTERVAL;
        log("closing");
        return false;
    }
    if (m_ack_pending_since != 0)
        timeout = std::min<int32_t>(seq_diff(m_ack_pending_since + m_ack_delay_ms, t), IDLE_INTERVAL);
    if (m_rto_start != 0)
        timeout = std::min<int32_t>(timeout, seq_diff(m_rto_start + m_rx_rto, t));
    if (m_snd_wnd == 0)
        timeout = std::min<int32_t>(timeout, seq_diff(m_last_send_time + m_rx_rto, t));

    if (timeout == IDLE_INTERVAL) {
        if (m_first_idle) {
            m_first_idle = false;
            timeout = FIRST_IDLE_INTERVAL;
        } else if (m_sbuf.stored() == 0) {
            const uint32_t c = m_idle_count;
            if (c >= KEEPALIVE_CLOSE_AT) {
                log("More than 1h NODATA arrive, keepalive timeout close");
                attemptSend("clock_check", reset_close);
                timeout = 0;
                return false;
            }
            m_idle_count = c + KEEPALIVE_STEP;
            if (c >= KEEPALIVE_PROBE_AT) {
                packet("clock_check", m_snd_nxt - 1, 0, 0, 0, false, false);
                m_last_send_time = t;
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
