// punch_v0_peer: the client end of the first generation's punched path for the comparison
// with libnice's pseudo-TCP (punch_v0_vs_nice.py). It runs the library's punching session
// against a device (peers/v0_punch_sim.py, bridging each conversation to nice_ptcp_peer)
// from a punch reply made of its options, and once the handshake is over opens K channels,
// each sending BYTES of the byte pattern (seed S + i) in 64 KiB buffers handed over at
// once, behind the channel's protocol message:
//
//   punch_v0_peer --local IP --device IP:PORT [--uuid HEX] [--channels K] [--conv N]
//                 [--send BYTES] [--seed S] [--protocol NAME] [--timeout-ms T]
//
// It prints "punched ms=<handshake time>", then "opened channels=<K>", and keeps the path
// up until SIGTERM or the time-out (the receiving peer measures the transfer). Exit 0 after
// SIGTERM, 1 when the punch fails or the time runs out.
//
// With --listen IP:PORT it opens no channel itself: the punch goes through the library's
// punching manager, and a mapped port on IP:PORT makes one local session per accepted
// connection, as a port mapping's local server does, so that an application (curl) talks
// to the device's service through the whole local path. It prints "punched ms=..." and
// then "listening port=<port>".
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "support/byte_pattern.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/net/tcp_server.h"
#include "v0/punch/client_manager_stun.h"
#include "v0/punch/local_tcp_session_stun.h"
#include "v0/punch/session_stun.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};

// A local connection that takes what the device sends and asks for nothing.
class Sink : public vq_p2p::local_session_link {
public:
    void trigger_send_local_session_frame_data() override {}
    int send_from_outside(vq_p2p::buffer&& data) override
    {
        received += data.readable_bytes();
        return 0;
    }
    void safe_call_stop(std::string) override { stopped = true; }
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stopped{false};
};

// The mapped port: one local session over the punched path per accepted connection.
class MappedPort : public vq_p2p::tcp_server {
public:
    explicit MappedPort(std::shared_ptr<vq_p2p::client_manager_stun> manager) : manager_(std::move(manager)) {}
    std::shared_ptr<vq_p2p::tcp_client> create_client() override
    {
        return std::make_shared<vq_p2p::local_tcp_session_stun>("ABAdev", manager_);
    }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}

private:
    std::shared_ptr<vq_p2p::client_manager_stun> manager_;
};

std::string Unhex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "punch_v0_peer: %s\nusage: punch_v0_peer --local IP --device IP:PORT [--uuid HEX] [--channels K] "
                 "[--conv N] [--send BYTES] [--seed S] [--protocol NAME] [--timeout-ms T] [--listen IP:PORT]\n",
                 why);
    std::exit(2);
}

iot_punch::PunchRep PunchReply(const std::string& uuid, const std::string& device_ip, int device_port)
{
    iot_punch::PunchRep reply;
    reply.set_uuid(uuid);
    auto* e = reply.mutable_cand()->add_endpoint();
    e->set_ip(device_ip);
    e->set_port(static_cast<std::uint32_t>(device_port));
    reply.set_syn_interval(100);
    return reply;
}

// The punch through the punching manager (the reply handed over as the IoT server's
// would be; the IoT manager is never started, so the request goes nowhere), then the
// mapped port until SIGTERM or the deadline.
int serve_mapped_port(const std::string& listen, const std::string& local, const std::string& device_ip,
                      int device_port, const std::string& uuid, const std::string& protocol,
                      std::chrono::steady_clock::time_point deadline)
{
    const auto colon = listen.rfind(':');
    if (colon == std::string::npos)
        usage("--listen is IP:PORT");
    auto iot = std::make_shared<vq_p2p::client_manager_iot>();
    auto manager =
        std::make_shared<vq_p2p::client_manager_stun>("ABAdev", iot, protocol, std::shared_ptr<vq_p2p::p2p_session_base>());
    manager->bind_endpoint = {boost::asio::ip::make_address(local), 0};
    const auto t0 = std::chrono::steady_clock::now();
    manager->start();
    manager->handle_iot_response(PunchReply(uuid, device_ip, device_port));
    bool punched = false;
    while (!punched && !g_stop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        manager->service().sync_post([&] {
            const auto s = manager->punch_session();
            punched = s && s->had_recv_syn_ack() && !s->match_protocol().empty();
        });
    }
    int rc = 1;
    if (!punched) {
        std::fprintf(stderr, "punch_v0_peer: no handshake\n");
    } else {
        std::printf("punched ms=%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     std::chrono::steady_clock::now() - t0)
                                                                     .count()));
        auto server = std::make_shared<MappedPort>(manager);
        server->set_ip_and_port(listen.substr(0, colon), std::atoi(listen.c_str() + colon + 1));
        server->start();
        while (server->listen_endpoint().port() == 0 && !g_stop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::printf("listening port=%u\n", static_cast<unsigned>(server->listen_endpoint().port()));
        std::fflush(stdout);
        while (!g_stop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        server->stop_sync();
        rc = g_stop ? 0 : 1;
    }
    manager->stop(vq_p2p::CALL_BY_STOP);
    manager->service().sync_post([] {});
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    std::string local, device_ip, uuid, protocol = "auto", listen;
    int device_port = 0;
    std::uint32_t channels = 1, conv = 1, seed = 1;
    std::uint64_t send = 0, timeout_ms = 120000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage("an option lacks its value");
        const std::string v = argv[++i];
        if (a == "--local")
            local = v;
        else if (a == "--device") {
            const auto colon = v.rfind(':');
            if (colon == std::string::npos)
                usage("--device is IP:PORT");
            device_ip = v.substr(0, colon);
            device_port = std::atoi(v.c_str() + colon + 1);
        } else if (a == "--uuid")
            uuid = Unhex(v);
        else if (a == "--channels")
            channels = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--conv")
            conv = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--send")
            send = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--seed")
            seed = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--protocol")
            protocol = v;
        else if (a == "--listen")
            listen = v;
        else if (a == "--timeout-ms")
            timeout_ms = std::strtoull(v.c_str(), nullptr, 10);
        else
            usage("unknown option");
    }
    if (local.empty() || device_ip.empty() || device_port <= 0 || channels == 0)
        usage("--local and --device are needed");
    signal(SIGTERM, [](int) { g_stop = true; });
    signal(SIGINT, [](int) { g_stop = true; });

    vqtest::TempDir dir;
    vq_p2p::net_log::instance().start(dir.file("p2p_v0.log"));
    vq_p2p::net_log::instance().enable_console(false);
    vq_p2p::net_log::instance().set_level("info");
    vq_p2p::timeout_log::instance().start(dir.file("p2p_timeout.log"));
    vq_p2p::io_service_pool::instance(2).start();
    vq_p2p::io_service io;
    if (io.start() != 0) {
        std::fprintf(stderr, "punch_v0_peer: no io thread\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!listen.empty()) {
        const int rc = serve_mapped_port(listen, local, device_ip, device_port, uuid, protocol, deadline);
        io.stop();
        vq_p2p::io_service_pool::instance().stop();
        vq_p2p::timeout_log::instance().stop();
        vq_p2p::net_log::instance().release();
        return rc;
    }

    auto session = std::make_shared<vq_p2p::session_stun>("ABAdev", io, nullptr, std::weak_ptr<vq_p2p::p2p_session_base>(),
                                                          protocol);
    session->set_local_ip_and_port({boost::asio::ip::make_address(local), 0});
    if (session->sync_bind_first() == 0) {
        std::fprintf(stderr, "punch_v0_peer: no socket on %s\n", local.c_str());
        return 1;
    }
    iot_punch::PunchRep reply = PunchReply(uuid, device_ip, device_port);
    const auto t0 = std::chrono::steady_clock::now();
    io.sync_post([&] { session->set_response(std::move(reply)); });
    session->start();
    bool punched = false;
    while (!punched && !g_stop && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        io.sync_post([&] { punched = session->had_recv_syn_ack() && !session->match_protocol().empty(); });
    }
    if (!punched) {
        std::fprintf(stderr, "punch_v0_peer: no handshake\n");
        io.sync_post([&] { session->stop(vq_p2p::CALL_BY_STOP); });
        io.stop();
        return 1;
    }
    std::printf("punched ms=%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - t0)
                                                                 .count()));
    std::fflush(stdout);

    std::vector<std::shared_ptr<Sink>> sinks;
    int failures = 0;
    for (std::uint32_t i = 0; i < channels; ++i) {
        auto sink = std::make_shared<Sink>();
        sinks.push_back(sink);
        std::deque<vq_p2p::buffer> buffers;
        vq_p2p_test::byte_pattern pattern(seed + i);
        std::vector<std::uint8_t> chunk;
        for (std::uint64_t done = 0; done < send;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, send - done));
            chunk.resize(n);
            pattern.fill(chunk.data(), n);
            vq_p2p::buffer b;
            b.append(chunk.data(), n);
            buffers.push_back(std::move(b));
            done += n;
        }
        io.sync_post([&] {
            failures += session->channel_connect_in_loop(std::shared_ptr<vq_p2p::local_session_link>(sink), conv + i) != 0;
            failures += session->channel_send_in_loop(std::move(buffers), conv + i) != 0;
        });
    }
    if (failures) {
        std::fprintf(stderr, "punch_v0_peer: %d channel calls failed\n", failures);
        io.sync_post([&] { session->stop(vq_p2p::CALL_BY_STOP); });
        io.stop();
        return 1;
    }
    std::printf("opened channels=%u\n", channels);
    std::fflush(stdout);
    while (!g_stop && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    io.sync_post([&] { session->stop(vq_p2p::CALL_BY_STOP); });
    io.stop();
    session.reset();
    vq_p2p::io_service_pool::instance().stop();
    vq_p2p::timeout_log::instance().stop();
    vq_p2p::net_log::instance().release();
    return g_stop ? 0 : 1;
}
