/*
 * Acts as the owner of first-generation channels in a simulation: it carries their packets to the
 * link, feeds arriving datagrams back in batches, and runs a test application on each
 * conversation. Outgoing packets are recorded and sent, then their completion is reported at once
 * or later, as the options say. Events are recorded too and drive the application, which drains
 * what is readable and then sends its next pattern blocks. Callbacks left in the loop check a
 * shared liveness token before touching the owner. Calls into the channels raise a depth count,
 * which shows whether an event was delivered from inside one.
 */
#include "support/ptcp_v0_owner.h"

#include <algorithm>

#include "core/ptcp/ptcp_segment.h"

namespace vq_p2p_test {

using vq_ptcp_v0::ptcp_state;

namespace {
// Counts writes, not bytes: the first 64 datagrams are kept in full, later ones only as parsed
// fields.
constexpr std::size_t kKeptBytes = 64;
constexpr std::size_t kLogCap = 200000;
} // namespace

// Marks a call into the channels for as long as it lasts. It is a count and not a flag because an
// event handler can call in again while an outer call is still running.
struct v0_owner::guard {
    explicit guard(v0_owner& o) : o_(o) { ++o_.depth_; }
    ~guard() { --o_.depth_; }
    v0_owner& o_;
};

v0_owner::v0_owner(sim_loop& loop, sim_link* link, int side, const v0_owner_options& opt)
    : loop_(loop),
      link_(link),
      side_(side),
      opt_(opt),
      seam_(std::make_shared<sim_ptcp_loop>(loop)),
      log_(std::make_shared<std::vector<std::string>>()),
      alive_(std::make_shared<bool>(true)) {
    // The callbacks hold the token weakly; a strong copy in them would keep it alive after the
    // owner is gone and defeat the check.
    std::weak_ptr<bool> alive = alive_;
    auto send = [this, alive](pj::shared_buffer& packet, vq_ptcp_v0::send_done_fn done, bool opening) {
        if (!alive.lock())
            return;
        write_out(packet, opening);
        if (!done)
            return;
        // The conversation number is read now, so that a delayed completion needs only copied
        // values and not the packet.
        const uint32_t conv = vq_ptcp::peek_conv(packet.data() + opt_.head_size, packet.size() - opt_.head_size);
        // Anything longer than the header counts as data here, so bare acknowledgements do not
        // enter the outstanding count.
        const bool data = packet.size() > std::size_t(opt_.head_size) + vq_ptcp::HEADER_SIZE;
        if (data) {
            const uint32_t now = ++outstanding_[conv];
            max_outstanding_ = std::max(max_outstanding_, now);
        }
        auto finish = [this, alive, conv, data, done](bool ok) {
            if (!alive.lock())
                return;
            if (data && outstanding_[conv] > 0)
                --outstanding_[conv];
            done(ok);
        };
        // inside_call completes before the send callback has returned, so the channel sees its own
        // completion re-entrantly. The other two modes complete from a later loop step.
        switch (opt_.complete) {
        case v0_owner_options::completion::inside_call:
            finish(true);
            break;
        case v0_owner_options::completion::fail:
            // The datagram is already written at this point; only the report to the channel says
            // it failed.
            loop_.after_ms(opt_.complete_after_ms, [finish]() { finish(false); });
            break;
        case v0_owner_options::completion::later:
            loop_.after_ms(opt_.complete_after_ms, [finish]() { finish(true); });
            break;
        }
    };
    auto notify = [this, alive](uint32_t conv, ptcp_state s) {
        if (alive.lock())
            on_event(conv, s);
    };
    io_ = std::make_shared<vq_ptcp_v0::ptcp_io>(seam_, opt.mtu, send, notify, opt.sd_limit, opt.head_size);
    // The logger shares the line list rather than the owner, so it needs no liveness check.
    std::shared_ptr<std::vector<std::string>> lines = log_;
    io_->set_logger([lines](const std::string& line) {
        if (lines->size() < kLogCap)
            lines->push_back(line);
    });
    // Without a link, writes are only recorded and input comes through deliver().
    if (link_)
        link_->set_receiver(side_, [this, alive](const uint8_t* d, std::size_t n) {
            if (alive.lock())
                on_datagram(d, n);
        });
}

v0_owner::~v0_owner() {
    *alive_ = false;
    // The token goes first, so callbacks raised while the channels are torn down below find it
    // expired and do not reach a half-destroyed owner.
    alive_.reset();
    if (link_)
        link_->set_receiver(side_, nullptr);
    io_.reset();
}

// Packets carry head_size bytes in front of the segment. They are skipped here, so the record and
// the link see the bare segment.
void v0_owner::write_out(const pj::shared_buffer& packet, bool opening) {
    const uint8_t* d = packet.data() + opt_.head_size;
    const std::size_t n = packet.size() - opt_.head_size;
    vq_ptcp::segment seg;
    vq_ptcp::parse_segment(d, n, seg);
    v0_written w{loop_.now_us(), seg.conv, seg.seq, seg.ack, seg.len, seg.flags, seg.wnd, opening, {}};
    if (written_.size() < kKeptBytes)
        w.bytes.assign(d, d + n);
    written_.push_back(std::move(w));
    if (link_)
        link_->send(side_, d, n);
}

int64_t v0_owner::new_ptcp(uint32_t conv) {
    guard g(*this);
    const int64_t id = io_->new_ptcp(conv);
    // The application is set up under the returned id, which is also the one open() connects, and
    // before any event, so poll() already counts it.
    if (id > 0 && opt_.app)
        app(uint32_t(id));
    return id;
}

int v0_owner::connect(uint32_t conv) {
    guard g(*this);
    return io_->connect(conv);
}

int64_t v0_owner::open(uint32_t conv) {
    const int64_t id = new_ptcp(conv);
    if (id < 0 || connect(uint32_t(id)) != 0)
        return -1;
    return id;
}

int v0_owner::send(uint32_t conv, const uint8_t* data, uint32_t len) {
    guard g(*this);
    return io_->send(conv, data, len);
}

int v0_owner::get_data(uint32_t conv, uint8_t* buf, uint32_t len) {
    guard g(*this);
    return io_->get_data(conv, buf, len);
}

int v0_owner::close_ptcp(uint32_t conv, bool force) {
    guard g(*this);
    return io_->close_ptcp(conv, force);
}

void v0_owner::stop(bool force) {
    guard g(*this);
    io_->stop(force);
}

void v0_owner::deliver(const std::vector<std::vector<uint8_t>>& batch) {
    if (!io_)
        return;
    vq_ptcp_v0::segment_list list;
    for (const auto& b : batch)
        list.emplace_back(b.data(), b.size());
    guard g(*this);
    io_->notify_packet(list);
}

void v0_owner::on_datagram(const uint8_t* d, std::size_t n) {
    arrivals_.emplace_back(d, d + n);
    // The first arrival of an instant schedules the flush and the others just join the queue:
    // three datagrams at the same microsecond become one batch of three.
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    // Everything arriving at this instant before the flush runs is one batch.
    loop_.at_us(loop_.now_us(), [this, alive]() {
        if (!alive.lock())
            return;
        // The flag is cleared and the queue emptied before delivery, so a datagram arriving
        // meanwhile schedules a flush of its own instead of changing this batch.
        flush_scheduled_ = false;
        std::vector<std::vector<uint8_t>> batch;
        batch.swap(arrivals_);
        deliver(batch);
    });
}

std::vector<ptcp_state> v0_owner::events_of(uint32_t conv) const {
    std::vector<ptcp_state> out;
    for (const event& e : events_)
        if (e.conv == conv)
            out.push_back(e.state);
    return out;
}

bool v0_owner::log_has(const std::string& text) const { return log_count(text) != 0; }

std::size_t v0_owner::log_count(const std::string& text) const {
    return std::size_t(std::count_if(log_->begin(), log_->end(),
                                     [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Created on first use, so a conversation the other side opened gets its application with its
// first event. The pattern seed is the base plus the number, for example 1000 + 77 = 1077.
v0_owner::app_state& v0_owner::app(uint32_t conv) {
    auto& slot = apps_[conv];
    if (!slot) {
        slot = std::make_unique<app_state>();
        slot->pattern = byte_pattern(opt_.seed_base + conv);
    }
    return *slot;
}

void v0_owner::on_event(uint32_t conv, ptcp_state s) {
    if (depth_ != 0)
        ++inside_;
    events_.push_back(event{loop_.now_us(), conv, s});
    if (!opt_.app)
        return;
    app_state& a = app(conv);
    switch (s) {
    case ptcp_state::OPENED:
        a.opened = true;
        break;
    case ptcp_state::WRITEABLE:
        // A block whose send returned 0 is counted as sent only now, and the flags free the buffer
        // for the next one.
        if (a.pending) {
            a.pending = false;
            a.filled = false;
            a.sent += a.block.size();
        }
        break;
    case ptcp_state::READABLE:
        drain(conv);
        break;
    case ptcp_state::CLOSED:
        a.closed = true;
        // A closed conversation must not reach the pump below.
        return;
    default:
        break;
    }
    pump(conv);
}

void v0_owner::drain(uint32_t conv) {
    app_state& a = app(conv);
    uint8_t buf[16384];
    for (;;) {
        const int n = get_data(conv, buf, sizeof buf);
        if (n <= 0)
            break;
        a.sha.update(buf, std::size_t(n));
        a.received += uint64_t(n);
    }
}

// Sends blocks until one is pending, one is refused or app_send is reached. At most one block is
// pending at a time, since they share one buffer.
void v0_owner::pump(uint32_t conv) {
    app_state& a = app(conv);
    if (a.closed || !io_)
        return;
    while (!a.pending && a.sent < opt_.app_send) {
        // Looked up again for every block, because the calls made in this loop can change or end
        // the channel.
        const auto c = io_->find(conv);
        if (!c)
            return;
        const ptcp_state st = c->get_state();
        if (st == ptcp_state::READABLE || st == ptcp_state::READWRITE || st == ptcp_state::READWRITING) {
            // Sending is refused while data waits: read it first.
            drain(conv);
            if (c->get_state() == st && st == ptcp_state::READABLE)
                break;
        }
        // Read afresh, since draining may have moved the state; sending goes on only in these
        // three.
        const ptcp_state now = c->get_state();
        if (now != ptcp_state::OPENED && now != ptcp_state::WRITEABLE && now != ptcp_state::READWRITE)
            break;
        // The pattern is a running sequence, so a refused block is kept and not generated again,
        // which would skip bytes. With app_send 2500 and block 1000 the blocks are 1000, 1000 and
        // 500.
        if (!a.filled) {
            const std::size_t k = std::size_t(std::min<uint64_t>(opt_.block, opt_.app_send - a.sent));
            a.block.resize(k);
            a.pattern.fill(a.block.data(), k);
            a.filled = true;
        }
        const int r = send(conv, a.block.data(), uint32_t(a.block.size()));
        // 1 means the block was taken at once, 0 that it is finished by a later WRITEABLE event.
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

bool v0_owner::poll(std::size_t count) {
    // Keeps an empty or partly filled set of conversations from passing as finished.
    if (apps_.size() < count)
        return false;
    bool all = true;
    for (auto& entry : apps_) {
        app_state& a = *entry.second;
        // A conversation that closes before it is done is never marked done, so poll() stays false
        // and the caller's time limit ends the run.
        if (!a.done && !a.closed) {
            pump(entry.first);
            const auto c = io_ ? io_->find(entry.first) : nullptr;
            // Nothing unacknowledged and nothing queued: the other side has confirmed all that was
            // sent, so a close now cuts nothing off.
            const bool acked = c && c->engine().snd_una() == c->engine().snd_nxt() && c->engine().snd_queued() == 0;
            if (a.sent >= opt_.app_send && a.received >= opt_.app_expect && !a.pending && acked)
                a.done = true;
        }
        if (a.done && opt_.close_when_done && !a.close_sent) {
            a.close_sent = true;
            close_ptcp(entry.first, false);
        }
        // With close_when_done the answer also waits for the CLOSED event, not just for the close
        // call.
        if (!a.done || (opt_.close_when_done && !a.closed))
            all = false;
    }
    return all;
}

} // namespace vq_p2p_test
