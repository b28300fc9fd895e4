/*
 * Runs one multiplexer of pseudo-TCP channels on virtual time and records what crosses its edges.
 * Datagrams from the link collect until the end of the current instant and enter as one batch,
 * while packets the multiplexer writes are logged and passed to the link. Channel events come back
 * to one handler, which hashes received bytes and then offers the next pattern block to be sent.
 * The owner's calls that create, feed, read, close or stop channels raise a depth counter, and an
 * event arriving while it is raised is counted as a violation. Callbacks test a shared life token
 * before they touch the owner.
 */
#include "support/ptcp_channel_rig.h"

#include <algorithm>

#include "core/ptcp/ptcp_segment.h"

namespace vq_p2p_test {

using vq_ptcp::ptcp_state;

namespace {

// Cancelling does not take the event out of the loop. It clears the token that event shares, so
// the event still fires at its time but does nothing.
class sim_ptcp_timer final : public vq_ptcp::ptcp_timer {
public:
    explicit sim_ptcp_timer(sim_loop& loop) : loop_(loop) {}
    ~sim_ptcp_timer() override { cancel(); }
    void arm(uint32_t ms, std::function<void()> handler) override {
        // Each arming gets its own token, so an event left over from an earlier arming finds its
        // own token false and cannot run the new handler.
        cancel();
        // The event holds only the token and the handler, never the timer itself.
        token_ = std::make_shared<bool>(true);
        std::shared_ptr<bool> token = token_;
        loop_.after_ms(ms, [token, h = std::move(handler)]() {
            if (!*token)
                return;
            *token = false;
            // The token is already spent and the timer is not touched after this call, so the
            // handler may arm it again: that installs a new token.
            h();
        });
    }
    void cancel() override {
        if (token_)
            *token_ = false;
        token_.reset();
    }

private:
    sim_loop& loop_;
    std::shared_ptr<bool> token_;
};

} // namespace

// The task is queued at the current virtual time, so posting adds no simulated delay. The counter
// tells how many tasks were posted, not how many have run.
void sim_ptcp_loop::post(std::function<void()> task) {
    ++posted_;
    loop_.at_us(loop_.now_us(), std::move(task));
}

std::unique_ptr<vq_ptcp::ptcp_timer> sim_ptcp_loop::make_timer() { return std::make_unique<sim_ptcp_timer>(loop_); }

// The whole buffer starts as fill and the header is then written over its front, so with data_len
// 10 the last 10 bytes keep the fill value.
std::vector<uint8_t> make_segment(uint32_t conv, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t wnd,
                                  uint32_t data_len, uint8_t fill, uint32_t tsval, uint32_t tsecr) {
    std::vector<uint8_t> out(vq_ptcp::HEADER_SIZE + data_len, fill);
    vq_ptcp::segment s;
    s.conv = conv;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.wnd = wnd;
    s.tsval = tsval;
    s.tsecr = tsecr;
    vq_ptcp::write_header(out.data(), s);
    return out;
}

// A count rather than a flag, because calls nest: an event raised inside deliver sees depth 1, the
// send it leads to makes it 2, and the return must leave 1, not 0.
struct recording_owner::guard {
    explicit guard(recording_owner& o) : o_(o) { ++o_.depth_; }
    ~guard() { --o_.depth_; }
    recording_owner& o_;
};

recording_owner::recording_owner(sim_loop& loop, sim_link* link, int side, const owner_options& opt)
    : loop_(loop),
      link_(link),
      side_(side),
      opt_(opt),
      seam_(std::make_shared<sim_ptcp_loop>(loop)),
      log_(std::make_shared<std::vector<std::string>>()),
      keep_log_(std::make_shared<bool>(true)),
      alive_(std::make_shared<bool>(true)) {
    // The multiplexer is shared through io() and may outlive this owner, so its callbacks hold a
    // weak token beside the plain pointer and give up once the token has expired.
    std::weak_ptr<bool> alive = alive_;
    io_ = std::make_shared<vq_ptcp::ptcp_io>(
        seam_, opt.mtu,
        [this, alive](uint32_t conv, ptcp_state ev) {
            if (alive.lock())
                on_event(conv, ev);
        },
        [this, alive](uint32_t conv) {
            if (alive.lock())
                on_event(conv, ptcp_state::INIT);
        },
        opt.sd_limit, opt.head_size, opt.zero_copy);
    // The logger holds the line store itself and not the owner, so it needs no life check. After
    // 200000 lines the later ones are dropped and the earliest are kept.
    std::shared_ptr<std::vector<std::string>> lines = log_;
    std::shared_ptr<bool> keep = keep_log_;
    io_->set_logger([lines, keep](const std::string& line) {
        if (*keep && lines->size() < 200000)
            lines->push_back(line);
    });
    io_->set_send_cb([this, alive](pj::shared_buffer& packet, vq_ptcp::send_done_fn done) {
        if (!alive.lock())
            return;
        // The packet starts with head_size reserved bytes that the link must not see. With
        // head_size 16, a 60-byte packet goes out as 44 bytes.
        const uint8_t* d = packet.data() + opt_.head_size;
        const std::size_t n = packet.size() - opt_.head_size;
        const uint32_t conv = vq_ptcp::peek_conv(d, n);
        write_out(conv, d, n);
        if (!done)
            return;
        // Only writes with payload count as outstanding, so bare acknowledgements do not raise the
        // maximum. That maximum is the highest reached by a single conversation, not a sum over
        // them.
        const bool data = n > vq_ptcp::HEADER_SIZE;
        if (data) {
            const uint32_t now = ++outstanding_[conv];
            max_outstanding_ = std::max(max_outstanding_, now);
        }
        auto finish = [this, alive, conv, data, done](bool ok) {
            if (!alive.lock())
                return;
            // The count drops before done runs, because done may start the next write at once.
            // From 1 it goes to 0 and back to 1; the other order would record a maximum of 2 that
            // never existed.
            if (data && outstanding_[conv] > 0)
                --outstanding_[conv];
            done(ok);
        };
        // The segment is already recorded and handed to the link in all three cases; only the
        // completion differs. A failed completion therefore does not mean that the peer missed the
        // bytes.
        switch (opt_.complete) {
        case owner_options::completion::inside_call:
            finish(true);
            break;
        case owner_options::completion::fail:
            loop_.after_ms(opt_.complete_after_ms, [finish]() { finish(false); });
            break;
        case owner_options::completion::later:
            loop_.after_ms(opt_.complete_after_ms, [finish]() { finish(true); });
            break;
        }
    });
    io_->set_send0_cb([this, alive](std::list<vq_ptcp::packet_buffer>& packets, vq_ptcp::send_done_fn done,
                                    bool ack_only) {
        if (!alive.lock())
            return;
        // The packet list and its ack-only mark are stored at the same index of two vectors, so
        // both must be appended together.
        zc_writes_.push_back(packets);
        zc_ack_only_.push_back(ack_only);
        for (const vq_ptcp::packet_buffer& p : packets) {
            const uint8_t* d = p.bytes->data() + opt_.head_size;
            const std::size_t n = p.len - opt_.head_size;
            write_out(vq_ptcp::peek_conv(d, n), d, n);
        }
        // The completion option is not consulted for zero-copy writes: they complete with success,
        // through the loop.
        if (done)
            loop_.after_ms(0, [alive, done]() {
                if (alive.lock())
                    done(true);
            });
    });
    if (link_)
        link_->set_receiver(side_, [this, alive](const uint8_t* d, std::size_t n) {
            if (alive.lock())
                on_datagram(d, n);
        });
}

recording_owner::~recording_owner() {
    *alive_ = false;
    // This drops the only lasting strong reference, so the callbacks' locks fail from here on. It
    // must happen before the members go: the event and segment records are declared after the
    // multiplexer and so are destroyed before it.
    alive_.reset();
    if (link_)
        link_->set_receiver(side_, nullptr);
}

// Recording comes before the link, so the list shows what was written even if there is no link.
void recording_owner::write_out(uint32_t conv, const uint8_t* d, std::size_t n) {
    vq_ptcp::segment seg;
    vq_ptcp::parse_segment(d, n, seg);
    written_.push_back(written_segment{loop_.now_us(), conv, seg.seq, seg.ack, seg.len, seg.flags});
    if (link_)
        link_->send(side_, d, n);
}

int64_t recording_owner::new_ptcp(uint32_t conv) {
    guard g(*this);
    const int64_t id = io_->new_ptcp(conv);
    // Creating the application state now, under the returned id, lets poll count the conversation
    // before its first event.
    if (id > 0 && opt_.app)
        app(uint32_t(id));
    return id;
}

int recording_owner::send(uint32_t conv, const uint8_t* data, uint32_t len) {
    guard g(*this);
    return io_->send(conv, data, len);
}

int recording_owner::get_data(uint32_t conv, uint8_t* buf, uint32_t len) {
    guard g(*this);
    return io_->get_data(conv, buf, len);
}

int recording_owner::close_ptcp(uint32_t conv, bool force) {
    guard g(*this);
    return io_->close_ptcp(conv, force);
}

void recording_owner::stop(bool force) {
    guard g(*this);
    io_->stop(force);
}

void recording_owner::deliver(const std::vector<std::vector<uint8_t>>& batch) {
    if (!io_)
        return; // the owner let go of its multiplexer: arrivals are dropped
    vq_ptcp::segment_list list;
    for (const auto& b : batch)
        list.emplace_back(b.data(), b.size());
    guard g(*this);
    ++batches_;
    io_->notify_packet(list);
}

void recording_owner::on_datagram(const uint8_t* d, std::size_t n) {
    // The bytes are copied because the flush reads them after this call has returned.
    arrivals_.emplace_back(d, d + n);
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    // Everything arriving at this instant before the flush runs is one batch.
    loop_.at_us(loop_.now_us(), [this, alive]() {
        if (alive.lock())
            flush();
    });
}

void recording_owner::flush() {
    // Clearing the flag and emptying the queue before delivery lets a datagram that arrives during
    // it start a new batch with its own flush.
    flush_scheduled_ = false;
    std::vector<std::vector<uint8_t>> batch;
    batch.swap(arrivals_);
    deliver(batch);
}

std::vector<ptcp_state> recording_owner::events_of(uint32_t conv) const {
    std::vector<ptcp_state> out;
    for (const recorded_event& e : events_)
        if (e.conv == conv)
            out.push_back(e.event);
    return out;
}

bool recording_owner::log_has(const std::string& text) const {
    return std::any_of(log_->begin(), log_->end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

recording_owner::app_state& recording_owner::app(uint32_t conv) {
    auto& slot = apps_[conv];
    if (!slot) {
        slot = std::make_unique<app_state>();
        // The seed depends on the conversation, so bytes that end up in the wrong one spoil the
        // hash. With seed_base 100, conversation 3 uses seed 103.
        slot->pattern = byte_pattern(opt_.seed_base + conv);
    }
    return *slot;
}

void recording_owner::on_event(uint32_t conv, ptcp_state event) {
    if (depth_ != 0)
        ++inside_violations_;
    events_.push_back(recorded_event{loop_.now_us(), conv, event});
    if (!opt_.app)
        return;
    app_state& a = app(conv);
    switch (event) {
    case ptcp_state::OPENED:
        a.opened = true;
        break;
    case ptcp_state::WRITEABLE:
        // A send that returned 0 left its block with the channel. This event is taken as its
        // completion, and only now does the block count as sent.
        if (a.pending) {
            a.pending = false;
            a.filled = false;
            a.sent += a.block.size();
        }
        break;
    case ptcp_state::READABLE:
        // Reads until the channel has nothing more to give. With reading switched off the data
        // stays in the channel.
        if (reads_on_event_) {
            uint8_t buf[16384];
            for (;;) {
                const int n = get_data(conv, buf, sizeof buf);
                if (n <= 0)
                    break;
                a.sha.update(buf, std::size_t(n));
                a.received += uint64_t(n);
            }
        }
        break;
    case ptcp_state::CLOSED:
        a.closed = true;
        break;
    default:
        break;
    }
    // Runs after each kind of event, since a refused block has no event of its own to wait for.
    pump(conv);
}

// Sends until a block is pending or refused, or the total is reached. With app_send 150000 and
// block 65536 the blocks are 65536, 65536 and 18928 bytes.
void recording_owner::pump(uint32_t conv) {
    app_state& a = app(conv);
    if (a.closed || !io_)
        return;
    while (!a.pending && a.sent < opt_.app_send) {
        const auto s = io_->find(conv);
        if (!s)
            return;
        const ptcp_state st = s->get_state();
        if (st != ptcp_state::OPENED && st != ptcp_state::WRITEABLE && st != ptcp_state::READWRITE)
            break;
        // A block is drawn from the pattern once and kept until it is taken, so a retry repeats
        // the same bytes and the stream has no gap.
        if (!a.filled) {
            const std::size_t k = std::size_t(std::min<uint64_t>(opt_.block, opt_.app_send - a.sent));
            a.block.resize(k);
            a.pattern.fill(a.block.data(), k);
            a.filled = true;
        }
        const int r = send(conv, a.block.data(), uint32_t(a.block.size()));
        if (r == 1) {
            a.sent += a.block.size();
            a.filled = false;
        } else if (r == 0) {
            a.pending = true;
        } else {
            break; // refused now: the same block goes again on the next event
        }
    }
}

// Every known conversation must be done, not just the first count of them. Done stays set once
// reached, so closing afterwards cannot undo it.
bool recording_owner::poll(std::size_t count) {
    if (apps_.size() < count)
        return false;
    bool all = true;
    for (auto& entry : apps_) {
        app_state& a = *entry.second;
        if (!a.done) {
            const auto s = io_->find(entry.first);
            // A conversation that closed after everything was exchanged counts as done.
            const bool acked = s ? s->engine().snd_una() == s->engine().snd_nxt() && s->engine().snd_queued() == 0
                                 : a.closed;
            if (a.sent >= opt_.app_send && a.received >= opt_.app_expect && !a.pending && acked)
                a.done = true;
        }
        if (a.done && opt_.close_when_done && !a.close_sent) {
            a.close_sent = true;
            close_ptcp(entry.first, false);
        }
        if (!a.done || (opt_.close_when_done && !a.closed))
            all = false;
    }
    return all;
}

} // namespace vq_p2p_test
