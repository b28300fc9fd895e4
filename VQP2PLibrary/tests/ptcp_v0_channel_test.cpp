// The first generation's pseudo-TCP channels on the virtual clock: creation limits and
// ids, passive opens by the exact connect segment, stray segments, the send and read
// states, closing and stopping, the clock's timer generations, the send limit, and many
// conversations over one lossy link.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "core/ptcp/ptcp_segment.h"
#include "support/byte_pattern.h"
#include "support/ptcp_channel_rig.h"
#include "support/ptcp_v0_owner.h"
#include "support/sim_link.h"
#include "support/sim_loop.h"

using namespace vq_p2p_test;
using vq_ptcp_v0::ptcp_state;

namespace {

// Exercises the first-generation channel layer, mainly through v0_owner, which records the events,
// log lines and datagrams of one ptcp_io. Some tests hand segments to a lone owner with deliver
// and read its answers from written(); others join two owners by a simulated link and run the loop
// until a condition holds or its virtual time is up. The header-block test builds ptcp_io
// directly. connect_for makes the opening segment and can spoil one field at a time. For a send, 1
// means wholly taken, 0 partly taken and -1 refused.
std::vector<uint8_t> connect_for(uint32_t conv, uint8_t flags = 0x02, uint8_t code = 0, uint32_t seq = 0,
                                 uint32_t ack = 0, std::size_t extra = 0) {
    // 24 header bytes plus 4 of data make 28; extra = 3 gives the 31-byte row below.
    std::vector<uint8_t> s = make_segment(conv, seq, ack, flags, 61440, uint32_t(4 + extra), 0);
    s[24] = code;
    s[25] = 3;
    s[26] = 1;
    s[27] = 0;
    return s;
}

// Two owners on one link: side 0 opens, side 1 accepts.
struct linked_pair {
    explicit linked_pair(const v0_owner_options& a, const v0_owner_options& b, const link_profile& p = {},
                         uint64_t seed = 1)
        : link(loop, seed, p, p), side0(loop, &link, 0, a), side1(loop, &link, 1, b) {}
    // Declaration order matters: the link is built on the loop and the owners on both. Destruction
    // runs the other way, so the owners go while loop and link still exist.
    sim_loop loop;
    sim_link link;
    v0_owner side0, side1;
};

} // namespace

TEST(PtcpV0Channels, The1025thActiveNewPtcpIsRefusedWhilePassiveOpensGoOn) {
    sim_loop loop;
    v0_owner o(loop, nullptr, 0, {});
    for (uint32_t id = 1; id <= 1024; ++id)
        ASSERT_EQ(o.new_ptcp(id), int64_t(id));
    // Active conversations have used up their 1024 places. Passive ones are counted apart, so the
    // connect for 6000 is still let in.
    EXPECT_EQ(o.new_ptcp(5000), -1);
    EXPECT_TRUE(o.log_has("_ptcps.size()=1024"));
    o.deliver({connect_for(6000)});
    EXPECT_NE(o.io()->find(6000), nullptr);
    EXPECT_EQ(o.io()->passive_count(), 1u);
}

TEST(PtcpV0Channels, IdsInUseAreRefusedAndZeroDrawsAFreshOne) {
    sim_loop loop;
    v0_owner o(loop, nullptr, 0, {});
    ASSERT_EQ(o.open(7), 7);
    const auto live = o.io()->find(7);
    EXPECT_EQ(o.new_ptcp(7), -1) << "the live conversation is not replaced";
    EXPECT_EQ(o.io()->find(7), live);
    std::set<int64_t> drawn;
    for (int i = 0; i < 50; ++i) {
        const int64_t id = o.new_ptcp(0);
        // A drawn id lies between 1 and 0x7ffffffe. None is closed in between, so a repeat would
        // show up as a set smaller than 50.
        ASSERT_GT(id, 0);
        ASSERT_LT(id, 0x7fffffff);
        drawn.insert(id);
    }
    EXPECT_EQ(drawn.size(), 50u);
}

TEST(PtcpV0Channels, AnMtuWithoutDataRoomRefusesConversations) {
    sim_loop loop;
    v0_owner_options opt;
    // The header alone takes 24 bytes, which leaves 0 for data; both the active and the passive
    // way in must refuse.
    opt.mtu = 24;
    v0_owner o(loop, nullptr, 0, opt);
    EXPECT_EQ(o.new_ptcp(1), -1);
    o.deliver({connect_for(2)});
    EXPECT_EQ(o.io()->find(2), nullptr);
}

TEST(PtcpV0Channels, ConnectRefusesUnknownIdsAndConversationsNotInInit) {
    sim_loop loop;
    v0_owner o(loop, nullptr, 0, {});
    EXPECT_EQ(o.connect(3), -1);
    ASSERT_EQ(o.new_ptcp(3), 3);
    EXPECT_EQ(o.connect(3), 0);
    EXPECT_EQ(o.io()->find(3)->get_state(), ptcp_state::CONNECTING);
    // connect works from INIT only. The first call moved the state to CONNECTING, so the second is
    // refused and sends nothing, as the single datagram below shows.
    EXPECT_EQ(o.connect(3), -1);
    ASSERT_EQ(o.written().size(), 1u);
    EXPECT_TRUE(o.written()[0].opening);
    o.stop(true);
    EXPECT_EQ(o.new_ptcp(4), -1);
    EXPECT_EQ(o.connect(3), -1);
}

// One segment for an unknown conversation and its outcome. With opens and reset both false, the
// segment is dropped without an answer.
struct stray_row {
    const char* name;
    std::vector<uint8_t> segment;
    bool opens;
    bool reset;
};

class PtcpV0Stray : public ::testing::TestWithParam<stray_row> {};

TEST_P(PtcpV0Stray, UnknownConversations) {
    const stray_row& row = GetParam();
    sim_loop loop;
    v0_owner o(loop, nullptr, 0, {});
    o.deliver({row.segment});
    const uint32_t conv = vq_ptcp::peek_conv(row.segment.data(), row.segment.size());
    EXPECT_EQ(o.io()->find(conv) != nullptr, row.opens);
    // Size tells the answers apart: a reset is a bare 24-byte header, the passive side's connect
    // has 28 bytes.
    const bool reset = !o.written().empty() && o.written()[0].bytes.size() == 24;
    EXPECT_EQ(reset, row.reset);
    if (row.opens) {
        ASSERT_EQ(o.written().size(), 1u);
        EXPECT_EQ(o.written()[0].bytes.size(), 28u) << "the passive side answers with its connect";
    }
    if (row.reset) {
        ASSERT_EQ(o.written().size(), 1u);
        // For conversation 0 the expected answer is 24 zero bytes, without even the reset flag.
        // Other ids get sequence 1 and acknowledgement 1 whatever the stray segment carried, such
        // as 5 and 5 in the 25-byte row.
        std::vector<uint8_t> want(24, 0);
        if (conv != 0) {
            want = make_segment(conv, 1, 1, vq_ptcp::FLAG_RST, 0, 0);
        }
        EXPECT_EQ(o.written()[0].bytes, want);
        EXPECT_FALSE(o.written()[0].opening);
    }
}

// Bare headers go unanswered: a reset is itself 24 bytes, so answering them would let two ends
// reset each other without end. Flags 0x42 still open a conversation, because a connect sent again
// carries them and the first copy may have been lost.
INSTANTIATE_TEST_SUITE_P(
    Rows, PtcpV0Stray,
    ::testing::Values(stray_row{"connect", connect_for(10), true, false},
                      stray_row{"retransmitted_connect_0x42", connect_for(11, 0x42), true, false},
                      stray_row{"no_control_flag", connect_for(12, 0x00), false, true},
                      stray_row{"code_1", connect_for(13, 0x02, 1), false, true},
                      stray_row{"sequence_1", connect_for(14, 0x02, 0, 1), false, true},
                      stray_row{"acknowledgement_1", connect_for(15, 0x02, 0, 0, 1), false, true},
                      stray_row{"libnice_31_bytes", connect_for(16, 0x02, 0, 0, 0, 3), false, true},
                      stray_row{"data_25_bytes", make_segment(17, 5, 5, 0, 100, 1), false, true},
                      stray_row{"bare_24_bytes", make_segment(18, 5, 5, 0, 100, 0), false, false},
                      stray_row{"reset_24_bytes", make_segment(19, 5, 5, 0x04, 100, 0), false, false},
                      stray_row{"id_0_with_data", make_segment(0, 5, 5, 0, 100, 10), false, true},
                      stray_row{"short_10_bytes", std::vector<uint8_t>(10, 1), false, false}),
    [](const ::testing::TestParamInfo<stray_row>& i) { return std::string(i.param.name); });

TEST(PtcpV0Channels, ThreeThousandConnectsOpenAtMost1024PassivelyTheRestAreReset) {
    sim_loop loop;
    v0_owner o(loop, nullptr, 0, {});
    std::vector<std::vector<uint8_t>> batch;
    for (uint32_t id = 1; id <= 3000; ++id)
        batch.push_back(connect_for(100000 + id));
    o.deliver(batch);
    EXPECT_EQ(o.io()->size(), 1024u);
    EXPECT_EQ(o.io()->passive_count(), 1024u);
    // written() also holds the connect answers to the 1024 admitted, so resets are counted by
    // flag: 3000 - 1024 = 1976.
    const auto resets = std::count_if(o.written().begin(), o.written().end(),
                                      [](const v0_written& w) { return (w.flags & vq_ptcp::FLAG_RST) != 0; });
    EXPECT_EQ(resets, 3000 - 1024);
}

TEST(PtcpV0Channels, ASendWhilePartlyTakenIsRefusedAndWriteableFollowsCompletion) {
    v0_owner_options a;
    linked_pair p(a, a);
    ASSERT_EQ(p.side0.open(1), 1);
    p.loop.run_until([&]() { return !p.side0.events_of(1).empty(); }, 5000);
    ASSERT_EQ(p.side0.events_of(1).front(), ptcp_state::OPENED);
    // More than the send ring holds: part waits in place.
    std::vector<uint8_t> big(200000, 9), small(10, 1);
    // 0 means that only part of the 200,000 bytes was taken and the rest waits in the caller's
    // buffer, so big must stay alive and unchanged until WRITEABLE.
    EXPECT_EQ(p.side0.send(1, big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(p.side0.io()->find(1)->get_state(), ptcp_state::WRITING);
    EXPECT_EQ(p.side0.send(1, small.data(), uint32_t(small.size())), -1);
    // The peer reads everything; the rest of the send goes and WRITEABLE reports it.
    uint64_t got = 0;
    // The condition does the reading as well: without it side 1's buffer would fill, its window
    // would close and the send could not finish.
    p.loop.run_until(
        [&]() {
            uint8_t buf[65536];
            int n;
            while ((n = p.side1.get_data(1, buf, sizeof buf)) > 0)
                got += uint64_t(n);
            const auto ev = p.side0.events_of(1);
            return std::count(ev.begin(), ev.end(), ptcp_state::WRITEABLE) == 1 && got == big.size();
        },
        60000);
    EXPECT_EQ(got, big.size());
    EXPECT_EQ(p.side0.io()->find(1)->get_state(), ptcp_state::WRITEABLE);
    EXPECT_EQ(p.side0.send(1, small.data(), uint32_t(small.size())), 1);
    EXPECT_EQ(p.side0.callbacks_inside_calls(), 0);
}

TEST(PtcpV0Channels, SendInReadableIsRefusedUntilAReadFindsNothing) {
    linked_pair p({}, {});
    ASSERT_EQ(p.side0.open(1), 1);
    p.loop.run_until([&]() { return !p.side1.events_of(1).empty(); }, 5000);
    std::vector<uint8_t> data(1000, 4);
    // The client writes first: side 0 sends, side 1 becomes readable.
    p.loop.run_until([&]() { return !p.side0.events_of(1).empty(); }, 5000);
    ASSERT_EQ(p.side0.send(1, data.data(), uint32_t(data.size())), 1);
    p.loop.run_until([&]() { return p.side1.io()->find(1)->get_state() == ptcp_state::READABLE; }, 5000);
    EXPECT_EQ(p.side1.send(1, data.data(), 10), -1);
    uint8_t buf[8192];
    EXPECT_EQ(p.side1.get_data(1, buf, sizeof buf), 1000);
    EXPECT_EQ(p.side1.send(1, data.data(), 10), -1) << "still readable until a read finds nothing";
    // The earlier read took all 1000 bytes, yet only this one, returning 0, moves the state from
    // READABLE back to OPENED and lets sends through.
    EXPECT_EQ(p.side1.get_data(1, buf, sizeof buf), 0);
    EXPECT_EQ(p.side1.io()->find(1)->get_state(), ptcp_state::OPENED);
    EXPECT_EQ(p.side1.send(1, data.data(), 10), 1);
    EXPECT_EQ(p.side1.get_data(1, buf, 0), -1) << "a read without room is refused";
}

TEST(PtcpV0Channels, AGracefulStopWaitsForTheLastCloseAndTellsTheOwnerNothing) {
    linked_pair p({}, {});
    for (uint32_t id = 1; id <= 3; ++id)
        ASSERT_EQ(p.side0.open(id), int64_t(id));
    p.loop.run_until([&]() { return p.side0.events().size() >= 3; }, 5000);
    std::vector<uint8_t> data(50000, 2);
    ASSERT_EQ(p.side0.send(2, data.data(), uint32_t(data.size())), 1);
    // Counted before the stop, since the closes that follow must add no event.
    const std::size_t events = p.side0.events().size();
    // false asks for the graceful stop: the state stays at stopping, with new conversations
    // refused, until the remaining ones have closed.
    p.side0.stop(false);
    EXPECT_EQ(p.side0.io()->state(), vq_ptcp_v0::ptcp_io::stopping);
    EXPECT_EQ(p.side0.new_ptcp(9), -1);
    p.loop.run_until([&]() { return p.side0.io()->state() == vq_ptcp_v0::ptcp_io::stopped; }, 60000);
    EXPECT_EQ(p.side0.io()->state(), vq_ptcp_v0::ptcp_io::stopped);
    EXPECT_EQ(p.side0.events().size(), events);
    EXPECT_TRUE(p.side0.log_has("endof stop()"));
    // Conversation 2's bytes went before its close; the peer closes each conversation once
    // it has read what came before the reset.
    uint64_t got = 0;
    p.loop.run_until(
        [&]() {
            uint8_t buf[65536];
            for (int n; (n = p.side1.get_data(2, buf, sizeof buf)) > 0;)
                got += uint64_t(n);
            return p.side1.io()->size() == 0;
        },
        30000);
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(p.side1.io()->size(), 0u);
}

TEST(PtcpV0Channels, ASupersededTimerWaitDoesNothing) {
    sim_loop loop;
    v0_owner o(loop, nullptr, 0, {});
    ASSERT_EQ(o.open(1), 1);
    auto c = o.io()->find(1);
    const uint64_t old = c->timer_generation();
    // up_clock starts a new wait and raises the generation, which leaves the earlier wait's number
    // stale.
    c->up_clock();
    EXPECT_GT(c->timer_generation(), old);
    // Moved past the time-out by hand, so the retransmission is due and the generation passed in
    // is all that separates the two calls below.
    loop.clock().advance_ms(5000);
    const std::size_t written = o.written().size();
    c->on_timeout(old);
    EXPECT_EQ(o.written().size(), written) << "no retransmission from the old wait";
    c->on_timeout(c->timer_generation());
    EXPECT_EQ(o.written().size(), written + 1);
    // The opening segment sent again carries 0x42, the same flags as the retransmitted connect row
    // above.
    EXPECT_EQ(o.written().back().flags, 0x42);
}

// The two rows differ in when a datagram's completion comes: 1 ms later, or before the send call
// has returned.
struct limit_row {
    const char* name;
    v0_owner_options::completion complete;
};

class PtcpV0SendLimit : public ::testing::TestWithParam<limit_row> {};

TEST_P(PtcpV0SendLimit, OneSegmentAtTheSocket) {
    v0_owner_options a;
    a.sd_limit = true;
    a.complete = GetParam().complete;
    a.complete_after_ms = 1;
    a.app = true;
    a.app_send = 1 << 20;
    v0_owner_options b;
    b.app = true;
    b.app_expect = 1 << 20;
    b.seed_base = 0;
    link_profile lp;
    lp.delay_ms = 5;
    linked_pair p(a, b, lp);
    ASSERT_EQ(p.side0.open(1), 1);
    p.loop.run_until([&]() { return p.side0.poll(1) && p.side1.poll(1); }, 600000);
    EXPECT_EQ(p.side1.apps()[1]->received, 1u << 20)
        << "sent " << p.side0.apps()[1]->sent << " events " << p.side0.events().size() << " "
        << p.side1.events().size() << " t=" << p.loop.clock().elapsed_ms() << " written " << p.side0.written().size();
    EXPECT_EQ(p.side1.apps()[1]->sha.hex(), pattern_sha256(1, 1 << 20));
    // 1 MiB needs hundreds of segments, each held back until the one before has completed. Exactly
    // 1, not merely at most 1, also shows that data writes were counted at all.
    EXPECT_EQ(p.side0.max_data_writes_outstanding(), 1u);
    EXPECT_EQ(p.side0.callbacks_inside_calls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, PtcpV0SendLimit,
                         ::testing::Values(limit_row{"completion_later", v0_owner_options::completion::later},
                                           limit_row{"completion_inside_the_call",
                                                     v0_owner_options::completion::inside_call}),
                         [](const ::testing::TestParamInfo<limit_row>& i) { return std::string(i.param.name); });

TEST(PtcpV0Channels, AFailedDatagramSendForceClosesTheConversation) {
    v0_owner_options a;
    a.sd_limit = true;
    // Already the connect datagram fails, so the conversation is removed without the owner closing
    // it.
    a.complete = v0_owner_options::completion::fail;
    linked_pair p(a, {});
    ASSERT_EQ(p.side0.open(1), 1);
    p.loop.run_until([&]() { return p.side0.io()->find(1) == nullptr; }, 5000);
    EXPECT_EQ(p.side0.io()->find(1), nullptr);
    EXPECT_TRUE(p.side0.log_has("conv1 send err"));
}

TEST(PtcpV0Channels, HeaderBlocksOutliveTheirEngine) {
    sim_loop loop;
    // Declared outside the block so that these references outlive the engine and its pool.
    std::vector<pj::shared_buffer> kept;
    {
        auto seam = std::make_shared<sim_ptcp_loop>(loop);
        auto io = std::make_shared<vq_ptcp_v0::ptcp_io>(
            seam, 1400, [&](pj::shared_buffer& b, vq_ptcp_v0::send_done_fn, bool) { kept.push_back(b); },
            [](uint32_t, ptcp_state) {}, false, 8);
        io->set_logger([](const std::string&) {});
        std::vector<std::vector<uint8_t>> batch{make_segment(42, 5, 5, 0, 100, 0)};
        io->new_ptcp(1);
        io->connect(1);
        io->close_ptcp(1, true); // a reset from the header pool
        io->stop(true);
        loop.run_until([]() { return false; }, 100);
    }
    ASSERT_FALSE(kept.empty());
    // Last out is the reset: 8 bytes of head room, the constructor's final argument, plus a bare
    // 24-byte header, 32 in all.
    EXPECT_EQ(kept.back().size(), 8u + 24u);
    kept.clear(); // the pool is gone: the blocks free themselves
}

TEST(PtcpV0Channels, TwoHundredFiftySixConversationsOverOneLossyLink) {
    v0_owner_options a;
    a.app = true;
    a.app_send = 32 * 1024;
    a.app_expect = 32 * 1024;
    a.seed_base = 0;
    a.block = 8192;
    a.close_when_done = true;
    v0_owner_options b = a;
    // A conversation's pattern seed is seed_base plus its id: conversation 3 carries seed 3 from
    // side 0 and 5003 from side 1, so bytes delivered to the wrong conversation or direction
    // change a hash.
    b.seed_base = 5000;
    b.close_when_done = false;
    link_profile lp;
    lp.delay_ms = 10;
    lp.loss = 0.02;
    lp.reorder = 0.05;
    lp.duplicate = 0.02;
    linked_pair p(a, b, lp, 5);
    for (uint32_t id = 1; id <= 256; ++id)
        ASSERT_EQ(p.side0.open(id), int64_t(id));
    // 256 conversations of 32 KiB make 8 MiB each way, all sharing the one link and its losses.
    p.loop.run_until([&]() { return p.side0.poll(256) && p.side1.poll(256); }, 3600 * 1000);
    ASSERT_EQ(p.side0.apps().size(), 256u);
    ASSERT_EQ(p.side1.apps().size(), 256u);
    for (uint32_t id = 1; id <= 256; ++id) {
        EXPECT_EQ(p.side1.apps()[id]->sha.hex(), pattern_sha256(id, 32 * 1024)) << id;
        EXPECT_EQ(p.side0.apps()[id]->sha.hex(), pattern_sha256(5000 + id, 32 * 1024)) << id;
    }
    EXPECT_EQ(p.side0.callbacks_inside_calls(), 0);
    EXPECT_EQ(p.side1.callbacks_inside_calls(), 0);
    // The owner sees OPENED, READABLE, WRITEABLE and CLOSED only.
    for (const v0_owner* o : {&p.side0, &p.side1})
        for (const auto& e : o->events())
            EXPECT_TRUE(e.state == ptcp_state::OPENED || e.state == ptcp_state::READABLE ||
                        e.state == ptcp_state::WRITEABLE || e.state == ptcp_state::CLOSED)
                << int(e.state);
}
