// Second-generation socket clients for tests that record what their session hooks see:
// statuses with the tick they came at, heartbeat ticks, stream bytes, datagrams with
// their senders, batch calls split into records. Answers are set before start. Hooks run
// on the io thread; the accessors lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/datagram_batch.h"
#include "v1/common/io_context_pool.h"
#include "v1/net/client_net.h"

namespace p2ptest {

struct V1Datagram {
    std::string sender;  // "ip:port"
    std::string bytes;
};

inline vq_p2p_v1::io_context& V1Loop()
{
    return vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
}

// `f`'s result, computed on that loop while the caller waits.
template <class T>
T OnLoop(const std::function<T()>& f)
{
    T out{};
    V1Loop().sync_post([&] { out = f(); });
    return out;
}

// Runs `f` on that loop while the caller waits.
inline void OnLoopDo(const std::function<void()>& f)
{
    V1Loop().sync_post(f);
}

template <class Protocol>
class RecordingClientNet : public vq_p2p_v1::client_net<Protocol> {
    using base = vq_p2p_v1::client_net<Protocol>;

    template <class F>
    auto locked(F f) const -> decltype(f())
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        return f();
    }

public:
    explicit RecordingClientNet(const std::string& did = "test-did")
        : base(V1Loop(), did, "test_client", {}, 0, true)
    {
    }

    // Answers, before start.
    std::string first_message;
    std::string heart_beat = "HB";
    int packer_answer = 0;
    int heart_beat_answer = 0;
    int unpacker_answer = 0;
    // Consume what arrived (stream) and say a frame was got.
    bool consume = true;
    bool report_got = true;

    // Every time-out scaled to `tick`: 15, 10 and 25 ticks as with the 1 s tick.
    void shorten(std::chrono::milliseconds t)
    {
        this->tick = t;
        this->conn_timeout = static_cast<std::uint32_t>(15 * t.count());
        this->heartbeat_interval = static_cast<std::uint32_t>(10 * t.count());
        this->recv_timeout = static_cast<std::uint32_t>(25 * t.count());
    }

    // Queues frames on the io thread with send_in_loop; `desc` labels each.
    void queue(const std::vector<std::string>& frames, const std::string& desc = "",
               const boost::asio::ip::udp::endpoint& to = {})
    {
        auto self = this->template shared_as<RecordingClientNet>();
        this->context().sync_post([self, frames, desc, to] {
            for (const std::string& f : frames) {
                vq_p2p_v1::buffer b;
                b.append(f.data(), f.size());
                b.set_desc(desc);
                b.set_endpoint(to);
                self->send_in_loop(std::move(b));
            }
        });
    }
    // Runs `f` on the io thread and waits.
    void on_loop(const std::function<void()>& f) { this->context().sync_post(f); }
    // The socket's descriptor, for options a test sets or reads on the io thread.
    int native_handle_for_test() { return this->socket_.is_open() ? this->socket_.native_handle() : -1; }
    std::uint16_t bound_port()
    {
        std::uint16_t p = 0;
        on_loop([&] { p = this->local_port; });
        return p;
    }

    std::vector<int> statuses() const { return locked([this] { return statuses_; }); }
    std::vector<int> status_ticks() const { return locked([this] { return status_ticks_; }); }
    std::vector<int> heart_beat_ticks() const { return locked([this] { return heart_beat_ticks_; }); }
    std::string received() const { return locked([this] { return received_; }); }
    std::size_t received_size() const { return locked([this] { return received_size_; }); }
    std::vector<V1Datagram> singles() const { return locked([this] { return singles_; }); }
    std::vector<std::vector<V1Datagram>> batches() const { return locked([this] { return batches_; }); }
    int count(vq_p2p_v1::client_status s) const
    {
        return locked([&] { return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), int(s))); });
    }
    std::function<void(const unsigned char*, std::size_t)> on_bytes;

protected:
    int handle_net_status(vq_p2p_v1::client_status s) override
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        statuses_.push_back(int(s));
        status_ticks_.push_back(tick_now());
        return 0;
    }
    int packer(vq_p2p_v1::buffer& buf) override
    {
        if (packer_answer != 0)
            return packer_answer;
        buf.append(first_message.data(), first_message.size());
        return 0;
    }
    int packer_heart_beat(vq_p2p_v1::buffer& buf) override
    {
        {
            std::lock_guard<std::mutex> lock(record_mutex_);
            heart_beat_ticks_.push_back(tick_now());
        }
        if (heart_beat_answer != 0)
            return heart_beat_answer;
        buf.append(heart_beat.data(), heart_beat.size());
        return 0;
    }
    int unpacker(vq_p2p_v1::buffer& buf, bool& got) override
    {
        if (unpacker_answer != 0)
            return unpacker_answer;
        if (!consume)
            return 0;
        const auto n = buf.readable_bytes();
        if (on_bytes)
            on_bytes(buf.read_begin(), n);
        {
            std::lock_guard<std::mutex> lock(record_mutex_);
            received_size_ += n;
            if (!on_bytes)
                received_.append(reinterpret_cast<const char*>(buf.read_begin()), n);
        }
        buf.update_read_index(n);
        got = report_got;
        return 0;
    }
    int unpacker(vq_p2p_v1::buffer& buf, bool& got, const boost::asio::ip::udp::endpoint& from) override
    {
        if (unpacker_answer != 0)
            return unpacker_answer;
        V1Datagram d{from.address().to_string() + ":" + std::to_string(from.port()),
                     std::string(reinterpret_cast<const char*>(buf.read_begin()), buf.readable_bytes())};
        buf.update_read_index(buf.readable_bytes());
        std::lock_guard<std::mutex> lock(record_mutex_);
        singles_.push_back(std::move(d));
        got = report_got;
        return 0;
    }
    int unpacker_buffers(vq_p2p_v1::buffer& buf, bool& got) override
    {
        if (unpacker_answer != 0)
            return unpacker_answer;
        std::vector<V1Datagram> batch;
        vq_p2p::batch_record r;
        std::size_t used = 0;
        while (vq_p2p::read_batch_record(buf.read_begin(), buf.readable_bytes(), r, used)) {
            batch.push_back({r.sender.address().to_string() + ":" + std::to_string(r.sender.port()),
                             std::string(reinterpret_cast<const char*>(r.data), r.size)});
            buf.update_read_index(used);
        }
        std::lock_guard<std::mutex> lock(record_mutex_);
        batches_.push_back(std::move(batch));
        got = report_got;
        return 0;
    }

private:
    // The tick count since start: the heartbeat clock of the client.
    int tick_now() const
    {
        const auto t = this->tick.count();
        return t > 0 ? static_cast<int>(this->heartbeat_elapsed / t) : 0;
    }

    mutable std::mutex record_mutex_;
    std::vector<int> statuses_;
    std::vector<int> status_ticks_;
    std::vector<int> heart_beat_ticks_;
    std::string received_;
    std::size_t received_size_ = 0;
    std::vector<V1Datagram> singles_;
    std::vector<std::vector<V1Datagram>> batches_;
};

using RecordingTcpClientV1 = RecordingClientNet<vq_p2p_v1::tcp>;
using RecordingUdpClientV1 = RecordingClientNet<vq_p2p_v1::udp>;

} // namespace p2ptest
