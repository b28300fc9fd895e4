#pragma once
// The first generation's pseudo-TCP multiplexer: many conversations over one datagram
// path, told apart by the conversation id. Conversations open actively (new_ptcp, then
// connect) or passively, for the peer's 28-byte connect segment; received batches are
// routed by id, stray segments that carry data are answered with a reset, outgoing
// segments go to the owner's send function and state changes to its notify function,
// always posted to the io thread, never inside a call into the multiplexer. Everything
// runs on the owner's io thread, without locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ptcp/conversation_table.h"
#include "v0/ptcp/ptcp.h"

namespace vq_ptcp_v0 {

class ptcp_io final : public std::enable_shared_from_this<ptcp_io> {
public:
    enum run_state : uint8_t { running = 0, stopping = 1, stopped = 2 };
    // Conversations at most for an active open (all of them counted), and those opened
    // passively (counted apart).
    static constexpr std::size_t MAX_CONVERSATIONS = 1024;
    static constexpr std::size_t MAX_PASSIVE = 1024;
    // The peer's connect segment that opens a conversation passively: exactly this long.
    static constexpr std::size_t CONNECT_SIZE = 28;

    // Must be held by a shared pointer (make_shared). `loop` is the owner's io thread.
    ptcp_io(std::shared_ptr<vq_ptcp::ptcp_loop> loop, uint16_t mtu, send_fn send, notify_fn notify, bool sd_limit,
            uint16_t head_size);
    ptcp_io(boost::asio::io_context& io, uint16_t mtu, send_fn send, notify_fn notify, bool sd_limit,
            uint16_t head_size);
    ~ptcp_io();
    ptcp_io(const ptcp_io&) = delete;
    ptcp_io& operator=(const ptcp_io&) = delete;

    // Where the lines of the multiplexer, its conversations and engines go (tests); by
    // default the first generation's log.
    void set_logger(log_sink sink) { sink_ = std::move(sink); }

    // Makes a conversation (`conv` 0 draws a fresh id); the id, or -1.
    int64_t new_ptcp(uint32_t conv);
    int connect(uint32_t conv);
    int send(uint32_t conv, const uint8_t* data, uint32_t len);
    // Bytes read, 0 when nothing is there, -1 refused.
    int get_data(uint32_t conv, uint8_t* buffer, uint32_t len);
    int close_ptcp(uint32_t conv, bool force);
    void notify_packet(const segment_list& batch);
    void stop(bool force);

    // Read-only views for the owner and tests.
    run_state state() const { return state_; }
    std::size_t size() const { return table_.size(); }
    std::size_t passive_count() const { return table_.passive_count(); }
    std::shared_ptr<ptcp> find(uint32_t conv) const { return table_.find(conv); }
    // The conversation, while the multiplexer runs; nullptr otherwise, logged under the caller's name.
    std::shared_ptr<ptcp> running_conversation(uint32_t conv, const char* caller);

private:
    template <class... Args>
    void log(const char* func, int line, const char* fmt, Args&&... args);
    bool data_room() const;
    std::shared_ptr<ptcp> make_conversation(uint32_t conv, bool passive);
    bool opens_passively(const uint8_t* data, std::size_t len) const;
    void answer_stray(uint32_t conv, std::size_t len);
    void on_notify(uint32_t conv, ptcp_state state);
    void on_send(uint32_t conv, pj::shared_buffer& packet, bool opening);
    void on_send_result(uint32_t conv, bool ok);
    void erase(uint32_t conv);
    void stop_();

    run_state state_ = running;
    vq_ptcp::conversation_table<ptcp> table_;
    std::shared_ptr<vq_ptcp::ptcp_loop> loop_;
    uint16_t mtu_;
    uint16_t head_size_;
    send_fn send_fn_;
    notify_fn notify_fn_;
    bool sd_limit_;
    uint32_t last_batch_ms_ = 0;
    log_sink sink_;
};

} // namespace vq_ptcp_v0
