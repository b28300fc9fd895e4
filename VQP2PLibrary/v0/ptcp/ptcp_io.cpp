#include "v0/ptcp/ptcp_io.h"

#include <fmt/format.h>

#include "core/ptcp/conv_id.h"
#include "core/ptcp/ptcp_segment.h"
#include "v0/ptcp/ptcp_log.h"

namespace vq_ptcp_v0 {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A multiplexer call that finds its id unknown, or the multiplexer not running, or the
// conversation in a state that refuses the call.
constexpr int kRefused = -1;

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
    write_line(sink_, vq_ptcp::channel_line(func, line, body));
}

ptcp_io::ptcp_io(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint16_t mtu, send_fn send, notify_fn notify,
                 bool sd_limit, uint16_t head_size)
    : loop_(std::move(loop)),
      mtu_(mtu),
      head_size_(head_size),
      send_fn_(std::move(send)),
      notify_fn_(std::move(notify)),
      sd_limit_(sd_limit) {}

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_fn send, notify_fn notify, bool sd_limit,
                 uint16_t head_size)
    : ptcp_io(vq_ptcp::make_asio_loop(io), mtu, std::move(send), std::move(notify), sd_limit, head_size) {}

ptcp_io::~ptcp_io() {
    IO_LOG("~ptcp_io");
    // Conversations that a pending timer or post still holds go quiet with their owner.
    for (const auto& entry : table_.entries())
        entry.second->release();
}

std::shared_ptr<ptcp> ptcp_io::running_conversation(uint32_t conv, const char* caller) {
    if (state_ != running) {
        log(caller, __LINE__, "conv{}, state={}", conv, int(state_));
        return nullptr;
    }
    std::shared_ptr<ptcp> c = find(conv);
    if (!c)
        log(caller, __LINE__, "no_conv{}", conv);
    return c;
}

bool ptcp_io::data_room() const { return vq_ptcp::leaves_data_room(mtu_, head_size_); }

std::shared_ptr<ptcp> ptcp_io::make_conversation(uint32_t conv, bool passive) {
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    auto on_send_cb = [weak, conv](pj::shared_buffer& packet, send_done_fn, bool opening) {
        if (auto self = weak.lock())
            self->on_send(conv, packet, opening);
    };
    auto on_notify_cb = [weak](uint32_t id, ptcp_state state) {
        if (auto self = weak.lock())
            self->on_notify(id, state);
    };
    auto c = std::make_shared<ptcp>(loop_, conv, mtu_, sd_limit_, head_size_, on_send_cb, on_notify_cb, sink_);
    table_.insert(conv, c, passive);
    return c;
}

int64_t ptcp_io::new_ptcp(uint32_t conv) {
    if (state_ != running) {
        IO_LOG("conv{}, state={}", conv, int(state_));
        return kRefused;
    }
    if (table_.size() >= MAX_CONVERSATIONS) {
        IO_LOG("_ptcps.size()={}", table_.size());
        return kRefused;
    }
    if (!data_room()) {
        IO_LOG("mtu={} leaves no data room (head_size={})", mtu_, head_size_);
        return kRefused;
    }
    if (conv == 0) {
        conv = vq_ptcp::draw_conv_id([this](uint32_t id) { return table_.contains(id); });
        if (conv == 0) {
            IO_LOG("no conversation id drawn");
            return kRefused;
        }
    } else if (table_.contains(conv)) {
        // Replacing it would leave the live one sending under the same id.
        IO_LOG("conv{} in use", conv);
        return kRefused;
    }
    IO_LOG("new ptcp conv{}", conv);
    make_conversation(conv, false);
    return int64_t(conv);
}

int ptcp_io::connect(uint32_t conv) {
    std::shared_ptr<ptcp> c = running_conversation(conv, __func__);
    if (!c)
        return kRefused;
    if (c->get_state() != ptcp_state::INIT) {
        IO_LOG("_ptcps[{}]->get_state()={}", conv, state_text(c->get_state()));
        return kRefused;
    }
    return c->connect();
}

int ptcp_io::send(uint32_t conv, const uint8_t* data, uint32_t len) {
    std::shared_ptr<ptcp> c = running_conversation(conv, __func__);
    if (!c)
        return kRefused;
    const ptcp_state s = c->get_state();
    if (!vq_ptcp::state_accepts_send(s)) {
        IO_LOG("_ptcps[{}]->get_state()={}", conv, state_text(s));
        return kRefused;
    }
    return c->send(data, len, false);
}

int ptcp_io::get_data(uint32_t conv, uint8_t* buffer, uint32_t len) {
    std::shared_ptr<ptcp> c = running_conversation(conv, __func__);
    if (!c)
        return kRefused;
    const ptcp_state s = c->get_state();
    if (!vq_ptcp::state_readable(s)) {
        IO_LOG("_ptcps[{}]->get_state()={}", conv, state_text(s));
        return kRefused;
    }
    if (buffer == nullptr || len == 0) {
        // A read with no room would report "nothing left" while data waits.
        IO_LOG("conv{}, read size==0", conv);
        return kRefused;
    }
    const int n = c->engine().Recv(buffer, len);
    // The engine may have closed inside Recv (a reset arrived and all was read).
    if (n <= 0)
        c->set_state(vq_ptcp::state_after_drained_read(c->get_state()));
    return n;
}

int ptcp_io::close_ptcp(uint32_t conv, bool force) {
    std::shared_ptr<ptcp> c = running_conversation(conv, __func__);
    if (!c)
        return kRefused;
    IO_LOG("close{} {}", conv, force ? "force" : "!force");
    c->close(force);
    return 0;
}

bool ptcp_io::opens_passively(const uint8_t* data, std::size_t len) const {
    return len == CONNECT_SIZE && (data[13] & vq_ptcp::FLAG_CTL) && data[24] == PseudoTcp::CTL_CONNECT &&
           be32(data + 4) == 0 && be32(data + 8) == 0;
}

void ptcp_io::answer_stray(uint32_t conv, std::size_t len) {
    if (len <= vq_ptcp::HEADER_SIZE) {
        IO_LOG("no conv{}, state={}, len={}", conv, int(state_), len);
        return;
    }
    if (!send_fn_)
        return;
    IO_LOG("no conv{} to recv data", conv);
    pj::shared_buffer reset(std::size_t(head_size_) + vq_ptcp::HEADER_SIZE);
    if (conv != 0) {
        vq_ptcp::segment h;
        h.conv = conv;
        h.seq = 1;
        h.ack = 1;
        h.flags = vq_ptcp::FLAG_RST;
        vq_ptcp::write_header(reset.data() + head_size_, h);
    }
    send_fn fn = send_fn_;
    fn(reset, [](bool) {}, false);
}

void ptcp_io::notify_packet(const segment_list& batch) {
    if (state_ == stopped || batch.empty()) {
        IO_LOG("state = {}, pack_n={}", int(state_), batch.size());
        return;
    }
    // The owner's send function runs inside this call and may let go of the multiplexer.
    std::shared_ptr<ptcp_io> keep = weak_from_this().lock();
    const uint32_t start = loop_->clock().now_ms();
    const uint32_t previous = last_batch_ms_;
    last_batch_ms_ = start;

    vq_ptcp::segment_groups groups;
    std::size_t opened = 0, strays = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const uint8_t* data = batch[i].first;
        const std::size_t len = batch[i].second;
        if (data == nullptr || len == 0)
            continue;
        const uint32_t conv = vq_ptcp::peek_conv(data, len);
        if (table_.contains(conv)) {
            groups[conv].push_back(i);
            continue;
        }
        if (state_ == running && len >= 4 && opens_passively(data, len)) {
            if (table_.passive_count() >= MAX_PASSIVE) {
                IO_LOG("conv{} not opened: {} conversations opened passively", conv, table_.passive_count());
            } else if (!data_room()) {
                IO_LOG("conv{} not opened: mtu={} leaves no data room (head_size={})", conv, mtu_, head_size_);
            } else {
                IO_LOG("new ptcp conv{} (passive)", conv);
                ++opened;
                make_conversation(conv, true)->notify_packet(data, len);
                if (state_ == stopped)
                    return;
                continue;
            }
        }
        ++strays;
        answer_stray(conv, len);
        if (state_ == stopped)
            return;
    }

    for (const auto& group : groups) {
        if (state_ == stopped)
            break;
        std::shared_ptr<ptcp> c = find(group.first);
        if (!c)
            continue;
        vq_ptcp::deliver_share(*c, batch, group.second);
    }

    const uint32_t took = loop_->clock().now_ms() - start;
    if (took >= 6)
        IO_LOG("({},{}){} {}, tm={}-{}={}", batch.size(), groups.size(), opened, strays,
               loop_->clock().now_ms(), start, took);
    if (previous != 0 && int32_t(start - previous) > 100)
        IO_LOG("tm={}-{}={}", start, previous, start - previous);
}

void ptcp_io::on_notify(uint32_t conv, ptcp_state state) {
    if (state == ptcp_state::CLOSED) {
        if (table_.contains(conv)) {
            IO_LOG("conv{} closed", conv);
            erase(conv);
        }
        if (state_ == stopping && table_.empty())
            stop_();
    }
    if (state_ != running || !notify_fn_)
        return;
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    notify_fn fn = notify_fn_;
    loop_->post([weak, fn, conv, state]() {
        auto self = weak.lock();
        if (!self || self->state_ != running)
            return;
        // A WRITEABLE of a send that completed at once (1) may still be on its way when the
        // owner's next send returned 0: delivered then, the owner would take it for the
        // completion of that send and reuse bytes the conversation still reads. While a
        // send is pending, WRITEABLE means its completion only.
        if (state == ptcp_state::WRITEABLE) {
            const auto c = self->find(conv);
            if (c && c->send_pending())
                return;
        }
        fn(conv, state);
    });
}

void ptcp_io::on_send(uint32_t conv, pj::shared_buffer& packet, bool opening) {
    if (!send_fn_)
        return;
    send_fn fn = send_fn_;
    if (!sd_limit_) {
        fn(packet, nullptr, opening);
        return;
    }
    if (std::shared_ptr<ptcp> c = find(conv))
        c->write_started();
    vq_ptcp::write_completion done(loop_);
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    fn(packet,
       done.callback([weak, conv, packet](bool ok) {
           if (auto self = weak.lock())
               self->on_send_result(conv, ok);
       }),
       opening);
    done.owner_returned();
}

void ptcp_io::on_send_result(uint32_t conv, bool ok) {
    std::shared_ptr<ptcp> c = find(conv);
    if (!c) {
        IO_LOG("no_conv{}", conv);
        return;
    }
    const uint32_t left = c->write_done();
    if (!ok) {
        IO_LOG("conv{} send err", conv);
        c->close(true);
        return;
    }
    if (c->is_closed() || left != 0)
        return;
    // The next segment goes only when none is at the socket: a bare acknowledgement
    // written between two data segments must not let a second one start.
    const uint32_t was = c->engine().async_state();
    c->engine().set_async_state(0);
    if (was == 2)
        c->engine().attemptSend(PseudoTcp::no_ack);
}

void ptcp_io::erase(uint32_t conv) {
    std::shared_ptr<ptcp> c = table_.take(conv);
    if (!c)
        return;
    loop_->post([c = std::move(c)]() {});
}

void ptcp_io::stop(bool force) {
    if (state_ != running) {
        IO_LOG("state={}", int(state_));
        return;
    }
    std::shared_ptr<ptcp_io> keep = weak_from_this().lock();
    state_ = stopping;
    IO_LOG("stop {}", force ? "force" : "!force");
    // A close may end a conversation at once; its removal is posted.
    const std::vector<std::shared_ptr<ptcp>> all = table_.all();
    for (const std::shared_ptr<ptcp>& c : all) {
        c->close(force);
        IO_LOG("close {}", c->conv());
    }
    if (force || table_.empty())
        stop_();
}

void ptcp_io::stop_() {
    if (state_ == stopped) {
        IO_LOG("state={}", int(state_));
        return;
    }
    state_ = stopped;
    send_fn_ = nullptr;
    notify_fn_ = nullptr;
    vq_ptcp::conversation_table<ptcp>::map_type all = table_.take_all();
    for (auto& entry : all)
        entry.second->release();
    // This may run inside a conversation's own call: they are let go on the loop.
    if (!all.empty())
        loop_->post([all = std::move(all)]() {});
    IO_LOG("endof stop()");
}

} // namespace vq_ptcp_v0
