// The states of one endpoint of a path attempt (a punched candidate, a relay server) and
// their names in the attempt logs that the punching session and the relay manager write:
// the two logs read alike, so the table is one. A class that keeps such states takes
// endpoint_states as a base, which gives it the states by their names.
#pragma once

#include <cstdint>

namespace vq_p2p {

struct endpoint_states {
    enum endpoint_state : std::uint8_t {
        wait_pair = 0,
        wait_syn_ack = 1,
        wait_candidate_or_ack = 2,
        recv_candidate = 3,
        recv_ack = 4,
        recv_syn_ack = 5,
    };
    // The state's name in an attempt log; "unknown_status" for any other value.
    static const char* endpoint_state_name(std::uint8_t state);
};

} // namespace vq_p2p
