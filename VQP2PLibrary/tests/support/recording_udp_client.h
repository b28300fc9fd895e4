// A UDP client for tests that records what its subclass hooks see: statuses, every single
// datagram with its sender, every batch call split into its records. The hooks run on the
// io thread; the accessors lock.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "core/common/datagram_batch.h"
#include "v0/net/udp_client.h"

namespace p2ptest {

// Owns copies of both parts, so it stays valid after the receive buffer is reused.
struct Datagram {
    std::string sender;  // "ip:port"
    std::string bytes;
};

class RecordingUdpClient : public vq_p2p::udp_client {
private:
    // Runs `f` under the record mutex. The accessors' lambdas return by value, so the copy is
    // finished before the lock is released. The mutex is not recursive: `f` must not call another
    // accessor.
    template <class F>
    auto locked(F f) const -> decltype(f())
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        return f();
    }

public:
    using udp_client::udp_client;

    // What packer() appends. It is read without the lock, so set it before the io thread can call
    // that hook.
    std::string first_message;

    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }
    void set_batch(bool on) { batch_recv_ = on; }
    // SO_BROADCAST of the socket, read on the io thread (-1 without a socket).
    int broadcast_option()
    {
        int value = -1;
        // The lambda writes to a local by reference, so this relies on sync_post returning only
        // after the task has run. A closed socket or a failed getsockopt leaves -1; otherwise 0
        // means off and non-zero means on.
        io_service_.sync_post([this, &value] {
            if (!socket_.is_open())
                return;
            int v = 0;
            socklen_t len = sizeof(v);
            if (::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_BROADCAST, &v, &len) == 0)
                value = v;
        });
        return value;
    }

    std::vector<int> statuses() const { return locked([this] { return statuses_; }); }
    std::vector<Datagram> singles() const { return locked([this] { return singles_; }); }
    std::vector<std::vector<Datagram>> batches() const { return locked([this] { return batches_; }); }
    int count(int status) const
    {
        return locked([&] { return static_cast<int>(std::count(statuses_.begin(), statuses_.end(), status)); });
    }
    int clear_count() const { return locked([this] { return clears_; }); }

protected:
    int packer(vq_p2p::buffer& buf) override
    {
        buf.append(first_message.data(), first_message.size());
        return 0;
    }
    int unpacker(vq_p2p::buffer& buf, udp::endpoint& sender) override
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        // Copies the bytes before the read index moves past them. An empty datagram is still
        // recorded, with empty bytes.
        singles_.push_back({Text(sender), std::string(reinterpret_cast<const char*>(buf.read_begin()),
                                                      buf.readable_bytes())});
        buf.update_read_index(buf.readable_bytes());
        return 0;
    }
    int unpacker_buffers(vq_p2p::buffer& buf) override
    {
        std::vector<Datagram> records;
        for (;;) {
            vq_p2p::batch_record record;
            std::size_t used = 0;
            // Stops at an empty buffer as well as at a tail that is not a whole record; the return
            // below tells the two apart.
            if (!vq_p2p::read_batch_record(buf.read_begin(), buf.readable_bytes(), record, used))
                break;
            records.push_back({Text(record.sender),
                               std::string(reinterpret_cast<const char*>(record.data), record.size)});
            // Advances by what this record used, so the next pass starts at the following one. The
            // bytes were copied just before.
            buf.update_read_index(used);
        }
        // Parsing fills a local list, so the lock is needed only to store it. One call adds one
        // batch even if no record was read: three records give one batch of three, and a bad tail
        // still leaves the records before it.
        std::lock_guard<std::mutex> lock(record_mutex_);
        batches_.push_back(records);
        // Anything left that is not a whole record fails the client.
        return buf.empty() ? 0 : -1;
    }
    // Succeeds without adding any bytes to the buffer.
    int packer_heart_beat(vq_p2p::buffer&) override { return 0; }
    int handle_connect_status(vq_p2p::connect_status status) override
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        // Repeats are kept, so count() gives how often a status was reported.
        statuses_.push_back(status);
        return 0;
    }
    void sub_clear_all() override
    {
        std::lock_guard<std::mutex> lock(record_mutex_);
        ++clears_;
    }

private:
    static std::string Text(const udp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

    mutable std::mutex record_mutex_;
    std::vector<int> statuses_;
    std::vector<Datagram> singles_;
    std::vector<std::vector<Datagram>> batches_;
    int clears_ = 0;
};

} // namespace p2ptest
