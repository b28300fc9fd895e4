/*
 * Turns segments that arrive out of order into one contiguous stream. Data goes into the ring at
 * its distance from rcv_nxt and is then either committed or recorded as a held range, which is
 * committed once rcv_nxt reaches it. Ring offsets count from the end of the stored bytes, so
 * rcv_nxt and that end must advance together.
 */
#include "core/ptcp/receive_ranges.h"

#include <algorithm>

#include "core/ptcp/ptcp_segment.h"

namespace vq_ptcp {

uint64_t receive_ranges::bytes() const {
    uint64_t sum = 0;
    for (const range& r : held_)
        sum += r.len;
    return sum;
}

receive_ranges::placed receive_ranges::place(uint32_t& rcv_nxt, ring_buffer& ring, uint32_t seq,
                                             const uint8_t* data, uint32_t len, bool skip) {
    placed result;
    if (len == 0)
        return result;
    if (skip) {
        // Skipped bytes beyond a gap are not recorded; they count only when they come at rcv_nxt.
        if (seq != rcv_nxt)
            return result;
        rcv_nxt += len;
        // Moving the empty ring by len keeps held bytes in place: after a skip of 10, a range 30
        // past the old rcv_nxt is 20 past the new one, at the same ring index.
        if (ring.stored() == 0) {
            ring.skip_empty(len);
        } else if (!held_.empty()) {
            // Held ranges sit at ring offsets from the old rcv_nxt, and the unread bytes
            // keep the ring from moving: they come again instead.
            result.dropped_ranges = held_.size();
            held_.clear();
        }
        result.readable = recover(rcv_nxt, ring);
        return result;
    }
    ring.write_at(seq - rcv_nxt, data, len);
    if (seq != rcv_nxt) {
        hold(rcv_nxt, seq, len);
        return result;
    }
    ring.commit(len);
    rcv_nxt += len;
    result.readable = len + recover(rcv_nxt, ring);
    return result;
}

void receive_ranges::hold(uint32_t rcv_nxt, uint32_t seq, uint32_t len) {
    const uint32_t base = rcv_nxt;
    // Distances from rcv_nxt keep the order across the 32-bit wrap: with base 0xFFFFFFF0, seq 0x10
    // lies at 32.
    uint64_t start = uint32_t(seq - base);
    uint64_t end = start + len;
    auto it = held_.begin();
    while (it != held_.end() && uint64_t(uint32_t(it->seq - base)) + it->len < start)
        ++it;
    // Every range from here that touches [start, end) is folded into it.
    while (it != held_.end()) {
        const uint64_t s = uint32_t(it->seq - base);
        const uint64_t e = s + it->len;
        if (s > end)
            break;
        start = std::min(start, s);
        end = std::max(end, e);
        it = held_.erase(it);
    }
    held_.insert(it, range{base + uint32_t(start), uint32_t(end - start)});
}

uint32_t receive_ranges::recover(uint32_t& rcv_nxt, ring_buffer& ring) {
    uint32_t counted = 0;
    while (!held_.empty() && seq_before_eq(held_.front().seq, rcv_nxt)) {
        const range& r = held_.front();
        const uint32_t end = r.seq + r.len;
        // Only the part past rcv_nxt is new: a range from 100 to 150 with rcv_nxt at 120 adds 30
        // bytes. One that ends at or before rcv_nxt is just removed.
        if (seq_before(rcv_nxt, end)) {
            const uint32_t n = end - rcv_nxt;
            ring.commit(n);
            rcv_nxt = end;
            counted += n;
        }
        held_.pop_front();
    }
    return counted;
}

} // namespace vq_ptcp
