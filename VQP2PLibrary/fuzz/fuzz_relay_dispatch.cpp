// The relay session's frame dispatch over arbitrarily cut streams: a relay session
// connected to a silent loopback listener (so it runs as on a real relay link) is handed
// the fuzzer's bytes, cut into reads of any size, through its own frame reader, on its io
// thread. Now and then the input binds a local connection, fills and drains that
// connection's queue towards the application, asks for the relay's end or sends data.
// Whatever arrives: the reader answers 0 or an error that ends the session (no more
// bytes are then given, as the socket client does), the connection is never handed more
// bytes than arrived, and nothing crashes or reads outside the bytes given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "v1/common/io_context.h"
#include "v1/common/v1_frame.h"
#include "v1/session/session_turn.h"

using namespace vq_p2p_v1;

namespace {

class manager_stand_in : public client_base, public turn_manager_port {
public:
    explicit manager_stand_in(io_context& io) : client_base(io, "fuzz", "turn_manager", {}, 0, false) {}
    int notify_turn_status(const notify_turn_status_param&) override { return 0; }
};

class connection_stand_in : public local_connection {
public:
    void send_in_loop(buffer&& data) override { received += data.readable_bytes(); }
    buffer_queue steal_first_cached_msg(std::string&) override { return {}; }
    bool app_blocked() const override { return full; }
    void wait_app_drained(std::function<void()> wake) override { waiters.push_back(std::move(wake)); }
    void drain()
    {
        full = false;
        std::vector<std::function<void()>> w;
        w.swap(waiters);
        for (auto& f : w)
            f();
    }
    std::uint64_t received = 0;
    bool full = false;
    std::vector<std::function<void()>> waiters;
};

class relay_session : public session_turn {
public:
    using session_turn::session_turn;
    int feed(buffer& buf)
    {
        bool alive = false;
        return unpacker(buf, alive);
    }
};

struct listener {
    int fd = -1;
    std::uint16_t port = 0;
    listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // The relay end of the session's connection, or -1 after a second.
    int accept_one() const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return -1;
        return ::accept(fd, nullptr, nullptr);
    }
};

io_context& loop()
{
    static io_context* io = [] {
        auto* l = new io_context();
        l->start();
        return l;
    }();
    return *io;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static listener relay;
    if (size < 2)
        return 0;
    io_context& io = loop();
    auto manager = std::make_shared<manager_stand_in>(io);
    auto config = std::make_shared<p2p_turn_config>();
    config->random = 5;
    config->id = "r7Q";
    auto session = std::make_shared<relay_session>(io, "dev", manager, "http", std::chrono::steady_clock::now(), 0);
    session->set_host("127.0.0.1", relay.port);
    session->set_p2p_util(config);
    session->start("fuzz", 0);
    const int peer = relay.accept_one();
    // The session is on its relay link once it sent the verify code.
    for (int i = 0; i < 200 && session->status() != client_status::success; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto conn = std::make_shared<connection_stand_in>();
    io.sync_post([&] {
        unsigned seed = data[0] | (data[1] << 8);
        const unsigned char* p = data + 2;
        std::size_t left = size - 2;
        buffer buf;
        bool bound = false;
        while (left > 0 && session->running()) {
            seed = seed * 1103515245u + 12345u;
            const unsigned action = (seed >> 24) & 31;
            if (action == 0 && !bound) {
                task_info task;
                task.client = conn;
                task.conn_id = 1;
                session->start_business(task);
                bound = true;
            } else if (action == 1) {
                conn->full = true;
            } else if (action == 2) {
                conn->drain();
            } else if (action == 3) {
                session->send_end(1, "uuid");
            } else if (action == 4) {
                buffer_queue q;
                buffer b;
                append_frame(b, 0x01, "up");
                q.push_back(std::move(b));
                session->send_frame(std::move(q));
            }
            const std::size_t n = std::min<std::size_t>(left, 1 + (seed >> 16) % 97);
            buf.append(p, n);
            p += n;
            left -= n;
            if (session->feed(buf) != 0)
                break;
            if (conn->received > size)
                std::abort();
        }
        conn->drain();
    });
    // Resumes posted by the drain run before the stop.
    io.sync_post([] {});
    if (conn->received > size)
        std::abort();
    session->stop("fuzz end", {}, 0, true);
    if (peer >= 0)
        ::close(peer);
    return 0;
}
