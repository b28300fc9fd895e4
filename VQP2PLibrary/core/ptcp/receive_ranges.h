#pragma once
// The receive side of a pseudo-TCP conversation, common to both engine generations:
// places a segment's data in the receive ring at its distance from the next expected
// sequence number, holds what arrived early as byte ranges and counts them in once the
// gap before them is filled.

#include <cstddef>
#include <cstdint>
#include <list>

#include "core/ptcp/ring_buffer.h"

namespace vq_ptcp {

class receive_ranges {
public:
    struct range {
        uint32_t seq = 0;
        uint32_t len = 0;
    };

    // What placing one segment's data did.
    struct placed {
        uint32_t readable = 0;         // bytes that became readable, in order
        std::size_t dropped_ranges = 0; // held ranges given up (their bytes come again)
    };

    // Places `len` bytes at `seq`, which lies at or after `rcv_nxt` and ends within the
    // ring's free space (the caller checked both). `skip` bytes belong to no stream (a
    // control payload, or data after a close): at `rcv_nxt` they only move it on.
    placed place(uint32_t& rcv_nxt, ring_buffer& ring, uint32_t seq, const uint8_t* data, uint32_t len, bool skip);

    // Gives every held range up: after the peer's reset the gap before them is never
    // filled, and skipping data at the next expected byte must not count them in.
    void drop_held() { held_.clear(); }

    bool empty() const { return held_.empty(); }
    std::size_t count() const { return held_.size(); }
    uint64_t bytes() const;

private:
    // Keeps the list sorted by position after rcv_nxt with every byte range held once:
    // a range already covered is not added again, and overlapping or touching ranges merge.
    void hold(uint32_t rcv_nxt, uint32_t seq, uint32_t len);
    // Counts in the held ranges that the stream has reached; returns the bytes counted in.
    uint32_t recover(uint32_t& rcv_nxt, ring_buffer& ring);

    std::list<range> held_;
};

} // namespace vq_ptcp
