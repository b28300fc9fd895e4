#pragma once
// The pseudo-TCP multiplexer: many reliable byte streams (conversations, told apart by
// `conv`) over one datagram path. It opens conversations actively and passively, routes
// received batches by `conv`, hands outgoing segments to the owner and closes and stops
// conversations. Everything runs on the owner's io thread, without locks; the owner's
// notify and nodata callbacks always run as tasks posted to that thread, never inside a
// call into the multiplexer, in the order the engines produced the events.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ptcp/conv_id.h"
#include "core/ptcp/conversation_table.h"
#include "v1/ptcp/ptcp.h"

namespace vq_ptcp {

class ptcp_io final : public std::enable_shared_from_this<ptcp_io> {
public:
    enum run_state : uint8_t { running = 0, stopping = 1, stopped = 2 };
    // Conversations at most: all of them for an active open, and those opened passively.
    static constexpr std::size_t MAX_CONVERSATIONS = 1024;
    static constexpr std::size_t MAX_PASSIVE = 1024;

    // Must be held by a shared pointer (make_shared). `loop` is the owner's io thread.
    ptcp_io(std::shared_ptr<ptcp_loop> loop, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
            uint16_t head_size, bool zero_copy);
    ptcp_io(boost::asio::io_context& io, uint16_t mtu, notify_fn notify, nodata_fn nodata, bool sd_limit,
            uint16_t head_size, bool zero_copy);
    ~ptcp_io();
    ptcp_io(const ptcp_io&) = delete;
    ptcp_io& operator=(const ptcp_io&) = delete;

    // The owner's send functions, assigned after construction.
    void set_send_cb(send_fn fn) { send_cb_ = std::move(fn); }
    void set_send0_cb(send0_fn fn) { send0_cb_ = std::move(fn); }
    // Where the lines of the multiplexer, its conversations and engines go (tests); by
    // default the second generation's log.
    void set_logger(log_sink sink) { sink_ = std::move(sink); }

    // Opens a conversation actively; `conv` 0 draws a fresh id. The id, or -1.
    int64_t new_ptcp(uint32_t conv);
    int close_ptcp(uint32_t conv, bool force);
    void notify_packet(const segment_list& batch);
    int send(uint32_t conv, const uint8_t* data, uint32_t len);
    // Bytes read, 0 when nothing is there, -1 refused, -2 for a read of length 0.
    int get_data(uint32_t conv, uint8_t* buffer, uint32_t len);
    void stop(bool force);

    // Read-only views for the owner and tests.
    run_state state() const { return state_; }
    std::size_t size() const { return table_.size(); }
    std::size_t passive_count() const { return table_.passive_count(); }
    std::shared_ptr<ptcp> find(uint32_t conv) const { return table_.find(conv); }
    std::vector<uint32_t> ids() const { return table_.ids(); }
    // Batches handed in (owners hand one per receive).
    uint64_t batches() const { return batches_; }

private:
    template <class... Args>
    void log(const char* func, int line, const char* fmt, Args&&... args);
    std::shared_ptr<ptcp> make_conversation(uint32_t conv, bool passive);
    bool data_room() const;
    bool try_passive_open(uint32_t conv, const uint8_t* data, std::size_t len);
    void on_notify(uint32_t conv, ptcp_state event);
    void on_nodata(uint32_t conv);
    void on_send(uint32_t conv, pj::shared_buffer& packet);
    void on_send_0cp(uint32_t conv, std::list<packet_buffer>& packets, bool ack_only);
    void on_send_result(uint32_t conv, bool ok, bool zero_copy, bool ack_only);
    void close_failed(uint32_t conv);
    void stop_();
    void erase(uint32_t conv);

    run_state state_ = running;
    conversation_table<ptcp> table_;
    uint64_t batches_ = 0;
    std::shared_ptr<ptcp_loop> loop_;
    uint16_t mtu_;
    uint16_t head_size_;
    send_fn send_cb_;
    send0_fn send0_cb_;
    notify_fn notify_cb_;
    nodata_fn nodata_cb_;
    bool sd_limit_;
    bool zero_copy_;
    log_sink sink_;
};

} // namespace vq_ptcp
