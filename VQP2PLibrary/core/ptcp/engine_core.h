#pragma once
// What both pseudo-TCP engine generations do alike, written once: the conversation's
// state, taking in a received segment (resets, a close in progress, acknowledgements,
// reassembly of the stream and the owner's notices), reading, closing, queueing segments,
// the send scheduler, the sending and framing of one segment, the clock's deadline and
// its tick (retransmission time-out, window probe, delayed acknowledgement, keep-alive).
//
// `Engine` is the generation's engine class, which derives from this one (no virtual call
// on the per-segment path). It keeps what is its own and this code asks of it:
//   constants   TCP_LISTEN, TCP_ESTABLISHED, TCP_CLOSED, RCV_BUF_SIZE, SND_BUF_SIZE,
//               DEFAULT_MSS, DEFAULT_MTU, INITIAL_CWND, INITIAL_RTO, MIN_RTO, MAX_RTO,
//               ACK_DELAY, WRITEABLE_BELOW, MAX_XMIT_ESTABLISHED, MAX_XMIT_OTHER, IDLE_INTERVAL,
//               FIRST_IDLE_INTERVAL, CLOSED_INTERVAL, PROBE_ABORT,
//               KEEPALIVE_STEP, KEEPALIVE_PROBE_AT, KEEPALIVE_CLOSE_AT,
//               CONNECT_EXCHANGE (connect segments open the conversation),
//               EMPTY_READ_RESULT (Recv without room), REOPEN_WINDOW_ON_READ (the window
//               announced grows back only by a useful step), LOG_CONV_GAP (a space after
//               the conversation tag of a log line), ASYNC_IDLE (the `_async_state` of no
//               write at the owner; one more: a write is out, two more: and more waits),
//               MARK_WAITING_EACH_ROUND (every round of the scheduler, not only its entry,
//               notes that more waits behind a write), SKIP_TRANSMIT_WHILE_WRITING (a
//               transmission while a write is out is left to a later attempt),
//               PROBE_BELOW_SEGMENT (the probe is also timed for an open window under the
//               waiting segment)
//   hooks       accept_reset(seg), control_segment(seg) (with CONNECT_EXCHANGE),
//               opened_by_segment(connect_segment), writes_bytes(), on_una_advanced(ack),
//               on_duplicate_ack(now), sendable(room) (the bytes the windows let go now:
//               congestion and silly-window rules), data_timed(timer_started) (a data
//               segment went out), clock_changed(), write_segment(header, offset, len, ctrl)
//               (frames one segment and hands it to the owner), retransmission_due(now),
//               on_timeout_retransmit() (the back-off), idle_with_data(), overdue(now)
// `Notify` is the generation's notice interface (OnTcpOpened, OnTcpReadReady,
// OnTcpWriteReady, OnTcpClosed and its own).

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "core/ptcp/ack_buffer.h"
#include "core/ptcp/log_sink.h"
#include "core/ptcp/ptcp_clock.h"
#include "core/ptcp/ptcp_segment.h"
#include "core/ptcp/receive_ranges.h"
#include "core/ptcp/ring_buffer.h"
#include "core/ptcp/rtt_estimator.h"
#include "core/ptcp/shared_buffer.h"

namespace vq_ptcp {

inline uint32_t core_min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
inline uint32_t core_max32(uint32_t a, uint32_t b) { return a > b ? a : b; }

template <class Engine, class Notify>
class engine_core {
public:
    enum shutdown_mode : uint32_t { SD_NONE = 0, SD_GRACEFUL = 1, SD_FORCEFUL = 2, SD_PASSIVE = 3 };
    enum close_type : uint8_t { CT_RST = 0, CT_RCVRST = 1, CT_ERR = 2, CT_TMOUT = 3, CT_PCLS = 4, CT_GCLS = 5 };
    enum send_flag : uint32_t { no_ack = 0, ack_later = 1, ack_now = 2, reset_close = 3 };

    engine_core(const engine_core&) = delete;
    engine_core& operator=(const engine_core&) = delete;

    // Set by the owner before use, then update_mtu.
    void set_mtu(uint32_t mtu) { m_mtu = mtu; }
    void set_head_size(uint32_t size) {
        head_size = size;
        m_ack_pool.set_head_size(size);
    }
    void set_sd_limit(bool on) { sd_limit = on; }
    void set_more_in_batch(bool on) { m_more_in_batch = on; }
    void set_logger(log_sink sink) { m_log = std::move(sink); }
    // The owner could not queue everything: tell it when room comes back.
    void arm_write_notify() { m_bWriteEnable = true; }

    void update_mtu() {
        // An MTU without room for data leaves nothing to send rather than a wrapped size.
        const uint32_t mtu = core_min32(m_mtu, MAX_PACKET);
        m_mss = mtu > hdr() ? mtu - hdr() : 0;
        if (m_mss == 0)
            log("mtu(%u) leaves no data room (head_size %u)", m_mtu, head_size);
        m_slowstart_limit = core_max32(m_slowstart_limit, 2 * m_mss);
        m_cwnd = core_max32(m_cwnd, m_mss);
    }

    // Starts this side's send and receive sequence numbers elsewhere than 0 (tests cross
    // the 2^32 wrap with it); only before anything was queued or received.
    void start_sequences(uint32_t snd, uint32_t rcv) {
        if (!m_slist.empty() || m_rcv_buf.stored() || !m_rcv_list.empty())
            return;
        m_snd_nxt = m_snd_una = snd;
        m_rcv_nxt = m_ack_sent = rcv;
    }

    bool NotifyPacket(const uint8_t* data, std::size_t len) {
        if (m_state == Engine::TCP_CLOSED) {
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

    int Recv(uint8_t* buffer, std::size_t len) {
        if (m_state != Engine::TCP_ESTABLISHED) {
            m_last_error = Engine::ERR_NOT_CONNECTED;
            log("conn fail: m_state(%u) != TCP_ESTABLISHED", m_state);
            return -1;
        }
        if (len == 0 || buffer == nullptr) {
            // Reading nothing would re-arm the read notice while data waits.
            log("recv without room (%zu)", len);
            return Engine::EMPTY_READ_RESULT;
        }
        const std::size_t got = m_rcv_buf.read(buffer, std::min<std::size_t>(len, 0x7fffffff));
        m_adv_wnd += uint32_t(got);
        if (got == 0) {
            if (m_shutdown == SD_PASSIVE) {
                closedown(CT_PCLS);
                log("SD_PASSIVE & rbuf empty=>close");
                return 0;
            }
            if (m_wnd_update_owed) {
                m_wnd_update_owed = false;
                attemptSend(ack_now);
            }
            m_bReadNotify = true;
            m_last_error = Engine::ERR_WOULD_BLOCK;
            return 0;
        }
        if constexpr (Engine::REOPEN_WINDOW_ON_READ) {
            const std::size_t free_space = m_rcv_buf.free_space();
            if (free_space >= m_adv_wnd && free_space - m_adv_wnd >= core_min32(m_rcv_buf_len / 2, m_mss))
                m_adv_wnd = uint32_t(free_space);
        }
        return int(got);
    }

    void Close(bool force) {
        log("close_%s", force ? "force" : "!force");
        m_shutdown = force ? SD_FORCEFUL : SD_GRACEFUL;
        if (!force && m_state == Engine::TCP_ESTABLISHED && m_sbuf.stored() != 0) {
            log("m_shutdown = %u, %zu in buffer, %u", m_shutdown, m_sbuf.stored(), m_snd_una);
            return;
        }
        attemptSend(reset_close);
    }

    // The owner's timer fired: the retransmission time-out, the window probe and the
    // delayed acknowledgement, each when due.
    void NotifyClock(uint32_t t) {
        if (m_state == Engine::TCP_CLOSED) {
            log("m_state == TCP_CLOSED");
            return;
        }
        if (m_rto_start != 0 && self().retransmission_due(t)) {
            if (!transmit(0, t)) {
                log("timeout retransmit failed");
                closedown(CT_ERR);
                return;
            }
            if (m_state == Engine::TCP_CLOSED)
                return;
            self().on_timeout_retransmit();
            m_rto_start = stamp(t);
        }
        probe_and_delayed_ack(t);
    }

    // The interval until the owner must call NotifyClock again (0: not again, negative:
    // at once). False: no clock is wanted (closing or closed).
    bool clock_check(uint32_t t, int32_t& timeout) {
        if (!clock_due(t, timeout, Engine::PROBE_BELOW_SEGMENT))
            return false;
        if (timeout == Engine::IDLE_INTERVAL) {
            if (m_first_idle) {
                m_first_idle = false;
                timeout = Engine::FIRST_IDLE_INTERVAL;
            } else if (m_sbuf.stored() == 0) {
                if (keepalive_tick(t)) {
                    timeout = 0;
                    return true;
                }
            } else {
                self().idle_with_data();
            }
        } else if (timeout < 0) {
            self().overdue(t);
        } else if (timeout == 0) {
            timeout = -1;
        }
        m_sched_timeout = timeout;
        m_sched_time = t;
        return true;
    }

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
    uint32_t ack_pending_since() const { return m_ack_pending_since; }
    std::size_t rcv_free_space() const { return m_rcv_buf.free_space(); }
    std::size_t rcv_stored() const { return m_rcv_buf.stored(); }
    std::size_t snd_queued() const { return m_sbuf.stored(); }
    std::size_t snd_free_space() const { return m_sbuf.free_space(); }
    std::size_t ooo_ranges() const { return m_rcv_list.count(); }
    uint64_t ooo_bytes() const { return m_rcv_list.bytes(); }
    std::size_t segments_queued() const { return m_slist.size(); }
    uint32_t oldest_xmit() const { return m_slist.empty() ? 0 : m_slist.front().xmit; }
    const char* close_reason() const { return m_closed ? close_text(m_close_reason) : ""; }
    bool closed_by(close_type t) const { return m_closed && m_close_reason == t; }
    const ack_buffer& ack_pool() const { return m_ack_pool; }
    // How often the scheduler ran (owners check that a batch costs one attempt).
    uint64_t send_attempts() const { return m_send_attempts; }
    // The largest number of bytes sent and not yet acknowledged so far.
    uint32_t max_in_flight() const { return m_max_in_flight; }

protected:
    struct send_segment {
        uint32_t seq = 0;
        uint32_t len = 0;
        uint8_t xmit = 0;
        bool ctrl = false;
    };

    // `clock` null: the monotonic clock.
    engine_core(Notify* notify_, uint32_t conv_, ptcp_clock* clock)
        : notify(notify_),
          conv(conv_),
          m_rcv_buf_len(Engine::RCV_BUF_SIZE),
          m_adv_wnd(Engine::RCV_BUF_SIZE),
          m_rcv_buf(Engine::RCV_BUF_SIZE, conv_),
          m_snd_buf_len(Engine::SND_BUF_SIZE),
          m_sbuf(Engine::SND_BUF_SIZE, conv_),
          m_mss(Engine::DEFAULT_MSS),
          m_mtu(Engine::DEFAULT_MTU),
          m_rx_rto(Engine::INITIAL_RTO),
          m_slowstart_limit(Engine::RCV_BUF_SIZE),
          m_cwnd(Engine::INITIAL_CWND),
          m_ack_delay_ms(Engine::ACK_DELAY),
          m_ack_pool(conv_, 0),
          m_clock(clock ? clock : &monotonic_clock()) {
        const uint32_t t = now();
        m_lastrecv = t;
        m_last_send_time = t;
        m_sched_time = t;
    }
    ~engine_core() { log("~PseudoTcp"); }

    static const char* close_text(close_type reason) {
        static const char* const texts[] = {"rst", "rcvrst", "err", "tmout", "pcls", "gcls"};
        return texts[reason];
    }

    Engine& self() { return static_cast<Engine&>(*this); }
    uint32_t now() { return m_clock->now_ms(); }
    // Times that mark a running timer are never 0 (0 means "not running").
    static uint32_t stamp(uint32_t t) { return t ? t : 1; }
    uint32_t hdr() const { return head_size + HEADER_SIZE; }
    uint32_t scaled(uint16_t wnd) const { return uint32_t(wnd) << m_snd_wscale; }

    // Payload bytes in the send ring: its stored bytes less the framing of every segment.
    uint64_t queued_data_bytes() const {
        const uint64_t framing = uint64_t(hdr()) * m_slist.size();
        return m_sbuf.stored() > framing ? m_sbuf.stored() - framing : 0;
    }

    __attribute__((format(printf, 2, 3))) void log(const char* fmt, ...) {
        const log_sink& sink = m_log ? m_log : default_log_sink();
        if (!sink)
            return;
        char body[256];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(body, sizeof body, fmt, args);
        va_end(args);
        char line[300];
        std::snprintf(line, sizeof line, Engine::LOG_CONV_GAP ? "[conv=%u] %s" : "[conv=%u]%s", conv, body);
        sink(line);
    }

    void closedown(close_type reason) {
        if (m_state == Engine::TCP_CLOSED)
            return;
        log("State: TCP_CLOSED(%s)", close_text(reason));
        m_state = Engine::TCP_CLOSED;
        m_closed = true;
        m_close_reason = reason;
        if (notify)
            notify->OnTcpClosed();
    }

    // Queues one segment of `len` bytes behind those waiting; its header room is filled
    // when it goes out. Returns the bytes taken (0 when the ring has no room).
    uint32_t queue(const uint8_t* data, uint32_t len, bool ctrl) {
        const uint64_t need = uint64_t(len) + hdr();
        if (need > m_sbuf.free_space()) {
            log("len(%u) > available_space(%zu)", len, m_sbuf.free_space());
            return 0;
        }
        send_segment s;
        s.seq = m_snd_una + uint32_t(queued_data_bytes());
        s.len = len;
        s.ctrl = ctrl;
        m_slist.push_back(s);
        m_sbuf.reserve(hdr());
        if (!m_sbuf.write(data, len))
            log("written%u, len%u", 0u, len);
        return len;
    }

    // The header of a segment sent now: this side's acknowledgement, window and times.
    segment header_for(uint32_t seq, uint8_t flags, uint32_t t) const {
        segment h;
        h.conv = conv;
        h.seq = seq;
        h.ack = m_rcv_nxt;
        h.flags = flags;
        h.wnd = uint16_t(core_min32(m_adv_wnd >> m_rcv_wscale, 0xffff));
        h.tsval = t;
        h.tsecr = m_echo_ts;
        return h;
    }

    // The block of a copying-mode segment: a queued segment's bytes from `offset` of the
    // send ring with `h` written in, or a bare acknowledgement from the pool.
    pj::shared_buffer framed_block(const segment& h, std::size_t offset, uint32_t len) {
        // A data block is written whole: the owner's head room and the header room from the
        // ring, then the header over its room.
        pj::shared_buffer block =
            len ? pj::shared_buffer::uninitialized(std::size_t(hdr()) + len) : m_ack_pool.get();
        if (len && !m_sbuf.peek(offset, block.data(), std::size_t(hdr()) + len))
            std::fill_n(block.data(), block.size(), uint8_t(0));
        write_header(block.data() + head_size, h);
        m_ack_sent = m_rcv_nxt;
        return block;
    }

    // What the windows let go now: the peer's window and the congestion window (widened
    // by a segment for each of the first two duplicate acknowledgements), less what is in
    // flight; the queued bytes not yet sent and the first segment never sent.
    struct send_room {
        uint32_t window = 0;
        uint32_t usable = 0;
        uint64_t waiting = 0;
        std::size_t first_unsent = 0;
    };
    send_room room_to_send() const {
        uint32_t cwnd = m_cwnd;
        if (m_dup_acks == 1 || m_dup_acks == 2)
            cwnd += m_dup_acks * m_mss;
        send_room r;
        r.window = core_min32(m_snd_wnd, cwnd);
        const uint32_t in_flight = m_snd_nxt - m_snd_una;
        r.usable = in_flight > r.window ? 0 : r.window - in_flight;
        const uint64_t queued = queued_data_bytes();
        r.waiting = queued > in_flight ? queued - in_flight : 0;
        while (r.first_unsent < m_slist.size() && m_slist[r.first_unsent].xmit != 0)
            ++r.first_unsent;
        return r;
    }

    // Where the bytes of the queued segment at `index` start in the send ring, when it may
    // go (again). False: it went too often, or it lies before the acknowledged point.
    bool locate_for_sending(std::size_t index, std::size_t& offset) {
        const send_segment& seg = m_slist[index];
        const uint32_t limit =
            m_state == Engine::TCP_ESTABLISHED ? Engine::MAX_XMIT_ESTABLISHED : Engine::MAX_XMIT_OTHER;
        if (seg.xmit >= limit) {
            log("too many retransmits(%u)", seg.xmit);
            return false;
        }
        const int32_t diff = seq_diff(seg.seq, m_snd_una);
        if (diff < 0) {
            log("wrong offset(%u-%u=%d)", seg.seq, m_snd_una, diff);
            return false;
        }
        offset = std::size_t(uint32_t(diff)) + std::size_t(hdr()) * index;
        return true;
    }

    // The check of Connect: only a conversation still listening opens.
    bool listening_for_connect() {
        if (m_state == Engine::TCP_LISTEN)
            return true;
        m_last_error = Engine::ERR_WRONG_STATE;
        log("conn fail: m_state(%u) != TCP_LISTEN", m_state);
        return false;
    }

    // The establishment check of Send: outside the established state nothing is queued.
    bool established_for_send() {
        if (m_state == Engine::TCP_ESTABLISHED)
            return true;
        m_last_error = Engine::ERR_NOT_CONNECTED;
        log("conn fail: m_state(%u) != TCP_ESTABLISHED", m_state);
        return false;
    }

    // The end of Send once the generation took the chunk: a full ring refuses it (the
    // owner hears when room comes back), else it is queued as one segment and the
    // scheduler runs. With a write at the owner that only marks that more waits, so its
    // completion sends the chunk: skipped, a chunk queued behind a bare acknowledgement
    // would wait for the peer or the next idle check.
    int queue_and_send(const uint8_t* data, uint32_t len) {
        if (m_sbuf.free_space() == 0) {
            m_bWriteEnable = true;
            m_last_error = Engine::ERR_WOULD_BLOCK;
            log("m_sbuf full");
            return 0;
        }
        if (len == 0)
            return 0;
        const uint32_t n = queue(data, len, false);
        attemptSend(no_ack);
        return int(n);
    }

    // A write of a data segment is at the owner (only with sd_limit).
    bool write_outstanding() const { return sd_limit && _async_state != Engine::ASYNC_IDLE; }

    // With sd_limit one write is at the owner at a time: an attempt that owes no
    // acknowledgement then only notes that more waits (the completion sends it).
    bool held_by_write(send_flag flag, bool at_entry) {
        if (flag != no_ack || !write_outstanding())
            return false;
        if (at_entry || Engine::MARK_WAITING_EACH_ROUND)
            _async_state = Engine::ASYNC_IDLE + 2;
        return true;
    }

    // The send scheduler: a reset and close, else the segments the windows let go, one
    // after the other, and the acknowledgement the flag asks for when no data carries it.
    // True: a segment was transmitted.
    bool attemptSend(send_flag flag) {
        ++m_send_attempts;
        const uint32_t t = now();
        if (flag == reset_close) {
            packet(m_snd_nxt, FLAG_RST, 0, 0, false);
            closedown(CT_RST);
            log("closedown");
            return false;
        }
        if (held_by_write(flag, true))
            return false;
        m_send_lock = true;
        bool sent = false;
        for (;;) {
            if (held_by_write(flag, false))
                break;
            const send_room room = room_to_send();
            if (self().sendable(room) == 0) {
                // Without data to carry it, an acknowledgement goes bare when one is owed
                // now or a delayed one is already pending; an attempt that owes none sends
                // nothing (a pending one waits for its time).
                if (flag == ack_now || (flag != no_ack && m_ack_pending_since != 0)) {
                    send_bare(m_snd_nxt);
                } else if (flag == ack_later) {
                    m_ack_pending_since = stamp(t);
                    if (m_rto_start == 0 && m_snd_wnd != 0)
                        self().clock_changed();
                }
                break;
            }
            if (!transmit(room.first_unsent, t)) {
                log("transmit failed");
                break;
            }
            sent = true;
            if (m_state == Engine::TCP_CLOSED)
                break;
            flag = no_ack;
        }
        m_send_lock = false;
        return sent;
    }

    // Sends the queued segment at `index` (again): whole, with the retransmission mark
    // after its first time; its first time moves m_snd_nxt past it. The retransmission
    // timer starts when it is not running. False: it may not go (see locate_for_sending).
    bool transmit(std::size_t index, uint32_t t) {
        if (Engine::SKIP_TRANSMIT_WHILE_WRITING && write_outstanding())
            return true;
        std::size_t offset = 0;
        if (!locate_for_sending(index, offset))
            return false;
        send_segment& seg = m_slist[index];
        const uint32_t seq = seg.seq;
        const uint32_t len = seg.len;
        const bool ctrl = seg.ctrl;
        const bool first = seg.xmit == 0;
        seg.xmit += 1;
        if (first)
            m_snd_nxt += len;
        m_max_in_flight = core_max32(m_max_in_flight, m_snd_nxt - m_snd_una);
        packet(seq, uint8_t((ctrl ? FLAG_CTL : 0) | (first ? 0 : FLAG_RTX)), offset, len, ctrl);
        const bool timer_started = m_rto_start == 0;
        if (timer_started)
            m_rto_start = stamp(t);
        if (len)
            self().data_timed(timer_started);
        return true;
    }

    // Builds one segment (a queued one's bytes from `offset` of the send ring, or none)
    // with this side's acknowledgement, window and times, and hands it to the owner.
    // Every segment carries the acknowledgement: none stays pending.
    void packet(uint32_t seq, uint8_t flags, std::size_t offset, uint32_t len, bool ctrl) {
        const uint32_t t = now();
        const segment h = header_for(seq, flags, t);
        if (sd_limit && self().writes_bytes())
            _async_state = Engine::ASYNC_IDLE + (m_sbuf.stored() > len ? 2 : 1);
        m_ack_pending_since = 0;
        if (len)
            m_last_send_time = t;
        self().write_segment(h, offset, len, ctrl);
    }

    // A segment without data: an acknowledgement, or a probe below m_snd_nxt.
    void send_bare(uint32_t seq) { packet(seq, 0, 0, 0, false); }

    bool retransmit_oldest(uint32_t t) {
        if (m_slist.empty() || transmit(0, t))
            return true;
        closedown(CT_ERR);
        log("recovery retransmit failed");
        return false;
    }

    bool process(segment& seg) {
        if ((seg.flags & FLAG_RST) && !self().accept_reset(seg)) {
            log("rst seq%u outside the window (m_rcv_nxt=%u), dropped", seg.seq, m_rcv_nxt);
            return true;
        }
        const uint32_t t = now();
        m_idle_count = 0;
        m_lastrecv = t;

        if (seg.flags & FLAG_RST) {
            log("recv FLAG_RST");
            if (m_rcv_buf.stored() != 0) {
                m_shutdown = SD_PASSIVE;
                // What waits unread is still the stream's; what was held past a gap would
                // be counted in after data the reset leaves unplaced, out of its place.
                m_rcv_list.drop_held();
            } else
                closedown(CT_RCVRST);
            return true;
        }

        if (m_shutdown == SD_GRACEFUL) {
            const bool acks_new = seq_before(m_snd_una, seg.ack) && seq_before_eq(seg.ack, m_snd_nxt);
            if (m_slist.empty() || !acks_new) {
                log("closing, ignore seq%u(%u)", seg.seq, seg.len);
                // Its window still counts: with everything sent acknowledged and the window
                // shut, only the peer's window update lets the queued rest go; ignored, the
                // close would wait for an acknowledgement that can never come.
                if (!m_slist.empty() && seg.ack == m_snd_una && scaled(seg.wnd) != m_snd_wnd) {
                    m_snd_wnd = scaled(seg.wnd);
                    attemptSend(no_ack);
                }
                return true;
            }
            if (seg.len) {
                log("seg.len %u->0", seg.len);
                seg.len = 0;
            }
        }

        bool connect_segment = false;
        if constexpr (Engine::CONNECT_EXCHANGE) {
            if (seg.flags & FLAG_CTL) {
                if (!self().control_segment(seg))
                    return false;
                connect_segment = true;
                if (m_state == Engine::TCP_CLOSED)
                    return true;
            }
        }

        if (uint32_t(m_ack_sent - seg.seq) < seg.len)
            m_echo_ts = seg.tsval;

        if (!ack_step(seg, t))
            return false;
        if (m_state == Engine::TCP_CLOSED)
            return true;

        self().opened_by_segment(connect_segment);
        if (m_state == Engine::TCP_CLOSED)
            return true;

        if (m_bWriteEnable && self().writes_bytes() && m_sbuf.stored() < Engine::WRITEABLE_BELOW) {
            m_bWriteEnable = false;
            if (notify)
                notify->OnTcpWriteReady();
            if (m_state == Engine::TCP_CLOSED)
                return true;
        }
        return take_data(seg);
    }

    // The stream part of a received segment: its bytes placed, the acknowledgement it asks
    // for, the close it may finish and the read notice.
    bool take_data(const segment& seg) {
        send_flag flag = (seg.len > 0 || seg.seq != m_rcv_nxt) ? ack_now : no_ack;

        uint32_t len = seg.len;
        if (len > 0 && seq_before(seg.seq, m_rcv_nxt)) {
            log("dup recv %u, m_rcv_nxt=%u", seg.seq, m_rcv_nxt);
            len = 0;
        }
        if (len > 0) {
            const uint64_t end = uint64_t(uint32_t(seg.seq - m_rcv_nxt)) + len;
            if (end > m_rcv_buf.free_space()) {
                log("drop%u-%u", seg.seq, len);
                len = 0;
            }
        }

        // A control payload, or data after a close, belongs to no stream.
        const bool skip = (seg.flags & FLAG_CTL) || m_shutdown != SD_NONE;
        bool new_data = false;
        const receive_ranges::placed placed = m_rcv_list.place(m_rcv_nxt, m_rcv_buf, seg.seq, seg.data, len, skip);
        if (placed.dropped_ranges)
            log("drop %zu held ranges", placed.dropped_ranges);
        if (placed.readable) {
            m_adv_wnd -= core_min32(placed.readable, m_adv_wnd);
            new_data = true;
        }

        if (m_rcv_buf.free_space() < m_mss)
            flag = ack_later;
        if (!(m_more_in_batch && flag == no_ack))
            attemptSend(flag);
        if (m_state == Engine::TCP_CLOSED)
            return true;

        if (m_shutdown == SD_GRACEFUL && m_sbuf.stored() == 0) {
            log("SD_GRACEFUL & sbuf empty=>close");
            attemptSend(reset_close);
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

    // The acknowledgement and window of a received segment. False: the conversation
    // failed (a retransmission could not go).
    bool ack_step(const segment& seg, uint32_t t) {
        uint32_t ack = seg.ack;
        if (seq_before(m_snd_una, ack) && seq_before_eq(ack, m_snd_nxt)) {
            // A peer of either kind acknowledges whole segments; one that ends inside a
            // segment frees the segments before it, and the rest goes again whole.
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
            m_snd_wnd = scaled(seg.wnd);
            if (count == 0)
                return true;

            if (seg.tsecr != 0) {
                const int32_t rtt = seq_diff(t, seg.tsecr);
                if (rtt < 0) {
                    // The echo claims a time after now: no sample, the acknowledgement counts.
                    log("tsecr%u after now%u, no rtt sample", seg.tsecr, t);
                } else {
                    m_rx_rto = m_rtt.sample(uint32_t(rtt), Engine::MIN_RTO, Engine::MAX_RTO);
                }
            }

            const uint32_t acked = ack - m_snd_una;
            for (std::size_t i = 0; i < count; ++i) {
                m_sbuf.consume(hdr() + m_slist.front().len);
                m_slist.pop_front();
            }
            m_snd_una = ack;
            m_rto_start = (ack == m_snd_nxt) ? 0 : stamp(t);
            self().on_una_advanced(ack);

            if (m_dup_acks >= 3) {
                if (seq_before(ack, m_recover_seq)) {
                    if (!retransmit_oldest(t))
                        return false;
                    m_cwnd = m_cwnd + m_mss - core_min32(acked, m_cwnd);
                } else {
                    m_cwnd = core_min32(m_slowstart_limit, (m_snd_nxt - ack) + m_mss);
                    m_dup_acks = 0;
                }
            } else {
                m_dup_acks = 0;
                if (m_cwnd < m_slowstart_limit)
                    m_cwnd += m_mss;
                else
                    m_cwnd += core_max32(1, uint32_t(uint64_t(m_mss) * m_mss / core_max32(m_cwnd, 1)));
            }
            return true;
        }

        if (ack == m_snd_una) {
            const uint32_t wnd = scaled(seg.wnd);
            if (m_snd_wnd > wnd && m_snd_wnd - wnd > WND_SHRINK_LOGGED)
                log("m_snd_wnd change(%u->%u, %u)", m_snd_wnd, wnd, m_snd_wnd - wnd);
            m_snd_wnd = wnd;
            if (seg.len > 0)
                return true;
            if (m_snd_una == m_snd_nxt) {
                m_dup_acks = 0;
                return true;
            }
            // Saturates: a flood of duplicates must not wrap into a fresh recovery.
            if (m_dup_acks < 255)
                ++m_dup_acks;
            return self().on_duplicate_ack(t);
        }
        // An old acknowledgement, or one beyond what was sent: nothing changes.
        if (seq_before(m_snd_nxt, ack))
            log("ack%u beyond m_snd_nxt%u", ack, m_snd_nxt);
        return true;
    }

    // The peer's window is under one segment and shorter than the first segment waiting
    // (segments are not split): only a window probe learns of its opening.
    bool window_below_waiting_segment() const {
        return !m_slist.empty() && m_slist.front().len > m_snd_wnd && m_snd_wnd < m_mss;
    }

    // The start of clock_check. False: no clock is wanted (closing or closed). Else
    // `timeout` is the time to the first of the delayed acknowledgement, the retransmission
    // and the window probe, at most IDLE_INTERVAL; `probe_below_segment` times the probe
    // also for an open window under the waiting segment, not only for a shut one.
    bool clock_due(uint32_t t, int32_t& timeout, bool probe_below_segment) {
        timeout = Engine::IDLE_INTERVAL;
        if (m_shutdown == SD_FORCEFUL) {
            log("m_shutdown == SD_FORCEFUL");
            return false;
        }
        if (m_shutdown == SD_GRACEFUL &&
            !(m_state == Engine::TCP_ESTABLISHED && (m_sbuf.stored() != 0 || m_ack_pending_since != 0))) {
            log("closing(%u)", m_state);
            return false;
        }
        if (m_state == Engine::TCP_CLOSED) {
            timeout = Engine::CLOSED_INTERVAL;
            log("closing");
            return false;
        }
        if (m_ack_pending_since != 0)
            timeout = std::min<int32_t>(timeout, seq_diff(m_ack_pending_since + m_ack_delay_ms, t));
        if (m_rto_start != 0)
            timeout = std::min<int32_t>(timeout, seq_diff(m_rto_start + m_rx_rto, t));
        if (m_snd_wnd == 0 || (probe_below_segment && window_below_waiting_segment()))
            timeout = std::min<int32_t>(timeout, seq_diff(m_last_send_time + m_rx_rto, t));
        return true;
    }

    // An idle tick with nothing queued counts towards the keep-alive: late ticks probe the
    // peer, the last one closes. True: the conversation was closed.
    bool keepalive_tick(uint32_t t) {
        const uint32_t previous = m_idle_count;
        if (previous >= Engine::KEEPALIVE_CLOSE_AT) {
            log("More than 1h NODATA arrive, keepalive timeout close");
            attemptSend(reset_close);
            return true;
        }
        m_idle_count = previous + Engine::KEEPALIVE_STEP;
        if (previous >= Engine::KEEPALIVE_PROBE_AT) {
            log("probe window,snd_nxt=%u, m_rx_rto=%u, len=%u, m_snd_wnd=%u", m_snd_nxt, m_rx_rto, 0u, m_snd_wnd);
            send_bare(m_snd_nxt - 1);
            m_last_send_time = t;
        }
        return false;
    }

    // The end of NotifyClock: the window probe when due (a peer silent for PROBE_ABORT
    // ends the conversation) and the delayed acknowledgement when due.
    void probe_and_delayed_ack(uint32_t t) {
        if (window_below_waiting_segment() && seq_diff(m_last_send_time + m_rx_rto, t) <= 0) {
            if (seq_diff(t, m_lastrecv) >= int32_t(Engine::PROBE_ABORT)) {
                log("more than 15000(now%u, m_lastrecv%u)", t, m_lastrecv);
                closedown(CT_TMOUT);
                return;
            }
            log("probe window,snd_nxt=%u, m_rx_rto=%u, len=%u, m_snd_wnd=%u", m_snd_nxt, m_rx_rto,
                m_slist.front().len, m_snd_wnd);
            send_bare(m_snd_nxt - 1);
            if (m_state == Engine::TCP_CLOSED)
                return;
            m_last_send_time = t;
            m_rx_rto = core_min32(2 * m_rx_rto, Engine::MAX_RTO);
        }
        if (m_ack_pending_since != 0 && seq_diff(m_ack_pending_since + m_ack_delay_ms, t) <= 0)
            send_bare(m_snd_nxt);
    }

    // A shrinking of the peer's window by more than this is logged.
    static constexpr uint32_t WND_SHRINK_LOGGED = 1284;

    Notify* notify;
    uint32_t m_shutdown = SD_NONE;
    int m_last_error = 0;
    uint32_t m_state = Engine::TCP_LISTEN;
    uint32_t conv;
    bool m_bReadNotify = true;
    bool m_bWriteEnable = false;

    receive_ranges m_rcv_list;
    uint32_t m_rcv_buf_len;
    uint32_t m_rcv_nxt = 0;
    uint32_t m_adv_wnd;
    uint32_t m_lastrecv;
    uint8_t m_rcv_wscale = 0;
    ring_buffer m_rcv_buf;

    std::deque<send_segment> m_slist;
    uint32_t m_snd_buf_len;
    uint32_t m_snd_nxt = 0;
    uint32_t m_snd_wnd = 1;
    uint32_t m_last_send_time;
    uint32_t m_snd_una = 0;
    uint8_t m_snd_wscale = 0;
    ring_buffer m_sbuf;

    uint32_t m_mss;
    uint32_t m_mtu;
    uint32_t m_rto_start = 0;
    uint32_t m_echo_ts = 0;
    uint32_t m_ack_sent = 0;
    rtt_estimate m_rtt;
    uint32_t m_rx_rto;
    uint32_t m_slowstart_limit;
    uint32_t m_cwnd;
    uint8_t m_dup_acks = 0;
    uint32_t m_recover_seq = 0;
    uint32_t m_ack_pending_since = 0;
    uint32_t m_ack_delay_ms;
    uint32_t _async_state = 0;
    bool sd_limit = false;
    uint32_t head_size = 0;
    bool m_more_in_batch = false;
    bool m_wnd_update_owed = false;
    ack_buffer m_ack_pool;
    bool m_first_idle = true;
    uint32_t m_idle_count = 0;
    // The last interval clock_check gave the owner, and when.
    int32_t m_sched_timeout = 0;
    uint32_t m_sched_time = 0;
    bool m_send_lock = false;
    uint64_t m_send_attempts = 0;
    uint32_t m_max_in_flight = 0;

    ptcp_clock* m_clock;
    log_sink m_log;
    bool m_closed = false;
    close_type m_close_reason = CT_RST;
};

} // namespace vq_ptcp
