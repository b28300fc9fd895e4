#pragma once
// Real-socket pseudo-TCP runs on loopback: the UDP impairment proxy between two peers,
// each either our ptcp_peer or the independent Python peer, and the check of their
// result lines against the byte pattern.

#include <cstdint>
#include <string>
#include <vector>

namespace vq_p2p_test {

// ours and python speak the second generation; ours_v0 (ptcp_peer --gen v0) and nice
// (libnice's pseudo-TCP in nice_ptcp_peer) the first.
enum class peer_kind { ours, python, ours_v0, nice };

struct conv_result {
    uint32_t conv = 0;
    uint64_t sent = 0, received = 0;
    std::string sha256;
};

struct peer_result {
    int exit_code = -1;
    // The first conversation's line, and every line.
    uint64_t sent = 0, received = 0;
    std::string sha256;
    std::vector<conv_result> convs;
    std::string output;
};

struct socket_run {
    bool proxy_started = false;
    peer_result accepting, connecting;
    std::string proxy_counters;
};

std::string ptcp_peer_path();      // empty when it was not built
std::string python_peer_path();
std::string nice_peer_path();
std::string impair_proxy_path();

// Proxy impairment arguments (each direction), e.g. {"--delay-ms", "10", "--loss", "0.02"}.
// With `channels` K, conversations 1 .. K each carry `bytes` both ways; the connecting
// side sends the patterns of seeds 1 .. K, the accepting side those of 1001 .. 1000 + K.
// `extra` is added to each peer's arguments (say, nice_ptcp_peer's --fin-ack 0).
socket_run run_through_proxy(peer_kind accepting, peer_kind connecting, uint64_t bytes,
                             const std::vector<std::string>& impairments, int timeout_ms, int channels = 1,
                             const std::vector<std::string>& accepting_extra = {},
                             const std::vector<std::string>& connecting_extra = {});

} // namespace vq_p2p_test
