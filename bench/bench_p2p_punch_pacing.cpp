// The punch manager's batch pacing and batch sockets, measured on loopback in one run.
// Usage: bench_p2p_punch_pacing [seconds per interval, default 2] [batch sockets, default 1000]
// - Pacing: a punch manager (the rendezvous manager's link replaced by a recording one,
//   its reply written here) sends its port batch to a silent address; a tshark capture of
//   fd0's SYNs to that address gives the SYNs per second, against the rate the reply asks
//   for, 1,000,000 / "send_packet_us", for 200, 500 and 1000 µs. Needs tshark and root.
// - Batch sockets: the time per batch socket the fd batch opens (made, bound, started),
//   against a plain UDP socket() + bind() + close() on 127.0.0.1 in the same run.
// Prints each figure and the ratio ours / reference.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "p2p_test_util.h"
#include "support/iot_stand_ins.h"
#include "support/loopback_capture.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/net/client_base.h"
#include "v1/session/port_map_status.h"
#include "v1/session/session_stun.h"
#include "v1/session/session_stun_mng.h"

namespace {

using namespace std::chrono_literals;
using namespace vq_p2p_v1;
using clock_type = std::chrono::steady_clock;

// Drives a real session_stun_mng through its batch modes with the network around it played by this
// process. rig brings up the loop, the rendezvous manager and a recorded link; rig::punching then
// makes a manager, answers its punch request through that link and waits until fd0 is up. pacing
// and batch_sockets each take fresh managers from there, write the batch fields straight into the
// config and start the batch. Managers, links and sessions are touched on the loop thread through
// sync_post, while the main thread waits, sleeps and prints.
constexpr const char* kDid = "ABC123";
constexpr const char* kBatchHost = "127.0.0.5";

io_context& loop()
{
    return io_context_pool<net_context_tag>::instance().first();
}

// The owner handed to the punch manager. It answers each port map status with 0 and does nothing
// with it, since the figures come from the capture and from the manager itself.
class front_end : public client_base, public port_map_listener {
public:
    front_end() : client_base(loop(), "front", "session_p2p", {}, 0, false) {}
    int handle_port_map_status(notify_status_info) override { return 0; }
};

// A UDP socket nobody answers from: the STUN server of the reply.
struct silent_udp {
    int fd = -1;
    std::uint16_t port = 0;
    silent_udp()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // The bind leaves the port at 0, so the kernel picks one and getsockname reads it back.
        // The socket stays bound while the rig lives, so datagrams sent to it are queued unread
        // and draw no port unreachable error.
        port = ntohs(a.sin_port);
    }
    ~silent_udp() { ::close(fd); }
};

struct rig {
    std::unique_ptr<p2ptest::LinkFactoryScope> links;
    std::shared_ptr<p2ptest::RecordingSession> online = std::make_shared<p2ptest::RecordingSession>();
    std::shared_ptr<front_end> front;
    silent_udp stun;

    // Brings the parts up in the order they depend on each other: the loop, the rendezvous
    // manager, the link factory, then the subscription, after which a link is expected within 5 s.
    // Returns false when the manager does not start or no link appears; front is not made then, so
    // punching must not be called.
    bool start()
    {
        io_context_pool<net_context_tag>::instance().start();
        if (session_iot_mng::instance().start("bench", {{"", "routers.p2p.test"}}) != 0)
            return false;
        links = std::make_unique<p2ptest::LinkFactoryScope>();
        global_config::instance().set_local_ip("127.0.0.1");
        global_config::instance().set_operator_plmn(nullptr);
        session_iot_mng::instance().subscribe_did(kDid, 1, online);
        if (!p2ptest::WaitFor([&] { return links->last() != nullptr; }, 5s))
            return false;
        auto link = links->last();
        // No real connection exists, so the link is marked ready by hand and the manager is told
        // of it, as a network event would do. sync_post waits for the lambda, which is what lets
        // it capture locals by reference.
        loop().sync_post([&] {
            link->set_status(client_status::send_ready);
            session_iot_mng::instance().handle_session_iot_net_status(link->name(), link.get(),
                                                                       client_status::send_ready);
        });
        front = std::make_shared<front_end>();
        return true;
    }
    // The loop pool goes last, after the manager and the links that work on it.
    void stop()
    {
        session_iot_mng::instance().stop("bench", false);
        set_rendezvous_port(nullptr);
        links.reset();
        io_context_pool<net_context_tag>::instance().stop();
    }

    // A punching manager with fd0 started (the batch's fields are set here, not by reply).
    std::shared_ptr<session_stun_mng> punching()
    {
        auto m = std::make_shared<session_stun_mng>(loop(), kDid, front, 0, "http", 1, true, 0);
        m->start("bench", 0);
        // The manager's request number is 0 until its request has gone out. The reply has to carry
        // it in "via", so it is polled on the loop for up to 5 s before the reply is built.
        std::uint32_t seq = 0;
        if (!p2ptest::WaitFor([&] {
                loop().sync_post([&] { seq = m->operate_id(); });
                return seq != 0;
            },
                              5s))
            return nullptr;
        Json::Value body, server;
        server["ip"] = "127.0.0.2";
        server["port"] = stun.port;
        body["server_list"].append(server);
        body["create_time"] = 120000;
        body["easy_punch_count_same_time"] = 32;
        const std::string text = write_json(body);
        const std::string head = R"({"msg":"/iot/p2p/punch","act":"resp","ret":"ok","via":[)" +
                                 std::to_string(seq) + "]}";
        // The frame is an 8-byte prefix, the JSON head, then the JSON body. Bytes 2 and 3 hold the
        // head's length and bytes 4 to 7 the body's, low byte first; bytes 0 and 1 stay zero. With
        // seq 7 the head is 58 bytes, giving 3A 00, and a body of 300 bytes would give 2C 01 00
        // 00.
        std::string frame(8, '\0');
        frame[2] = static_cast<char>(head.size() & 0xFF);
        frame[3] = static_cast<char>(head.size() >> 8);
        for (int i = 0; i < 4; ++i)
            frame[4 + i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
        frame += head + text;
        auto link = links->last();
        loop().sync_post([&] {
            // net_head is built from a pointer into frame, so frame has to outlive the handler;
            // sync_post sees to that by returning after the lambda has run.
            net_head nh{reinterpret_cast<const unsigned char*>(frame.data()), frame.size()};
            session_iot_mng::instance().handle_session_iot_msg(link->name(), link.get(), nh);
        });
        // fd0 comes up some time after the reply is handled. Both statuses count as started,
        // because fd0 may already have moved from one to the other between two polls.
        const bool started = p2ptest::WaitFor(
            [&] {
                bool ok = false;
                loop().sync_post([&] {
                    ok = m->fd0() && (m->fd0()->status() == client_status::success ||
                                      m->fd0()->status() == client_status::send_ready);
                });
                return ok;
            },
            5s);
        return started ? m : nullptr;
    }
};

batch_domain_port target(std::uint16_t port)
{
    batch_domain_port t;
    t.ip = kBatchHost;
    t.port = port;
    ::inet_pton(AF_INET, kBatchHost, t.addr);
    return t;
}

void pacing(rig& r, double seconds)
{
    if (!p2ptest::LoopbackCapture::available()) {
        std::printf("pacing: skipped (capturing on lo needs tshark and root)\n");
        return;
    }
    for (const std::uint32_t us : {200u, 500u, 1000u}) {
        auto m = r.punching();
        if (!m) {
            std::printf("pacing %u us: the manager did not start\n", us);
            continue;
        }
        std::uint16_t fd0 = 0;
        loop().sync_post([&] { fd0 = m->fd0_port(); });
        // The filter names fd0's own source port, so traffic from other sockets on loopback stays
        // out of the count. The port is known only once the manager is up, hence the capture is
        // made after punching.
        p2ptest::LoopbackCapture capture("udp and src host 127.0.0.1 and src port " + std::to_string(fd0) +
                                             " and dst host " + kBatchHost,
                                         static_cast<int>(seconds) + 60);
        if (!capture.WaitLive(30s)) {
            std::printf("pacing %u us: tshark did not start: %s\n", us, capture.errors().c_str());
            continue;
        }
        // The fields are written in the same loop task that starts the batch, so the manager sees
        // them together. At 200 us the default 2 s asks for 10,000 SYNs, well below 64512; a
        // window of about 12.9 s would reach that figure.
        loop().sync_post([&] {
            m->config()->send_packet_us = us;
            m->config()->times_per_ip = 64512;
            m->config()->batch_port_list.push_back(target(1));
            m->notify_start_batch_port();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        loop().sync_post([&] { m->notify_stop_batch(); });
        const auto frames = capture.Stop();
        m->stop("bench", {}, 0, true);
        if (frames.size() < 2) {
            std::printf("pacing %u us: %zu SYNs captured\n", us, frames.size());
            continue;
        }
        // The time runs from the first captured SYN to the last, so delays in starting and
        // stopping the batch do not count. N frames enclose N - 1 gaps: 10,001 frames over 2 s are
        // 5000 SYN/s, which is what 200 us asks for. A single frame has no span, hence the check
        // above.
        const double span = frames.back().time - frames.front().time;
        const double rate = static_cast<double>(frames.size() - 1) / span;
        const double asked = 1e6 / us;
        std::printf("pacing %4u us: %.0f SYN/s captured (%zu in %.3f s), asked %.0f SYN/s, ratio %.3f\n", us, rate,
                    frames.size(), span, asked, rate / asked);
    }
}

double plain_socket_us(int count)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::vector<int> fds;
    fds.reserve(count);
    // The clock covers socket(), bind() and storing the descriptor; the closes come after it
    // stops. The vector is reserved beforehand so that growing it is not timed, and the port stays
    // 0 in the address, so each bind gets a port of its own.
    const auto began = clock_type::now();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fds.push_back(fd);
    }
    const auto made = clock_type::now();
    for (const int fd : fds)
        ::close(fd);
    return std::chrono::duration<double, std::micro>(made - began).count() / count;
}

// Takes the best of three rounds on both sides, which drops rounds slowed by other work on the
// machine. Each round uses a new manager, so no batch sockets are left over from the round before.
void batch_sockets(rig& r, int count)
{
    double ours = 0;
    std::size_t opened = 0;
    for (int round = 0; round < 3; ++round) {
        auto m = r.punching();
        if (!m) {
            std::printf("batch sockets: the manager did not start\n");
            return;
        }
        loop().sync_post([&] {
            m->config()->socket_number = static_cast<std::uint32_t>(count);
            m->config()->batch_fd_list = {target(7000)};
            // Both clock readings are taken inside the loop task, so the wait for the task to be
            // scheduled is not measured. The time is divided by the sockets really opened, not by
            // those asked for: 20,000 us for 1000 sockets is 20 us each. The max with 1 avoids a
            // division by zero when none opened.
            const auto began = clock_type::now();
            m->notify_start_batch_fd();
            const auto done = clock_type::now();
            opened = m->fdx_stuns().size();
            const double us = std::chrono::duration<double, std::micro>(done - began).count() / std::max<std::size_t>(opened, 1);
            ours = round == 0 ? us : std::min(ours, us);
            m->notify_stop_batch();
        });
        m->stop("bench", {}, 0, true);
        std::this_thread::sleep_for(200ms);
    }
    double plain = plain_socket_us(count);
    for (int round = 1; round < 3; ++round)
        plain = std::min(plain, plain_socket_us(count));
    std::printf("batch sockets: %.2f us per socket (%zu opened), plain socket+bind %.2f us, ratio %.2f\n", ours, opened,
                plain, ours / plain);
}

} // namespace

int main(int argc, char** argv)
{
    // atof and atoi give 0 for text that is not a number, and the checks below then put the
    // defaults back, as they do for negative values.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int sockets = argc > 2 ? std::atoi(argv[2]) : 1000;
    rig r;
    if (!r.start()) {
        std::fprintf(stderr, "the rendezvous manager did not start\n");
        return 1;
    }
    pacing(r, seconds > 0 ? seconds : 2.0);
    batch_sockets(r, sockets > 0 ? sockets : 1000);
    r.stop();
    return 0;
}
