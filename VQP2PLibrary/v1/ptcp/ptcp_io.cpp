/*
 * Hangs each engine's callbacks on a weak pointer to the multiplexer, so an engine that outlives
 * it calls into nothing. Incoming batches are split by conversation, may open one, and go to its
 * engine. Outgoing packets pass through hand_out to the owner's send function, and each result
 * comes back to on_send_result, which lets the engine go on. zero_copy_, set at construction,
 * picks which of the two send routes a new conversation is wired to.
 */
#include "v1/ptcp/ptcp_io.h"

#include "core/ptcp/ptcp_segment.h"

namespace vq_ptcp {

namespace {

// Most significant byte first: the bytes 00 00 01 02 read as 258. The caller must have checked
// that four bytes are there.
uint32_t be32_of_v1_segment(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

#define IO_LOG(...) log(__func__, __LINE__, __VA_ARGS__)

ptcp_io::ptcp_io(std::shared_ptr<ptcp_loop> loop, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
                 uint16_t head_size, bool zero_copy)
    : core(std::move(loop), mtu, std::move(notify), sd_limit, head_size),
      nodata_cb_(std::move(nodata)),
      zero_copy_(zero_copy) {}

ptcp_io::ptcp_io(boost::asio::io_context& io, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
                 uint16_t head_size, bool zero_copy)
    : ptcp_io(make_asio_loop(io), mtu, std::move(notify), std::move(nodata), sd_limit, head_size, zero_copy) {}

std::shared_ptr<ptcp> ptcp_io::make_conversation(uint32_t conv, bool passive) {
    // A strong capture would let the conversations in the table keep the multiplexer itself alive.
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
                self->hand_out(
                    conv, self->send0_cb_, packets,
                    [conv, ack_only](ptcp_io& io, bool ok) { io.on_send_result(conv, ok, true, ack_only); },
                    ack_only);
        });
    } else {
        c->set_send_cb([weak, conv](pj::shared_buffer& packet, send_done_fn) {
            // The result handler captures `packet` too, so it lives until the result has been
            // dealt with.
            if (auto self = weak.lock())
                self->hand_out(conv, self->send_cb_, packet,
                               [conv, packet](ptcp_io& io, bool ok) { io.on_send_result(conv, ok, false, false); });
        });
    }
    return c;
}

int64_t ptcp_io::new_ptcp(uint32_t conv) {
    const int64_t id = core::new_ptcp(conv);
    if (id < 0)
        return id;
    // Looked up by the returned id, not by `conv`: the caller may have passed 0 and been given a
    // drawn id.
    if (find(uint32_t(id))->engine().Connect() != 0)
        IO_LOG("connect err");
    return id;
}

// True only when a conversation was created. On false nothing was added to the table, so the
// caller can try the next segment.
bool ptcp_io::try_passive_open(uint32_t conv, const uint8_t* data, std::size_t len) {
    // An opening segment: more than a header, sequence and acknowledgement both 0.
    if (len <= HEADER_SIZE || be32_of_v1_segment(data + 4) != 0 || be32_of_v1_segment(data + 8) != 0)
        return false;
    // Bounds how many conversations the other side's segments alone can create here.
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
    // Counted after the check above, so empty batches and those arriving once stopped are left
    // out.
    ++batches_;
    // The owner's send function runs inside this call and may let go of the multiplexer.
    std::shared_ptr<ptcp_io> keep = weak_from_this().lock();
    const segment_groups groups = group_by_conv(batch);
    for (const auto& group : groups) {
        // A send function run for an earlier group may have stopped the multiplexer, so the state
        // is checked again before each group.
        if (state_ == stopped)
            break;
        const uint32_t conv = group.first;
        const std::vector<std::size_t>& idx = group.second;
        std::shared_ptr<ptcp> c = find(conv);
        // Position in `idx` where delivery starts. For a known conversation it stays 0; if the
        // first two segments of an unknown one open nothing and the third does, it is 2 and the
        // opening segment is itself delivered.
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
    return core::send(conv, data, len);
}

void ptcp_io::on_nodata(uint32_t conv) {
    if (state_ == stopped) {
        IO_LOG("state={}", int(state_));
        return;
    }
    if (!nodata_cb_)
        return;
    // The posted task owns a copy of the callback and calls it only if the multiplexer still
    // exists when the task runs.
    std::weak_ptr<ptcp_io> weak = weak_from_this();
    nodata_fn fn = nodata_cb_;
    loop_->post([weak, fn, conv]() {
        if (weak.lock())
            fn(conv);
    });
}

void ptcp_io::on_send_result(uint32_t conv, bool ok, bool zero_copy, bool ack_only) {
    uint32_t left = 0;
    // Settles the write first, since `left`, the writes still outstanding, decides below whether
    // the engine may go on. Without a conversation there is no engine to tell.
    std::shared_ptr<ptcp> c = settle_write(conv, ok, left);
    if (!c)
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
