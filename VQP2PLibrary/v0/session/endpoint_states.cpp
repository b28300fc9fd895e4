/*
 * Maps a state to a string literal, which the caller must not free.
 */
#include "v0/session/endpoint_states.h"

namespace vq_p2p {

const char* endpoint_states::endpoint_state_name(std::uint8_t state)
{
    switch (state) {
    case wait_pair: return "wait_pair";
    case wait_syn_ack: return "wait_syn_ack";
    case wait_candidate_or_ack: return "wait_candidate_or_ack";
    case recv_candidate: return "recv_candidate";
    case recv_ack: return "recv_ack";
    case recv_syn_ack: return "recv_syn_ack";
    // The parameter is a plain byte, so values above 5 can arrive.
    default: return "unknown_status";
    }
}

} // namespace vq_p2p
