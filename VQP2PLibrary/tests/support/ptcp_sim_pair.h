#pragma once
// Two pseudo-TCP engines talking over the simulated link on the virtual clock. Each side
// plays the conversation owner: it sends the segments the engine hands out, drives the
// engine's clock with a one-shot timer re-armed from clock_check, and runs a small
// application that sends a byte pattern and hashes what it reads. Side 0 opens.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_pattern.h"
#include "support/sim_link.h"
#include "support/sim_loop.h"
#include "v1/ptcp/pseudo_tcp.h"

namespace vq_p2p_test {

struct sim_pair_options {
    uint32_t conv = 1;
    uint32_t mtu = 1400;
    uint32_t head_size = 0;
    bool sd_limit = false;
    uint64_t send_bytes[2] = {0, 0};
    uint32_t pattern_seed[2] = {1, 2};
    uint64_t seed = 1;          // the link's generator
    uint32_t clock_start = 1000;
    uint32_t seq_start[2] = {0, 0}; // each side's first send sequence number
    bool close_when_done = true;
};

// One written segment, as the trace keeps it.
struct trace_entry {
    uint64_t time_us;
    int side;
    uint32_t seq, ack, len;
    uint8_t flags;
    uint16_t wnd;
};

class sim_side;

class ptcp_sim_pair {
public:
    ptcp_sim_pair(const sim_pair_options& opt, const link_profile& a_to_b, const link_profile& b_to_a);
    ~ptcp_sim_pair();

    // Opens side 0 and runs until both sides are done (and, with close_when_done, both
    // engines closed) or `limit_ms` of virtual time passed. True when everything arrived.
    bool run(uint64_t limit_ms);

    sim_loop& loop() { return loop_; }
    sim_link& link() { return link_; }
    vq_ptcp::PseudoTcp* engine(int side);
    bool done(int side) const;
    uint64_t received(int side) const;
    std::string received_sha256(int side) const;
    std::string expected_sha256(int side) const; // of what the other side sends
    uint64_t largest_datagram() const { return largest_; }
    uint64_t datagrams() const { return trace_count_; }
    uint64_t trace_hash() const { return trace_hash_; }
    const std::vector<std::string>& log_lines(int side) const;
    std::vector<trace_entry>& trace() { return trace_; }
    void keep_trace(bool on) { keep_trace_ = on; }

    // Called by the sides.
    void on_written(int side, const uint8_t* data, std::size_t len);

private:
    sim_pair_options opt_;
    sim_loop loop_;
    sim_link link_;
    std::array<std::unique_ptr<sim_side>, 2> sides_;
    uint64_t largest_ = 0;
    uint64_t trace_count_ = 0;
    uint64_t trace_hash_ = 1469598103934665603ull;
    bool keep_trace_ = false;
    std::vector<trace_entry> trace_;
};

} // namespace vq_p2p_test
