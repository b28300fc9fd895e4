#pragma once
// The owner of a first-generation pseudo-TCP multiplexer on the virtual clock: one end of
// a simulated link, one segment per datagram, each arrival burst handed over as one batch.
// It records every event and written segment, checks that none of its callbacks runs
// inside one of its calls into the multiplexer, and runs an optional application per
// conversation that sends the byte pattern and hashes what it reads (it drains a readable
// conversation before it sends again, as the sending rules require).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_pattern.h"
#include "support/ptcp_channel_rig.h"
#include "support/sim_link.h"
#include "support/sim_loop.h"
#include "v0/ptcp/ptcp_io.h"

namespace vq_p2p_test {

struct v0_owner_options {
    uint16_t mtu = 1400;
    uint16_t head_size = 0;
    bool sd_limit = false;
    // With sd_limit: how the owner completes its writes.
    enum class completion { later, inside_call, fail } complete = completion::later;
    uint32_t complete_after_ms = 0;
    // The application: bytes each conversation sends and expects, the pattern seed of a
    // conversation (seed_base + conv), the block handed to one send.
    bool app = false;
    uint64_t app_send = 0;
    uint64_t app_expect = 0;
    uint32_t seed_base = 0;
    uint32_t block = 64 * 1024;
    // poll() closes each conversation gracefully once it is done.
    bool close_when_done = false;
};

struct v0_written {
    uint64_t time_us;
    uint32_t conv, seq, ack, len;
    uint8_t flags;
    uint16_t wnd;
    bool opening;
    std::vector<uint8_t> bytes; // kept for the first datagrams only
};

class v0_owner {
public:
    v0_owner(sim_loop& loop, sim_link* link, int side, const v0_owner_options& opt);
    ~v0_owner();

    std::shared_ptr<vq_ptcp_v0::ptcp_io>& io() { return io_; }

    // Calls into the multiplexer, marked so that a callback inside them is caught.
    int64_t new_ptcp(uint32_t conv);
    int connect(uint32_t conv);
    // new_ptcp, then connect; the id or -1.
    int64_t open(uint32_t conv);
    int send(uint32_t conv, const uint8_t* data, uint32_t len);
    int get_data(uint32_t conv, uint8_t* buf, uint32_t len);
    int close_ptcp(uint32_t conv, bool force);
    void stop(bool force);
    void deliver(const std::vector<std::vector<uint8_t>>& batch);

    struct event {
        uint64_t time_us;
        uint32_t conv;
        vq_ptcp_v0::ptcp_state state;
    };
    const std::vector<event>& events() const { return events_; }
    std::vector<vq_ptcp_v0::ptcp_state> events_of(uint32_t conv) const;
    const std::vector<v0_written>& written() const { return written_; }
    bool log_has(const std::string& text) const;
    std::size_t log_count(const std::string& text) const;
    const std::vector<std::string>& log() const { return *log_; }
    int callbacks_inside_calls() const { return inside_; }
    uint32_t max_data_writes_outstanding() const { return max_outstanding_; }

    struct app_state {
        std::vector<uint8_t> block;
        byte_pattern pattern{0};
        uint64_t sent = 0, received = 0;
        sha256_stream sha;
        bool filled = false, pending = false, done = false, close_sent = false, closed = false, opened = false;
    };
    std::map<uint32_t, std::unique_ptr<app_state>>& apps() { return apps_; }
    // Marks conversations done (everything sent, acknowledged and received) and closes
    // them when asked to; true when `count` conversations are done (and closed when
    // closing).
    bool poll(std::size_t count);

private:
    struct guard;
    void on_event(uint32_t conv, vq_ptcp_v0::ptcp_state state);
    void on_datagram(const uint8_t* d, std::size_t n);
    void write_out(const pj::shared_buffer& packet, bool opening);
    void pump(uint32_t conv);
    void drain(uint32_t conv);
    app_state& app(uint32_t conv);

    sim_loop& loop_;
    sim_link* link_;
    int side_;
    v0_owner_options opt_;
    std::shared_ptr<sim_ptcp_loop> seam_;
    std::shared_ptr<vq_ptcp_v0::ptcp_io> io_;
    std::shared_ptr<std::vector<std::string>> log_;
    int depth_ = 0;
    int inside_ = 0;
    std::vector<event> events_;
    std::vector<v0_written> written_;
    std::vector<std::vector<uint8_t>> arrivals_;
    bool flush_scheduled_ = false;
    std::map<uint32_t, uint32_t> outstanding_;
    uint32_t max_outstanding_ = 0;
    std::map<uint32_t, std::unique_ptr<app_state>> apps_;
    std::shared_ptr<bool> alive_;
};

} // namespace vq_p2p_test
