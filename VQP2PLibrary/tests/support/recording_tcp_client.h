// A TCP client for tests that records what its derived-session hooks see: every status
// (with the supervision tick it came at), every unpacker call's unread bytes, heartbeat
// ticks, stops. Its answers are set before start. The hooks run on the io thread; the
// test reads through the accessors, which lock.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "v0/net/tcp_client.h"

namespace p2ptest {

class RecordingTcpClient : public vq_p2p::tcp_client {
private:
    template <class F>
    auto locked(F f) const -> decltype(f())
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        return f();
    }

public:
    using tcp_client::tcp_client;

    // Answers and behaviour, before start.
    std::string first_message;
    bool mark_heart_beats = true;
    int packer_answer = 0;
    vq_p2p::connect_status refuse_status = vq_p2p::net_uninitialized;
    // Decides how many unread bytes to consume (or returns non-zero to fail through
    // `unpacker_answer`); by default everything.
    std::function<std::size_t(const std::string& unread)> consume;
    int unpacker_answer = 0;
    // Called with every consumed chunk (for streams too large to keep).
    std::function<void(const unsigned char*, std::size_t)> on_bytes;

    // Reaching into the client's members, as a derived session does.
    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }
    void set_heart_beat_on(bool on) { heart_beat_on_ = on; }
    void set_no_read_timeout(bool on) { no_read_timeout_ = on; }
    void set_recv_buffer_limit(std::uint64_t n) { recv_buffer_limit_ = n; }
    void set_send_queue_cap(std::uint64_t n) { send_budget_.set_cap(n); }
    void set_start_timeout(std::uint32_t s) { start_timeout_ = s; }
    bool force_closed() const { return force_closed_by_server.load(); }
    std::uint32_t connect_timeout() const { return connect_timeout_; }
    std::uint32_t start_timeout() const { return start_timeout_; }
    std::uint32_t read_timeout() const { return read_timeout_; }
    std::uint32_t heart_beat_timeout() const { return heart_beat_timeout_; }
    // Posts a task that queues the buffers with send_in_loop on the io thread.
    int queue_in_loop(std::vector<std::string> parts)
    {
        auto self = std::static_pointer_cast<RecordingTcpClient>(shared_from_this());
        return io_service_.sync_post([self, parts] {
            for (const std::string& p : parts) {
                vq_p2p::buffer b;
                b.append(p.data(), p.size());
                self->send_in_loop(std::move(b));
            }
        });
    }

    std::vector<int> statuses() const { return locked([this] { return statuses_; }); }
    std::vector<std::uint64_t> status_ticks() const { return locked([this] { return status_ticks_; }); }
    std::vector<std::uint64_t> heart_beat_ticks() const { return locked([this] { return heart_beat_ticks_; }); }
    std::vector<std::string> unpacker_views() const { return locked([this] { return views_; }); }
    std::string received() const { return locked([this] { return received_; }); }
    std::size_t received_size() const { return locked([this] { return received_size_; }); }
    int closed_count() const
    {
        return locked([this] { return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), 8)); });
    }
    int clear_count() const { return locked([this] { return clears_; }); }
    int packer_calls() const { return locked([this] { return packer_calls_; }); }
    void clear_record()
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        statuses_.clear();
        status_ticks_.clear();
        heart_beat_ticks_.clear();
        views_.clear();
        received_.clear();
        received_size_ = 0;
        clears_ = 0;
        packer_calls_ = 0;
    }

protected:
    int packer(vq_p2p::buffer& buf) override
    {
        {
            std::lock_guard<std::mutex> lock(record_mutex_);
            ++packer_calls_;
        }
        if (packer_answer != 0)
            return packer_answer;
        buf.append(first_message.data(), first_message.size());
        return 0;
    }
    int unpacker(vq_p2p::buffer& buf) override
    {
        const std::string unread(reinterpret_cast<const char*>(buf.read_begin()), buf.readable_bytes());
        std::size_t take = consume ? consume(unread) : unread.size();
        take = std::min(take, unread.size());
        {
            std::lock_guard<std::mutex> lock(record_mutex_);
            if (views_.size() < 64 && unread.size() < 4096)
                views_.push_back(unread);
            if (received_.size() < (1u << 20))
                received_.append(unread, 0, take);
            received_size_ += take;
        }
        if (on_bytes && take)
            on_bytes(buf.read_begin(), take);
        buf.update_read_index(take);
        return unpacker_answer;
    }
    int packer_heart_beat(vq_p2p::buffer& buf) override
    {
        {
            std::lock_guard<std::mutex> lock(record_mutex_);
            heart_beat_ticks_.push_back(supervision_ticks_);
        }
        buf.append("HB", 2);
        buf.set_heart_beat(mark_heart_beats);
        return 0;
    }
    int handle_connect_status(vq_p2p::connect_status status) override
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        statuses_.push_back(status);
        status_ticks_.push_back(supervision_ticks_);
        return status == refuse_status ? 1 : 0;
    }
    void sub_clear_all() override
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        ++clears_;
    }

private:
    mutable std::mutex record_mutex_;
    std::vector<int> statuses_;
    std::vector<std::uint64_t> status_ticks_;
    std::vector<std::uint64_t> heart_beat_ticks_;
    std::vector<std::string> views_;
    std::string received_;
    std::size_t received_size_ = 0;
    int clears_ = 0;
    int packer_calls_ = 0;
};

} // namespace p2ptest
