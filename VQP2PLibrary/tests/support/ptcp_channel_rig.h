#pragma once
// Pseudo-TCP channels on the virtual clock: the multiplexer's loop seam over sim_loop, and
// a recording owner (one end of a simulated link) that holds a multiplexer, frames nothing
// (one segment per datagram), hands each arrival burst over as one batch, records every
// event and checks that none of its callbacks runs inside one of its calls into the
// channels. An optional application per conversation sends the byte pattern and hashes
// what it reads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_pattern.h"
#include "support/sim_link.h"
#include "support/sim_loop.h"
#include "v1/ptcp/ptcp_io.h"

namespace vq_p2p_test {

class sim_ptcp_loop final : public vq_ptcp::ptcp_loop {
public:
    explicit sim_ptcp_loop(sim_loop& loop) : loop_(loop) {}
    void post(std::function<void()> task) override;
    std::unique_ptr<vq_ptcp::ptcp_timer> make_timer() override;
    vq_ptcp::ptcp_clock& clock() override { return loop_.clock(); }
    uint64_t posted() const { return posted_; }

private:
    sim_loop& loop_;
    uint64_t posted_ = 0;
};

struct owner_options {
    uint16_t mtu = 1400;
    uint16_t head_size = 0;
    bool sd_limit = false;
    bool zero_copy = false;
    // With sd_limit: how the owner completes its writes.
    enum class completion { later, inside_call, fail } complete = completion::later;
    uint32_t complete_after_ms = 0;
    // The application: bytes each conversation sends (0: none), the pattern seed of a
    // conversation (seed_base + conv), the block handed to one send.
    uint64_t app_send = 0;
    uint64_t app_expect = 0;
    uint32_t seed_base = 0;
    uint32_t block = 64 * 1024;
    bool app = false;
    // poll() closes each conversation gracefully once it is done.
    bool close_when_done = false;
};

struct recorded_event {
    uint64_t time_us;
    uint32_t conv;
    vq_ptcp::ptcp_state event; // INIT stands for a nodata call
};

struct written_segment {
    uint64_t time_us;
    uint32_t conv, seq, ack, len;
    uint8_t flags;
};

class recording_owner {
public:
    recording_owner(sim_loop& loop, sim_link* link, int side, const owner_options& opt);
    ~recording_owner();

    std::shared_ptr<vq_ptcp::ptcp_io>& io() { return io_; }
    sim_ptcp_loop& seam() { return *seam_; }

    // Calls into the channels, marked so that a callback inside them is caught.
    int64_t new_ptcp(uint32_t conv);
    int send(uint32_t conv, const uint8_t* data, uint32_t len);
    int get_data(uint32_t conv, uint8_t* buf, uint32_t len);
    int close_ptcp(uint32_t conv, bool force);
    void stop(bool force);
    void deliver(const std::vector<std::vector<uint8_t>>& batch);

    // What the owner saw.
    const std::vector<recorded_event>& events() const { return events_; }
    std::vector<vq_ptcp::ptcp_state> events_of(uint32_t conv) const;
    const std::vector<written_segment>& written() const { return written_; }
    const std::vector<std::string>& log() const { return *log_; }
    bool log_has(const std::string& text) const;
    int callbacks_inside_calls() const { return inside_violations_; }
    uint32_t max_data_writes_outstanding() const { return max_outstanding_; }
    uint64_t batches() const { return batches_; }
    std::vector<std::list<vq_ptcp::packet_buffer>>& zero_copy_writes() { return zc_writes_; }
    std::vector<bool>& zero_copy_ack_only() { return zc_ack_only_; }

    // Application results per conversation.
    struct app_state {
        std::vector<uint8_t> block;
        byte_pattern pattern{0};
        uint64_t sent = 0, received = 0;
        sha256_stream sha;
        bool filled = false, pending = false, done = false, close_sent = false, closed = false, opened = false;
    };
    std::map<uint32_t, std::unique_ptr<app_state>>& apps() { return apps_; }
    // Marks conversations done (everything sent, acknowledged and received), closes them
    // when asked to; true when `count` conversations are done (and closed when closing).
    bool poll(std::size_t count);
    void keep_log(bool on) { *keep_log_ = on; }
    void set_reads_on_event(bool on) { reads_on_event_ = on; }

private:
    struct guard;
    void on_event(uint32_t conv, vq_ptcp::ptcp_state event);
    void on_datagram(const uint8_t* d, std::size_t n);
    void flush();
    void write_out(uint32_t conv, const uint8_t* d, std::size_t n);
    void pump(uint32_t conv);
    app_state& app(uint32_t conv);

    sim_loop& loop_;
    sim_link* link_;
    int side_;
    owner_options opt_;
    std::shared_ptr<sim_ptcp_loop> seam_;
    std::shared_ptr<vq_ptcp::ptcp_io> io_;
    std::shared_ptr<std::vector<std::string>> log_;
    std::shared_ptr<bool> keep_log_;
    bool reads_on_event_ = true;
    int depth_ = 0;
    int inside_violations_ = 0;
    std::vector<recorded_event> events_;
    std::vector<written_segment> written_;
    std::vector<std::vector<uint8_t>> arrivals_;
    bool flush_scheduled_ = false;
    uint64_t batches_ = 0;
    std::map<uint32_t, uint32_t> outstanding_;
    uint32_t max_outstanding_ = 0;
    std::vector<std::list<vq_ptcp::packet_buffer>> zc_writes_;
    std::vector<bool> zc_ack_only_;
    std::map<uint32_t, std::unique_ptr<app_state>> apps_;
    std::shared_ptr<bool> alive_;
};

// A segment built by hand (header fields, then `data_len` bytes of `fill`).
std::vector<uint8_t> make_segment(uint32_t conv, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                                  uint32_t data_len, uint8_t fill = 0x5a, uint32_t tsval = 0, uint32_t tsecr = 0);

} // namespace vq_p2p_test
