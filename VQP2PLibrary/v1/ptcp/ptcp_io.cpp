#include "v1/ptcp/ptcp_io.h"

#include <fmt/format.h>

#include "core/ptcp/ptcp_segment.h"

namespace vq_ptcp {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

} // namespace

#define IO_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

template <class... Args>
void ptcp_io::log(const char* func, int line, const char* fmt, Args&&... args) {
    std::string body;
    try {
        body = fmt::format(fmt::runtime(fmt), std::forward<Args>(args)...);
    } catch (const std::exception&) {
        body = fmt;
    }
    write_channel_line(sink_, channel_line(func, line, body));
}

ptcp_io::ptcp_io(std::shared_ptr<ptcp_loop> loop, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
                 uint16_t head_size, bool zero_copy)
    : loop_(std::move(loop)),
      mtu_(mtu),
      head_size_(head_size),
      notify_cb_(std::move(notify)),
      nodata_cb_(std::move(nodata)),
      sd_limit_(sd_limit),
      zero_copy_(zero_copy) {}

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
                 uint16_t head_size, bool zero_copy)
    : ptcp_io(make_asio_loop(io), mtu, std::move(notify), std::move(nodata), sd_limit, head_size, zero_copy) {}

ptcp_io::~ptcp_io() {
    IO_LOG("~ptcp_io");
    // Conversations that a pending timer or post still holds go dead with their owner.
    for (const auto& entry : table_.entries())
        entry.second->release();
}

bool ptcp_io::data_room() const { return leaves_data_room(mtu_, head_size_); }

std::shared_ptr<ptcp> ptcp_io::make_conversation(uint32_t conv, bool passive) {
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    auto on_notify_fn = [weak](uint32_t id, ptcp_state event) {
        if (auto self = weak.lock())
            self->on_notify(id, event);
    };
    auto on_nodata_fn = [weak](uint32_t id) {
        if (auto self = weak.lock())
            self->on_nodata(id);
    };
    auto c = std::make_shared<ptcp>(loop_, conv, mtu_, sd_limit_, zero_copy_, head_size_, on_notify_fn, on_nodata_fn,
                                    sink_);
    table_.insert(conv, c, passive);
    if (zero_copy_) {
        c->set_send0_cb([weak, conv](std::list<packet_buffer>& packets, send_done_fn, bool ack_only) {
            if (auto self = weak.lock())
                self->on_send_0cp(conv, packets, ack_only);
        });
    } else {
        c->set_send_cb([weak, conv](pj::shared_buffer& packet, send_done_fn) {
            if (auto self = weak.lock())
                self->on_send(conv, packet);
        });
    }
    return c;
}

int64_t ptcp_io::new_ptcp(uint32_t conv) {
    if (state_ != running) {
        IO_LOG("conv{}, state={}", conv, int(state_));
        return -1;
    }
    if (table_.size() >= MAX_CONVERSATIONS) {
        IO_LOG("_ptcps.size()={}", table_.size());
        return -1;
    }
    if (!data_room()) {
        IO_LOG("mtu={} leaves no data room (head_size={})", mtu_, head_size_);
        return -1;
    }
    if (conv == 0) {
        conv = draw_conv_id([this](uint32_t id) { return table_.contains(id); });
        if (conv == 0) {
            IO_LOG("no conversation id drawn");
            return -1;
        }
    } else if (table_.contains(conv)) {
        IO_LOG("conv{} has been started", conv);
        return -1;
    }
    IO_LOG("new ptcp conv{}", conv);
    std::shared_ptr<ptcp> c = make_conversation(conv, false);
    if (c->engine().Connect() != 0)
        IO_LOG("connect err");
    return int64_t(conv);
}

bool ptcp_io::try_passive_open(uint32_t conv, const uint8_t* data, std::size_t len) {
    // An opening segment: more than a header, sequence and acknowledgement both 0.
    if (len <= HEADER_SIZE || be32(data + 4) != 0 || be32(data + 8) != 0)
        return false;
    if (table_.passive_count() >= MAX_PASSIVE) {
        IO_LOG("conv{} dropped: {} conversations opened passively", conv, table_.passive_count());
        return false;
    }
    if (!data_room()) {
        IO_LOG("conv{} dropped: mtu={} leaves no data room (head_size={})", conv, mtu_, head_size_);
        return false;
    }
    IO_LOG("new ptcp conv{} (passive)", conv);
    make_conversation(conv, true);
    return true;
}

void ptcp_io::notify_packet(const segment_list& batch) {
    if (state_ == stopped || batch.empty()) {
        IO_LOG("state = {}, pack_n={}", int(state_), batch.size());
        return;
    }
    ++batches_;
    // The owner's send function runs inside this call and may let go of the multiplexer.
    std::shared_ptr<ptcp_io> keep = weak_from_this().lock();
    const segment_groups groups = group_by_conv(batch);
    for (const auto& group : groups) {
        if (state_ == stopped)
            break;
        const uint32_t conv = group.first;
        const std::vector<std::size_t>& idx = group.second;
        std::shared_ptr<ptcp> c = find(conv);
        std::size_t k = 0;
        if (!c) {
            // Segments of an unknown conversation are dropped up to one that opens it.
            for (; k < idx.size(); ++k) {
                if (try_passive_open(conv, batch[idx[k]].first, batch[idx[k]].second)) {
                    c = find(conv);
                    break;
                }
            }
            if (!c)
                continue;
        }
        deliver_share(*c, batch, idx, k);
    }
}

int ptcp_io::send(uint32_t conv, const uint8_t* data, uint32_t len) {
    if (zero_copy_) {
        IO_LOG("Send(char*) is for 1cp only");
        return -1;
    }
    if (state_ != running) {
        IO_LOG("conv{}, state={}", conv, int(state_));
        return -1;
    }
    std::shared_ptr<ptcp> c = find(conv);
    if (!c) {
        IO_LOG("no_conv{}", conv);
        return -1;
    }
    const ptcp_state s = c->get_state();
    if (!state_accepts_send(s)) {
        IO_LOG("_ptcps[{}]->get_state()={}", conv, state_text(s));
        return -1;
    }
    return c->send(data, len, false);
}

int ptcp_io::get_data(uint32_t conv, uint8_t* buffer, uint32_t len) {
    if (state_ != running) {
        IO_LOG("conv{}, state={}", conv, int(state_));
        return -1;
    }
    if (len == 0) {
        IO_LOG("conv{}, ack read size==0", conv);
        return -2;
    }
    std::shared_ptr<ptcp> c = find(conv);
    if (!c) {
        IO_LOG("no_conv{}", conv);
        return -1;
    }
    const ptcp_state s = c->get_state();
    if (!state_readable(s) || !buffer) {
        IO_LOG("_ptcps[{}]->get_state()={}", conv, state_text(s));
        return -1;
    }
    const int n = c->engine().Recv(buffer, len);
    // The engine may have closed inside Recv (the peer closed and everything was read).
    if (n <= 0)
        c->set_state(state_after_drained_read(c->get_state()));
    return n;
}

int ptcp_io::close_ptcp(uint32_t conv, bool force) {
    if (state_ != running) {
        IO_LOG("conv{}, state={}", conv, int(state_));
        return -1;
    }
    std::shared_ptr<ptcp> c = find(conv);
    if (!c) {
        IO_LOG("no_conv{}", conv);
        return -1;
    }
    IO_LOG("close{} {}", conv, force ? "force" : "!force");
    if (state_below(c->get_state(), ptcp_state::CLOSING)) {
        c->set_state(ptcp_state::CLOSING);
        c->engine().Close(force);
    }
    return 0;
}

void ptcp_io::stop(bool force) {
    if (state_ != running) {
        IO_LOG("state={}", int(state_));
        return;
    }
    std::shared_ptr<ptcp_io> keep = weak_from_this().lock();
    state_ = stopping;
    IO_LOG("stop {}", force ? "force" : "!force");
    // A close may end a conversation at once, which takes it out of the map.
    const std::vector<std::shared_ptr<ptcp>> all = table_.all();
    for (const std::shared_ptr<ptcp>& c : all) {
        if (state_below(c->get_state(), ptcp_state::CLOSING)) {
            c->set_state(ptcp_state::CLOSING);
            c->engine().Close(force);
        }
        IO_LOG("close {}", c->conv());
    }
    if (force || (state_ == stopping && table_.empty()))
        stop_();
}

void ptcp_io::stop_() {
    if (state_ == stopped) {
        IO_LOG("state={}", int(state_));
        return;
    }
    state_ = stopped;
    send_cb_ = nullptr;
    send0_cb_ = nullptr;
    notify_cb_ = nullptr;
    conversation_table<ptcp>::map_type all = table_.take_all();
    for (auto& entry : all)
        entry.second->release();
    // This may run inside a conversation's own call: it is let go on the loop.
    if (!all.empty())
        loop_->post([all = std::move(all)]() {});
    IO_LOG("endof stop()");
}

void ptcp_io::erase(uint32_t conv) {
    std::shared_ptr<ptcp> c = table_.take(conv);
    if (!c)
        return;
    // The conversation is inside its own close: it is let go on the loop.
    loop_->post([c = std::move(c)]() {});
}

void ptcp_io::on_notify(uint32_t conv, ptcp_state event) {
    if (event == ptcp_state::CLOSED) {
        erase(conv);
        if (state_ == stopping && table_.empty())
            stop_();
    }
    if (state_ != running || !notify_cb_)
        return;
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    notify_fn fn = notify_cb_;
    loop_->post([weak, fn, conv, event]() {
        auto self = weak.lock();
        if (!self)
            return;
        // A WRITEABLE of a send that completed at once (1) may still be on its way when the
        // owner's next send returned 0: delivered then, the owner would take it for the
        // completion of that send and reuse a buffer the conversation still reads from.
        // While a send is pending, WRITEABLE means its completion only.
        if (event == ptcp_state::WRITEABLE) {
            const auto c = self->find(conv);
            if (c && c->send_pending())
                return;
        }
        fn(conv, event);
    });
}

void ptcp_io::on_nodata(uint32_t conv) {
    if (state_ == stopped) {
        IO_LOG("state={}", int(state_));
        return;
    }
    if (!nodata_cb_)
        return;
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    nodata_fn fn = nodata_cb_;
    loop_->post([weak, fn, conv]() {
        if (weak.lock())
            fn(conv);
    });
}

void ptcp_io::on_send(uint32_t conv, pj::shared_buffer& packet) {
    if (!send_cb_)
        return;
    send_fn fn = send_cb_;
    if (!sd_limit_) {
        fn(packet, nullptr);
        return;
    }
    std::shared_ptr<ptcp> c = find(conv);
    if (c)
        c->write_started();
    write_completion done(loop_);
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    fn(packet, done.callback([weak, conv, packet](bool ok) {
        if (auto self = weak.lock())
            self->on_send_result(conv, ok, false, false);
    }));
    done.owner_returned();
}

void ptcp_io::on_send_0cp(uint32_t conv, std::list<packet_buffer>& packets, bool ack_only) {
    if (!send0_cb_)
        return;
    send0_fn fn = send0_cb_;
    if (!sd_limit_) {
        fn(packets, nullptr, ack_only);
        return;
    }
    std::shared_ptr<ptcp> c = find(conv);
    if (c)
        c->write_started();
    write_completion done(loop_);
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    fn(packets,
       done.callback([weak, conv, ack_only](bool ok) {
           if (auto self = weak.lock())
               self->on_send_result(conv, ok, true, ack_only);
       }),
       ack_only);
    done.owner_returned();
}

void ptcp_io::on_send_result(uint32_t conv, bool ok, bool zero_copy, bool ack_only) {
    std::shared_ptr<ptcp> c = find(conv);
    if (!c) {
        IO_LOG("no_conv{}", conv);
        return;
    }
    const uint32_t left = c->write_done();
    if (!ok) {
        IO_LOG("conv{} send err", conv);
        if (state_below(c->get_state(), ptcp_state::CLOSING)) {
            c->set_state(ptcp_state::CLOSING);
            c->engine().Close(true);
        }
        return;
    }
    if (c->dead())
        return;
    if (zero_copy) {
        c->engine().OnAsyncSend(ack_only);
    } else if (left == 0) {
        // The next write goes only when none is outstanding: a bare acknowledgement written
        // between two data segments must not let a second data write start.
        c->engine().OnWriteDone();
    }
}

} // namespace vq_ptcp
