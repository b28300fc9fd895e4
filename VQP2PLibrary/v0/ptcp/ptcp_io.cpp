/*
 * Sorts incoming datagrams to pseudo-TCP conversations by their id and passes outgoing segments to
 * the owner's send callback. A batch is first split into groups of indexes, one group per known
 * conversation; during that pass an unknown id either opens a conversation or is treated as a
 * stray. The groups are delivered afterwards. Outgoing packets carry a completion that leads back
 * to on_send_result, which decides whether the conversation may start its next segment. Callbacks
 * can stop the multiplexer in the middle of a batch, so the state is checked again after each step
 * that may run one.
 */
#include "v0/ptcp/ptcp_io.h"

#include "core/ptcp/ptcp_segment.h"
#include "v0/ptcp/ptcp_log.h"

namespace vq_ptcp_v0 {

namespace {

// Reads four bytes, highest first: 00 00 01 02 gives 258. Each cast comes before its shift,
// because a byte promoted to int and shifted by 24 could run into the sign bit.
uint32_t be32_of_v0_segment(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

#define IO_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

ptcp_io::ptcp_io(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint16_t mtu, send_fn send, notify_fn notify,
                 bool sd_limit, uint16_t head_size)
    : core(std::move(loop), mtu, std::move(notify), sd_limit, head_size), send_cb_(std::move(send)) {}

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_fn send, notify_fn notify, bool sd_limit,
                 uint16_t head_size)
    : ptcp_io(vq_ptcp::make_asio_loop(io), mtu, std::move(send), std::move(notify), sd_limit, head_size) {}

std::shared_ptr<ptcp> ptcp_io::make_conversation(uint32_t conv, bool passive) {
    // The callbacks hold a weak pointer, so a conversation does not keep the multiplexer alive,
    // and a callback that comes after its end does nothing. The completion captures the packet by
    // value and so keeps its own handle on it until the send is reported.
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    auto on_send_cb = [weak, conv](pj::shared_buffer& packet, send_done_fn, bool opening) {
        if (auto self = weak.lock())
            self->hand_out(
                conv, self->send_cb_, packet,
                [conv, packet](ptcp_io& io, bool ok) { io.on_send_result(conv, ok); }, opening);
    };
    auto on_notify_cb = [weak](uint32_t id, ptcp_state state) {
        if (auto self = weak.lock())
            self->on_notify(id, state);
    };
    auto c = std::make_shared<ptcp>(loop_, conv, mtu_, sd_limit_, head_size_, on_send_cb, on_notify_cb, sink_);
    table_.insert(conv, c, passive);
    return c;
}

int ptcp_io::connect(uint32_t conv) {
    std::shared_ptr<ptcp> c = running_conversation(conv, __func__);
    if (!c)
        return -1;
    // Only a conversation still in INIT may connect; in a later state the call is refused with -1
    // and the engine is left untouched.
    if (c->get_state() != ptcp_state::INIT) {
        IO_LOG("_ptcps[{}]->get_state()={}", conv, state_text(c->get_state()));
        return -1;
    }
    return c->connect();
}

// The length test must stay first: it guarantees that the reads at offsets 13 and 24, and of the
// two words at 4 and 8, lie inside the 28 bytes. Both words must be zero for a segment to count as
// an opening one.
bool ptcp_io::opens_passively(const uint8_t* data, std::size_t len) const {
    return len == CONNECT_SIZE && (data[13] & vq_ptcp::FLAG_CTL) && data[24] == PseudoTcp::CTL_CONNECT &&
           be32_of_v0_segment(data + 4) == 0 && be32_of_v0_segment(data + 8) == 0;
}

void ptcp_io::answer_stray(uint32_t conv, std::size_t len) {
    // A bare header gets no answer. The reset sent below is itself a bare header, so two ends that
    // both lack the conversation cannot keep answering each other.
    if (len <= vq_ptcp::HEADER_SIZE) {
        IO_LOG("no conv{}, state={}, len={}", conv, int(state_), len);
        return;
    }
    if (!send_cb_)
        return;
    IO_LOG("no conv{} to recv data", conv);
    // The first head_size_ bytes are left free in front of the header: with a head size of 8, the
    // segment header starts at byte 8.
    pj::shared_buffer reset(std::size_t(head_size_) + vq_ptcp::HEADER_SIZE);
    if (conv != 0) {
        vq_ptcp::segment h;
        h.conv = conv;
        h.seq = 1;
        h.ack = 1;
        h.flags = vq_ptcp::FLAG_RST;
        vq_ptcp::write_header(reset.data() + head_size_, h);
    }
    send_cb_(reset, [](bool) {}, false);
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
        // Only the index is noted here, so the bytes stay in the caller's batch until the groups
        // are delivered below.
        if (table_.contains(conv)) {
            groups[conv].push_back(i);
            continue;
        }
        // New conversations open only while running, though known ones are still served in any
        // state but stopped. A connect refused for the passive limit or for missing data room
        // falls through and is handled as a stray.
        if (state_ == running && len >= 4 && opens_passively(data, len)) {
            if (table_.passive_count() >= MAX_PASSIVE) {
                IO_LOG("conv{} not opened: {} conversations opened passively", conv, table_.passive_count());
            } else if (!data_room()) {
                IO_LOG("conv{} not opened: mtu={} leaves no data room (head_size={})", conv, mtu_, head_size_);
            } else {
                IO_LOG("new ptcp conv{} (passive)", conv);
                ++opened;
                // The connect is delivered at once, ahead of the grouped segments; later segments
                // of this batch with the same id then find the conversation in the table.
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
        // Looked up again, since a callback run earlier in this batch may have removed the
        // conversation after its segments were grouped.
        std::shared_ptr<ptcp> c = find(group.first);
        if (!c)
            continue;
        vq_ptcp::deliver_share(*c, batch, group.second);
    }

    const uint32_t took = loop_->clock().now_ms() - start;
    if (took >= 6)
        IO_LOG("({},{}){} {}, tm={}-{}={}", batch.size(), groups.size(), opened, strays,
               loop_->clock().now_ms(), start, took);
    // The signed difference stays right when the millisecond clock wraps: start 20 after previous
    // 4294967286 gives 30. A previous of 0 stands for no earlier batch.
    if (previous != 0 && int32_t(start - previous) > 100)
        IO_LOG("tm={}-{}={}", start, previous, start - previous);
}

void ptcp_io::on_send_result(uint32_t conv, bool ok) {
    uint32_t left = 0;
    std::shared_ptr<ptcp> c = settle_write(conv, ok, left);
    if (!c || left != 0)
        return;
    // The next segment goes only when none is at the socket: a bare acknowledgement
    // written between two data segments must not let a second one start.
    const uint32_t was = c->engine().async_state();
    // The state is read and cleared before attemptSend, because clearing it afterwards would wipe
    // any state the new send sets. Only an old state of 2 leads to another attempt.
    c->engine().set_async_state(0);
    if (was == 2)
        c->engine().attemptSend(PseudoTcp::no_ack);
}

} // namespace vq_ptcp_v0
