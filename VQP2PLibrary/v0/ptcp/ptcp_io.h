#pragma once
// The first generation's pseudo-TCP multiplexer: many conversations over one datagram
// path, told apart by the conversation id, on the shared multiplexer
// (core/ptcp/mux_core.h). Its own: conversations open actively (new_ptcp, then connect)
// or passively, for the peer's 28-byte connect segment; received batches are routed by
// id and stray segments that carry data are answered with a reset. Everything runs on
// the owner's io thread, without locks.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/ptcp/mux_core.h"
#include "v0/ptcp/ptcp.h"

namespace vq_ptcp_v0 {

class ptcp_io final : public vq_ptcp::mux_core<ptcp_io, ptcp>, public std::enable_shared_from_this<ptcp_io> {
    using core = vq_ptcp::mux_core<ptcp_io, ptcp>;
    friend core;

public:
    // The peer's connect segment that opens a conversation passively: exactly this long.
    static constexpr std::size_t CONNECT_SIZE = 28;

    // Must be held by a shared pointer (make_shared). `loop` is the owner's io thread.
    ptcp_io(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint16_t mtu, send_fn send, notify_fn notify, bool sd_limit,
            uint16_t head_size);
    ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_fn send, notify_fn notify, bool sd_limit,
            uint16_t head_size);

    int connect(uint32_t conv);
    void notify_packet(const segment_list& batch);

private:
    static constexpr int EMPTY_READ_RESULT = -1;
    static constexpr const char* ID_IN_USE_LOG = "conv{} in use";
    static constexpr bool NOTICES_END_WITH_RUN = true;
    void drop_send_callbacks() { send_cb_ = nullptr; }

    std::shared_ptr<ptcp> make_conversation(uint32_t conv, bool passive);
    bool opens_passively(const uint8_t* data, std::size_t len) const;
    void answer_stray(uint32_t conv, std::size_t len);
    void on_send_result(uint32_t conv, bool ok);

    vq_ptcp::shared_callback<send_fn> send_cb_;
    uint32_t last_batch_ms_ = 0;
};

} // namespace vq_ptcp_v0
