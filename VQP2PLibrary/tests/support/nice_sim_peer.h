#pragma once
// libnice's pseudo-TCP socket (an independent implementation of the same segment format
// and connect exchange) as one end of the simulated link, on the virtual clock: its time
// is set before every call (the virtual clock never reads 0, which libnice would take as
// "use the real clock"), its deadlines come from its own next-clock answer. It sends the
// byte pattern and hashes what it reads; it reads inside its readable callback until it
// would block, or, as a slow reader, a fixed amount on a timer.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_pattern.h"
#include "support/sim_link.h"
#include "support/sim_loop.h"

namespace vq_p2p_test {

struct nice_peer_options {
    uint32_t conv = 1;
    bool support_fin_ack = true;
    uint32_t rcv_buf = 0; // 0: libnice's default
    uint16_t mtu = 1400;
    uint64_t send_bytes = 0;
    uint64_t expect_bytes = 0;
    uint32_t pattern_seed = 2;
    // Slow reader: read `slow_read_bytes` every `slow_read_ms` instead of draining.
    uint32_t slow_read_bytes = 0;
    uint32_t slow_read_ms = 0;
};

class nice_sim_peer {
public:
    nice_sim_peer(sim_loop& loop, sim_link& link, int side, const nice_peer_options& opt);
    ~nice_sim_peer();
    nice_sim_peer(const nice_sim_peer&) = delete;
    nice_sim_peer& operator=(const nice_sim_peer&) = delete;

    void connect();

    bool opened() const { return opened_; }
    bool closed() const { return closed_; }
    uint32_t close_error() const { return close_error_; }
    uint64_t sent() const { return sent_; }
    uint64_t received() const { return received_; }
    std::string sha256() const { return sha_.hex(); }
    bool done() const { return received_ >= opt_.expect_bytes && sent_ >= opt_.send_bytes; }
    // What libnice wrote, headers kept (the first datagrams also whole).
    struct written {
        uint64_t time_us;
        uint32_t seq, ack, len;
        uint8_t flags;
        uint16_t wnd;
        std::vector<uint8_t> bytes;
    };
    const std::vector<written>& writes() const { return writes_; }

    // Called by libnice's callbacks.
    void on_opened();
    void on_readable();
    void on_writable();
    void on_closed(uint32_t error);
    void on_write(const uint8_t* data, std::size_t len);

private:
    void set_time();
    void reschedule();
    void pump();
    void read_some(std::size_t limit);
    void slow_read_tick();

    sim_loop& loop_;
    sim_link& link_;
    int side_;
    nice_peer_options opt_;
    void* sock_ = nullptr;
    std::shared_ptr<bool> alive_;
    uint64_t generation_ = 0;
    byte_pattern pattern_;
    sha256_stream sha_;
    std::vector<uint8_t> pending_;
    uint64_t sent_ = 0, received_ = 0;
    bool opened_ = false, closed_ = false;
    uint32_t close_error_ = 0;
    std::vector<written> writes_;
    int depth_ = 0;
};

} // namespace vq_p2p_test
