/*
 * Runs libnice's pseudo-TCP socket as one end of a simulated link, with the loop's virtual clock
 * in place of real time. Segments from the link enter through the receiver lambda, libnice answers
 * through its callbacks, and what it writes is recorded and put back on the link. Each entry into
 * libnice raises depth_ and sets the clock first, then calls reschedule() so that one loop timer
 * stands for libnice's next deadline. Handlers waiting in the loop hold alive_ weakly and do
 * nothing once the peer is gone.
 */
#include "support/nice_sim_peer.h"

#include <pseudotcp.h>

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "core/ptcp/ptcp_segment.h"

namespace {
// The loop whose virtual clock libnice reads while a simulated peer exists.
vq_p2p_test::sim_loop* g_virtual_loop = nullptr;
} // namespace

// libnice reads its time from glib's monotonic clock (its own time setter is not
// exported): while a simulated peer exists this process's definition gives it the
// virtual clock, in microseconds, matching the engines' milliseconds (which start at
// 1000, so libnice never sees 0); otherwise the real monotonic clock.
extern "C" __attribute__((visibility("default"))) gint64 g_get_monotonic_time(void) {
    // Whole milliseconds come from the clock and the part below from now_us(): 1234 ms with a
    // remainder of 567 gives 1234567.
    if (g_virtual_loop)
        return gint64(g_virtual_loop->clock().now_ms()) * 1000 + gint64(g_virtual_loop->now_us() % 1000);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return gint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace vq_p2p_test {

namespace {

// A number of records, not of bytes: the first 64 entries of writes_ keep their whole datagram,
// later ones just the header fields.
constexpr std::size_t kKeptBytes = 64;

PseudoTcpSocket* sock_of(void* p) { return static_cast<PseudoTcpSocket*>(p); }
nice_sim_peer* peer_of(gpointer data) { return static_cast<nice_sim_peer*>(data); }

void cb_opened(PseudoTcpSocket*, gpointer data) { peer_of(data)->on_opened(); }
void cb_readable(PseudoTcpSocket*, gpointer data) { peer_of(data)->on_readable(); }
void cb_writable(PseudoTcpSocket*, gpointer data) { peer_of(data)->on_writable(); }
void cb_closed(PseudoTcpSocket*, guint32 error, gpointer data) { peer_of(data)->on_closed(error); }
// libnice is told that the segment went out whatever the link does with it, so a loss shows up to
// it as a missing acknowledgement, as on a real network.
PseudoTcpWriteResult cb_write(PseudoTcpSocket*, const gchar* buffer, guint32 len, gpointer data) {
    peer_of(data)->on_write(reinterpret_cast<const uint8_t*>(buffer), len);
    return WR_SUCCESS;
}

} // namespace

nice_sim_peer::nice_sim_peer(sim_loop& loop, sim_link& link, int side, const nice_peer_options& opt)
    : loop_(loop), link_(link), side_(side), opt_(opt), alive_(std::make_shared<bool>(true)),
      pattern_(opt.pattern_seed) {
    // Set before the socket is created, so that a clock read during construction already gets
    // virtual time.
    g_virtual_loop = &loop_;
    pseudo_tcp_set_debug_level(PSEUDO_TCP_DEBUG_NONE);
    PseudoTcpCallbacks cbs{this, cb_opened, cb_readable, cb_writable, cb_closed, cb_write};
    GObject* obj;
    if (opt.rcv_buf)
        obj = G_OBJECT(g_object_new(PSEUDO_TCP_SOCKET_TYPE, "conversation", guint(opt.conv), "callbacks", &cbs,
                                    "support-fin-ack", gboolean(opt.support_fin_ack), "rcv-buf", guint(opt.rcv_buf),
                                    nullptr));
    else
        obj = G_OBJECT(g_object_new(PSEUDO_TCP_SOCKET_TYPE, "conversation", guint(opt.conv), "callbacks", &cbs,
                                    "support-fin-ack", gboolean(opt.support_fin_ack), nullptr));
    sock_ = obj;
    set_time();
    pseudo_tcp_socket_notify_mtu(sock_of(sock_), opt.mtu);
    std::weak_ptr<bool> alive = alive_;
    link_.set_receiver(side_, [this, alive](const uint8_t* d, std::size_t n) {
        if (!alive.lock() || !sock_)
            return;
        ++depth_;
        set_time();
        pseudo_tcp_socket_notify_packet(sock_of(sock_), reinterpret_cast<const gchar*>(d), n);
        --depth_;
        reschedule();
    });
    if (opt_.slow_read_bytes && opt_.slow_read_ms)
        loop_.after_ms(opt_.slow_read_ms, [this, alive]() {
            if (alive.lock())
                slow_read_tick();
        });
}

nice_sim_peer::~nice_sim_peer() {
    *alive_ = false;
    // The link outlives this call and its receiver captures this, so it is taken off before the
    // socket is released.
    link_.set_receiver(side_, nullptr);
    if (sock_)
        g_object_unref(sock_);
    // Another peer on the same loop may still exist; its set_time() puts the pointer back before
    // its next libnice call.
    if (g_virtual_loop == &loop_)
        g_virtual_loop = nullptr;
}

// The virtual clock reaches libnice through the monotonic-clock definition above.
void nice_sim_peer::set_time() { g_virtual_loop = &loop_; }

void nice_sim_peer::connect() {
    ++depth_;
    set_time();
    pseudo_tcp_socket_connect(sock_of(sock_));
    --depth_;
    reschedule();
}

// Asks libnice for its next deadline and arms a timer for it. Inside a libnice call (depth_ above
// 0) it does nothing, because the outermost caller does it once the socket's state has settled.
void nice_sim_peer::reschedule() {
    if (depth_ != 0 || !sock_)
        return;
    // Timers already in the loop are not cancelled; they find a newer generation when they fire
    // and return.
    ++generation_;
    set_time();
    guint64 deadline = 0;
    if (!pseudo_tcp_socket_get_next_clock(sock_of(sock_), &deadline))
        return;
    const uint64_t now = loop_.clock().now_ms();
    // With now at 1500 a deadline of 1750 waits 250; one already past waits 0 instead of wrapping
    // around as an unsigned difference.
    const uint64_t wait = deadline > now ? deadline - now : 0;
    const uint64_t gen = generation_;
    std::weak_ptr<bool> alive = alive_;
    loop_.after_ms(wait, [this, alive, gen]() {
        if (!alive.lock() || gen != generation_)
            return;
        ++depth_;
        set_time();
        pseudo_tcp_socket_notify_clock(sock_of(sock_));
        --depth_;
        reschedule();
    });
}

void nice_sim_peer::on_opened() {
    opened_ = true;
    pump();
}

void nice_sim_peer::on_readable() {
    if (!opt_.slow_read_bytes)
        read_some(SIZE_MAX);
}

// Reads until `limit` bytes are taken or libnice has no more: a limit of 20000 asks for 16384,
// then 3616.
void nice_sim_peer::read_some(std::size_t limit) {
    uint8_t buf[16384];
    std::size_t total = 0;
    while (total < limit) {
        const std::size_t want = std::min(sizeof buf, limit - total);
        const gint n = pseudo_tcp_socket_recv(sock_of(sock_), reinterpret_cast<char*>(buf), want);
        if (n <= 0)
            break; // EWOULDBLOCK (or closed): read again on the next readable
        sha_.update(buf, std::size_t(n));
        received_ += uint64_t(n);
        total += std::size_t(n);
    }
}

void nice_sim_peer::slow_read_tick() {
    if (closed_ || !sock_)
        return;
    // A read can make libnice send a window update, which comes back through on_write(), so this
    // counts as a libnice call too.
    ++depth_;
    set_time();
    if (opened_)
        read_some(opt_.slow_read_bytes);
    --depth_;
    reschedule();
    // The timer ends once the expected bytes have arrived; with expect_bytes at 0 there is a
    // single tick.
    if (received_ < opt_.expect_bytes) {
        std::weak_ptr<bool> alive = alive_;
        loop_.after_ms(opt_.slow_read_ms, [this, alive]() {
            if (alive.lock())
                slow_read_tick();
        });
    }
}

void nice_sim_peer::on_writable() { pump(); }

void nice_sim_peer::on_closed(uint32_t error) {
    closed_ = true;
    close_error_ = error;
}

// Offers pattern bytes until libnice takes no more. What it refuses stays in pending_ and goes
// first next time, so the stream has no gap or repeat. Of 20000 bytes, the first 16384 are
// generated; if 10000 are accepted, the other 6384 must go before the last 3616 are made.
void nice_sim_peer::pump() {
    while (sent_ < opt_.send_bytes) {
        if (pending_.empty()) {
            const std::size_t k = std::size_t(std::min<uint64_t>(16384, opt_.send_bytes - sent_));
            pending_.resize(k);
            pattern_.fill(pending_.data(), k);
        }
        const gint n = pseudo_tcp_socket_send(sock_of(sock_), reinterpret_cast<const char*>(pending_.data()),
                                              guint32(pending_.size()));
        if (n <= 0)
            break; // EWOULDBLOCK: the writable callback comes back
        sent_ += uint64_t(n);
        pending_.erase(pending_.begin(), pending_.begin() + n);
    }
}

void nice_sim_peer::on_write(const uint8_t* data, std::size_t len) {
    vq_ptcp::segment seg;
    // A datagram that does not parse is left out of the record but still sent on.
    if (vq_ptcp::parse_segment(data, len, seg) == vq_ptcp::parse_result::ok) {
        written w{loop_.now_us(), seg.seq, seg.ack, seg.len, seg.flags, seg.wnd, {}};
        if (writes_.size() < kKeptBytes)
            w.bytes.assign(data, data + len);
        writes_.push_back(std::move(w));
    }
    link_.send(side_, data, len);
}

} // namespace vq_p2p_test
