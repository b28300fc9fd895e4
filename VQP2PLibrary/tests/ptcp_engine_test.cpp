// The engine's rules one segment at a time: a test plays the peer by hand, feeding
// segments and moving the virtual clock, and reads what the engine writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/sim_link.h"
#include "support/sim_loop.h"
#include "v1/ptcp/pseudo_tcp.h"

using namespace vq_ptcp;
using vq_p2p_test::virtual_clock;

namespace {

struct written {
    segment seg;
    std::vector<uint8_t> data;
    std::size_t size;
};

class recorder : public IPseudoTcpNotify {
public:
    void OnTcpOpened() override { ++opened; }
    void OnTcpReadReady() override { ++read_ready; }
    void OnTcpWriteReady() override { ++write_ready; }
    void OnTcpClosed() override { ++closed; }
    void OnTcpClockChanged(uint32_t) override { ++clock_changed; }
    int TcpWritePacket(pj::shared_buffer& p) override {
        written w;
        w.size = p.size();
        segment s;
        EXPECT_EQ(parse_result::ok, parse_segment(p.data() + head, p.size() - head, s));
        w.data.assign(s.data, s.data + s.len);
        s.data = nullptr;
        w.seg = s;
        out.push_back(w);
        return 0;
    }
    int TcpWritePacket(std::list<packet_buffer>& packets, bool ack_only) override {
        for (const packet_buffer& p : packets) {
            written w;
            w.size = p.len;
            segment s;
            EXPECT_EQ(parse_result::ok, parse_segment(p.bytes->data() + head, p.len - head, s));
            s.data = nullptr;
            w.seg = s;
            out.push_back(w);
            EXPECT_TRUE(ack_only);
        }
        return 0;
    }
    void OnTcpNoData() override {}

    int opened = 0, read_ready = 0, write_ready = 0, closed = 0, clock_changed = 0;
    std::vector<written> out;
    std::size_t head = 0;
};

// One engine and a hand-played peer.
class fed {
public:
    explicit fed(uint32_t mtu = 1400, uint32_t clock_start = 5000) : clock(clock_start), tcp(&rec, 7, false, &clock) {
        tcp.set_logger([this](const std::string& l) { log.push_back(l); });
        tcp.set_mtu(mtu);
        tcp.update_mtu();
    }

    // Feeds one segment from the peer; its tsval is the engine's clock unless given.
    bool feed(uint32_t seq, uint32_t ack, uint32_t len = 0, uint8_t flags = 0, uint16_t wnd = 61440,
              uint32_t tsecr = 0) {
        std::vector<uint8_t> b(24 + len);
        for (uint32_t i = 0; i < len; ++i)
            b[24 + i] = uint8_t(seq + i);
        segment s;
        s.conv = 7;
        s.seq = seq;
        s.ack = ack;
        s.flags = flags;
        s.wnd = wnd;
        s.tsval = clock.now_ms();
        s.tsecr = tsecr;
        write_header(b.data(), s);
        return tcp.NotifyPacket(b.data(), b.size());
    }

    // Queues `n` bytes in mss-sized chunks (as the channel does).
    uint64_t send(uint64_t n) {
        std::vector<uint8_t> d(tcp.mss());
        uint64_t queued = 0;
        while (queued < n) {
            const int k = tcp.Send(d.data(), std::min<uint64_t>(d.size(), n - queued));
            if (k <= 0)
                break;
            queued += uint64_t(k);
        }
        return queued;
    }

    // Plays the owner's timer for `ms` of virtual time: each deadline from clock_check
    // fires NotifyClock. Returns how many keep-alive (4,000 ms) evaluations ran.
    int run_clock(uint64_t ms, const std::function<bool()>& stop = nullptr) {
        const uint64_t until = clock.elapsed_ms() + ms;
        int idle = 0;
        while (clock.elapsed_ms() < until) {
            int32_t to = 0;
            tcp.clock_check(clock.now_ms(), to);
            if (to == PseudoTcp::IDLE_INTERVAL)
                ++idle;
            if (to == 0 || (stop && stop()))
                break;
            if (to < 0)
                to = 0;
            if (clock.elapsed_ms() + uint64_t(to) > until) {
                clock.advance_ms(until - clock.elapsed_ms());
                break;
            }
            clock.advance_ms(uint64_t(to));
            tcp.NotifyClock(clock.now_ms());
        }
        return idle;
    }

    bool logged(const std::string& words) const {
        for (const std::string& l : log)
            if (l.find(words) != std::string::npos)
                return true;
        return false;
    }
    std::size_t data_segments() const {
        std::size_t n = 0;
        for (const written& w : rec.out)
            n += w.seg.len > 0;
        return n;
    }

    std::vector<std::string> log; // outlives the engine, which logs its end
    virtual_clock clock;
    recorder rec;
    PseudoTcp tcp;
};

// An opened sender whose peer has advertised its full window.
void open_sender(fed& f) {
    ASSERT_EQ(0, f.tcp.Connect());
    ASSERT_TRUE(f.feed(0, 0));
    ASSERT_EQ(f.tcp.snd_wnd(), 61440u);
}

} // namespace

TEST(PtcpEngine, ParserLimitsSeenByTheEngine) {
    fed f;
    std::vector<uint8_t> b(65536, 0);
    segment s;
    s.conv = 7;
    write_header(b.data(), s);
    EXPECT_FALSE(f.tcp.NotifyPacket(b.data(), 23));
    EXPECT_TRUE(f.logged("size(23)<head-24"));
    EXPECT_FALSE(f.tcp.NotifyPacket(b.data(), 65536));
    EXPECT_TRUE(f.logged("len(65536) > MAX_PACKET(65535)"));
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_LISTEN);
    // 24 bytes: a bare acknowledgement, which establishes a listening engine.
    EXPECT_TRUE(f.tcp.NotifyPacket(b.data(), 24));
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_EQ(f.rec.opened, 1);
    // 65,535 bytes pass the parser; 65,511 data bytes exceed the window and are dropped
    // whole, then acknowledged.
    f.rec.out.clear();
    EXPECT_TRUE(f.tcp.NotifyPacket(b.data(), 65535));
    EXPECT_TRUE(f.logged("drop0-65511"));
    EXPECT_EQ(f.tcp.rcv_nxt(), 0u);
    ASSERT_EQ(f.rec.out.size(), 1u);
    EXPECT_EQ(f.rec.out[0].seg.ack, 0u);
    // Closed: everything is dropped with the state's words.
    f.tcp.Close(true);
    EXPECT_FALSE(f.tcp.NotifyPacket(b.data(), 24));
    EXPECT_TRUE(f.logged("m_state == TCP_CLOSED"));
}

TEST(PtcpEngine, ControlByteAndRetransmissionFlagChangeNothing) {
    for (uint8_t variant = 0; variant < 3; ++variant) {
        fed f;
        std::vector<uint8_t> b(24 + 10, 0x5a);
        segment s;
        s.conv = 7;
        s.flags = variant == 1 ? FLAG_RTX : 0;
        s.wnd = 61440;
        write_header(b.data(), s);
        if (variant == 2)
            b[12] = 0xee;
        EXPECT_TRUE(f.tcp.NotifyPacket(b.data(), b.size()));
        EXPECT_EQ(f.tcp.rcv_nxt(), 10u) << int(variant);
        EXPECT_EQ(f.tcp.rcv_stored(), 10u);
        EXPECT_EQ(f.rec.read_ready, 1);
    }
}

TEST(PtcpEngine, OneWholeSegmentBeforeTheFirstAcknowledgement) {
    fed f;
    ASSERT_EQ(0, f.tcp.Connect());
    EXPECT_EQ(f.tcp.mss(), 1376u);
    EXPECT_EQ(f.send(5000), 5000u);
    ASSERT_EQ(f.rec.out.size(), 1u); // the peer's window is 1 until it speaks
    EXPECT_EQ(f.rec.out[0].seg.len, 1376u);
    EXPECT_EQ(f.rec.out[0].seg.seq, 0u);
    EXPECT_EQ(f.rec.out[0].seg.ack, 0u);
    EXPECT_EQ(f.rec.out[0].size, 1400u);
    f.clock.advance_ms(30);
    ASSERT_TRUE(f.feed(0, 1376, 0, 0, 61440, f.rec.out[0].seg.tsval));
    // The acknowledgement opens the window: the rest leaves at once.
    EXPECT_EQ(f.data_segments(), 4u);
    EXPECT_EQ(f.tcp.srtt(), 30u);
    EXPECT_EQ(f.tcp.snd_nxt(), 5000u);
    EXPECT_EQ(f.tcp.cwnd(), 8160u + 1376u);
}

TEST(PtcpEngine, ConnectAndRecvMisuse) {
    fed f;
    uint8_t b[4];
    EXPECT_EQ(-1, f.tcp.Recv(b, 4));
    EXPECT_EQ(f.tcp.last_error(), PseudoTcp::ERR_NOT_CONNECTED);
    EXPECT_EQ(-1, f.tcp.Send(b, 4));
    EXPECT_EQ(0, f.tcp.Connect());
    EXPECT_EQ(-1, f.tcp.Connect());
    EXPECT_EQ(f.tcp.last_error(), PseudoTcp::ERR_WRONG_STATE);
    EXPECT_TRUE(f.logged("conn fail: m_state(1) != TCP_LISTEN"));
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_EQ(0, f.tcp.Recv(b, 0));
    EXPECT_EQ(0, f.tcp.Recv(nullptr, 4));
    EXPECT_EQ(f.tcp.last_error(), PseudoTcp::ERR_WRONG_STATE); // untouched
    EXPECT_EQ(0, f.tcp.Recv(b, 4));
    EXPECT_EQ(f.tcp.last_error(), PseudoTcp::ERR_WOULD_BLOCK);
}

// Segments are taken whole or not at all, and every refused one is still acknowledged.
TEST(PtcpEngine, WholeSegmentDropsAreAcknowledged) {
    struct row {
        const char* name;
        uint32_t fill;   // in-order bytes stored (unread) first
        int32_t offset;  // the tested segment's seq relative to rcv_nxt
        uint32_t len;
        bool immediate;  // acknowledged at once (else after the 100 ms delay)
        const char* words;
    } rows[] = {
        {"one byte before rcv_nxt", 2000, -1, 100, true, "dup recv 1999, m_rcv_nxt=2000"},
        {"beyond the free space", 2000, 0, 61440 - 2000 + 1, true, "drop2000-59441"},
        {"beyond, little room left", 61440 - 1000, 0, 1001, false, "drop60440-1001"},
        {"duplicate with little room", 61440 - 1000, -10, 10, false, "dup recv 60430"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fed f;
        uint32_t at = 0;
        while (at < r.fill) {
            const uint32_t k = std::min<uint32_t>(1376, r.fill - at);
            ASSERT_TRUE(f.feed(at, 0, k));
            at += k;
        }
        f.clock.advance_ms(500);
        f.tcp.NotifyClock(f.clock.now_ms()); // any delayed acknowledgement goes now
        f.rec.out.clear();
        ASSERT_TRUE(f.feed(r.fill + uint32_t(r.offset), 0, r.len));
        EXPECT_TRUE(f.logged(r.words));
        EXPECT_EQ(f.tcp.rcv_nxt(), r.fill);
        EXPECT_EQ(f.tcp.adv_wnd(), 61440u - r.fill);
        if (r.immediate) {
            ASSERT_EQ(f.rec.out.size(), 1u);
        } else {
            EXPECT_EQ(f.rec.out.size(), 0u);
            EXPECT_NE(f.tcp.ack_pending_since(), 0u);
            f.clock.advance_ms(100);
            f.tcp.NotifyClock(f.clock.now_ms());
            ASSERT_EQ(f.rec.out.size(), 1u);
        }
        EXPECT_EQ(f.rec.out[0].seg.ack, r.fill);
        EXPECT_EQ(f.rec.out[0].seg.len, 0u);
        EXPECT_EQ(f.rec.out[0].seg.wnd, 61440u - r.fill);
    }
}

TEST(PtcpEngine, OutOfOrderHeldDeliveredAndMerged) {
    fed f;
    ASSERT_TRUE(f.feed(300, 0, 100));
    ASSERT_TRUE(f.feed(350, 0, 100)); // overlaps the held range
    ASSERT_TRUE(f.feed(100, 0, 100));
    EXPECT_EQ(f.tcp.ooo_ranges(), 2u);
    EXPECT_EQ(f.tcp.rcv_nxt(), 0u);
    EXPECT_EQ(f.rec.read_ready, 0);
    ASSERT_TRUE(f.feed(0, 0, 100));
    EXPECT_EQ(f.tcp.rcv_nxt(), 200u);
    ASSERT_TRUE(f.feed(200, 0, 100));
    EXPECT_EQ(f.tcp.rcv_nxt(), 450u);
    EXPECT_EQ(f.tcp.ooo_ranges(), 0u);
    EXPECT_EQ(f.tcp.adv_wnd(), 61440u - 450u);
    std::vector<uint8_t> got(1000);
    ASSERT_EQ(450, f.tcp.Recv(got.data(), got.size()));
    for (uint32_t i = 0; i < 450; ++i)
        ASSERT_EQ(got[i], uint8_t(i)) << i;
    EXPECT_EQ(f.tcp.adv_wnd(), 61440u);
}

TEST(PtcpEngine, CopiesOfOneOutOfOrderSegmentAreHeldOnce) {
    fed f;
    for (int i = 0; i < 100000; ++i)
        ASSERT_TRUE(f.feed(5000, 0, 500));
    EXPECT_EQ(f.tcp.ooo_ranges(), 1u);
    EXPECT_EQ(f.tcp.ooo_bytes(), 500u);
    ASSERT_TRUE(f.feed(4000, 0, 1500)); // covers the held range and more
    EXPECT_EQ(f.tcp.ooo_ranges(), 1u);
    EXPECT_EQ(f.tcp.ooo_bytes(), 1500u);
    ASSERT_TRUE(f.feed(0, 0, 1376));
    ASSERT_TRUE(f.feed(1376, 0, 1376));
    ASSERT_TRUE(f.feed(2752, 0, 1248));
    EXPECT_EQ(f.tcp.rcv_nxt(), 5500u);
    EXPECT_EQ(f.tcp.ooo_ranges(), 0u);
}

TEST(PtcpEngine, SequenceHalfTheSpaceAheadIsRefused) {
    fed f;
    ASSERT_TRUE(f.feed(0x80000000u, 0, 100));
    EXPECT_EQ(f.tcp.rcv_nxt(), 0u);
    EXPECT_EQ(f.tcp.ooo_ranges(), 0u);
    EXPECT_EQ(f.tcp.adv_wnd(), 61440u);
    ASSERT_TRUE(f.feed(0x7fffff00u, 0, 100));
    EXPECT_EQ(f.tcp.ooo_ranges(), 0u);
    EXPECT_TRUE(f.logged("drop"));
}

TEST(PtcpEngine, ResetOverUnreadDataDrainsToPassiveClose) {
    fed f;
    ASSERT_TRUE(f.feed(0, 0, 1000));
    ASSERT_TRUE(f.feed(1000, 0, 0, FLAG_RST));
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_EQ(f.tcp.shutdown(), PseudoTcp::SD_PASSIVE);
    EXPECT_EQ(f.rec.closed, 0);
    uint8_t b[600];
    EXPECT_EQ(600, f.tcp.Recv(b, sizeof b));
    EXPECT_EQ(400, f.tcp.Recv(b, sizeof b));
    EXPECT_EQ(0, f.tcp.Recv(b, sizeof b));
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_CLOSED);
    EXPECT_STREQ(f.tcp.close_reason(), "pcls");
    EXPECT_EQ(f.rec.closed, 1);
    EXPECT_TRUE(f.logged("SD_PASSIVE & rbuf empty=>close"));

    fed g;
    ASSERT_TRUE(g.feed(0, 0, 0, FLAG_RST));
    EXPECT_STREQ(g.tcp.close_reason(), "rcvrst");
    EXPECT_TRUE(g.rec.out.empty()); // no answer to a reset
}

// A reset counts only from inside the receive window (from m_rcv_nxt to one whole segment
// beyond the free space); any other is dropped with a log line and changes nothing.
TEST(PtcpEngine, AResetCountsOnlyInsideTheReceiveWindow) {
    struct row {
        const char* name;
        int64_t offset; // the reset's seq relative to rcv_nxt
        bool taken;
    } rows[] = {
        {"at rcv_nxt", 0, true},
        {"inside", 1000, true},
        {"one segment beyond the free space", 61440 - 2000 + 1376, true},
        {"one byte further", 61440 - 2000 + 1376 + 1, false},
        {"one byte before rcv_nxt", -1, false},
        {"half the space away", 0x80000000ll, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fed f;
        open_sender(f);
        ASSERT_TRUE(f.feed(0, 0, 1000));
        ASSERT_TRUE(f.feed(1000, 0, 1000)); // 2000 unread: the free space is 59,440
        const std::size_t sent = f.rec.out.size();
        ASSERT_TRUE(f.feed(uint32_t(2000 + r.offset), 0, 0, FLAG_RST));
        EXPECT_EQ(f.tcp.shutdown() == PseudoTcp::SD_PASSIVE, r.taken);
        EXPECT_EQ(f.logged("outside the window"), !r.taken);
        EXPECT_EQ(f.rec.out.size(), sent); // a reset is never answered
        std::vector<uint8_t> b(4000);
        EXPECT_EQ(2000, f.tcp.Recv(b.data(), b.size()));
        EXPECT_EQ(0, f.tcp.Recv(b.data(), b.size()));
        EXPECT_EQ(f.tcp.state(), r.taken ? PseudoTcp::TCP_CLOSED : PseudoTcp::TCP_ESTABLISHED);
    }
    // With nothing unread the reset closes at once; one outside leaves the engine as it was.
    fed g;
    open_sender(g);
    ASSERT_TRUE(g.feed(0x70000000u, 0, 0, FLAG_RST));
    EXPECT_EQ(g.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    ASSERT_TRUE(g.feed(0, 0, 0, FLAG_RST));
    EXPECT_STREQ(g.tcp.close_reason(), "rcvrst");
}

TEST(PtcpEngine, GracefulCloseEndsInReset) {
    fed f;
    open_sender(f);
    ASSERT_EQ(f.send(2752), 2752u);
    ASSERT_EQ(f.data_segments(), 2u);
    f.tcp.Close(false);
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_TRUE(f.logged("m_shutdown = 1, 2800 in buffer, 0"));
    // Nothing new acknowledged: ignored. Data with a new acknowledgement: data discarded.
    const std::size_t before = f.rec.out.size();
    ASSERT_TRUE(f.feed(0, 0, 50));
    EXPECT_TRUE(f.logged("closing, ignore seq0(50)"));
    EXPECT_EQ(f.rec.out.size(), before);
    ASSERT_TRUE(f.feed(0, 1376, 50));
    EXPECT_TRUE(f.logged("seg.len 50->0"));
    EXPECT_EQ(f.tcp.rcv_nxt(), 0u);
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    ASSERT_TRUE(f.feed(0, 2752));
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_CLOSED);
    EXPECT_STREQ(f.tcp.close_reason(), "rst");
    ASSERT_FALSE(f.rec.out.empty());
    EXPECT_EQ(f.rec.out.back().seg.flags, FLAG_RST);
    EXPECT_EQ(f.rec.out.back().seg.seq, 2752u);
    int32_t to = 0;
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, 4000); // still SD_GRACEFUL, no longer established
}

// A graceful close that finds the peer's window shut with everything sent acknowledged:
// only the peer's window update can let the queued rest go, so the close heeds it.
TEST(PtcpEngine, GracefulCloseSendsTheRestWhenThePeerReopensItsWindow) {
    fed f;
    open_sender(f);
    ASSERT_EQ(f.send(1376), 1376u);
    ASSERT_TRUE(f.feed(0, 1376, 0, 0, 0)); // all acknowledged, the window shut
    ASSERT_EQ(f.send(1376), 1376u);
    ASSERT_EQ(f.data_segments(), 1u);
    f.tcp.Close(false);
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    ASSERT_TRUE(f.feed(0, 1376, 0, 0, 61440)); // nothing new acknowledged: the window opens
    ASSERT_EQ(f.data_segments(), 2u);
    EXPECT_EQ(f.rec.out.back().seg.seq, 1376u);
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
    ASSERT_TRUE(f.feed(0, 2752)); // the rest acknowledged: the close ends with its reset
    EXPECT_STREQ(f.tcp.close_reason(), "rst");
    EXPECT_EQ(f.rec.out.back().seg.flags, FLAG_RST);
}

// With one write at a time, a chunk queued while a bare acknowledgement is at the owner
// leaves when that write completes, not at the next idle check.
TEST(PtcpEngine, DataQueuedBehindABareAcknowledgementLeavesOnItsCompletion) {
    fed f;
    f.tcp.set_sd_limit(true);
    open_sender(f);
    f.rec.out.clear();
    ASSERT_TRUE(f.feed(0, 0, 10)); // answered by a bare acknowledgement, nothing queued
    ASSERT_EQ(f.rec.out.size(), 1u);
    ASSERT_EQ(f.rec.out[0].seg.len, 0u);
    ASSERT_EQ(f.send(100), 100u);
    EXPECT_EQ(f.data_segments(), 0u) << "one write at a time";
    f.tcp.OnWriteDone();
    ASSERT_EQ(f.data_segments(), 1u);
    EXPECT_EQ(f.rec.out.back().seg.len, 100u);
    // Its completion with nothing more queued sends nothing.
    f.tcp.OnWriteDone();
    EXPECT_EQ(f.rec.out.size(), 2u);
}

TEST(PtcpEngine, ForcedAndEmptyClosesResetAtOnce) {
    fed f;
    open_sender(f);
    f.send(3000);
    f.tcp.Close(true);
    EXPECT_STREQ(f.tcp.close_reason(), "rst");
    EXPECT_EQ(f.rec.out.back().seg.flags, FLAG_RST);
    int32_t to = 0;
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, 4000);
    EXPECT_TRUE(f.logged("m_shutdown == SD_FORCEFUL"));

    fed g;
    ASSERT_EQ(0, g.tcp.Connect());
    g.tcp.Close(false); // nothing queued
    EXPECT_STREQ(g.tcp.close_reason(), "rst");
    g.tcp.NotifyClock(g.clock.now_ms());
    EXPECT_TRUE(g.logged("m_state == TCP_CLOSED"));
}

TEST(PtcpEngine, DuplicateAcknowledgements) {
    // Each row: the duplicates fed and what the engine must have done after the last.
    struct row {
        const char* name;
        int dups;
        uint32_t wait_before_last_ms;
        bool last_with_data;
        int retransmissions;
        int cwnd_steps; // m_cwnd change in units of m_mss, relative to before the duplicates
    } rows[] = {
        {"1st", 1, 0, false, 0, 1},
        {"2nd", 2, 0, false, 0, 2},
        {"3rd", 3, 0, false, 1, 0},
        {"5th", 5, 0, false, 1, 0},
        {"6th within rto", 6, 0, false, 1, 0},
        {"6th after rto", 6, 1000, false, 2, 0},
        {"3rd carries data", 3, 0, true, 0, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fed f;
        open_sender(f);
        ASSERT_EQ(f.send(6 * 1376), 6u * 1376u);
        ASSERT_EQ(f.data_segments(), 6u);
        const uint32_t cwnd0 = f.tcp.cwnd();
        f.rec.out.clear();
        for (int i = 1; i <= r.dups; ++i) {
            if (i == r.dups)
                f.clock.advance_ms(r.wait_before_last_ms);
            const bool data = r.last_with_data && i == r.dups;
            ASSERT_TRUE(f.feed(0, 0, data ? 10 : 0));
        }
        int rtx = 0;
        for (const written& w : f.rec.out)
            if (w.seg.len > 0) {
                EXPECT_EQ(w.seg.seq, 0u);
                EXPECT_EQ(w.seg.flags, FLAG_RTX);
                ++rtx;
            }
        EXPECT_EQ(rtx, r.retransmissions);
        if (r.dups < 3 || r.last_with_data) {
            EXPECT_EQ(f.tcp.cwnd(), cwnd0 + uint32_t(r.cwnd_steps) * 1376u);
            EXPECT_EQ(f.tcp.dup_acks(), r.last_with_data ? 2 : r.dups);
        } else {
            // From the 3rd: m_slowstart_limit = max(in flight / 2, 2 mss); the 4th and
            // later each add one mss.
            const uint32_t ssl = std::max<uint32_t>(6 * 1376 / 2, 2 * 1376);
            EXPECT_EQ(f.tcp.slowstart_limit(), ssl);
            EXPECT_EQ(f.tcp.cwnd(), std::min<uint32_t>(ssl, 30 * 1376) + 3 * 1376 + uint32_t(r.dups - 3) * 1376);
        }
    }
}

TEST(PtcpEngine, LimitedTransmitWidensTheWindowOnFirstDuplicates) {
    fed f;
    open_sender(f);
    // Fill cwnd exactly: 8160 + nothing acked yet; queue more than the window.
    f.send(20 * 1376);
    const std::size_t sent = f.data_segments();
    EXPECT_EQ(sent, 6u); // 8160 / 1376 rounds up: the last segment goes whole
    ASSERT_TRUE(f.feed(0, 0));
    EXPECT_GT(f.data_segments(), sent);
}

TEST(PtcpEngine, PartialAcknowledgementsInRecovery) {
    fed f;
    open_sender(f);
    f.send(6 * 1376);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(f.feed(0, 0));
    f.rec.out.clear();
    // A partial acknowledgement (before m_recover_seq) resends the next oldest at once.
    ASSERT_TRUE(f.feed(0, 2 * 1376));
    ASSERT_GE(f.rec.out.size(), 1u);
    EXPECT_EQ(f.rec.out[0].seg.seq, 2u * 1376u);
    EXPECT_EQ(f.rec.out[0].seg.flags, FLAG_RTX);
    EXPECT_EQ(f.tcp.dup_acks(), 3);
    // Reaching m_recover_seq ends the recovery.
    ASSERT_TRUE(f.feed(0, f.tcp.snd_nxt()));
    EXPECT_EQ(f.tcp.dup_acks(), 0);
}

TEST(PtcpEngine, TimeoutRetransmissionRules) {
    fed f;
    open_sender(f);
    f.send(1376);
    ASSERT_EQ(f.data_segments(), 1u);
    const uint32_t cwnd = f.tcp.cwnd(), ssl = f.tcp.slowstart_limit();
    std::vector<uint64_t> sends{f.clock.elapsed_ms()};
    std::vector<uint32_t> rto_after;
    for (int guard = 0; guard < 100 && f.tcp.state() != PseudoTcp::TCP_CLOSED; ++guard) {
        const std::size_t n = f.data_segments();
        f.run_clock(60000, [&] { return f.data_segments() != n || f.tcp.state() == PseudoTcp::TCP_CLOSED; });
        if (f.data_segments() != n) {
            sends.push_back(f.clock.elapsed_ms());
            rto_after.push_back(f.tcp.rx_rto());
        }
    }
    EXPECT_STREQ(f.tcp.close_reason(), "err");
    EXPECT_TRUE(f.logged("too many retransmits(15)"));
    EXPECT_TRUE(f.logged("timeout retransmit failed"));
    ASSERT_EQ(sends.size(), 15u);
    // The time-out doubles only while below 300 ms and from the 4th transmission on.
    const std::vector<uint32_t> want_rto{100, 100, 200, 400, 400, 400, 400, 400, 400, 400, 400, 400, 400, 400};
    EXPECT_EQ(rto_after, want_rto);
    EXPECT_EQ(sends[1] - sends[0], 100u);
    EXPECT_EQ(sends[4] - sends[3], 200u);
    EXPECT_EQ(sends[5] - sends[4], 400u);
    EXPECT_EQ(f.tcp.cwnd(), cwnd);
    EXPECT_EQ(f.tcp.slowstart_limit(), ssl);
    for (const written& w : f.rec.out)
        if (w.seg.len) {
            EXPECT_EQ(w.seg.flags, w.seg.tsval == f.rec.out.front().seg.tsval ? 0 : FLAG_RTX);
        }
}

TEST(PtcpEngine, ZeroWindowProbesThenTimeout) {
    fed f;
    open_sender(f);
    f.send(1376);
    const uint32_t t0 = f.clock.now_ms();
    ASSERT_TRUE(f.feed(0, 1376, 0, 0, 0)); // all acknowledged, window shut
    f.send(1376);
    EXPECT_EQ(f.data_segments(), 1u);
    f.rec.out.clear();
    f.run_clock(120000, [&] { return f.tcp.state() == PseudoTcp::TCP_CLOSED; });
    EXPECT_STREQ(f.tcp.close_reason(), "tmout");
    EXPECT_TRUE(f.logged("more than 15000("));
    const uint32_t closed_after = f.clock.now_ms() - t0;
    EXPECT_GE(closed_after, 15000u);
    EXPECT_LT(closed_after, 15000u + 60000u);
    ASSERT_FALSE(f.rec.out.empty());
    for (const written& w : f.rec.out) {
        EXPECT_EQ(w.seg.len, 0u);
        EXPECT_EQ(w.seg.seq, 1375u); // m_snd_nxt - 1
    }
    EXPECT_LE(f.tcp.rx_rto(), 60000u);
}

TEST(PtcpEngine, AnsweredZeroWindowProbesKeepTheConversationWhileWithin15s) {
    fed f;
    open_sender(f);
    f.send(1376);
    ASSERT_TRUE(f.feed(0, 1376, 0, 0, 0));
    f.send(1376);
    // The peer answers each probe with its window still shut; the probe interval doubles
    // (100 ms to 6.4 s here), each answer restarts the 15 s count.
    for (int i = 0; i < 7; ++i) {
        const std::size_t n = f.rec.out.size();
        f.run_clock(60000, [&] { return f.rec.out.size() != n; });
        ASSERT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED) << i;
        ASSERT_TRUE(f.feed(0, 1376, 0, 0, 0));
    }
    EXPECT_EQ(f.tcp.rx_rto(), 12800u);
    ASSERT_TRUE(f.feed(0, 1376, 0, 0, 61440)); // the window opens: the data goes
    EXPECT_EQ(f.data_segments(), 2u);
    // Held shut, the next probe falls beyond 15 s without an answer: "tmout".
    ASSERT_TRUE(f.feed(0, 2752, 0, 0, 0));
    f.send(1376);
    f.run_clock(200000, [&] { return f.tcp.state() == PseudoTcp::TCP_CLOSED; });
    EXPECT_STREQ(f.tcp.close_reason(), "tmout");
}

TEST(PtcpEngine, KeepAliveProbesAndReset) {
    fed f;
    ASSERT_EQ(0, f.tcp.Connect());
    ASSERT_TRUE(f.feed(0, 0));
    f.rec.out.clear();
    int evaluation = 0;
    std::vector<int> probes;
    int reset_at = 0;
    while (f.tcp.state() != PseudoTcp::TCP_CLOSED && evaluation < 400) {
        const std::size_t n = f.rec.out.size();
        int32_t to = 0;
        f.tcp.clock_check(f.clock.now_ms(), to);
        if (evaluation == 0 && to == 100) { // the first idle interval
            f.clock.advance_ms(100);
            f.tcp.NotifyClock(f.clock.now_ms());
            continue;
        }
        ++evaluation;
        if (f.rec.out.size() != n) {
            if (f.rec.out.back().seg.flags & FLAG_RST)
                reset_at = evaluation;
            else
                probes.push_back(evaluation);
        }
        if (to == 0)
            break;
        ASSERT_EQ(to, 4000);
        f.clock.advance_ms(4000);
        f.tcp.NotifyClock(f.clock.now_ms());
    }
    EXPECT_EQ(probes, (std::vector<int>{226, 227}));
    EXPECT_EQ(reset_at, 228);
    EXPECT_STREQ(f.tcp.close_reason(), "rst");
    EXPECT_TRUE(f.logged("More than 1h NODATA arrive, keepalive timeout close"));
    EXPECT_EQ(f.rec.out[0].seg.seq, 0xffffffffu); // m_snd_nxt - 1
    EXPECT_GE(f.clock.elapsed_ms(), 15u * 60u * 1000u);
}

TEST(PtcpEngine, AnsweredKeepAliveRestartsTheCount) {
    fed f;
    ASSERT_EQ(0, f.tcp.Connect());
    ASSERT_TRUE(f.feed(0, 0));
    f.rec.out.clear();
    f.run_clock(227 * 4000 + 100, [&] { return !f.rec.out.empty(); });
    ASSERT_EQ(f.rec.out.size(), 1u);
    ASSERT_TRUE(f.feed(0, 0)); // the peer's answer
    EXPECT_EQ(f.tcp.idle_count(), 0u);
    f.run_clock(200 * 4000);
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
}

TEST(PtcpEngine, ClockIntervals) {
    fed f;
    int32_t to = 0;
    ASSERT_EQ(0, f.tcp.Connect());
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, 100); // the first idle evaluation
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, 4000);
    ASSERT_TRUE(f.feed(0, 0));
    f.send(100);
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, 100); // the retransmission time-out
    f.clock.advance_ms(100);
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, -1); // overdue
    f.clock.advance_ms(50);
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, -50);
    f.tcp.Close(true);
    fed g;
    g.tcp.Connect();
    g.feed(0, 0, 0, FLAG_RST);
    g.tcp.clock_check(g.clock.now_ms(), to);
    EXPECT_EQ(to, 60000);
}

TEST(PtcpEngine, DelayedAcknowledgementWhenTheRingIsNearlyFull) {
    fed f;
    uint32_t at = 0;
    while (at < 61440 - 1000) {
        const uint32_t k = std::min<uint32_t>(1376, 61440 - 1000 - at);
        ASSERT_TRUE(f.feed(at, 0, k));
        at += k;
    }
    f.tcp.NotifyClock(f.clock.now_ms());
    f.clock.advance_ms(200);
    f.tcp.NotifyClock(f.clock.now_ms());
    f.rec.out.clear();
    ASSERT_TRUE(f.feed(at, 0, 500));
    EXPECT_TRUE(f.rec.out.empty());
    int32_t to = 0;
    f.tcp.clock_check(f.clock.now_ms(), to);
    EXPECT_EQ(to, 100);
    f.clock.advance_ms(100);
    f.tcp.NotifyClock(f.clock.now_ms());
    ASSERT_EQ(f.rec.out.size(), 1u);
    EXPECT_EQ(f.rec.out[0].seg.ack, at + 500);
    EXPECT_EQ(f.rec.out[0].seg.wnd, 500u);
    // The reader drains the ring: a window update is owed and sent.
    std::vector<uint8_t> b(70000);
    f.rec.out.clear();
    EXPECT_GT(f.tcp.Recv(b.data(), b.size()), 0);
    EXPECT_EQ(0, f.tcp.Recv(b.data(), b.size()));
    ASSERT_EQ(f.rec.out.size(), 1u);
    EXPECT_EQ(f.rec.out[0].seg.wnd, 61440u);
}

// An attempt that owes no acknowledgement sends none, also while a delayed one is
// pending: that one waits for its time (or for data to carry it).
TEST(PtcpEngine, ASendThatCannotGoLeavesThePendingAcknowledgementToItsTime) {
    fed f;
    ASSERT_EQ(0, f.tcp.Connect());
    // The peer's data nearly fills the ring, and its window is shut: nothing of ours goes.
    uint32_t at = 0;
    while (at < 61440 - 1000) {
        const uint32_t k = std::min<uint32_t>(1376, 61440 - 1000 - at);
        ASSERT_TRUE(f.feed(at, 0, k, 0, 0));
        at += k;
    }
    f.tcp.NotifyClock(f.clock.now_ms());
    f.clock.advance_ms(200);
    f.tcp.NotifyClock(f.clock.now_ms());
    f.rec.out.clear();
    ASSERT_TRUE(f.feed(at, 0, 500, 0, 0));
    ASSERT_TRUE(f.rec.out.empty());
    ASSERT_NE(f.tcp.ack_pending_since(), 0u);

    const std::vector<uint8_t> d(100);
    EXPECT_EQ(100, f.tcp.Send(d.data(), d.size()));
    EXPECT_TRUE(f.rec.out.empty());
    EXPECT_NE(f.tcp.ack_pending_since(), 0u);

    f.clock.advance_ms(PseudoTcp::ACK_DELAY);
    f.tcp.NotifyClock(f.clock.now_ms());
    ASSERT_EQ(f.rec.out.size(), 1u);
    EXPECT_EQ(f.rec.out[0].seg.len, 0u);
    EXPECT_EQ(f.rec.out[0].seg.ack, at + 500);
    EXPECT_EQ(f.tcp.ack_pending_since(), 0u);
}

TEST(PtcpEngine, SendRingFullAndWriteReady) {
    fed f;
    open_sender(f);
    ASSERT_TRUE(f.feed(0, 0, 0, 0, 0)); // window shut: everything stays queued
    const uint64_t queued = f.send(200000);
    EXPECT_LT(queued, 92160u);
    EXPECT_TRUE(f.logged("len(1376) > available_space("));
    f.tcp.arm_write_notify();
    std::vector<uint8_t> d(10);
    while (f.tcp.snd_free_space() > 0) // fill the last bytes with small chunks
        if (f.tcp.Send(d.data(), std::min<std::size_t>(10, f.tcp.snd_free_space() > 24 ? f.tcp.snd_free_space() - 24 : 0)) <= 0)
            break;
    if (f.tcp.snd_free_space() == 0) {
        EXPECT_EQ(0, f.tcp.Send(d.data(), 1));
        EXPECT_TRUE(f.logged("m_sbuf full"));
        EXPECT_EQ(f.tcp.last_error(), PseudoTcp::ERR_WOULD_BLOCK);
    }
    // Open the window and acknowledge until the ring drops below 76,800 bytes.
    ASSERT_TRUE(f.feed(0, 0, 0, 0, 61440));
    EXPECT_EQ(f.rec.write_ready, 0);
    for (int i = 0; i < 20 && f.tcp.snd_queued() >= 76800; ++i) {
        EXPECT_EQ(f.rec.write_ready, 0);
        ASSERT_TRUE(f.feed(0, f.tcp.snd_nxt()));
    }
    EXPECT_LT(f.tcp.snd_queued(), 76800u);
    EXPECT_EQ(f.rec.write_ready, 1);
}

// Acknowledgements no peer of this kind sends.
TEST(PtcpEngine, HostileAcknowledgements) {
    {
        SCOPED_TRACE("tsecr in the future");
        fed f;
        open_sender(f);
        f.send(1376);
        ASSERT_TRUE(f.feed(0, 1376, 0, 0, 61440, f.clock.now_ms() + 5000));
        EXPECT_EQ(f.tcp.snd_una(), 1376u);
        EXPECT_EQ(f.tcp.srtt(), 0u);
        EXPECT_EQ(f.tcp.rx_rto(), 100u);
        EXPECT_TRUE(f.logged("no rtt sample"));
    }
    {
        SCOPED_TRACE("ends inside a segment");
        fed f;
        open_sender(f);
        f.send(3 * 1376);
        ASSERT_TRUE(f.feed(0, 1376 + 500));
        EXPECT_EQ(f.tcp.snd_una(), 1376u);
        EXPECT_EQ(f.tcp.segments_queued(), 2u);
        f.rec.out.clear();
        f.run_clock(1000, [&] { return !f.rec.out.empty(); });
        ASSERT_FALSE(f.rec.out.empty());
        EXPECT_EQ(f.rec.out[0].seg.seq, 1376u);
        EXPECT_EQ(f.rec.out[0].seg.len, 1376u); // again whole
        ASSERT_TRUE(f.feed(0, 500)); // inside the oldest: nothing freed
        EXPECT_EQ(f.tcp.snd_una(), 1376u);
        ASSERT_TRUE(f.feed(0, 3 * 1376));
        EXPECT_EQ(f.tcp.snd_una(), 3u * 1376u);
        EXPECT_EQ(f.tcp.snd_queued(), 0u);
    }
    {
        SCOPED_TRACE("beyond m_snd_nxt");
        fed f;
        open_sender(f);
        f.send(1376);
        const uint32_t cwnd = f.tcp.cwnd(), wnd = f.tcp.snd_wnd();
        ASSERT_TRUE(f.feed(0, 5000, 0, 0, 100));
        EXPECT_EQ(f.tcp.snd_una(), 0u);
        EXPECT_EQ(f.tcp.cwnd(), cwnd);
        EXPECT_EQ(f.tcp.snd_wnd(), wnd);
        EXPECT_EQ(f.tcp.segments_queued(), 1u);
    }
}

TEST(PtcpEngine, RoundTripEstimateStaysInBounds) {
    fed f;
    open_sender(f);
    const uint32_t samples[] = {1, 0, 70000, 200000, 5, 30};
    for (uint32_t rtt : samples) {
        f.send(1376);
        const uint32_t stamp = f.clock.now_ms();
        f.clock.advance_ms(rtt);
        ASSERT_TRUE(f.feed(0, f.tcp.snd_nxt(), 0, 0, 61440, stamp));
        EXPECT_GE(f.tcp.rx_rto(), 100u) << rtt;
        EXPECT_LE(f.tcp.rx_rto(), 60000u) << rtt;
        if (rtt == 70000) {
            EXPECT_EQ(f.tcp.rx_rto(), 60000u);
        }
        if (rtt == 1) {
            EXPECT_EQ(f.tcp.rx_rto(), 100u);
        }
    }
    EXPECT_EQ(f.tcp.state(), PseudoTcp::TCP_ESTABLISHED);
}

// ---------------------------------------------------------------------------------------
// The engine's constants, each seen in what the engine does on the virtual clock.

namespace {

// With the peer's window shut and nobody answering, the probe that falls `gap` ms after
// the last arrival: 1 when it ends the conversation.
uint64_t probe_after_silence_closes(uint32_t gap) {
    fed f;
    open_sender(f);
    f.send(1376);
    f.feed(0, 1376, 0, 0, 0); // all acknowledged, the window shut
    f.send(1376);
    // The peer answers the probes until they are 25.6 s apart.
    uint32_t last_probe = 0;
    while (f.tcp.rx_rto() < 25600 && f.tcp.state() == PseudoTcp::TCP_ESTABLISHED) {
        const std::size_t n = f.rec.out.size();
        f.run_clock(60000, [&] { return f.rec.out.size() != n; });
        last_probe = f.clock.now_ms();
        f.feed(0, 1376, 0, 0, 0);
    }
    const uint32_t next_probe = last_probe + f.tcp.rx_rto();
    f.clock.advance_ms(next_probe - gap - f.clock.now_ms());
    f.feed(0, 1376, 0, 0, 0); // the last arrival
    f.run_clock(gap);
    return f.tcp.state() == PseudoTcp::TCP_CLOSED && f.logged("more than 15000(") ? 1 : 0;
}

// Round-trip samples, then a new segment that is never acknowledged: the ms from its
// first transmission to its `nth`.
uint64_t resend_after_samples(std::vector<uint32_t> samples, int nth) {
    fed f;
    open_sender(f);
    for (uint32_t rtt : samples) {
        f.send(1376);
        const uint32_t sent_at = f.clock.now_ms();
        f.clock.advance_ms(rtt);
        f.feed(0, f.tcp.snd_nxt(), 0, 0, 61440, sent_at);
    }
    const uint64_t start = f.clock.elapsed_ms();
    f.send(1376);
    const std::size_t first = f.data_segments();
    f.run_clock(60000, [&] { return f.data_segments() >= first + std::size_t(nth - 1); });
    return f.clock.elapsed_ms() - start;
}

// Bytes the send ring takes, in whole chunks of at most one segment, behind a shut window.
uint64_t send_ring_takes() {
    fed f;
    open_sender(f);
    f.feed(0, 0, 0, 0, 0);
    std::vector<uint8_t> d(1376);
    uint64_t taken = 0;
    for (;;) {
        const std::size_t room = f.tcp.snd_free_space() > 24 ? f.tcp.snd_free_space() - 24 : 0;
        const int n = f.tcp.Send(d.data(), std::min<std::size_t>(room ? room : 1, d.size()));
        if (n <= 0)
            break;
        taken += uint64_t(n);
    }
    return f.tcp.last_error() == PseudoTcp::ERR_WOULD_BLOCK ? taken : 0;
}

} // namespace

TEST(PtcpEngine, ConstantsSeenInBehaviour) {
    struct row {
        const char* name;
        std::function<uint64_t()> observe;
        uint64_t want;
    } rows[] = {
        // 15,000 ms without an arrival ends a probing sender, 14,999 does not.
        {"probe 15,000 ms after the last arrival ends it", [] { return probe_after_silence_closes(15000); }, 1},
        {"probe 14,999 ms after the last arrival does not", [] { return probe_after_silence_closes(14999); }, 0},
        // rto = srtt + 4 rttvar; first sample: srtt 100, rttvar 50; then 300:
        // rttvar = (3 * 50 + 200) / 4 = 87, srtt = (7 * 100 + 300) / 8 = 125, rto 473.
        {"samples 100, 300: resent after 473 ms", [] { return resend_after_samples({100, 300}, 2); }, 473},
        {"one sample 120: resent after 360 ms", [] { return resend_after_samples({120}, 2); }, 360},
        // A time-out doubles only below 300 ms and from the 4th transmission on:
        // 100, 100, 100, 200, 400 ms between the six transmissions.
        {"floor 100: 6th transmission after 900 ms", [] { return resend_after_samples({}, 6); }, 900},
        // A sample of 100 gives 300: never doubled.
        {"rto 300: 6th transmission after 1,500 ms", [] { return resend_after_samples({100}, 6); }, 1500},
        // 99 gives 99 + 4 * 49 = 295: doubled once, at the 4th transmission.
        {"rto 295: 6th transmission after 2,065 ms", [] { return resend_after_samples({99}, 6); }, 295 * 3 + 590 + 590},
        // 92,160 bytes of ring, 24 of framing per segment: 65 segments of 1,376 and one of
        // 1,136, then would-block.
        {"send ring 92,160", [] { return send_ring_takes(); }, 65 * 1376 + 1136},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.observe(), r.want) << r.name;
}

TEST(PtcpEngine, MtuWithoutDataRoomSendsNothing) {
    fed f(24);
    EXPECT_EQ(f.tcp.mss(), 0u);
    ASSERT_EQ(0, f.tcp.Connect());
    uint8_t b[10] = {0};
    EXPECT_EQ(-1, f.tcp.Send(b, 10));
    fed g(1400);
    g.tcp.set_head_size(1500);
    g.tcp.update_mtu();
    EXPECT_EQ(g.tcp.mss(), 0u);
}

TEST(PtcpEngine, HeadRoomIsLeftToTheOwnerAndAckBlocksAreReused) {
    fed f;
    f.tcp.set_head_size(4);
    f.rec.head = 4;
    f.tcp.update_mtu();
    EXPECT_EQ(f.tcp.mss(), 1372u);
    ASSERT_TRUE(f.feed(0, 0, 10));
    ASSERT_TRUE(f.feed(10, 0, 10));
    ASSERT_EQ(f.rec.out.size(), 2u);
    EXPECT_EQ(f.rec.out[0].size, 28u);
    EXPECT_EQ(f.rec.out[1].seg.ack, 20u);
    f.tcp.Close(true);
    EXPECT_EQ(f.rec.out.back().size, 28u);
    EXPECT_EQ(f.tcp.ack_pool().handed_out(), 0u);
    EXPECT_EQ(f.tcp.ack_pool().free_count(), 1u);
}

TEST(PtcpEngine, ZeroCopyModeAcknowledgesButQueuesNoBytes) {
    virtual_clock clock(5000);
    recorder rec;
    PseudoTcp tcp(&rec, 7, true, &clock);
    tcp.set_mtu(1400);
    tcp.update_mtu();
    std::vector<uint8_t> b(24 + 100, 1);
    segment s;
    s.conv = 7;
    s.wnd = 61440;
    write_header(b.data(), s);
    ASSERT_TRUE(tcp.NotifyPacket(b.data(), b.size()));
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].seg.ack, 100u);
    EXPECT_EQ(rec.out[0].size, 24u);
    uint8_t d[10] = {0};
    EXPECT_EQ(-1, tcp.Send(d, sizeof d));
    EXPECT_EQ(tcp.snd_queued(), 0u);
    tcp.OnAsyncSend(true); // a completion with nothing waiting sends nothing
    EXPECT_EQ(rec.out.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// A scripted peer on the simulated link (endpoint 0) and one engine (endpoint 1).

namespace {

struct scripted_segment {
    uint32_t seq;
    uint8_t flags;
    std::string bytes;
};

class link_engine final : public IPseudoTcpNotify {
public:
    link_engine(vq_p2p_test::sim_loop& loop, vq_p2p_test::sim_link& link)
        : link_(link), tcp(this, 7, false, &loop.clock()) {
        tcp.set_logger([this](const std::string& l) { log.push_back(l); });
        tcp.set_mtu(1400);
        tcp.update_mtu();
        link_.set_receiver(1, [this](const uint8_t* d, std::size_t n) { tcp.NotifyPacket(d, n); });
    }
    void OnTcpOpened() override {}
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    void OnTcpClosed() override {}
    void OnTcpClockChanged(uint32_t) override {}
    int TcpWritePacket(pj::shared_buffer& p) override {
        link_.send(1, p.data(), p.size());
        return 0;
    }
    int TcpWritePacket(std::list<packet_buffer>&, bool) override { return 0; }
    void OnTcpNoData() override {}
    std::string read_all() {
        std::string got;
        uint8_t b[256];
        for (int n; tcp.state() == PseudoTcp::TCP_ESTABLISHED && (n = tcp.Recv(b, sizeof b)) > 0;)
            got.append(reinterpret_cast<const char*>(b), std::size_t(n));
        return got;
    }

    // One read, as an owner makes on a read notice (a second, finding nothing after the
    // peer's reset, would close).
    std::string read_once() {
        uint8_t b[256];
        const int n = tcp.Recv(b, sizeof b);
        return n > 0 ? std::string(reinterpret_cast<const char*>(b), std::size_t(n)) : std::string();
    }

    std::vector<std::string> log;

private:
    vq_p2p_test::sim_link& link_;

public:
    PseudoTcp tcp;
};

std::vector<uint8_t> scripted_bytes(const scripted_segment& s, uint32_t now) {
    std::vector<uint8_t> b(24 + s.bytes.size());
    segment h;
    h.conv = 7;
    h.seq = s.seq;
    h.flags = s.flags;
    h.wnd = 61440;
    h.tsval = now;
    write_header(b.data(), h);
    std::copy(s.bytes.begin(), s.bytes.end(), b.begin() + 24);
    return b;
}

} // namespace

// Bytes that are not the stream's (a control segment's, or data the peer sent before its
// reset) arriving at the next expected sequence while bytes wait unread and a later range
// is held: whatever the order of arrival, the reader gets only bytes of the stream, in
// place, and a stream that goes on after the control segment arrives whole.
TEST(PtcpEngine, BytesReadAreTheStreamWhateverTheOrderOfArrival) {
    const std::string a(10, 'A'), b(5, 'B'), c(5, 'C');
    struct row {
        const char* name;
        std::vector<scripted_segment> script;
        std::string stream;     // what the peer's stream holds
        bool complete;          // the reader must get all of it (else a prefix)
        bool resend;            // the peer resends what is not acknowledged
        std::size_t read_after; // the reader also reads after this many arrivals (0: never)
    } rows[] = {
        {"control segment", {{0, 0, a}, {10, FLAG_CTL, b}, {15, 0, c}}, a + c, true, true, 0},
        {"data after a reset", {{0, 0, a}, {15, 0, c}, {20, FLAG_RST, ""}, {10, 0, b}}, a + b + c, false, false, 0},
        // The reader empties the ring between the reset and the data at the gap.
        {"data after a reset, read before it", {{0, 0, a}, {15, 0, c}, {20, FLAG_RST, ""}, {10, 0, b}}, a + b + c,
         false, false, 3},
    };
    for (const row& r : rows) {
        std::vector<std::size_t> order(r.script.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        do {
            std::string name = r.name;
            for (std::size_t i : order)
                name += " " + std::to_string(r.script[i].seq) + (r.script[i].flags ? "*" : "");
            SCOPED_TRACE(name);
            vq_p2p_test::sim_loop loop;
            vq_p2p_test::link_profile p;
            p.delay_ms = 5;
            vq_p2p_test::sim_link link(loop, 1, p, p);
            link_engine e(loop, link);
            uint32_t acked = 0;
            link.set_receiver(0, [&](const uint8_t* d, std::size_t n) {
                segment s;
                if (parse_segment(d, n, s) == parse_result::ok && seq_before(acked, s.ack))
                    acked = s.ack;
            });
            std::string got;
            for (std::size_t k = 0; k < order.size(); ++k) {
                const std::vector<uint8_t> seg = scripted_bytes(r.script[order[k]], loop.clock().now_ms());
                loop.after_ms(10 * k, [&link, seg] { link.send(0, seg.data(), seg.size()); });
                if (r.read_after == k + 1) // after this arrival (5 ms on), before the next
                    loop.after_ms(10 * k + 7, [&] { got += e.read_once(); });
            }
            // A peer that resends: every 200 ms, each segment not yet wholly acknowledged.
            const uint32_t end = 20;
            std::function<void()> resend = [&] {
                if (!r.resend || acked == end)
                    return;
                for (const scripted_segment& s : r.script)
                    if (seq_before(acked, s.seq + uint32_t(s.bytes.size()))) {
                        const std::vector<uint8_t> seg = scripted_bytes(s, loop.clock().now_ms());
                        link.send(0, seg.data(), seg.size());
                    }
                loop.after_ms(200, resend);
            };
            loop.after_ms(200, resend);
            loop.run_until([&] { return loop.clock().elapsed_ms() > 3000; }, 3000);
            got += e.read_all();
            if (r.complete) {
                EXPECT_EQ(got, r.stream);
                EXPECT_EQ(acked, end);
            } else {
                EXPECT_EQ(got, r.stream.substr(0, got.size())) << "not the stream's bytes";
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}
