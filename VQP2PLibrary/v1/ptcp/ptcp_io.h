#pragma once
// The pseudo-TCP multiplexer: many reliable byte streams (conversations, told apart by
// `conv`) over one datagram path, on the shared multiplexer (core/ptcp/mux_core.h). Its
// own: an active open connects at once, a passive one opens on the first segment of an
// unknown conversation that carries data from sequence 0, received batches are routed by
// `conv`, and the zero-copy mode hands segment lists and nodata notices to the owner.
// Everything runs on the owner's io thread, without locks; the owner's notify and nodata
// callbacks always run as tasks posted to that thread, never inside a call into the
// multiplexer, in the order the engines produced the events.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/ptcp/mux_core.h"
#include "v1/ptcp/ptcp.h"

namespace vq_ptcp {

class ptcp_io final : public mux_core<ptcp_io, ptcp>, public std::enable_shared_from_this<ptcp_io> {
    using core = mux_core<ptcp_io, ptcp>;
    friend core;

public:
    // Must be held by a shared pointer (make_shared). `loop` is the owner's io thread.
    ptcp_io(std::shared_ptr<ptcp_loop> loop, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
            uint16_t head_size, bool zero_copy);
    ptcp_io(boost::asio::io_context& io, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
            uint16_t head_size, bool zero_copy);

    // The owner's send functions, assigned after construction.
    void set_send_cb(send_fn fn) { send_cb_ = std::move(fn); }
    void set_send0_cb(send0_fn fn) { send0_cb_ = std::move(fn); }

    // Opens a conversation actively; `conv` 0 draws a fresh id. The id, or -1.
    int64_t new_ptcp(uint32_t conv);
    void notify_packet(const segment_list& batch);
    // The copying send only (-1 in the zero-copy mode).
    int send(uint32_t conv, const uint8_t* data, uint32_t len);

    // Batches handed in (owners hand one per receive).
    uint64_t batches() const { return batches_; }

private:
    static constexpr int EMPTY_READ_RESULT = -2;
    static constexpr const char* ID_IN_USE_LOG = "conv{} has been started";
    static constexpr bool NOTICES_END_WITH_RUN = false;
    void drop_send_callbacks() {
        send_cb_ = nullptr;
        send0_cb_ = nullptr;
    }

    std::shared_ptr<ptcp> make_conversation(uint32_t conv, bool passive);
    bool try_passive_open(uint32_t conv, const uint8_t* data, std::size_t len);
    void on_nodata(uint32_t conv);
    void on_send_result(uint32_t conv, bool ok, bool zero_copy, bool ack_only);

    uint64_t batches_ = 0;
    shared_callback<send_fn> send_cb_;
    shared_callback<send0_fn> send0_cb_;
    nodata_fn nodata_cb_;
    bool zero_copy_;
};

} // namespace vq_ptcp
