/*
 * Plays one conversation between our first-generation channels and libnice over a simulated link,
 * then judges it from what both ends recorded. Both ends share one loop and one virtual clock, so
 * their send records can be compared by time. The run opens from the chosen side, waits until both
 * have all their bytes, copies the engine's figures and closes our channel. After that it compares
 * hashes, collects resets and replays the two send records together to check our data against the
 * announced windows.
 */
#include "support/ptcp_v0_nice_pair.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "core/ptcp/ptcp_segment.h"
#include "support/byte_pattern.h"
#include "support/nice_sim_peer.h"
#include "support/ptcp_v0_owner.h"

namespace vq_p2p_test {

namespace {

constexpr uint32_t kConv = 77;
constexpr uint32_t kSeedBase = 1000; // our pattern: seed kSeedBase + conv
constexpr uint32_t kNiceSeed = 9;

// The same profile serves both directions, so each gets half the round trip: an rtt of 40 gives a
// delay of 20 ms and a reorder time of 10 ms. The floor of 2 keeps reordering effective at small
// values, where rtt 4 would give only 1.
link_profile profile_of(const nice_pair_options& o) {
    link_profile p;
    p.delay_ms = o.rtt_ms / 2;
    p.loss = o.loss;
    p.reorder = o.reorder;
    p.reorder_ms = std::max<uint32_t>(2, o.rtt_ms / 4);
    p.duplicate = o.duplicate;
    return p;
}

} // namespace

nice_pair_result run_nice_pair(const nice_pair_options& opt) {
    nice_pair_result r;
    sim_loop loop(1000);
    const link_profile p = profile_of(opt);
    sim_link link(loop, opt.seed, p, p);

    v0_owner_options oo;
    oo.app = true;
    oo.app_send = opt.we_send;
    oo.app_expect = opt.nice_sends;
    oo.seed_base = kSeedBase;
    v0_owner ours(loop, &link, 0, oo);

    nice_peer_options no;
    no.conv = kConv;
    no.support_fin_ack = opt.nice_fin_ack;
    no.rcv_buf = opt.nice_rcv_buf;
    no.send_bytes = opt.nice_sends;
    no.expect_bytes = opt.we_send;
    no.pattern_seed = kNiceSeed;
    no.slow_read_bytes = opt.slow_read_bytes;
    no.slow_read_ms = opt.slow_read_ms;
    nice_sim_peer nice(loop, link, 1, no);

    if (opt.we_open)
        ours.open(kConv);
    else
        nice.connect();

    // Must run while the channel still exists, because find() has nothing to return once it is
    // gone. An open_only run skips it and leaves these fields at 0.
    auto take_engine_view = [&]() {
        if (auto c = ours.io()->find(kConv)) {
            r.our_snd_wscale = c->engine().snd_wscale();
            r.our_max_in_flight = c->engine().max_in_flight();
            r.our_send_ring = c->engine().snd_capacity();
        }
    };
    if (opt.open_only) {
        loop.run_until([&]() { return nice.closed() || nice.opened(); }, 30000);
        // The condition is never true, so this simply plays another 200 ms of virtual time for
        // datagrams that follow the opening.
        loop.run_until([]() { return false; }, loop.clock().elapsed_ms() + 200);
    } else {
        // poll() is more than a question: it also pushes our application's sending forward, so it
        // stands first, where it runs at every check.
        loop.run_until([&]() { return ours.poll(1) && nice.done(); }, opt.limit_ms);
        // Our close comes once both have everything (libnice without its FIN-ACK ends a
        // transfer by byte count).
        take_engine_view();
        if (ours.io()->find(kConv))
            ours.close_ptcp(kConv, false);
        // Libnice's own close is awaited only when it supports the FIN-ACK. The limit counts from
        // the present virtual time, not from the start of the run.
        loop.run_until([&]() { return !ours.io()->find(kConv) && (nice.closed() || !opt.nice_fin_ack); },
                       loop.clock().elapsed_ms() + 120000);
    }
    r.virtual_ms = loop.clock().elapsed_ms();

    auto it = ours.apps().find(kConv);
    if (it != ours.apps().end()) {
        r.we_received = it->second->received;
        r.we_sha = it->second->sha.hex();
        r.passive_opened = it->second->opened;
    }
    r.we_expected_sha = pattern_sha256(kNiceSeed, opt.nice_sends);
    r.nice_received = nice.received();
    r.nice_sha = nice.sha256();
    // The seed is 1000 + 77 = 1077, the same sum the owner forms when it creates this
    // conversation's pattern.
    r.nice_expected_sha = pattern_sha256(kSeedBase + kConv, opt.we_send);
    r.transferred = r.we_received == opt.nice_sends && r.nice_received == opt.we_send &&
                    r.we_sha == r.we_expected_sha && r.nice_sha == r.nice_expected_sha;
    r.our_closed = !ours.io()->find(kConv);
    r.nice_closed = nice.closed();
    r.nice_close_error = nice.close_error();
    if (!ours.written().empty())
        r.our_first = ours.written().front().bytes;
    if (!nice.writes().empty())
        r.nice_first = nice.writes().front().bytes;
    r.probes = ours.log_count("probe window");
    for (const v0_written& w : ours.written())
        if (w.flags & vq_ptcp::FLAG_RST) {
            // All resets are counted, but only the first one's bytes are taken. The owner keeps
            // bytes for its first 64 writes, so a later first reset leaves first_reset empty.
            if (r.our_resets++ == 0)
                r.first_reset = w.bytes;
        }

    // Libnice's window scale, from its connect segment's option list (kind 3, length 1).
    uint8_t nice_scale = 0;
    for (const auto& w : nice.writes()) {
        // Only the first control segment that is long enough is examined. If it has no scale
        // option, the scale stays 0 and windows are taken unshifted.
        if (!(w.flags & vq_ptcp::FLAG_CTL) || w.bytes.size() < 25)
            continue;
        for (std::size_t i = 25; i + 2 < w.bytes.size(); ++i)
            if (w.bytes[i] == 3 && w.bytes[i + 1] == 1)
                nice_scale = w.bytes[i + 2];
        break;
    }
    // Every data segment of ours ends within the highest right edge (ack + window) that
    // libnice had announced when we sent it.
    const auto& theirs = nice.writes();
    std::size_t k = 0;
    bool edge_known = false;
    uint32_t edge = 0;
    for (const v0_written& w : ours.written()) {
        // `k` carries over between our segments, so each libnice segment is applied once, in time
        // order, up to and including the instant of our send.
        while (k < theirs.size() && theirs[k].time_us <= w.time_us) {
            // With ack 5000, window 1000 and scale 2 the edge is 5000 + 4000 = 9000. The edge only
            // moves forward, and seq_before replaces a plain comparison because the 32-bit sum can
            // wrap.
            const uint32_t e = theirs[k].ack + (uint32_t(theirs[k].wnd) << nice_scale);
            if (!edge_known || vq_ptcp::seq_before(edge, e))
                edge = e;
            edge_known = true;
            ++k;
        }
        if (w.len == 0 || (w.flags & vq_ptcp::FLAG_CTL) || !edge_known)
            continue;
        // Ending exactly on the edge is allowed: with edge 9000, 1000 bytes from 8000 fit and 1001
        // are a violation.
        if (vq_ptcp::seq_before(edge, w.seq + w.len))
            ++r.window_violations;
    }

    std::ostringstream s;
    s << "rtt=" << opt.rtt_ms << " loss=" << opt.loss << " we_open=" << opt.we_open << " we_recv=" << r.we_received
      << "/" << opt.nice_sends << " nice_recv=" << r.nice_received << "/" << opt.we_send << " ms=" << r.virtual_ms
      << " nice_closed=" << r.nice_closed << " err=" << r.nice_close_error << " our_closed=" << r.our_closed;
    r.summary = s.str();
    return r;
}

} // namespace vq_p2p_test
