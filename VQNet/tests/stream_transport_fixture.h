// What the stream transport tests share: a probe client that records what the transport
// tells it, and loopback servers run by a thread of the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "net_test_util.h"
#include "vq_common/net_pool.h"
#include "vq_entries/vq_net_start.h"
#include "vq_stream/tcp_client.h"

namespace vqnettest {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A client that sends "FIRST" on connect and "HB" as heartbeat (awaiting a reply), and
// records what the transport tells it.
class ProbeClient : public vq::tcp_client {
public:
    ProbeClient() : vq::tcp_client(vqnet::net_pool().get_io_context(), 2)
    {
        limits.start_deadline = 300ms;
        limits.connect_deadline = 300ms;
        limits.reconnect_delay = 200ms;
        limits.tick = 20ms;
        stop_observer = [this](const std::string& m) {
            std::lock_guard<std::mutex> lock(mutex);
            stops.push_back(m);
            cv.notify_all();
        };
    }

    std::vector<int> Statuses()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    bool StoppedWith(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& s : stops)
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }
    bool WaitStatusCount(int status, int count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return Count(status) >= count; });
    }
    int Count(int status) const
    {
        int n = 0;
        for (int s : statuses)
            n += s == status;
        return n;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> statuses;
    std::vector<std::string> stops;
    std::vector<std::pair<std::size_t, std::uint32_t>> fresh; // queue size and counters at each connect
    std::atomic<bool> fail_unpack{false};
    std::atomic<bool> framed{false}; // the unpacker takes whole length-prefixed messages only
    std::atomic<int> unpacked{0};
    std::atomic<int> cleared{0};
    steady::time_point connected_at{};
    steady::time_point closed_at{};

protected:
    int packer(vq::send_item& out) override { return out.bytes.append("FIRST", 5); }
    int unpacker(vq::buffer& in) override
    {
        if (framed) {
            // Whole messages only: a 4-byte little-endian length, then that many bytes.
            while (in.readable_bytes() >= 4) {
                const std::uint8_t* p = in.read_ptr();
                const std::size_t whole = 4 + (p[0] | p[1] << 8 | p[2] << 16 | std::size_t{p[3]} << 24);
                if (in.readable_bytes() < whole)
                    break;
                unpacked += static_cast<int>(whole);
                in.update_read_index(whole);
            }
            return 0;
        }
        unpacked += static_cast<int>(in.readable_bytes());
        in.update_read_index(in.readable_bytes());
        if (fail_unpack) {
            // Messages left queued behind the failure must not survive into the next connection.
            for (int i = 0; i < 4; ++i) {
                vq::send_item more;
                more.bytes.append("LEFTOVER", 8);
                send_in_loop(std::move(more));
            }
            fail_unpack = false;
            return -1;
        }
        return 0;
    }
    int packer_heart_beat(vq::send_item& out) override
    {
        out.awaits_reply = true;
        return out.bytes.append("HB", 2);
    }
    void handle_connect_status(int status) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
        if (status == 3) {
            connected_at = steady::now();
            fresh.emplace_back(queued_messages(), idle_sum());
        }
        if (status == 4)
            closed_at = steady::now();
        cv.notify_all();
    }
    void clear_counters() override { ++cleared; }
    int send_data(vq::buffer& data) override
    {
        vq::send_item item;
        item.bytes.append(data.read_ptr(), data.readable_bytes());
        send_in_loop(std::move(item));
        return 0;
    }
};

// A loopback listener run by one thread of the test; every connection it accepts is handed
// to `serve` (one at a time), with a bound on the whole run.
class LoopbackServer {
public:
    using serve_fn = std::function<void(int fd, int index)>;
    explicit LoopbackServer(serve_fn serve, int rcvbuf = 0) : m_serve(std::move(serve))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 4);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~LoopbackServer()
    {
        m_done = true;
        m_thread.join();
        close(m_fd);
    }
    unsigned port() const { return m_port; }
    bool done() const { return m_done; }
    std::atomic<int> accepted{0};

private:
    void Run()
    {
        const auto end = steady::now() + 60s;
        while (!m_done && steady::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            const int index = accepted++;
            m_serve(c, index);
            close(c);
        }
    }
    serve_fn m_serve;
    int m_fd = -1;
    unsigned m_port = 0;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Reads what arrives on `fd` for `span` (or until the peer closes).
inline std::string ReadFor(int fd, std::chrono::milliseconds span, const std::atomic<bool>* stop = nullptr)
{
    std::string got;
    const auto end = steady::now() + span;
    while (steady::now() < end && !(stop && *stop)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class NetStreamTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        vqnettest::ResetNetLibrary();
        ASSERT_EQ(vqnet::start_library(m_dir.path()), 1);
    }
    void TearDown() override { vqnettest::ResetNetLibrary(); }
    bool OnIo(const std::function<void()>& fn) { return vqnet::net_pool().get_io_context().sync_call(fn); }

    vqtest::TempDir m_dir;
};

} // namespace vqnettest
