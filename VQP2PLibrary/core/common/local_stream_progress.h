// How far the bytes of a local TCP connection have moved, as the kernel counts them, for
// the mapped port's judgement of whether an application is still taking or giving bytes.
// The library's own completions do not tell: a reader that takes a few hundred bytes a
// second opens its receive window only once it has read a good part of its buffer, so the
// library's side sees neither an acknowledgement nor room for a write for a minute at a
// time while the reader goes on reading. The mapped port listens on 127.0.0.1, so the
// application's socket lives in the same kernel: its reads are counted there.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

namespace vq_p2p {

struct local_stream_counts {
    // Bytes the application has read from its socket, when its socket was found.
    bool app_seen = false;
    std::uint64_t app_read = 0;
    // The application's socket is of this host but the kernel would not show it (see
    // local_peer_look::unseen), and this was the process's first refusal.
    bool app_unseen = false;
    bool first_refusal = false;
    // Bytes written to `socket` that the application's side has acknowledged.
    std::uint64_t acked = 0;
    // Bytes of the application's that reached `socket` (read by the library or not).
    std::uint64_t received = 0;
};

// The counts of the connection accepted as `socket` (0 for what cannot be seen, all of
// them for a closed socket). Never blocks.
local_stream_counts local_stream_progress(boost::asio::ip::tcp::socket& socket);

// Which way bytes moved between two looks.
struct local_stream_moves {
    bool taken = false; // towards the application
    bool given = false; // from it
};
// Folds a new look into `seen`, which keeps each count's largest value (the application's
// reads, when not seen this time, move nothing; an acknowledgement, the window moving,
// counts as taken, all that shows of a reader the kernel will not show).
local_stream_moves fold_progress(local_stream_counts& seen, const local_stream_counts& now);

} // namespace vq_p2p
