// The first generation's pseudo-TCP engine alone, on a virtual clock: the connect exchange
// and its option list, sending rules, the retransmission timer and its back-off, the idle
// clock and keep-alive, and hostile segments. A small two-engine pair on the simulated
// link covers the lost first connect and the sequence and clock wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ptcp/ptcp_segment.h"
#include "support/byte_pattern.h"
#include "support/ptcp_channel_rig.h"
#include "support/sim_link.h"
#include "support/sim_loop.h"
#include "v0/ptcp/pseudo_tcp.h"

using vq_p2p_test::make_segment;
using vq_p2p_test::virtual_clock;
using vq_ptcp_v0::PseudoTcp;

namespace {

// The fixture, the pair and the hand-built segments share this conversation number, so what a test
// feeds belongs to the engine that it feeds.
constexpr uint32_t kConv = 5;

// Takes the channel's place under one engine: it keeps a copy of each packet written, with the
// opening flag at the same index, and counts the callbacks. TcpWritePacket reports 0 every time,
// so no test here sees a failed write.
struct recorder final : vq_ptcp_v0::IPseudoTcpNotify {
    std::vector<std::vector<uint8_t>> out;
    std::vector<bool> opening;
    int opened = 0, readable = 0, writable = 0, closed = 0, clock_changed = 0;
    void OnTcpOpened() override { ++opened; }
    void OnTcpReadReady() override { ++readable; }
    void OnTcpWriteReady() override { ++writable; }
    void OnTcpClosed() override { ++closed; }
    void OnTcpClockChanged() override { ++clock_changed; }
    int TcpWritePacket(pj::shared_buffer& p, bool open) override {
        out.emplace_back(p.data(), p.data() + p.size());
        opening.push_back(open);
        return 0;
    }
    // Parses a recorded packet on demand. An index that was never written throws from at(), and so
    // does last() before the first packet, where size() - 1 wraps to the largest index.
    vq_ptcp::segment seg(std::size_t i) const {
        vq_ptcp::segment s;
        vq_ptcp::parse_segment(out.at(i).data(), out.at(i).size(), s);
        return s;
    }
    vq_ptcp::segment last() const { return seg(out.size() - 1); }
};

// Builds a connect as the peer would send it. The payload is one code byte (0) and then the
// options, so the list {3, 1, 0} makes 4 bytes; that is why 4 is the next sequence number and the
// expected acknowledgement throughout these tests.
std::vector<uint8_t> connect_segment(uint32_t seq, uint32_t ack, const std::vector<uint8_t>& options,
                                     uint16_t wnd = 61440, uint8_t flags = vq_ptcp::FLAG_CTL, uint32_t tsecr = 0) {
    std::vector<uint8_t> s = make_segment(kConv, seq, ack, flags, wnd, uint32_t(1 + options.size()), 0, 0, tsecr);
    // The header takes 24 bytes and the connect code is byte 24, so the options begin at 25.
    std::copy(options.begin(), options.end(), s.begin() + 25);
    s[24] = 0;
    return s;
}

// One option: kind 3, length 1, shift 0. The length counts the value bytes alone, not the kind and
// length bytes as TCP's own options do.
const std::vector<uint8_t> kWindowScale0{3, 1, 0};

// One engine with a recorder below it and a clock that moves when a test moves it. Time passing
// does nothing by itself: a test advances the clock and then calls NotifyClock or clock_check to
// let the engine see it.
struct engine_fixture {
    explicit engine_fixture(uint32_t mtu = 1400, uint32_t clock_start = 1000) : clock(clock_start) {
        eng = std::make_unique<PseudoTcp>(&rec, kConv, &clock);
        eng->set_logger([this](const std::string& l) { log.push_back(l); });
        // The segment size follows from this: 1400 less the 24-byte header gives 1376, and an MTU
        // of 124 gives the round 100 used by the congestion test.
        eng->set_mtu(mtu);
        eng->update_mtu();
    }
    // The result tells whether the segment was accepted as well formed, not whether its data was
    // kept: data dropped by a full ring or ignored during a close still returns true.
    bool feed(const std::vector<uint8_t>& s) { return eng->NotifyPacket(s.data(), s.size()); }
    bool logged(const std::string& text) const {
        return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Active open answered by the peer's connect (window `wnd`, echo of our time when asked).
    void open_active(uint16_t wnd = 61440, bool echo = false) {
        ASSERT_EQ(eng->Connect(), 0);
        const uint32_t ts = rec.seg(0).tsval;
        ASSERT_TRUE(feed(connect_segment(0, 4, kWindowScale0, wnd, vq_ptcp::FLAG_CTL, echo ? ts : 0)));
        ASSERT_EQ(eng->state(), PseudoTcp::TCP_ESTABLISHED);
    }
    // The peer acknowledges everything sent, announcing `wnd`.
    void ack_all(uint16_t wnd = 61440) {
        feed(make_segment(kConv, eng->rcv_nxt(), eng->snd_nxt(), 0, wnd, 0));
    }
    // Counts the packets with a payload and no control flag (byte 13 holds the flags). Bare
    // acknowledgements, probes and connects are left out, but a retransmission counts again, which
    // the resend measurement below relies on.
    std::size_t data_written() const {
        return std::size_t(std::count_if(rec.out.begin(), rec.out.end(), [](const std::vector<uint8_t>& p) {
            return p.size() > vq_ptcp::HEADER_SIZE && !(p[13] & vq_ptcp::FLAG_CTL);
        }));
    }
    // The engine holds pointers to the clock and the recorder, and its logger writes to `log`.
    // Declared last, it is destroyed first, while those three still exist.
    virtual_clock clock;
    recorder rec;
    std::vector<std::string> log;
    std::unique_ptr<PseudoTcp> eng;
};

} // namespace

TEST(PtcpV0Engine, ActiveOpenSends28ByteConnectAndOpensOnTheReply) {
    engine_fixture f;
    ASSERT_EQ(f.eng->Connect(), 0);
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_SYN_SENT);
    ASSERT_EQ(f.rec.out.size(), 1u);
    // This reference points into `out` and may dangle once the engine writes again, because a
    // growing vector moves its elements. Its last use therefore comes before the reply is fed.
    const std::vector<uint8_t>& syn = f.rec.out[0];
    ASSERT_EQ(syn.size(), 28u);
    EXPECT_EQ(syn[13], 0x02);
    EXPECT_EQ(std::vector<uint8_t>(syn.begin() + 24, syn.end()), (std::vector<uint8_t>{0, 3, 1, 0}));
    EXPECT_TRUE(f.rec.opening[0]) << "the active connect carries the opening flag";
    // A second connect is refused by the state alone; the first one stays pending and the reply
    // below still opens it.
    EXPECT_EQ(f.eng->Connect(), -1);
    EXPECT_EQ(f.eng->last_error(), PseudoTcp::ERR_WRONG_STATE);
    ASSERT_TRUE(f.feed(connect_segment(0, 4, kWindowScale0)));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_EQ(f.rec.opened, 1);
    EXPECT_EQ(f.eng->mss(), 1376u);
    EXPECT_EQ(f.eng->snd_una(), 4u);
    EXPECT_EQ(f.eng->rcv_nxt(), 4u);
    // The reply's payload is acknowledged at once.
    EXPECT_EQ(f.rec.last().ack, 4u);
    EXPECT_EQ(f.rec.last().len, 0u);
}

TEST(PtcpV0Engine, PassiveOpenAnswersAndIsEstablishedByTheNextSegment) {
    engine_fixture f;
    ASSERT_TRUE(f.feed(connect_segment(0, 0, kWindowScale0)));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_SYN_RECEIVED);
    ASSERT_EQ(f.rec.out.size(), 1u);
    EXPECT_EQ(f.rec.out[0].size(), 28u);
    EXPECT_FALSE(f.rec.opening[0]) << "only the active side's connect carries the flag";
    EXPECT_TRUE(f.logged("send SYNACK"));
    EXPECT_EQ(f.rec.opened, 0);
    // Acknowledging 4 covers the code and option bytes of the answer. An empty segment is enough
    // to finish the open; no data is needed.
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, 4, 0, 61440, 0)));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_EQ(f.rec.opened, 1);
}

// The repeat is answered with a newly queued connect payload, not with a resend of the first. The
// first answer holds numbers 0 to 3 and the second 4 to 7, so the next number is 8 and two
// segments wait for acknowledgement.
TEST(PtcpV0Engine, RepeatedConnectInSynReceivedTakesFourMoreSequenceNumbers) {
    engine_fixture f;
    ASSERT_TRUE(f.feed(connect_segment(0, 0, kWindowScale0)));
    EXPECT_EQ(f.eng->snd_nxt(), 4u);
    ASSERT_TRUE(f.feed(connect_segment(0, 0, kWindowScale0, 61440, vq_ptcp::FLAG_CTL | vq_ptcp::FLAG_RTX)));
    EXPECT_TRUE(f.logged("State: TCP_SYN_RECEIVED AGAIN"));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_SYN_RECEIVED);
    EXPECT_EQ(f.eng->snd_nxt(), 8u);
    EXPECT_EQ(f.eng->segments_queued(), 2u);
    EXPECT_EQ(f.rec.last().seq, 4u);
}

// A peer's option list with the window shift it must leave behind, and the log text that must or
// must not appear.
struct option_row {
    const char* name;
    std::vector<uint8_t> options;
    uint8_t wscale;
    const char* logged; // nullptr: nothing particular
    const char* not_logged;
};

class PtcpV0Options : public ::testing::TestWithParam<option_row> {};

// The list arrives in a passive open, so its effect can be read right after one segment, before
// the conversation is established.
TEST_P(PtcpV0Options, ConnectOptionList) {
    const option_row& row = GetParam();
    engine_fixture f;
    ASSERT_TRUE(f.feed(connect_segment(0, 0, row.options)));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_SYN_RECEIVED) << "the connect is taken whatever its options";
    EXPECT_EQ(f.eng->snd_wscale(), row.wscale);
    if (row.logged)
        EXPECT_TRUE(f.logged(row.logged)) << row.logged;
    if (row.not_logged)
        EXPECT_FALSE(f.logged(row.not_logged)) << row.not_logged;
}

// Kind 0 ends the list and kind 1 stands alone without a length byte; other kinds carry a length
// and are skipped by it. So {9, 0, 3, 1, 1} steps over kind 9 with no value and reads scale 1,
// while {0, 3, 1, 2} never reaches its scale. In {3, 5, 1} the length claims 5 bytes where 1 is
// left, and parsing stops there without the message about missing window scaling.
INSTANTIATE_TEST_SUITE_P(
    Rows, PtcpV0Options,
    ::testing::Values(
        option_row{"scale 0", {3, 1, 0}, 0, nullptr, "Peer doesn't support window scaling"},
        option_row{"scale 3", {3, 1, 3}, 3, nullptr, nullptr},
        option_row{"none", {}, 0, "Peer doesn't support window scaling", nullptr},
        option_row{"end of list first", {0, 3, 1, 2}, 0, "Peer doesn't support window scaling", nullptr},
        option_row{"no-ops then scale", {1, 1, 3, 1, 2}, 2, nullptr, nullptr},
        option_row{"kind 3 length 2", {3, 2, 1, 1}, 0, "Invalid window scale option received.", nullptr},
        option_row{"kind 2", {2, 2, 5, 0xb4, 3, 1, 1}, 1, "Peer specified MSS option which is not supported.",
                   nullptr},
        option_row{"length past the end", {3, 5, 1}, 0, "Invalid option length received.",
                   "Peer doesn't support window scaling"},
        option_row{"length byte missing", {9}, 0, "Invalid option length received.", nullptr},
        option_row{"length 0 then scale", {9, 0, 3, 1, 1}, 1, nullptr, nullptr},
        option_row{"length 255", {9, 255, 1, 2, 3}, 0, "Invalid option length received.", nullptr},
        option_row{"libnice's FIN-ACK option", {3, 1, 0, 254, 1, 1}, 0, nullptr, nullptr},
        option_row{"scale above 14 is 14", {3, 1, 200}, 14, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<option_row>& i) {
        // GoogleTest takes only letters, digits and underscores in a parameter name, and the names
        // must differ within the suite. Two rows that differ only in punctuation would collide
        // after this replacement. The cast keeps a negative char out of isalnum, where it is
        // undefined.
        std::string n = i.param.name;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

// The first segment has the control flag but no payload to hold a code; the second has the code 7.
// Both must leave the engine listening and draw no answer.
TEST(PtcpV0Engine, ControlSegmentsWithoutOrWithAnUnknownCodeAreRejected) {
    engine_fixture f;
    EXPECT_FALSE(f.feed(make_segment(kConv, 0, 0, vq_ptcp::FLAG_CTL, 61440, 0)));
    EXPECT_TRUE(f.logged("Missing control code"));
    EXPECT_FALSE(f.feed(make_segment(kConv, 0, 0, vq_ptcp::FLAG_CTL, 61440, 4, 7)));
    EXPECT_TRUE(f.logged("Unknown control code:7"));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_LISTEN);
    EXPECT_TRUE(f.rec.out.empty());
}

// One call of Send that must be refused. An `error` of 0 means that last_error is not checked for
// the row.
struct send_row {
    const char* name;
    int setup; // 0 not established, 1 established, 2 established with a full ring
    uint32_t len_over_mss; // bytes above the MSS (0: one byte)
    int result;
    int error;
};

class PtcpV0Send : public ::testing::TestWithParam<send_row> {};

TEST_P(PtcpV0Send, Refusals) {
    const send_row& row = GetParam();
    engine_fixture f;
    if (row.setup >= 1)
        f.open_active(1); // a tiny window keeps everything queued
    if (row.setup == 2) {
        // Each queued segment costs its length plus 24 bytes of ring. Full segments go in while a
        // whole one fits, then one shorter segment, 24 bytes less than the space left, brings the
        // free space to exactly 0.
        std::vector<uint8_t> chunk(f.eng->mss(), 1);
        while (f.eng->snd_free_space() >= f.eng->mss() + 24)
            ASSERT_EQ(f.eng->Send(chunk.data(), chunk.size()), int(chunk.size()));
        const std::size_t rest = f.eng->snd_free_space() - 24;
        ASSERT_EQ(f.eng->Send(chunk.data(), rest), int(rest));
        ASSERT_EQ(f.eng->snd_free_space(), 0u);
    }
    // One byte more than the MSS is the longest send of the rows, so the same buffer serves them
    // all.
    std::vector<uint8_t> data(f.eng->mss() + 1, 2);
    const std::size_t len = row.len_over_mss ? f.eng->mss() + row.len_over_mss : 1;
    EXPECT_EQ(f.eng->Send(data.data(), len), row.result);
    if (row.error)
        EXPECT_EQ(f.eng->last_error(), row.error);
}

INSTANTIATE_TEST_SUITE_P(Rows, PtcpV0Send,
                         ::testing::Values(send_row{"mss_plus_one", 1, 1, -1, 0},
                                           send_row{"before_establishment", 0, 0, -1, PseudoTcp::ERR_NOT_CONNECTED},
                                           send_row{"into_a_full_ring", 2, 0, 0, PseudoTcp::ERR_WOULD_BLOCK}),
                         [](const ::testing::TestParamInfo<send_row>& i) { return std::string(i.param.name); });

TEST(PtcpV0Engine, ASegmentLongerThanTheUsableWindowWaitsWhole) {
    engine_fixture f;
    f.open_active(1000);
    std::vector<uint8_t> data(1376, 3);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1376);
    EXPECT_EQ(f.data_written(), 0u) << "not split to fit 1000 bytes";
    // The bound is inclusive: a window of 1375 still holds back the 1376-byte segment and 1376
    // releases it.
    f.ack_all(1375);
    EXPECT_EQ(f.data_written(), 0u);
    f.ack_all(1376);
    ASSERT_EQ(f.data_written(), 1u);
    EXPECT_EQ(f.rec.last().len, 1376u);
}

// A peer that announces a window under the waiting segment tells nothing when it opens
// again unless it was 0 (libnice does so): the probe comes after a retransmission timeout,
// as for a shut window, not at the next 4 s idle tick.
TEST(PtcpV0Engine, AWindowUnderTheWaitingSegmentIsProbedAfterTheRetransmissionTimeout) {
    engine_fixture f;
    f.open_active(61440, true); // a sample of 0 ms: the timeout floor, 250
    // The first idle deadline is 500 ms and comes once; taken here, it cannot fall among the
    // deadlines followed below, where the next idle one would be 4000 ms away.
    int32_t t = 0;
    ASSERT_TRUE(f.eng->clock_check(f.clock.now_ms(), t));
    ASSERT_EQ(t, 500) << "the first idle evaluation is spent";
    std::vector<uint8_t> data(1376, 7);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1376);
    // The first segment is acknowledged, so nothing is in flight and no retransmission can be
    // pending. A window of 896 is not 0, yet the next 1376 bytes do not fit in it.
    f.ack_all(896);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1376);
    ASSERT_EQ(f.data_written(), 1u) << "the second segment waits whole";
    const std::size_t before = f.rec.out.size();
    const uint32_t start = f.clock.now_ms();
    // Following the engine's own deadlines, as its channel does.
    for (int i = 0; i < 5 && f.rec.out.size() == before; ++i) {
        ASSERT_TRUE(f.eng->clock_check(f.clock.now_ms(), t));
        f.clock.advance_ms(uint32_t(std::max<int32_t>(t, 0)));
        f.eng->NotifyClock(f.clock.now_ms());
    }
    ASSERT_EQ(f.rec.out.size(), before + 1);
    // The probe is empty and carries a number just below snd_nxt, one that the peer has already
    // acknowledged, so it takes no sequence space while still asking for an answer with the
    // current window.
    EXPECT_EQ(f.rec.last().seq, f.eng->snd_nxt() - 1) << "a probe";
    EXPECT_EQ(f.rec.last().len, 0u);
    EXPECT_EQ(f.clock.now_ms() - start, 250u);
    EXPECT_EQ(f.eng->rx_rto(), 500u) << "each probe doubles the timeout";
    f.ack_all(61440); // the answer shows the window open
    EXPECT_EQ(f.data_written(), 2u);
}

TEST(PtcpV0Engine, ARetransmissionTimeoutOf250BecomesAFirst500WithoutARetransmission) {
    engine_fixture f;
    f.open_active(61440, true); // a sample of 0 ms: the timeout floor, 250
    ASSERT_EQ(f.eng->rx_rto(), 250u);
    std::vector<uint8_t> data(100, 4);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 100);
    const std::size_t sent = f.rec.out.size();
    // The first expiry, at 250 ms, sends nothing: it raises the timeout to 500 and lets the
    // segment wait on. The second, 500 ms after the send, retransmits and doubles the timeout to
    // 1000.
    f.clock.advance_ms(250);
    f.eng->NotifyClock(f.clock.now_ms());
    EXPECT_EQ(f.rec.out.size(), sent);
    EXPECT_EQ(f.eng->rx_rto(), 500u);
    f.clock.advance_ms(250);
    f.eng->NotifyClock(f.clock.now_ms());
    ASSERT_EQ(f.rec.out.size(), sent + 1);
    EXPECT_EQ(f.rec.last().flags & vq_ptcp::FLAG_RTX, vq_ptcp::FLAG_RTX);
    EXPECT_EQ(f.eng->rx_rto(), 1000u);
}

TEST(PtcpV0Engine, ATimeoutHalvesTheThresholdToHalfInFlightAndDropsTheWindowToOneSegment) {
    engine_fixture f(124); // MSS 100
    f.open_active();
    ASSERT_EQ(f.eng->mss(), 100u);
    ASSERT_EQ(f.eng->cwnd(), 644u);
    std::vector<uint8_t> data(100, 5);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(f.eng->Send(data.data(), data.size()), 100);
    // All six segments must have left, which the window of 644 allows. The expiry then sets the
    // threshold to 600 / 2 = 300 and the window to one segment of 100, and sends the oldest
    // segment, number 4, again.
    ASSERT_EQ(f.eng->snd_nxt() - f.eng->snd_una(), 600u);
    f.clock.advance_ms(1000);
    f.eng->NotifyClock(f.clock.now_ms());
    EXPECT_EQ(f.eng->slowstart_limit(), 300u);
    EXPECT_EQ(f.eng->cwnd(), 100u);
    EXPECT_EQ(f.eng->rx_rto(), 2000u);
    EXPECT_EQ(f.rec.last().seq, 4u);
    EXPECT_EQ(f.rec.last().flags & vq_ptcp::FLAG_RTX, vq_ptcp::FLAG_RTX);
}

// Stepping by the current rx_rto hits each expiry exactly. Three expiries give three resends after
// the first connect, four packets in all, and the timeout does not grow past 1000 as it does once
// established.
TEST(PtcpV0Engine, BeforeEstablishmentTheBackOffStopsAt1000) {
    engine_fixture f;
    ASSERT_EQ(f.eng->Connect(), 0);
    for (int i = 0; i < 3; ++i) {
        f.clock.advance_ms(f.eng->rx_rto());
        f.eng->NotifyClock(f.clock.now_ms());
    }
    EXPECT_EQ(f.eng->rx_rto(), 1000u);
    EXPECT_EQ(f.rec.out.size(), 4u);
    EXPECT_EQ(f.rec.out.back()[13], 0x42) << "a retransmitted connect";
}

// A deadline that is due right now is reported as -1, because 0 has another meaning to a caller:
// pair_side::up_clock below arms no timer on 0, but clamps -1 to an immediate one.
TEST(PtcpV0Engine, IdleClockIs500FirstThen4000AndAnExactZeroIsMinusOne) {
    engine_fixture f;
    f.open_active();
    int32_t t = 0;
    ASSERT_TRUE(f.eng->clock_check(f.clock.now_ms(), t));
    EXPECT_EQ(t, 500);
    ASSERT_TRUE(f.eng->clock_check(f.clock.now_ms(), t));
    EXPECT_EQ(t, 4000);
    std::vector<uint8_t> data(10, 6);
    f.eng->Send(data.data(), data.size());
    f.clock.advance_ms(f.eng->rx_rto());
    ASSERT_TRUE(f.eng->clock_check(f.clock.now_ms(), t));
    EXPECT_EQ(t, -1);
}

TEST(PtcpV0Engine, IdleProbesAtThe226thAnd227thEvaluationAndResetAtThe228th) {
    engine_fixture f;
    f.open_active();
    int32_t t = 0;
    f.eng->clock_check(f.clock.now_ms(), t);
    ASSERT_EQ(t, 500);
    const std::size_t before = f.rec.out.size();
    // The evaluation that returned 500 is not counted. These 225 steps of 4 s bring the clock to
    // 900 s after the last arrival with nothing sent; the next two evaluations each send one
    // probe, and the third sends the reset.
    for (int k = 1; k <= 225; ++k) {
        f.clock.advance_ms(4000);
        ASSERT_TRUE(f.eng->clock_check(f.clock.now_ms(), t));
    }
    EXPECT_EQ(f.rec.out.size(), before) << "nothing sent through the 225th";
    f.clock.advance_ms(4000);
    f.eng->clock_check(f.clock.now_ms(), t);
    ASSERT_EQ(f.rec.out.size(), before + 1);
    EXPECT_EQ(f.rec.last().seq, f.eng->snd_nxt() - 1) << "a probe";
    f.clock.advance_ms(4000);
    f.eng->clock_check(f.clock.now_ms(), t);
    ASSERT_EQ(f.rec.out.size(), before + 2);
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
    f.clock.advance_ms(4000);
    f.eng->clock_check(f.clock.now_ms(), t);
    ASSERT_EQ(f.rec.out.size(), before + 3);
    EXPECT_EQ(f.rec.last().flags & vq_ptcp::FLAG_RST, vq_ptcp::FLAG_RST);
    EXPECT_TRUE(f.eng->closed_by(PseudoTcp::CT_RST));
    EXPECT_TRUE(f.logged("More than 1h NODATA arrive, keepalive timeout close"));
}

// 300 evaluations in a row would run past the reset at the 228th. The arrival after the 200th
// starts the count anew, and the 100 left stay below the first probe.
TEST(PtcpV0Engine, AnArrivalRestartsTheIdleCount) {
    engine_fixture f;
    f.open_active();
    int32_t t = 0;
    for (int k = 0; k < 300; ++k) {
        f.clock.advance_ms(4000);
        f.eng->clock_check(f.clock.now_ms(), t);
        if (k % 200 == 199)
            f.ack_all();
    }
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
}

TEST(PtcpV0Engine, ResetWithUnreadDataClosesOnceTheReaderDrained) {
    engine_fixture f;
    f.open_active();
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, 4, 0, 61440, 100)));
    // The reset follows the 100 unread bytes in sequence. The engine notes the peer's shutdown but
    // stays established so that the data can still be read; the read that finds the ring empty
    // returns 0 and closes the conversation, with one OnTcpClosed.
    ASSERT_TRUE(f.feed(make_segment(kConv, 104, 4, vq_ptcp::FLAG_RST, 0, 0)));
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
    EXPECT_EQ(f.eng->shutdown(), PseudoTcp::SD_PASSIVE);
    uint8_t buf[200];
    EXPECT_EQ(f.eng->Recv(buf, sizeof buf), 100);
    EXPECT_EQ(f.eng->Recv(buf, sizeof buf), 0);
    EXPECT_TRUE(f.eng->closed_by(PseudoTcp::CT_PCLS));
    EXPECT_EQ(f.rec.closed, 1);
}

TEST(PtcpV0Engine, GracefulCloseWaitsForTheRingAndDiscardsArrivals) {
    engine_fixture f;
    f.open_active();
    std::vector<uint8_t> data(500, 7);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 500);
    f.eng->Close(false);
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
    // Data that acknowledges nothing new is ignored; data with a new acknowledgement loses
    // its payload and ends the close.
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, 4, 0, 61440, 50)));
    EXPECT_TRUE(f.logged("closing, ignore seq"));
    // Acknowledging 504 (4 + 500) empties the send ring, the one thing the graceful close was
    // waiting for. The reset goes out at once and the 50 bytes that came along are not stored.
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, f.eng->snd_nxt(), 0, 61440, 50)));
    EXPECT_TRUE(f.logged("seg.len 50->0"));
    EXPECT_EQ(f.eng->rcv_stored(), 0u);
    EXPECT_TRUE(f.eng->closed_by(PseudoTcp::CT_RST));
    EXPECT_EQ(f.rec.last().flags & vq_ptcp::FLAG_RST, vq_ptcp::FLAG_RST);
}

// A graceful close that finds the peer's window shut with everything sent acknowledged:
// only the peer's window update can let the queued rest go, so the close must heed it
// (ignoring it, the close never ends and the rest never arrives).
TEST(PtcpV0Engine, GracefulCloseSendsTheRestWhenThePeerReopensItsWindow) {
    engine_fixture f;
    f.open_active();
    std::vector<uint8_t> data(1000, 7);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1000);
    f.ack_all(0); // all acknowledged, the window shut
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1000);
    const std::size_t sent = f.data_written();
    ASSERT_EQ(sent, 1u);
    f.eng->Close(false);
    EXPECT_EQ(f.eng->state(), PseudoTcp::TCP_ESTABLISHED);
    // The second 1000 bytes were never sent, so snd_nxt is still 1004 and this repeats the
    // acknowledgement already given. Once they have left, the same call below acknowledges 2004
    // and ends the close.
    f.ack_all(61440); // acknowledges nothing new: the window reopens
    ASSERT_EQ(f.data_written(), sent + 1);
    EXPECT_EQ(f.rec.last().len, 1000u);
    EXPECT_FALSE(f.eng->closed_by(PseudoTcp::CT_RST));
    f.ack_all(61440); // the rest acknowledged: the close ends with its reset
    EXPECT_TRUE(f.eng->closed_by(PseudoTcp::CT_RST));
    EXPECT_EQ(f.rec.last().flags & vq_ptcp::FLAG_RST, vq_ptcp::FLAG_RST);
}

TEST(PtcpV0Engine, AFullReceiveRingDropsWholeAndAcknowledgesLater) {
    engine_fixture f;
    f.open_active();
    // Follows the next number the engine expects, so after the loop it is also the acknowledgement
    // that must go out when a segment is dropped.
    uint32_t seq = 4;
    while (f.eng->rcv_free_space() >= 1376) {
        ASSERT_TRUE(f.feed(make_segment(kConv, seq, 4, 0, 61440, 1376)));
        seq += 1376;
    }
    // Less than one segment free: the last arrival was acknowledged later, not at once.
    EXPECT_NE(f.eng->ack_pending_since(), 0u);
    const std::size_t free_space = f.eng->rcv_free_space();
    const std::size_t sent = f.rec.out.size();
    // The segment is refused whole rather than cut to the space left. The acknowledgement sent in
    // return stops at the start of the dropped segment, so the peer knows to send it again.
    ASSERT_TRUE(f.feed(make_segment(kConv, seq, 4, 0, 61440, 1376)));
    EXPECT_TRUE(f.logged("drop"));
    EXPECT_EQ(f.eng->rcv_free_space(), free_space) << "not trimmed";
    ASSERT_EQ(f.rec.out.size(), sent + 1) << "the pending acknowledgement goes now";
    EXPECT_EQ(f.rec.last().ack, seq);
    // A read that empties the ring sends the owed window update.
    uint8_t buf[65536];
    // Recv is called until it finds nothing left. With a scale of 0 the full window of 61440 fits
    // the 16-bit field as it is.
    while (f.eng->Recv(buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(f.rec.last().wnd, 61440);
}

// Hostile rows: a future echo, an acknowledgement ending inside a segment, one beyond
// what was sent, 10^5 copies of one out-of-order segment.
TEST(PtcpV0Engine, HostileSegmentsChangeNothingTheyShouldNot) {
    engine_fixture f;
    f.open_active();
    std::vector<uint8_t> data(1000, 8);
    // The two segments cover 4 to 1003 and 1004 to 2003. An acknowledgement of 504 ends inside the
    // first and frees nothing; 1504 frees the first and leaves the second whole; 999999 lies
    // beyond the 2004 reached so far and moves nothing.
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1000);
    ASSERT_EQ(f.eng->Send(data.data(), data.size()), 1000);
    const uint32_t rto = f.eng->rx_rto();
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, 4 + 500, 0, 61440, 0, 0, 0, f.clock.now_ms() + 100000)));
    EXPECT_EQ(f.eng->snd_una(), 4u) << "nothing whole acknowledged";
    EXPECT_EQ(f.eng->segments_queued(), 2u);
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, 4 + 1500, 0, 61440, 0, 0, 0, f.clock.now_ms() + 100000)));
    EXPECT_EQ(f.eng->snd_una(), 1004u) << "only the whole first segment";
    EXPECT_EQ(f.eng->segments_queued(), 1u);
    EXPECT_EQ(f.eng->rx_rto(), rto) << "no sample from the future";
    EXPECT_EQ(f.eng->srtt(), 0u);
    ASSERT_TRUE(f.feed(make_segment(kConv, 4, 999999, 0, 61440, 0)));
    EXPECT_EQ(f.eng->snd_una(), 1004u);
    // The segment starts at 5004, far past the expected 4, so it is held as out of order. Its
    // copies must fall into the same range, or the record would grow with each one.
    const std::vector<uint8_t> ooo = make_segment(kConv, 4 + 5000, 4, 0, 61440, 300);
    for (int i = 0; i < 100000; ++i)
        f.eng->NotifyPacket(ooo.data(), ooo.size());
    EXPECT_EQ(f.eng->ooo_ranges(), 1u);
    EXPECT_EQ(f.eng->ooo_bytes(), 300u);
    // The buffer has far fewer than 65536 bytes, so this length must be refused before anything is
    // read by it. A length of 23 is one short of a header.
    EXPECT_FALSE(f.eng->NotifyPacket(ooo.data(), 65536));
    EXPECT_FALSE(f.eng->NotifyPacket(ooo.data(), 23));
}

// ---------------------------------------------------------------------------------------
// The engine's constants, each seen in what the engine does on the virtual clock.

namespace {

// Follows the engine's own deadlines for at most `ms`, stopping early when `stop` holds.
void run_engine_clock(engine_fixture& f, uint32_t ms, const std::function<bool()>& stop = nullptr) {
    const uint32_t until = f.clock.now_ms() + ms;
    while (f.eng->state() != PseudoTcp::TCP_CLOSED && !(stop && stop())) {
        int32_t t = 0;
        f.eng->clock_check(f.clock.now_ms(), t);
        const uint32_t step = uint32_t(std::max<int32_t>(t, 0));
        if (vq_ptcp::seq_before(until, f.clock.now_ms() + step)) {
            f.clock.advance_ms(until - f.clock.now_ms());
            return;
        }
        f.clock.advance_ms(step);
        f.eng->NotifyClock(f.clock.now_ms());
    }
}

// With the peer's window shut and nobody answering, the probe that falls `gap` ms after
// the last arrival: 1 when it ends the conversation.
uint64_t v0_probe_after_silence_closes(uint32_t gap) {
    engine_fixture f;
    f.open_active();
    std::vector<uint8_t> data(1000, 1);
    f.eng->Send(data.data(), data.size());
    f.ack_all(0);
    f.eng->Send(data.data(), data.size());
    // The peer answers the probes until they are 16 s apart.
    uint32_t last_probe = 0;
    while (f.eng->rx_rto() < 16000 && f.eng->state() == PseudoTcp::TCP_ESTABLISHED) {
        const std::size_t n = f.rec.out.size();
        run_engine_clock(f, 120000, [&] { return f.rec.out.size() != n; });
        last_probe = f.clock.now_ms();
        f.ack_all(0);
    }
    // A probe doubles the timeout as it goes, so the current timeout is the distance from the last
    // probe to the next. With 16000 between them and a gap of 15000, the last arrival falls 1000
    // ms after the probe. `gap` must not exceed the timeout, or the unsigned subtraction wraps.
    const uint32_t next_probe = last_probe + f.eng->rx_rto();
    f.clock.advance_ms(next_probe - gap - f.clock.now_ms());
    f.ack_all(0); // the last arrival
    // The span ends exactly on the probe's deadline, which run_engine_clock still fires.
    run_engine_clock(f, gap);
    return f.eng->closed_by(PseudoTcp::CT_TMOUT) ? 1 : 0;
}

// Round-trip samples, then a new segment that is never acknowledged: the ms until it is
// sent again.
uint64_t v0_resend_after_samples(const std::vector<uint32_t>& samples) {
    engine_fixture f;
    f.open_active();
    std::vector<uint8_t> data(100, 2);
    for (uint32_t rtt : samples) {
        f.eng->Send(data.data(), data.size());
        // Echoing the segment's own time stamp after `rtt` ms makes the sample exactly `rtt`. One
        // sample of 120 gives srtt 120 and rttvar 60, so a timeout of 120 + 4 * 60 = 360.
        const uint32_t tsval = f.rec.last().tsval;
        f.clock.advance_ms(rtt);
        f.feed(make_segment(kConv, f.eng->rcv_nxt(), f.eng->snd_nxt(), 0, 61440, 0, 0, 0, tsval));
    }
    const uint32_t start = f.clock.now_ms();
    f.eng->Send(data.data(), data.size());
    // Counted after the send, so the next data packet can only be the retransmission. Without one,
    // the result is the whole 60000.
    const std::size_t first = f.data_written();
    run_engine_clock(f, 60000, [&] { return f.data_written() > first; });
    return f.clock.now_ms() - start;
}

// A window of 2,000 bytes, `first` + 1,376 + (624 - first) of it in flight, then 30 and
// 1,376 bytes queued; the first segment acknowledged leaves `first` usable: 1 when the
// 30 bytes go at once.
uint64_t v0_small_segment_goes(uint32_t first) {
    engine_fixture f;
    f.open_active(2000);
    std::vector<uint8_t> data(1376, 3);
    // The first three lengths add up to 2000 for any `first` up to 624, above which the
    // subtraction wraps. For 500 they are 500, 1376 and 124, so the window is full and the last
    // two sends stay queued.
    for (uint32_t len : {first, 1376u, 624u - first, 30u, 1376u})
        f.eng->Send(data.data(), len);
    // 99 can be neither expected result, so a window that was not filled as planned fails the row
    // instead of passing for "waits".
    if (f.data_written() != 3)
        return 99;
    f.feed(make_segment(kConv, f.eng->rcv_nxt(), 4 + first, 0, 2000, 0));
    return f.data_written() - 3;
}

uint64_t v0_send_ring_takes() {
    engine_fixture f;
    f.open_active(0);
    std::vector<uint8_t> d(1376);
    uint64_t taken = 0;
    for (;;) {
        // The window is 0, so nothing leaves the ring. Each segment costs 24 bytes more than its
        // data: 65 of 1376 use 91000 of 92160, the 1160 left take 1136 more, and then a send of 1
        // byte must be refused. Ending with another error than ERR_WOULD_BLOCK yields 0.
        const std::size_t room = f.eng->snd_free_space() > 24 ? f.eng->snd_free_space() - 24 : 0;
        const int n = f.eng->Send(d.data(), std::min<std::size_t>(room ? room : 1, d.size()));
        if (n <= 0)
            break;
        taken += uint64_t(n);
    }
    return f.eng->last_error() == PseudoTcp::ERR_WOULD_BLOCK ? taken : 0;
}

} // namespace

// Each observation builds its own engine, so the rows do not affect one another. The pairs 15000
// and 14999, 500 and 499 stand on both sides of a limit and fix it to the unit.
TEST(PtcpV0Engine, ConstantsSeenInBehaviour) {
    struct row {
        const char* name;
        std::function<uint64_t()> observe;
        uint64_t want;
    } rows[] = {
        {"probe 15,000 ms after the last arrival ends it", [] { return v0_probe_after_silence_closes(15000); }, 1},
        {"probe 14,999 ms after the last arrival does not", [] { return v0_probe_after_silence_closes(14999); }, 0},
        // rto = srtt + 4 rttvar; first sample: srtt 100, rttvar 50; then 300:
        // rttvar = (3 * 50 + 200) / 4 = 87, srtt = (7 * 100 + 300) / 8 = 125, rto 473.
        {"samples 100, 300: resent after 473 ms", [] { return v0_resend_after_samples({100, 300}); }, 473},
        {"one sample 120: resent after 360 ms", [] { return v0_resend_after_samples({120}); }, 360},
        // A segment larger than the usable window is not sent while the usable part is
        // under a quarter of the window: 500 of 2,000 sends, 499 waits.
        {"usable 500 of 2,000: sent", [] { return v0_small_segment_goes(500); }, 1},
        {"usable 499 of 2,000: waits", [] { return v0_small_segment_goes(499); }, 0},
        {"send ring 92,160", [] { return v0_send_ring_takes(); }, 65 * 1376 + 1136},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.observe(), r.want) << r.name;
}

// ---------------------------------------------------------------------------------------
// Two engines on the simulated link.

namespace {

// Plays the channel for one engine of the pair. After a packet or a timer it first pumps data both
// ways and then arms the clock again, since either step may have moved the next deadline. The
// callbacks can stay empty because pump polls the engine instead of waiting to be told.
class pair_side final : public vq_ptcp_v0::IPseudoTcpNotify {
public:
    pair_side(vq_p2p_test::sim_loop& loop, vq_p2p_test::sim_link& link, int side, uint64_t send, uint32_t seed)
        : loop_(loop), link_(link), side_(side), to_send_(send), pattern_(seed) {
        // Made in the body, not in the initializer list, because it needs loop_, which is declared
        // after it. Both engines read the loop's one clock.
        eng = std::make_unique<PseudoTcp>(this, kConv, &loop_.clock());
        eng->set_logger([](const std::string&) {});
        eng->set_mtu(1400);
        eng->update_mtu();
        // The link keeps a handler that holds this object's address, so the object must stay in
        // place for as long as the link may deliver.
        link_.set_receiver(side, [this](const uint8_t* d, std::size_t n) {
            eng->NotifyPacket(d, n);
            pump();
            up_clock();
        });
    }
    // Reads come first, then sends until the engine takes no more. Before establishment it does
    // nothing, so data starts to flow from the first packet or timer that finds the conversation
    // open.
    void pump() {
        if (eng->state() != PseudoTcp::TCP_ESTABLISHED)
            return;
        uint8_t buf[16384];
        for (int n; (n = eng->Recv(buf, sizeof buf)) > 0;) {
            sha.update(buf, std::size_t(n));
            received += uint64_t(n);
        }
        while (sent < to_send_) {
            // A refused chunk stays in `pending` and is offered again at the next pump. Filling it
            // anew would move the pattern on and lose those bytes from the stream, and the hash on
            // the other side would differ. Chunks are kept within the MSS because a longer send is
            // refused outright.
            if (pending.empty()) {
                pending.resize(std::size_t(std::min<uint64_t>(eng->mss(), to_send_ - sent)));
                pattern_.fill(pending.data(), pending.size());
            }
            if (eng->Send(pending.data(), pending.size()) <= 0)
                break;
            sent += pending.size();
            pending.clear();
        }
    }
    // Timers already in the loop are not cancelled; raising gen_ makes them do nothing when they
    // fire, so only the latest deadline acts. No timer is armed on 0 or once the engine is closed,
    // and the -1 of a deadline due now becomes a delay of 0.
    void up_clock() {
        ++gen_;
        int32_t t = 0;
        eng->clock_check(loop_.clock().now_ms(), t);
        if (t == 0 || eng->state() == PseudoTcp::TCP_CLOSED)
            return;
        const uint64_t g = gen_;
        loop_.after_ms(uint64_t(std::max(t, 0)), [this, g]() {
            if (g != gen_)
                return;
            eng->NotifyClock(loop_.clock().now_ms());
            pump();
            up_clock();
        });
    }
    void OnTcpOpened() override {}
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    void OnTcpClosed() override {}
    void OnTcpClockChanged() override {}
    int TcpWritePacket(pj::shared_buffer& p, bool) override {
        // Recorded before the link sees it, so a packet that the link loses is still in `written`.
        written.emplace_back(p.data(), p.data() + p.size());
        link_.send(side_, p.data(), p.size());
        return 0;
    }

    std::unique_ptr<PseudoTcp> eng;
    vq_p2p_test::sha256_stream sha;
    uint64_t sent = 0, received = 0;
    std::vector<uint8_t> pending;
    std::vector<std::vector<uint8_t>> written;

private:
    vq_p2p_test::sim_loop& loop_;
    vq_p2p_test::sim_link& link_;
    int side_;
    uint64_t to_send_;
    vq_p2p_test::byte_pattern pattern_;
    uint64_t gen_ = 0;
};

} // namespace

TEST(PtcpV0EnginePair, TheFirstConnectLostTheRetransmittedOneStillOpens) {
    vq_p2p_test::sim_loop loop;
    vq_p2p_test::sim_link link(loop, 1, {}, {});
    pair_side a(loop, link, 0, 0, 1), b(loop, link, 1, 0, 2);
    // The connect goes into the blocked direction and is lost, and the link is open again before
    // any timer runs. Side a must arm its clock by hand, as no packet will arrive to do it; b arms
    // its own when the resent connect reaches it.
    link.set_blocked(0, true);
    a.eng->Connect();
    a.up_clock();
    link.set_blocked(0, false);
    loop.run_until([&]() { return a.eng->state() == PseudoTcp::TCP_ESTABLISHED &&
                                  b.eng->state() == PseudoTcp::TCP_ESTABLISHED; },
                   10000);
    ASSERT_GE(a.written.size(), 2u);
    EXPECT_EQ(a.written[1][13], 0x42);
    EXPECT_EQ(b.eng->state(), PseudoTcp::TCP_ESTABLISHED);
}

TEST(PtcpV0EnginePair, CrossesTheSequenceAndClockWraps) {
    // The clock starts 2000 ms before its wrap, so the transfer runs across it.
    vq_p2p_test::sim_loop loop(0xffffffffu - 2000);
    vq_p2p_test::link_profile p;
    p.delay_ms = 10;
    p.loss = 0.02;
    p.reorder = 0.02;
    vq_p2p_test::sim_link link(loop, 3, p, p);
    const uint64_t n = 1 << 20;
    pair_side a(loop, link, 0, n, 1), b(loop, link, 1, n, 2);
    // Both calls come before the connect, and each side's first number is the other's receive
    // number. The 1048576 bytes each way exceed the 300000 and 5000 left before the wrap, so both
    // directions cross it.
    a.eng->start_sequences(0xffffffffu - 300000, 0xffffffffu - 5000);
    b.eng->start_sequences(0xffffffffu - 5000, 0xffffffffu - 300000);
    a.eng->Connect();
    a.up_clock();
    loop.run_until([&]() { return a.received == n && b.received == n; }, 3600 * 1000);
    // Each side hashes what it received, so a is compared with the pattern of b's seed 2 and b
    // with that of a's seed 1. A transfer that stalls until the time limit fails here too.
    EXPECT_EQ(a.sha.hex(), vq_p2p_test::pattern_sha256(2, n));
    EXPECT_EQ(b.sha.hex(), vq_p2p_test::pattern_sha256(1, n));
    // The numbers began just under 2^32, so small values at the end prove the wraps: a ends near
    // 1048576 - 300000, about 750000, well below 0x00200000. The clock check below works the same
    // way.
    EXPECT_LT(a.eng->snd_nxt(), 0x00200000u);
    EXPECT_LT(b.eng->snd_nxt(), 0x00200000u);
    EXPECT_LT(loop.clock().now_ms(), 0x10000000u);
    EXPECT_GT(a.eng->srtt(), 0u);
}
