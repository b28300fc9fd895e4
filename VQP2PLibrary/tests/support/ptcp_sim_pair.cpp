/*
 * Connects two pseudo-TCP engines directly over a simulated link and checks that each side
 * receives exactly the other's byte pattern. Side 0 opens the connection, and side 1 builds its
 * engine when the first acceptable datagram arrives. Datagrams, clock ticks and completed writes
 * each lead to a pump, which reads, sends and, on side 0, closes when the exchange is complete.
 * Each side keeps one live timer by numbering its timer requests. Written segments also pass
 * through the pair, which folds them into a trace hash.
 */
#include "support/ptcp_sim_pair.h"

#include <algorithm>

#include "core/ptcp/ptcp_segment.h"

namespace vq_p2p_test {

using vq_ptcp::PseudoTcp;

// Its timers, completions and link receiver hold a plain pointer to it, so a side must live for as
// long as the loop can still run them.
class sim_side final : public vq_ptcp::IPseudoTcpNotify {
public:
    // What this side expects is what the other sends: with send_bytes of 1000 and 0, side 0 sends
    // 1000 and expects 0, and side 1 the reverse.
    sim_side(ptcp_sim_pair& pair, sim_loop& loop, sim_link& link, int side, const sim_pair_options& opt)
        : pair_(pair), loop_(loop), link_(link), side_(side), opt_(opt), pattern_(opt.pattern_seed[side]),
          to_send_(opt.send_bytes[side]), to_recv_(opt.send_bytes[1 - side]) {
        link_.set_receiver(side, [this](const uint8_t* d, std::size_t n) { on_datagram(d, n); });
    }

    void make_engine() {
        engine_ = std::make_unique<PseudoTcp>(this, opt_.conv, false, &loop_.clock());
        engine_->set_logger([this](const std::string& line) { log_.push_back(line); });
        engine_->set_mtu(opt_.mtu);
        engine_->set_head_size(opt_.head_size);
        engine_->update_mtu();
        engine_->set_sd_limit(opt_.sd_limit);
        // The two starts are crossed between the sides so that they agree: with 100 and 500, side
        // 0 gets (100, 500) and side 1 gets (500, 100).
        engine_->start_sequences(opt_.seq_start[side_], opt_.seq_start[1 - side_]);
    }

    void open() {
        make_engine();
        engine_->Connect();
        pump();
    }

    void on_datagram(const uint8_t* d, std::size_t n) {
        // Only a well-formed segment of this conversation without a reset may create the engine.
        // That same datagram is then handed to it, and later ones go to the engine unfiltered.
        if (!engine_) {
            vq_ptcp::segment seg;
            if (vq_ptcp::parse_segment(d, n, seg) != vq_ptcp::parse_result::ok || (seg.flags & vq_ptcp::FLAG_RST) ||
                seg.conv != opt_.conv)
                return;
            make_engine();
        }
        engine_->NotifyPacket(d, n);
        pump();
    }

    // The application: read what is there, queue what fits, close when done.
    void pump() {
        // Keeps a call that leads back here during Recv, Send or Close from starting a second
        // round on the same pending bytes.
        if (!engine_ || pumping_)
            return;
        pumping_ = true;
        if (engine_->state() == PseudoTcp::TCP_ESTABLISHED) {
            uint8_t buf[8192];
            for (;;) {
                const int n = engine_->Recv(buf, sizeof buf);
                if (n <= 0)
                    break;
                sha_.update(buf, std::size_t(n));
                received_ += uint64_t(n);
            }
        }
        while (engine_->state() == PseudoTcp::TCP_ESTABLISHED && sent_ < to_send_) {
            if (pending_.empty()) {
                const std::size_t k = std::size_t(std::min<uint64_t>(engine_->mss(), to_send_ - sent_));
                pending_.resize(k);
                pattern_.fill(pending_.data(), k);
            }
            // Send may take only part of the block. If it takes 500 of 1300 bytes, the other 800
            // are offered next, and new pattern bytes are drawn only once none are left.
            const int n = engine_->Send(pending_.data(), pending_.size());
            if (n <= 0) {
                engine_->arm_write_notify();
                break;
            }
            sent_ += uint64_t(n);
            pending_.erase(pending_.begin(), pending_.begin() + n);
        }
        // This comes after reading and sending so that done() sees the latest counters. Only side
        // 0 starts the close, and only once.
        if (opt_.close_when_done && side_ == 0 && !closed_sent_ && done()) {
            closed_sent_ = true;
            engine_->Close(false);
        }
        pumping_ = false;
    }

    // Having handed over all bytes is not enough: nothing may be unacknowledged or still queued.
    // Without an engine a side is never done.
    bool done() const {
        return engine_ && received_ >= to_recv_ && sent_ >= to_send_ && engine_->snd_una() == engine_->snd_nxt() &&
               engine_->snd_queued() == 0;
    }

    void up_clock() {
        // The new number disables any timer already scheduled. If a timer was set under 4 and the
        // clock changes, the number becomes 5 and the old event returns without acting.
        ++generation_;
        if (!engine_ || dead_)
            return;
        int32_t timeout = 0;
        engine_->clock_check(loop_.clock().now_ms(), timeout);
        // Zero leaves the side without a timer until the next clock change. A negative value is
        // treated as overdue and runs at the current instant.
        if (timeout == 0)
            return;
        if (timeout < 0)
            timeout = 0;
        const uint64_t gen = generation_;
        loop_.after_ms(uint64_t(timeout), [this, gen]() {
            if (dead_ || gen != generation_)
                return;
            engine_->NotifyClock(loop_.clock().now_ms());
            // The tick may have moved the engine's deadlines, so the next timer is computed after
            // it.
            up_clock();
            pump();
        });
    }

    // IPseudoTcpNotify
    void OnTcpOpened() override { up_clock(); }
    // The read and write notices need no action, because pump looks at both directions itself
    // whenever it runs.
    void OnTcpReadReady() override {}
    void OnTcpWriteReady() override {}
    // The engine is kept after closing because done() still reads its counters. Raising the number
    // also voids the timer in progress.
    void OnTcpClosed() override {
        dead_ = true;
        ++generation_;
    }
    void OnTcpClockChanged(uint32_t) override { up_clock(); }
    int TcpWritePacket(pj::shared_buffer& packet) override {
        if (dead_)
            return 2;
        const uint8_t* d = packet.data() + opt_.head_size;
        const std::size_t n = packet.size() - opt_.head_size;
        // The trace is taken before the link, so it holds what the engine wrote, whatever the link
        // then does with it.
        pair_.on_written(side_, d, n);
        link_.send(side_, d, n);
        if (opt_.sd_limit) {
            // The write completes later, never inside the call.
            loop_.after_ms(0, [this]() {
                // Checked again because the connection may have closed between the write and its
                // completion.
                if (engine_ && !dead_) {
                    engine_->OnWriteDone();
                    pump();
                }
            });
        }
        return 0;
    }
    int TcpWritePacket(std::list<vq_ptcp::packet_buffer>&, bool) override { return 2; }
    void OnTcpNoData() override {}

    PseudoTcp* engine() { return engine_.get(); }
    uint64_t received() const { return received_; }
    std::string sha() const { return sha_.hex(); }
    const std::vector<std::string>& log() const { return log_; }
    bool closed() const { return dead_; }

private:
    ptcp_sim_pair& pair_;
    sim_loop& loop_;
    sim_link& link_;
    int side_;
    sim_pair_options opt_;
    std::vector<std::string> log_; // outlives the engine, which logs its end
    std::unique_ptr<PseudoTcp> engine_;
    byte_pattern pattern_;
    sha256_stream sha_;
    std::vector<uint8_t> pending_;
    uint64_t to_send_, to_recv_;
    uint64_t sent_ = 0, received_ = 0;
    uint64_t generation_ = 1;
    bool dead_ = false;
    bool pumping_ = false;
    bool closed_sent_ = false;
};

ptcp_sim_pair::ptcp_sim_pair(const sim_pair_options& opt, const link_profile& a_to_b, const link_profile& b_to_a)
    : opt_(opt), loop_(opt.clock_start), link_(loop_, opt.seed, a_to_b, b_to_a) {
    for (int s = 0; s < 2; ++s)
        sides_[s] = std::make_unique<sim_side>(*this, loop_, link_, s, opt_);
}

ptcp_sim_pair::~ptcp_sim_pair() = default;

// Opens only if side 0 has no engine yet, so a further call continues the same connection. The
// result judges the bytes, not the closing: done() accepts at least the expected count, while here
// the count must match exactly and so must the hash.
bool ptcp_sim_pair::run(uint64_t limit_ms) {
    if (!sides_[0]->engine())
        sides_[0]->open();
    auto finished = [this]() {
        if (!(sides_[0]->done() && sides_[1]->done()))
            return false;
        return !opt_.close_when_done || (sides_[0]->closed() && sides_[1]->closed());
    };
    loop_.run_until(finished, limit_ms);
    return sides_[0]->received() == opt_.send_bytes[1] && sides_[1]->received() == opt_.send_bytes[0] &&
           received_sha256(0) == expected_sha256(0) && received_sha256(1) == expected_sha256(1);
}

vq_ptcp::PseudoTcp* ptcp_sim_pair::engine(int side) { return sides_[side]->engine(); }
bool ptcp_sim_pair::done(int side) const { return sides_[side]->done(); }
uint64_t ptcp_sim_pair::received(int side) const { return sides_[side]->received(); }
std::string ptcp_sim_pair::received_sha256(int side) const { return sides_[side]->sha(); }
std::string ptcp_sim_pair::expected_sha256(int side) const {
    return pattern_sha256(opt_.pattern_seed[1 - side], opt_.send_bytes[1 - side]);
}
const std::vector<std::string>& ptcp_sim_pair::log_lines(int side) const { return sides_[side]->log(); }

// Time, side and header fields enter the hash, but the payload does not. Since each step
// multiplies after the xor, order matters too, so comparing two runs by hash also compares their
// timing.
void ptcp_sim_pair::on_written(int side, const uint8_t* data, std::size_t len) {
    largest_ = std::max<uint64_t>(largest_, len);
    ++trace_count_;
    vq_ptcp::segment seg;
    vq_ptcp::parse_segment(data, len, seg);
    const uint64_t fields[] = {loop_.now_us(), uint64_t(side), seg.seq, seg.ack, seg.len, seg.flags, seg.wnd};
    for (uint64_t f : fields) {
        trace_hash_ ^= f;
        trace_hash_ *= 1099511628211ull;
    }
    // The hash and count are kept in any case, so a long run can be compared without storing its
    // entries.
    if (keep_trace_)
        trace_.push_back(trace_entry{loop_.now_us(), side, seg.seq, seg.ack, seg.len, seg.flags, seg.wnd});
}

} // namespace vq_p2p_test
