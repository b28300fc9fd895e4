// Pseudo-TCP channels on the virtual clock: opening (ids, limits, passive opens), batches,
// the conversation states as seen through send and get_data, the events and where they
// run, closing and stopping, the owner's write hand-off with sd_limit, zero-copy mode, and
// many channels over one impaired link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/ptcp/ptcp_segment.h"
#include "support/byte_pattern.h"
#include "support/ptcp_channel_rig.h"

using namespace vq_p2p_test;
using vq_ptcp::ptcp_state;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Builds one set of link conditions, in virtual milliseconds. pair_rig passes the same profile for
// both directions, so path(10) means 10 ms each way and a round trip of 20 ms.
link_profile path(uint32_t one_way_ms, double loss = 0, double reorder = 0) {
    link_profile p;
    p.delay_ms = one_way_ms;
    p.loss = loss;
    p.reorder = reorder;
    p.reorder_ms = 5;
    return p;
}

// Two owners at the ends of one simulated link.
struct pair_rig {
    pair_rig(const owner_options& a_opt, const owner_options& b_opt, const link_profile& p, uint64_t seed = 1)
        : link(loop, seed, p, p), a(loop, &link, 0, a_opt), b(loop, &link, 1, b_opt) {}
    // The order of these members matters: the link is built on the loop, and both owners on the
    // loop and the link. Destruction runs the other way, so the owners go before what they point
    // to.
    sim_loop loop;
    sim_link link;
    recording_owner a, b;
};

// One end's application: it sends this many bytes on each conversation and expects as many back.
// The tests check conversation c against the pattern of seed_base + c, so different bases at the
// two ends keep the directions apart. A test with one-way traffic sets app_expect afterwards.
owner_options app_options(uint64_t bytes, uint32_t seed_base) {
    owner_options o;
    o.app = true;
    o.app_send = bytes;
    o.app_expect = bytes;
    o.seed_base = seed_base;
    return o;
}

// Only the four owner events, never any other state value.
void expect_owner_events_only(const recording_owner& o) {
    // INIT is let through as well, because the recording owner uses that value to note the nodata
    // callback of zero-copy mode.
    for (const recorded_event& e : o.events())
        EXPECT_TRUE(e.event == ptcp_state::OPENED || e.event == ptcp_state::WRITEABLE ||
                    e.event == ptcp_state::READABLE || e.event == ptcp_state::CLOSED || e.event == ptcp_state::INIT)
            << int(e.event);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Many channels

TEST(PtcpChannels, ManyChannelsOverOneImpairedLink) {
    // Every conversation carries 1 MiB each way, so 256 of them put 256 MiB of payload on the link
    // in each direction.
    constexpr std::size_t K = 256;
    owner_options ao = app_options(MiB, 0), bo = app_options(MiB, 1000000);
    // Each side closes gracefully once its channel is done (a lost reset must not leave
    // the other side's conversation open).
    ao.close_when_done = bo.close_when_done = true;
    pair_rig r(ao, bo, path(10, 0.05, 0.10), 7);
    // Only side a opens. Side b gets its conversations from the first data segments that arrive,
    // under the ids that a drew. The loop does not run in between, so all 256 start at the same
    // virtual moment.
    for (std::size_t i = 0; i < K; ++i)
        ASSERT_GT(r.a.new_ptcp(0), 0);
    // The limit is a point on the virtual clock, not a duration: 600000 is ten virtual minutes
    // from the start.
    const bool ok = r.loop.run_until([&]() { return r.a.poll(K) && r.b.poll(K); }, 600000);
    ASSERT_TRUE(ok) << "virtual ms " << r.loop.clock().elapsed_ms();
    ASSERT_EQ(r.a.apps().size(), K);
    ASSERT_EQ(r.b.apps().size(), K);
    for (auto& entry : r.a.apps()) {
        // The patterns are checked crosswise, since each side receives what the other sent. For
        // conversation 42, side a must hold the bytes of seed 1000042 and side b those of seed 42,
        // so data mixed up between conversations or directions changes a hash.
        const uint32_t conv = entry.first;
        ASSERT_EQ(entry.second->received, MiB) << conv;
        EXPECT_EQ(entry.second->sha.hex(), pattern_sha256(1000000 + conv, MiB)) << conv;
        ASSERT_TRUE(r.b.apps().count(conv));
        EXPECT_EQ(r.b.apps()[conv]->received, MiB) << conv;
        EXPECT_EQ(r.b.apps()[conv]->sha.hex(), pattern_sha256(conv, MiB)) << conv;
    }
    // The graceful closes reach both sides and leave nothing behind.
    r.loop.run_until([&]() { return r.a.io()->size() == 0 && r.b.io()->size() == 0; }, r.loop.clock().elapsed_ms() + 60000);
    EXPECT_EQ(r.a.io()->size(), 0u);
    EXPECT_EQ(r.b.io()->size(), 0u);
    EXPECT_EQ(r.a.callbacks_inside_calls(), 0);
    EXPECT_EQ(r.b.callbacks_inside_calls(), 0);
    expect_owner_events_only(r.a);
    expect_owner_events_only(r.b);
    std::printf("256 channels: %llu virtual ms, %llu datagrams a->b, %llu lost\n",
                (unsigned long long)r.loop.clock().elapsed_ms(), (unsigned long long)r.link.stats(0).offered,
                (unsigned long long)r.link.stats(0).lost);
}

// ---------------------------------------------------------------------------------------
// Opening

TEST(PtcpChannels, FreshIdsAreNeverInUseNorZero) {
    // The draw itself, 10^4 times against 1,000 ids in use (half of them packed at the
    // bottom of the range, where a weak draw would land).
    std::set<uint32_t> used;
    // Ids 1 to 500 are the packed half. The loop after it takes the other 500 from the draw
    // itself, and each unused id it returns grows the set by one.
    for (uint32_t i = 1; i <= 500; ++i)
        used.insert(i);
    while (used.size() < 1000)
        used.insert(vq_ptcp::draw_conv_id([&](uint32_t id) { return used.count(id) != 0; }));
    // Drawn ids are not added to the set, so every round faces the same 1,000 ids in use. A result
    // must lie between 1 and 0x7ffffffe.
    for (int i = 0; i < 10000; ++i) {
        const uint32_t id = vq_ptcp::draw_conv_id([&](uint32_t v) { return used.count(v) != 0; });
        ASSERT_NE(id, 0u);
        ASSERT_LT(id, 0x7fffffffu);
        ASSERT_EQ(used.count(id), 0u) << id;
    }
    // And through new_ptcp(0), with 1,000 conversations live.
    sim_loop loop;
    // With no link there is no peer: what this owner writes is only recorded, and the
    // conversations stay open until the test closes them.
    recording_owner w(loop, nullptr, 0, owner_options{});
    w.keep_log(false);
    std::set<uint32_t> live;
    for (int i = 0; i < 1000; ++i) {
        // The result is signed and wider than an id, so that -1 can stand for a refusal. It must
        // be checked as positive before it is narrowed to uint32_t.
        const int64_t id = w.new_ptcp(0);
        ASSERT_GT(id, 0);
        ASSERT_LT(id, 0x7fffffff);
        ASSERT_TRUE(live.insert(uint32_t(id)).second) << id;
    }
    // Each round opens conversation 1,001 and closes it again by force. Without the close, the
    // 25th round would meet the limit of 1,024 live conversations instead of testing the draw.
    for (int i = 0; i < 300; ++i) {
        const int64_t id = w.new_ptcp(0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(live.count(uint32_t(id)), 0u) << id;
        ASSERT_EQ(w.close_ptcp(uint32_t(id), true), 0);
        ASSERT_EQ(w.io()->size(), 1000u);
        loop.run_until([]() { return false; }, loop.clock().elapsed_ms()); // lets the closed one go
    }
}

// The limit counts live conversations, not ids handed out: a forced close makes room for a new one
// at once, without a turn of the loop.
TEST(PtcpChannels, AnIdInUseAndThe1025thConversationAreRefused) {
    sim_loop loop;
    recording_owner w(loop, nullptr, 0, owner_options{});
    ASSERT_EQ(w.new_ptcp(1), 1);
    EXPECT_EQ(w.new_ptcp(1), -1);
    EXPECT_TRUE(w.log_has("conv1 has been started"));
    // Conversation 1 is open already, so ids 2 to 1024 add 1,023 and fill the multiplexer exactly.
    // The refused second opening of id 1 must not have taken a place.
    for (uint32_t c = 2; c <= 1024; ++c)
        ASSERT_EQ(w.new_ptcp(c), int64_t(c));
    // A full multiplexer refuses a chosen id and a request for a fresh one (0) alike.
    EXPECT_EQ(w.new_ptcp(5000), -1);
    EXPECT_EQ(w.new_ptcp(0), -1);
    EXPECT_TRUE(w.log_has("_ptcps.size()=1024"));
    EXPECT_EQ(w.io()->size(), 1024u);
    ASSERT_EQ(w.close_ptcp(77, true), 0);
    EXPECT_EQ(w.new_ptcp(5000), 5000);
}

TEST(PtcpChannels, OnlyAnOpeningSegmentOpensAnUnknownConversation) {
    struct open_case {
        const char* name;
        uint32_t seq, ack, data;
        bool opens;
    };
    // Each refused row differs from the accepted one in a single field, so each of the three
    // conditions is shown to be needed by itself.
    const open_case cases[] = {
        {"seq 0, ack 0, one data byte", 0, 0, 1, true},
        {"header only", 0, 0, 0, false},
        {"seq not 0", 1, 0, 1, false},
        {"ack not 0", 0, 1, 1, false},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_loop loop;
        recording_owner w(loop, nullptr, 0, owner_options{});
        w.deliver({make_segment(77, c.seq, c.ack, 0, 61440, c.data, 0x41)});
        loop.run_until([]() { return false; }, 50);
        if (!c.opens) {
            // A refused segment leaves no trace: no conversation, no event, and no answer on the
            // wire, not even a reset.
            EXPECT_EQ(w.io()->size(), 0u);
            EXPECT_TRUE(w.events().empty());
            EXPECT_TRUE(w.written().empty());
            continue;
        }
        ASSERT_EQ(w.io()->size(), 1u);
        EXPECT_EQ(w.io()->passive_count(), 1u);
        // Established by that segment: OPENED, then its byte is readable and acknowledged.
        EXPECT_EQ(w.events_of(77), (std::vector<ptcp_state>{ptcp_state::OPENED, ptcp_state::READABLE}));
        ASSERT_FALSE(w.written().empty());
        // The one byte had sequence number 0, so the next one expected, and therefore the
        // acknowledgement, is 1.
        EXPECT_EQ(w.written().front().ack, 1u);
        uint8_t b[8] = {};
        EXPECT_EQ(w.get_data(77, b, sizeof b), 1);
        EXPECT_EQ(b[0], 0x41);
        EXPECT_EQ(w.callbacks_inside_calls(), 0);
    }
}

TEST(PtcpChannels, AFloodOfOpeningSegmentsStopsAt1024PassiveConversations) {
    sim_loop loop;
    recording_owner w(loop, nullptr, 0, owner_options{});
    w.keep_log(false);
    // Thirty batches of 100 ids. The first ten open 1,000 conversations, the eleventh reaches
    // 1,024 with its 24th segment, and everything after that must be dropped. The limits are
    // checked after every batch, not only at the end.
    for (uint32_t base = 1; base <= 3000; base += 100) {
        std::vector<std::vector<uint8_t>> batch;
        for (uint32_t c = base; c < base + 100 && c <= 3000; ++c)
            batch.push_back(make_segment(c, 0, 0, 0, 61440, 1));
        w.deliver(batch);
        ASSERT_LE(w.io()->passive_count(), 1024u);
        ASSERT_LE(w.io()->size(), 1024u);
    }
    EXPECT_EQ(w.io()->passive_count(), 1024u);
    // Id 1025 is the first one beyond the limit. Ids 1 to 1024 hold the places, because they came
    // first.
    EXPECT_EQ(w.io()->find(1025), nullptr);
    // One closes: the next opening segment is taken again.
    ASSERT_EQ(w.close_ptcp(1, true), 0);
    // The forced close of conversation 1 freed a passive place, so this opening brings the count
    // from 1,023 back to 1,024.
    w.deliver({make_segment(4000, 0, 0, 0, 61440, 1)});
    EXPECT_NE(w.io()->find(4000), nullptr);
    EXPECT_EQ(w.io()->passive_count(), 1024u);
}

TEST(PtcpChannels, AnMtuWithoutDataRoomOpensNothing) {
    struct mtu_case {
        uint16_t mtu, head;
        bool opens;
    };
    // What is left of the mtu after the owner's head must exceed 24 bytes. 24 - 0 and 40 - 16
    // leave exactly 24 and no room for data; 25 - 0 and 41 - 16 leave one byte more and open. An
    // mtu of 0 must be refused too, not wrap round to a huge room in unsigned arithmetic.
    const mtu_case cases[] = {{24, 0, false}, {40, 16, false}, {0, 0, false}, {25, 0, true}, {41, 16, true}};
    for (const mtu_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtu) + "/" + std::to_string(c.head));
        sim_loop loop;
        owner_options o;
        o.mtu = c.mtu;
        o.head_size = c.head;
        recording_owner w(loop, nullptr, 0, o);
        // The same rule must hold for both ways in: an opening by the owner here, and one by a
        // peer's segment below.
        EXPECT_EQ(w.new_ptcp(9) == 9, c.opens);
        w.deliver({make_segment(10, 0, 0, 0, 61440, 1)});
        EXPECT_EQ(w.io()->find(10) != nullptr, c.opens);
    }
}

// ---------------------------------------------------------------------------------------
// Batches

TEST(PtcpChannels, ABatchReachesEachConversationInOrderLowerIdFirst) {
    sim_loop loop;
    recording_owner w(loop, nullptr, 0, owner_options{});
    std::vector<std::vector<uint8_t>> batch;
    // The batch goes 7, 3, 7, 3, 7, 3, so conversation 3 coming out first cannot be an effect of
    // arrival order. Within each conversation the sequence numbers are 0, 100 and 200, which gives
    // the acknowledgements 100, 200 and 300.
    for (uint32_t i = 0; i < 3; ++i) {
        batch.push_back(make_segment(7, i * 100, 0, 0, 61440, 100, uint8_t('a' + i)));
        batch.push_back(make_segment(3, i * 100, 0, 0, 61440, 100, uint8_t('A' + i)));
    }
    w.deliver(batch);
    // Every data segment is acknowledged at once: the acknowledgements show the order.
    std::vector<std::pair<uint32_t, uint32_t>> acks;
    for (const written_segment& s : w.written())
        acks.emplace_back(s.conv, s.ack);
    const std::vector<std::pair<uint32_t, uint32_t>> want{{3, 100}, {3, 200}, {3, 300}, {7, 100}, {7, 200}, {7, 300}};
    EXPECT_EQ(acks, want);
    // The acknowledgements were written during the delivery itself; the owner's events need a turn
    // of the loop.
    loop.run_until([]() { return false; }, 10);
    uint8_t b[400];
    ASSERT_EQ(w.get_data(3, b, sizeof b), 300);
    // The three segments lie end to end: bytes 0 to 99 are 'A', 100 to 199 'B' and 200 to 299 'C'.
    // One probe falls into each.
    EXPECT_EQ(b[0], 'A');
    EXPECT_EQ(b[150], 'B');
    EXPECT_EQ(b[299], 'C');
    // The owner hears of conversation 3 first, each OPENED before its READABLE.
    ASSERT_EQ(w.events().size(), 4u);
    // Three data segments raise a single READABLE, so each conversation has two events and the
    // record holds four.
    EXPECT_EQ(w.events()[0].conv, 3u);
    EXPECT_EQ(w.events()[0].event, ptcp_state::OPENED);
    EXPECT_EQ(w.events()[1].event, ptcp_state::READABLE);
    EXPECT_EQ(w.events()[2].conv, 7u);
    EXPECT_EQ(w.events()[2].event, ptcp_state::OPENED);
    EXPECT_EQ(w.callbacks_inside_calls(), 0);
}

TEST(PtcpChannels, BareAcknowledgementsOfABatchMakeOneSendAttempt) {
    sim_loop loop;
    recording_owner w(loop, nullptr, 0, owner_options{});
    // Opens conversation 9 with one byte at sequence number 0, so everything that follows starts
    // at 1.
    w.deliver({make_segment(9, 0, 0, 0, 61440, 1)});
    auto c = w.io()->find(9);
    ASSERT_NE(c, nullptr);
    const uint64_t before = c->engine().send_attempts();
    const std::size_t written_before = w.written().size();
    // Ten copies of a segment without data at the expected sequence number. They bring nothing to
    // acknowledge, so the whole batch may cost one send attempt and must put nothing on the wire:
    // answering an acknowledgement with another would go on for ever.
    std::vector<std::vector<uint8_t>> acks(10, make_segment(9, 1, 0, 0, 61440, 0));
    w.deliver(acks);
    EXPECT_EQ(c->engine().send_attempts(), before + 1);
    EXPECT_EQ(w.written().size(), written_before);
    // Data segments in one batch are still acknowledged one by one.
    std::vector<std::vector<uint8_t>> data;
    // Segments of 10 bytes at 1, 11, 21, 31 and 41. Each one gets its own acknowledgement, from 11
    // to 51, rather than one for the whole batch.
    for (uint32_t i = 0; i < 5; ++i)
        data.push_back(make_segment(9, 1 + i * 10, 0, 0, 61440, 10));
    w.deliver(data);
    ASSERT_EQ(w.written().size(), written_before + 5);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(w.written()[written_before + i].ack, 11 + i * 10);
}

// ---------------------------------------------------------------------------------------
// States, as sequences of calls on a clean 10 ms path; side b reads whatever arrives.

namespace {

// Side a has no application, so the test itself makes its calls and sees each return value. Side b
// runs one, and comes into being for a conversation when the first data from a arrives. At 5 ms
// each way the round trip is 10 ms.
struct state_rig {
    explicit state_rig(uint64_t b_sends = 0, uint64_t b_expects = 0) : r(owner_options{}, b_app(b_sends, b_expects), path(5)) {}
    static owner_options b_app(uint64_t sends, uint64_t expects) {
        owner_options o = app_options(sends, 500);
        o.app_expect = expects;
        return o;
    }
    bool run_until(const std::function<bool()>& done, uint64_t more_ms = 30000) {
        // The loop wants a point in virtual time, so the allowance is added to the time already
        // gone. That way a second wait in the same case gets its full span.
        return r.loop.run_until(done, r.loop.clock().elapsed_ms() + more_ms);
    }
    // Searches the whole history: once an event has occurred, this stays true. It can wait for the
    // first WRITEABLE of a conversation but not for a second one.
    bool has_event(uint32_t conv, ptcp_state e) {
        const auto ev = r.a.events_of(conv);
        return std::find(ev.begin(), ev.end(), e) != ev.end();
    }
    // Only for a conversation that is still in the multiplexer: find gives a null pointer for an
    // id it does not hold.
    ptcp_state state(uint32_t conv) { return r.a.io()->find(conv)->get_state(); }
    pair_rig r;
};

// The function returns nothing because the ASSERT macros need that. A failed one leaves only its
// own case, and the loop over the cases goes on.
struct state_case {
    const char* name;
    std::function<void(state_rig&)> run;
};

std::vector<uint8_t> pattern_bytes(uint32_t seed, std::size_t n) {
    std::vector<uint8_t> v(n);
    byte_pattern(seed).fill(v.data(), n);
    return v;
}

std::string sha_of(const std::vector<uint8_t>& v) {
    sha256_stream s;
    s.update(v.data(), v.size());
    return s.hex();
}

} // namespace

TEST(PtcpChannels, StatesThroughSendAndGetData) {
    const state_case cases[] = {
        {"a send while one is pending is refused, and accepted after WRITEABLE",
         [](state_rig& s) {
             ASSERT_EQ(s.r.a.new_ptcp(1), 1);
             std::vector<uint8_t> big = pattern_bytes(3, 300000), small(10, 1);
             // The three results of send: 1 when the whole buffer was taken at once, 0 when the
             // send stays pending until WRITEABLE, and -1 when it was refused. 300000 bytes are
             // more than is taken at once.
             ASSERT_EQ(s.r.a.send(1, big.data(), uint32_t(big.size())), 0);
             EXPECT_EQ(s.state(1), ptcp_state::WRITING);
             EXPECT_EQ(s.r.a.send(1, small.data(), 10), -1);
             // The conversation refuses a second send itself; the check does not depend on going
             // through the owner.
             EXPECT_EQ(s.r.a.io()->find(1)->send(small.data(), 10, false), -1);
             ASSERT_TRUE(s.run_until([&]() { return s.has_event(1, ptcp_state::WRITEABLE); }));
             EXPECT_EQ(s.r.a.send(1, small.data(), 10), 1);
         }},
        {"get_data in OPENED is refused, a read of length 0 gives -2, an unknown id -1",
         [](state_rig& s) {
             ASSERT_EQ(s.r.a.new_ptcp(1), 1);
             uint8_t b[16];
             EXPECT_EQ(s.state(1), ptcp_state::OPENED);
             EXPECT_EQ(s.r.a.get_data(1, b, sizeof b), -1);
             // The length is looked at before the state: in OPENED a normal read gives -1, but a
             // read of length 0 still gives -2.
             EXPECT_EQ(s.r.a.get_data(1, b, 0), -2);
             EXPECT_EQ(s.r.a.get_data(2, b, sizeof b), -1);
             EXPECT_EQ(s.r.a.send(2, b, sizeof b), -1);
             EXPECT_EQ(s.r.a.close_ptcp(2, false), -1);
         }},
        {"reading the last bytes, then 0, moves READWRITE to WRITEABLE",
         [](state_rig& s) {
             ASSERT_EQ(s.r.a.new_ptcp(1), 1);
             const uint8_t hello[3] = {1, 2, 3};
             ASSERT_EQ(s.r.a.send(1, hello, 3), 1); // b opens and sends its 100 bytes
             ASSERT_TRUE(s.run_until([&]() { return s.has_event(1, ptcp_state::READABLE); }));
             EXPECT_EQ(s.state(1), ptcp_state::READWRITE);
             uint8_t b[200];
             // Of b's 100 bytes the first read takes 60 and the second gets the remaining 40,
             // although it asks for 200. A short read does not change the state; only the read
             // that returns 0 does. A reader therefore has to go on until it gets 0.
             EXPECT_EQ(s.r.a.get_data(1, b, 60), 60);
             EXPECT_EQ(s.r.a.get_data(1, b, 200), 40);
             EXPECT_EQ(s.state(1), ptcp_state::READWRITE);
             EXPECT_EQ(s.r.a.get_data(1, b, 200), 0);
             EXPECT_EQ(s.state(1), ptcp_state::WRITEABLE);
             // With READWRITE left behind, a further read is refused, as it was in OPENED.
             EXPECT_EQ(s.r.a.get_data(1, b, 200), -1);
         }},
        {"a 1 MiB send arrives whole; its buffer is read until the send completes, not after",
         [](state_rig& s) {
             ASSERT_EQ(s.r.a.new_ptcp(1), 1);
             std::vector<uint8_t> big = pattern_bytes(9, MiB);
             // While a send is pending the channel reads from the caller's memory, so the buffer
             // must stay alive until WRITEABLE.
             ASSERT_EQ(s.r.a.send(1, big.data(), uint32_t(big.size())), 0);
             // Not copied at the call: a change to the tail before it was queued arrives.
             std::fill(big.end() - 1000, big.end(), uint8_t(0x77));
             const std::string want = sha_of(big);
             ASSERT_TRUE(s.run_until([&]() { return s.has_event(1, ptcp_state::WRITEABLE); }));
             // Complete: nothing is read from it any more.
             std::fill(big.begin(), big.end(), uint8_t(0xee));
             // The buffer now holds 0xee throughout. Bytes still under way, or sent again, must
             // come from the channel's own copy, or the hash will differ.
             ASSERT_TRUE(s.run_until([&]() { return s.r.b.apps().count(1) && s.r.b.apps()[1]->received == MiB; }));
             EXPECT_EQ(s.r.b.apps()[1]->sha.hex(), want);
         }},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case, so no state carries over. Side b sends 100 bytes as soon as
        // its conversation opens, which the reading case relies on.
        state_rig s(100, 0);
        c.run(s);
        EXPECT_EQ(s.r.a.callbacks_inside_calls(), 0);
        EXPECT_EQ(s.r.b.callbacks_inside_calls(), 0);
        expect_owner_events_only(s.r.a);
    }
}

// Guards against an event that is queued by one send and delivered during the next. The owner
// would take it as leave to reuse a buffer that is still being read.
TEST(PtcpChannels, AWriteableOfAnEarlierSendNeverPassesForTheCompletionOfAPendingOne) {
    state_rig s(0, 0);
    s.r.b.set_reads_on_event(true);
    ASSERT_EQ(s.r.a.new_ptcp(1), 1);
    std::vector<uint8_t> first = pattern_bytes(21, 20000), second = pattern_bytes(22, 500000);
    // In one turn: a send that completes at once, then one that waits for room.
    ASSERT_EQ(s.r.a.send(1, first.data(), uint32_t(first.size())), 1);
    ASSERT_EQ(s.r.a.send(1, second.data(), uint32_t(second.size())), 0);
    // Both sends form one stream, so b must receive 20000 + 500000 = 520000 bytes in this order.
    std::vector<uint8_t> want = first;
    want.insert(want.end(), second.begin(), second.end());
    bool pending_at_writeable = false;
    ASSERT_TRUE(s.run_until([&]() {
        if (!s.has_event(1, ptcp_state::WRITEABLE))
            return false;
        // Looked up at the moment the first WRITEABLE appears in the record. Asking after the run
        // could miss a send that was still pending then.
        pending_at_writeable = s.r.a.io()->find(1)->send_pending();
        return true;
    }));
    // The owner takes its first WRITEABLE for the completion: the conversation must be done
    // with the buffer by then.
    EXPECT_FALSE(pending_at_writeable);
    std::fill(second.begin(), second.end(), uint8_t(0xee));
    ASSERT_TRUE(s.run_until([&]() { return s.r.b.apps().count(1) && s.r.b.apps()[1]->received == want.size(); }));
    EXPECT_EQ(s.r.b.apps()[1]->sha.hex(), sha_of(want));
}

// ---------------------------------------------------------------------------------------
// Closing and stopping

TEST(PtcpChannels, AGracefulCloseEndsAfterTheLastAcknowledgement) {
    owner_options ao = app_options(200000, 0), bo = app_options(0, 500);
    // app_options sets the same count for both directions; b sends nothing here but must expect
    // a's 200000 bytes.
    bo.app_expect = 200000;
    pair_rig r(ao, bo, path(10, 0.02), 3);
    ASSERT_EQ(r.a.new_ptcp(4), 4);
    // Sent means accepted by the channel, not acknowledged by the peer, which is why data can
    // still be in flight at the close.
    ASSERT_TRUE(r.loop.run_until([&]() { return r.a.apps()[4]->sent == 200000; }, 30000));
    // This shared pointer keeps the conversation alive after the multiplexer has dropped it, so
    // that its final state can be examined below.
    auto c = r.a.io()->find(4);
    ASSERT_NE(c->engine().snd_una(), c->engine().snd_nxt()); // still in flight
    ASSERT_EQ(r.a.close_ptcp(4, false), 0);
    // The close returns at once, and from then on new data is refused while the old is still being
    // delivered.
    EXPECT_EQ(c->get_state(), ptcp_state::CLOSING);
    EXPECT_EQ(r.a.send(4, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    ASSERT_TRUE(r.loop.run_until([&]() { return !r.a.events_of(4).empty() && r.a.events_of(4).back() == ptcp_state::CLOSED; },
                                 60000));
    // The reset went last, after everything was acknowledged.
    const written_segment& last = r.a.written().back();
    EXPECT_TRUE(last.flags & vq_ptcp::FLAG_RST);
    // The data covers sequence numbers 0 to 199999, so a reset at 200000 stands behind the last
    // byte.
    EXPECT_EQ(last.seq, 200000u);
    EXPECT_EQ(c->engine().snd_una(), 200000u);
    EXPECT_EQ(r.b.apps()[4]->received, 200000u);
    EXPECT_EQ(r.b.apps()[4]->sha.hex(), pattern_sha256(4, 200000));
    EXPECT_EQ(r.a.io()->size(), 0u);
    EXPECT_TRUE(c->dead());
}

TEST(PtcpChannels, StopWithoutForceWaitsForTheLastConversation) {
    owner_options ao = app_options(100000, 0), bo = app_options(0, 500);
    pair_rig r(ao, bo, path(10), 3);
    for (uint32_t c = 1; c <= 3; ++c)
        ASSERT_EQ(r.a.new_ptcp(c), c);
    // At 15 ms the first segments have arrived, 10 ms after leaving, but no acknowledgement can be
    // back before 20 ms. All three conversations still have work to finish when the stop comes.
    r.loop.run_until([]() { return false; }, 15); // data in flight
    r.a.stop(false);
    EXPECT_EQ(r.a.io()->state(), vq_ptcp::ptcp_io::stopping);
    EXPECT_EQ(r.a.io()->size(), 3u);
    EXPECT_EQ(r.a.new_ptcp(9), -1);
    bool stayed_stopping = true;
    ASSERT_TRUE(r.loop.run_until(
        [&]() {
            // The condition also serves as an observer: it is asked again as the loop goes on, so
            // a state that changed too early, with conversations left, is caught on the way.
            if (r.a.io()->size() > 0 && r.a.io()->state() != vq_ptcp::ptcp_io::stopping)
                stayed_stopping = false;
            return r.a.io()->state() == vq_ptcp::ptcp_io::stopped;
        },
        60000));
    EXPECT_TRUE(stayed_stopping);
    EXPECT_EQ(r.a.io()->size(), 0u);
    // Every byte still went, and the owner heard of no close.
    for (uint32_t c = 1; c <= 3; ++c) {
        EXPECT_EQ(r.b.apps()[c]->received, 100000u) << c;
        for (ptcp_state e : r.a.events_of(c))
            EXPECT_NE(e, ptcp_state::CLOSED);
    }
    r.a.stop(false); // stopped: nothing happens
    EXPECT_TRUE(r.a.log_has("endof stop()"));
}

TEST(PtcpChannels, StopWithForceReleasesEverythingAtOnce) {
    owner_options ao = app_options(100000, 0), bo = app_options(0, 500);
    pair_rig r(ao, bo, path(10), 3);
    for (uint32_t c = 1; c <= 3; ++c)
        ASSERT_EQ(r.a.new_ptcp(c), c);
    r.loop.run_until([]() { return false; }, 15);
    // Held on to so that the conversation can still be asked whether it is dead once the
    // multiplexer has let it go.
    auto kept = r.a.io()->find(2);
    r.a.stop(true);
    EXPECT_EQ(r.a.io()->state(), vq_ptcp::ptcp_io::stopped);
    EXPECT_EQ(r.a.io()->size(), 0u);
    EXPECT_TRUE(kept->dead());
    // Counted after the stop, so the resets it writes are included and anything more in the next
    // five virtual seconds shows.
    const std::size_t written = r.a.written().size();
    r.loop.run_until([]() { return false; }, 5000);
    EXPECT_EQ(r.a.written().size(), written); // nothing more leaves
    for (uint32_t c = 1; c <= 3; ++c)
        for (ptcp_state e : r.a.events_of(c))
            EXPECT_NE(e, ptcp_state::CLOSED);
    // The resets reached the peer, whose conversations closed.
    EXPECT_EQ(r.b.io()->size(), 0u);
    uint8_t b[4];
    EXPECT_EQ(r.a.get_data(1, b, 4), -1);
    EXPECT_EQ(r.a.close_ptcp(1, true), -1);
    r.a.deliver({make_segment(50, 0, 0, 0, 61440, 1)}); // a stopped multiplexer drops batches
    EXPECT_EQ(r.a.io()->size(), 0u);
}

TEST(PtcpChannels, AfterTheCloseLateTimersAndWritesDoNothing) {
    sim_loop loop;
    recording_owner w(loop, nullptr, 0, owner_options{});
    ASSERT_EQ(w.new_ptcp(5), 5);
    auto c = w.io()->find(5);
    ASSERT_EQ(w.close_ptcp(5, true), 0);
    ASSERT_TRUE(c->dead());
    EXPECT_EQ(c->get_state(), ptcp_state::CLOSED);
    const std::size_t written = w.written().size();
    pj::shared_buffer packet(vq_ptcp::HEADER_SIZE);
    // A dead conversation answers a write with 2 and leaves a line in the log, but nothing reaches
    // the owner.
    EXPECT_EQ(c->TcpWritePacket(packet), 2);
    EXPECT_TRUE(w.log_has("dead"));
    // These calls stand for timers and callbacks that were already on their way when the close
    // came. They must change nothing: no segment is written, and the record still ends with
    // CLOSED.
    c->on_timeout(1, 100, 0);
    c->up_clock(0, 0);
    c->OnTcpOpened();
    c->OnTcpReadReady();
    EXPECT_EQ(c->send(reinterpret_cast<const uint8_t*>("abc"), 3, false), -1);
    EXPECT_EQ(c->notify_packet(packet.data(), packet.size()), -1);
    loop.run_until([]() { return false; }, 10000);
    EXPECT_EQ(w.written().size(), written);
    EXPECT_EQ(w.events_of(5), (std::vector<ptcp_state>{ptcp_state::OPENED, ptcp_state::CLOSED}));
}

TEST(PtcpChannels, TheOwnerDropsTheMultiplexerWithTimersAndPostsPending) {
    owner_options ao = app_options(300000, 0), bo = app_options(0, 500);
    pair_rig r(ao, bo, path(10, 0.05), 5);
    for (uint32_t c = 1; c <= 5; ++c)
        ASSERT_EQ(r.a.new_ptcp(c), c);
    r.loop.run_until([]() { return false; }, 50);
    std::weak_ptr<vq_ptcp::ptcp_io> weak = r.a.io();
    std::weak_ptr<vq_ptcp::ptcp> conv = r.a.io()->find(3);
    // Without work still pending, dropping the multiplexer would prove nothing.
    ASSERT_GT(r.loop.pending(), 0u);
    // Gives up the owner's reference, which must be the last one: a timer or posted task holding a
    // strong one would keep the multiplexer alive.
    r.a.io().reset();
    EXPECT_TRUE(weak.expired()); // no cycle keeps it
    const std::size_t written = r.a.written().size();
    r.loop.run_until([]() { return false; }, 120000); // pending timers and posts run out
    EXPECT_EQ(r.a.written().size(), written);
    // Checked only after the run, when the pending tasks have finished and let go of whatever they
    // held.
    EXPECT_TRUE(conv.expired());
}

// ---------------------------------------------------------------------------------------
// The owner's write hand-off with sd_limit

TEST(PtcpChannels, WithSdLimitOneDataWriteIsOutstandingPerConversation) {
    using completion = owner_options::completion;
    const completion kinds[] = {completion::later, completion::inside_call};
    for (completion kind : kinds) {
        SCOPED_TRACE(kind == completion::later ? "completed later" : "completed inside the send call");
        owner_options ao = app_options(256 * 1024, 0), bo = app_options(256 * 1024, 1000);
        ao.sd_limit = bo.sd_limit = true;
        // The two kinds take different paths. Completed later, the next write has to wait for the
        // callback; completed inside the call, the callback comes back before the send has
        // returned.
        ao.complete = bo.complete = kind;
        ao.complete_after_ms = bo.complete_after_ms = 1;
        pair_rig r(ao, bo, path(10, 0.02), 11);
        for (uint32_t c = 1; c <= 4; ++c)
            ASSERT_EQ(r.a.new_ptcp(c), c);
        ASSERT_TRUE(r.loop.run_until([&]() { return r.a.poll(4) && r.b.poll(4); }, 120000));
        for (uint32_t c = 1; c <= 4; ++c) {
            EXPECT_EQ(r.a.apps()[c]->sha.hex(), pattern_sha256(1000 + c, 256 * 1024)) << c;
            EXPECT_EQ(r.b.apps()[c]->sha.hex(), pattern_sha256(c, 256 * 1024)) << c;
        }
        // Only a write that takes 1 ms to complete leaves time for a second one to overlap it, so
        // the count is compared for that kind alone.
        if (kind == completion::later) {
            EXPECT_EQ(r.a.max_data_writes_outstanding(), 1u);
            EXPECT_EQ(r.b.max_data_writes_outstanding(), 1u);
        }
        EXPECT_EQ(r.a.callbacks_inside_calls(), 0);
    }
}

TEST(PtcpChannels, AFailedWriteClosesTheConversationForcefully) {
    owner_options ao = app_options(50000, 0), bo = app_options(0, 500);
    ao.sd_limit = true;
    // The owner reports failure for its writes. The conversation must then close by itself, with
    // CLOSED as its last event and a reset as its last segment.
    ao.complete = owner_options::completion::fail;
    pair_rig r(ao, bo, path(10), 3);
    ASSERT_EQ(r.a.new_ptcp(6), 6);
    ASSERT_TRUE(r.loop.run_until(
        [&]() { return !r.a.events_of(6).empty() && r.a.events_of(6).back() == ptcp_state::CLOSED; }, 5000));
    EXPECT_EQ(r.a.io()->size(), 0u);
    EXPECT_TRUE(r.a.log_has("conv6 send err"));
    EXPECT_EQ(r.a.events_of(6).back(), ptcp_state::CLOSED);
    EXPECT_TRUE(r.a.written().back().flags & vq_ptcp::FLAG_RST);
}

// ---------------------------------------------------------------------------------------
// Zero-copy mode

TEST(PtcpChannels, ZeroCopyModeNodataAcknowledgementListsAndNoByteSend) {
    sim_loop loop;
    owner_options o;
    o.zero_copy = true;
    recording_owner w(loop, nullptr, 0, o);
    ASSERT_EQ(w.new_ptcp(8), 8);
    loop.run_until([]() { return false; }, 1);
    // The nodata callback follows the opening (INIT stands for it in the record).
    EXPECT_EQ(w.events_of(8), (std::vector<ptcp_state>{ptcp_state::OPENED, ptcp_state::INIT}));
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(w.send(8, bytes, 4), -1);
    EXPECT_TRUE(w.log_has("Send(char*) is for 1cp only"));
    w.deliver({make_segment(8, 0, 0, 0, 61440, 10), make_segment(8, 10, 0, 0, 61440, 10)});
    // Two data segments give two writes. Each is a list with a single buffer, marked as a bare
    // acknowledgement.
    ASSERT_EQ(w.zero_copy_writes().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(w.zero_copy_writes()[i].size(), 1u);
        EXPECT_TRUE(w.zero_copy_ack_only()[i]);
    }
    EXPECT_EQ(w.written()[0].ack, 10u);
    EXPECT_EQ(w.written()[1].ack, 20u);
    EXPECT_EQ(w.written()[1].len, 0u);
    // In copying mode the nodata callback is not used.
    sim_loop loop2;
    recording_owner c(loop2, nullptr, 0, owner_options{});
    ASSERT_EQ(c.new_ptcp(8), 8);
    loop2.run_until([]() { return false; }, 1);
    EXPECT_EQ(c.events_of(8), (std::vector<ptcp_state>{ptcp_state::OPENED}));
}

// ---------------------------------------------------------------------------------------
// A real io context, run by its own thread: two multiplexers handing segments to each
// other through posted tasks, on the monotonic clock.

namespace {

// One end of the connection. The blocks live here because a pending send reads from the caller's
// memory, and finished makes sure that the promise is fulfilled only once.
struct asio_end {
    std::shared_ptr<vq_ptcp::ptcp_io> io;
    std::map<uint32_t, uint64_t> received;
    std::map<uint32_t, std::vector<uint8_t>> block;
    int events = 0;
    bool finished = false;
};

} // namespace

TEST(PtcpChannels, RunOnARealIoContextThread) {
    boost::asio::io_context ctx;
    // Keeps run() from returning while the context has nothing to do, as it would before the first
    // task is posted.
    auto work = boost::asio::make_work_guard(ctx);
    // The only thread that runs tasks. Both ends are used from it alone until it has been joined,
    // so they need no locks; the test's thread reaches them by posting.
    std::thread runner([&]() { ctx.run(); });
    auto a = std::make_shared<asio_end>(), b = std::make_shared<asio_end>();
    std::promise<void> finished;
    constexpr uint32_t kBytes = 300000;
    auto on_event = [&finished, kBytes](std::shared_ptr<asio_end> self, uint32_t conv, ptcp_state ev) {
        ++self->events;
        if (ev == ptcp_state::READABLE) {
            uint8_t buf[8192];
            int n;
            // Reads until nothing is left, which also brings the conversation out of its readable
            // state.
            while ((n = self->io->get_data(conv, buf, sizeof buf)) > 0)
                self->received[conv] += uint64_t(n);
            // Done when all three conversations hold their 300000 bytes. A second set_value on the
            // same promise would throw, hence the flag.
            if (!self->finished && self->received.size() == 3 &&
                std::all_of(self->received.begin(), self->received.end(),
                            [kBytes](const auto& e) { return e.second == kBytes; })) {
                self->finished = true;
                finished.set_value();
            }
        }
    };
    // Each end owns its multiplexer, and the multiplexer keeps the callbacks. Strong pointers in
    // them would form a cycle, and neither would be released.
    std::weak_ptr<asio_end> wa = a, wb = b;
    a->io = std::make_shared<vq_ptcp::ptcp_io>(
        ctx, 1400, [wa, on_event](uint32_t c, ptcp_state e) { if (auto s = wa.lock()) on_event(s, c, e); }, nullptr,
        false, 0, false);
    b->io = std::make_shared<vq_ptcp::ptcp_io>(
        ctx, 1400, [wb, on_event](uint32_t c, ptcp_state e) { if (auto s = wb.lock()) on_event(s, c, e); }, nullptr,
        false, 0, false);
    a->io->set_logger([](const std::string&) {});
    b->io->set_logger([](const std::string&) {});
    // The wire between the ends. The packet is copied because the task runs after the call has
    // returned, and posting keeps the receiver from running inside the sender's call.
    auto wire = [&ctx](std::weak_ptr<asio_end> to) {
        return [&ctx, to](pj::shared_buffer& packet, vq_ptcp::send_done_fn) {
            std::vector<uint8_t> copy(packet.data(), packet.data() + packet.size());
            boost::asio::post(ctx, [to, copy]() {
                // Both checks are needed: the end may be gone, or still be there with its
                // multiplexer already dropped by the stop below.
                if (auto s = to.lock())
                    if (s->io)
                        s->io->notify_packet({{copy.data(), copy.size()}});
            });
        };
    };
    a->io->set_send_cb(wire(wb));
    b->io->set_send_cb(wire(wa));
    boost::asio::post(ctx, [a]() {
        for (uint32_t c = 1; c <= 3; ++c) {
            a->io->new_ptcp(c);
            a->block[c] = std::vector<uint8_t>(kBytes, uint8_t(c));
            a->io->send(c, a->block[c].data(), kBytes);
        }
    });
    // Waits in real time, at most a minute. The outcome is kept and judged at the very end:
    // leaving here on a failure would destroy a thread that has not been joined, which ends the
    // program.
    const bool ok = finished.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    std::promise<void> stopped;
    // The multiplexers are stopped and dropped on the context's own thread, so this cannot overlap
    // with a timer or a delivery.
    boost::asio::post(ctx, [&]() {
        a->io->stop(true);
        b->io->stop(true);
        // Dropped with timers and posts still pending on the context.
        a->io.reset();
        b->io.reset();
        stopped.set_value();
    });
    stopped.get_future().wait_for(std::chrono::seconds(10));
    // The guard goes first, then stop() makes run() return without waiting for timers that are
    // still pending, and only then can the join come to an end.
    work.reset();
    ctx.stop();
    runner.join();
    EXPECT_TRUE(ok);
    // Read after the join, so the counter is no longer being changed by the other thread.
    EXPECT_GT(b->events, 0);
}
