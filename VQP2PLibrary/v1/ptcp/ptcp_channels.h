// The reliable channels one punched path carries: one pseudo-TCP conversation per local
// connection over the path's multiplexer. The set keeps each channel's record (its ids,
// the first message, the send queue handed to the engine one buffer at a time, the bytes
// read from the engine cut into frames, and the cache that holds the device's frames while
// a connection moves over from the relay), acts on the engine's state events and reports
// channel events to its owner, the punch session, through ptcp_channel_owner.
//
// Frames from the device are v1 frames: 0x01 data for the local connection, 0x0E the
// device's answer to a change request; anything else, a frame announcing 16 MiB or more,
// or an empty data frame closes that channel only.
//
// Bounds: a channel's send queue has a high-water mark (kQueueHighWater): above it the
// owner is told to stop the connection's reading, below it to resume; while the
// connection's own queue towards the application is over its mark, the engine is not
// read (its window closes, so the device waits) until the owner resumes, and a close from
// the device meanwhile waits until the frames already read have gone on; the switch cache
// takes frames while it holds less than kSwitchCacheMark, then the engine is not read
// until the relay's end lets the cache go (a slow application can hold the relay's last
// bytes back for long, and the device must wait meanwhile, not overflow the cache); a
// frame that would take the cache past kSwitchCacheCap, or a switch not ended within
// switch_timeout, has the channel reported failed and closed. The send queue and the
// switch cache count the memory their buffers hold, and a small frame joins the buffer
// before it where it fits (core/common/queue_memory.h). The buffer handed to the engine
// stays alive and unchanged until the engine reports it queued (the next writable event).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "v1/common/buffer.h"
#include "v1/common/log.h"
#include "v1/ptcp/ptcp_io.h"

namespace vq_p2p_v1 {

using buffer_queue = std::deque<buffer>;

// The next channel id of the process: 1, 2, 3, ... across all paths (0 is skipped).
std::uint32_t global_ptcp_seq();

struct ptcp_channel {
    std::uint64_t conn_id = 0;
    std::uint32_t ptcp_id = 0;
    void* user_data = nullptr;
    std::string task_name;
    bool switching = false;
    bool change_ack = false;
    bool first_sent = false;
    bool readable = false;
    bool writable = false;
    std::deque<buffer> send_queue;
    std::uint64_t queued_bytes = 0;
    bool reader_blocked = false;
    // The connection's queue towards the application is full: the engine is not read.
    bool app_paused = false;
    // The switch cache reached its mark: the engine is not read until the relay's end.
    bool switch_held = false;
    buffer current;
    buffer recv;
    std::deque<buffer> switch_cache;
    std::uint64_t cached_bytes = 0;
    std::string text;
    // The device's close, held until the switch ends or the frames read before it went on.
    std::string close_reason;
    std::unique_ptr<boost::asio::steady_timer> switch_timer;
};

class ptcp_channel_owner {
public:
    virtual ~ptcp_channel_owner() = default;
    // A channel event for the manager (1 opened, 2 closed or failed, 4 change ack): -23
    // when the owner has stopped, -1 without manager, else the manager's answer.
    virtual int notify_channel(std::uint64_t conn_id, std::uint32_t ptcp_id, void* user, std::uint32_t value,
                               const char* msg) = 0;
    // The channel's first message (protocol select, then the change request or the
    // connection's cached bytes) and the connection's control text.
    virtual int first_message(ptcp_channel& channel, buffer_queue& out, std::string& text) = 0;
    // A whole 0x01 frame for the channel's connection: 0, or -1 (no connection, empty).
    virtual int input_frame(ptcp_channel& channel, const unsigned char* frame, std::size_t size) = 0;
    // The first channel sent its first message (true) or the last closed by an event.
    virtual void business_timers(bool on) = 0;
    // The channel is gone: the owner lets go of what it keeps for the connection.
    virtual void channel_closed(std::uint64_t conn_id) = 0;
    // The channel's send queue passed its high-water mark (true) or fell under it.
    virtual void reader_blocked(ptcp_channel& channel, bool blocked) = 0;
    // Asked before a data frame goes to the connection: true when its queue towards the
    // application is over its mark; the owner then calls resume_app_data once it drained.
    virtual bool hold_app_data(ptcp_channel& channel)
    {
        (void)channel;
        return false;
    }
    virtual bool owner_running() const = 0;
};

class ptcp_channels {
public:
    static constexpr std::uint8_t kData = 0x01;
    static constexpr std::uint8_t kChangeAck = 0x0E;
    static constexpr std::uint64_t kQueueHighWater = 1u << 20;
    static constexpr std::uint64_t kSwitchCacheMark = 1u << 20;
    static constexpr std::uint64_t kSwitchCacheCap = 4u << 20;

    ptcp_channels(boost::asio::io_context& io, ptcp_channel_owner& owner, std::string tag);
    ~ptcp_channels();

    void set_ptcp(std::shared_ptr<vq_ptcp::ptcp_io> ptcp) { ptcp_ = std::move(ptcp); }
    const std::shared_ptr<vq_ptcp::ptcp_io>& ptcp() const { return ptcp_; }
    void set_tag(std::string tag) { tag_ = std::move(tag); }
    // A switch not completed within this time fails its channel.
    std::chrono::milliseconds switch_timeout{15000};

    // Opens a channel for the connection: 0, or -1 (no multiplexer, engine refused).
    int open(std::uint64_t conn_id, void* user, bool switching, const std::string& task_name, const char* msg);
    // The manager's close: no event. 0, or -1 (unknown id, engine failure).
    int close(const char* msg, std::uint64_t conn_id);
    // Closes every channel (the path ends).
    void close_all(const char* msg);
    // The engine's state event (by_self false) or the set's own close (true).
    void on_state(std::uint32_t ptcp_id, vq_ptcp::ptcp_state state, bool by_self);
    // The connection's bytes, queued behind the first message.
    int send(std::uint64_t conn_id, buffer_queue&& frames);
    // The relay has confirmed its end: the cached frames go out in order, then a held close.
    void stop_cache_msg(std::uint64_t conn_id);
    // The connection's queue towards the application fell under its mark: the frames
    // read meanwhile go on, then the engine is read again.
    void resume_app_data(std::uint64_t conn_id);

    ptcp_channel* find(std::uint64_t conn_id);
    std::uint64_t conn_of(std::uint32_t ptcp_id) const;
    std::size_t size() const { return channels_.size(); }

private:
    template <class... Args>
    void log(spdlog::level::level_enum level, const char* format, Args&&... args) const;
    int notify(ptcp_channel& ch, std::uint32_t value, const char* msg);
    void remove(std::uint64_t conn_id);
    int send_app_data(ptcp_channel& ch, bool force);
    int get_app_data(ptcp_channel& ch);
    int read_frames(ptcp_channel& ch);
    int dispatch(ptcp_channel& ch, const unsigned char* frame, std::size_t size);
    int cache(ptcp_channel& ch, const unsigned char* frame, std::size_t size);
    void first_message_sent(ptcp_channel& ch);
    void update_reader(ptcp_channel& ch);
    void arm_switch_timer(ptcp_channel& ch);
    void close_by_self(ptcp_channel& ch);

    boost::asio::io_context& io_;
    ptcp_channel_owner& owner_;
    std::string tag_;
    std::shared_ptr<vq_ptcp::ptcp_io> ptcp_;
    std::map<std::uint64_t, std::unique_ptr<ptcp_channel>> channels_;
    std::map<std::uint32_t, std::uint64_t> by_ptcp_;
    // Buffers the engine may still read from after their channel went, until it closes.
    std::map<std::uint32_t, buffer> retired_;
    bool business_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vq_p2p_v1
