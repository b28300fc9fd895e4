#pragma once
// Our first-generation channels (one end of the simulated link, through the multiplexer)
// against libnice's pseudo-TCP (the other end), on the virtual clock: one conversation,
// opened by either side, the byte pattern both ways, then our graceful close. The result
// gives what the tests check: the hashes, the opening datagrams, the window rules.

#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_link.h"

namespace vq_p2p_test {

struct nice_pair_options {
    uint32_t rtt_ms = 40;
    double loss = 0;
    double reorder = 0;
    double duplicate = 0;
    uint64_t seed = 1;
    bool we_open = true;
    bool nice_fin_ack = true;
    uint32_t nice_rcv_buf = 0;
    uint64_t we_send = 0;
    uint64_t nice_sends = 0;
    uint32_t slow_read_bytes = 0;
    uint32_t slow_read_ms = 0;
    uint64_t limit_ms = 600000;
    // Stop after the opening (the stray-connect row).
    bool open_only = false;
};

struct nice_pair_result {
    bool transferred = false;     // both sides got everything, hashes equal
    bool our_closed = false, nice_closed = false;
    uint32_t nice_close_error = 0;
    uint64_t we_received = 0, nice_received = 0;
    std::string we_sha, we_expected_sha, nice_sha, nice_expected_sha;
    std::vector<uint8_t> our_first, nice_first; // the first datagram of each side
    uint8_t our_snd_wscale = 0;
    uint32_t our_max_in_flight = 0;
    std::size_t our_send_ring = 0;
    std::size_t probes = 0;
    std::size_t window_violations = 0; // our data past the right edge libnice announced
    std::size_t our_resets = 0;
    std::vector<uint8_t> first_reset;
    bool passive_opened = false;
    uint64_t virtual_ms = 0;
    std::string summary;
};

nice_pair_result run_nice_pair(const nice_pair_options& opt);

} // namespace vq_p2p_test
