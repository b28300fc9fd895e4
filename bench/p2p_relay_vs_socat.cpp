// The first generation's relay path against socat, in one run on loopback: 256 MiB down
// (device to application) and 256 MiB up through the mapped port.
// - Ours: application -> the mapping's listener (a tcp_server making one relayed local
//   session per connection) -> relay manager and relay session, with the relay servers
//   handed out by the simulated IoT server (peers/iot_server.py) -> the simulated relay
//   (peers/v0_relay.py) -> the device's backend.
// - Reference: application -> socat (a plain TCP forwarder in our place) -> the same relay
//   simulator in raw splice mode (no handshake) -> the same backend.
// The application and the backend are threads of this process that time themselves from
// the first byte to the last, so the relay's handshake and the punch wait are not counted;
// their own CPU time (per-thread clocks) is taken out of ours. socat's CPU time comes from
// its rusage. Prints MiB/s, CPU seconds per GiB, and the ratios ours / socat.
// Usage: p2p_relay_vs_socat [MiB] (256 by default). Needs socat and openssl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "media_fixture.h"
#include "support/iot_server_sim.h"
#include "support/p2p_test_util.h"
#include "support/path_stand_ins.h"
#include "support/recording_requesters.h"
#include "support/test_ca.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/net/tcp_server.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/turn/local_tcp_session_turn.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* kDevice = "ABAdev";
constexpr std::size_t kBlock = 256 * 1024;

double thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double process_cpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

int connect_to(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    return -1;
}

// Moves `total` bytes one way on `fd`, bounded in time; first and last byte times.
struct Moved {
    std::uint64_t bytes = 0;
    clock_type::time_point first, last;
    double cpu = 0;
};

bool send_all(int fd, std::uint64_t total, const std::atomic<bool>& quit, Moved& m)
{
    static const std::vector<char> block(kBlock, 0x5a);
    const double cpu0 = thread_cpu();
    m.first = clock_type::now();
    while (m.bytes < total && !quit) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, total - m.bytes));
        const ssize_t r = ::send(fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0)
            break;
        m.bytes += static_cast<std::uint64_t>(r);
    }
    m.last = clock_type::now();
    m.cpu = thread_cpu() - cpu0;
    return m.bytes == total;
}

bool recv_all(int fd, std::uint64_t total, const std::atomic<bool>& quit, Moved& m)
{
    std::vector<char> buf(kBlock);
    const double cpu0 = thread_cpu();
    while (m.bytes < total && !quit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (r <= 0)
            break;
        if (m.bytes == 0)
            m.first = clock_type::now();
        m.bytes += static_cast<std::uint64_t>(r);
    }
    m.last = clock_type::now();
    m.cpu = thread_cpu() - cpu0;
    return m.bytes == total;
}

// The device's service: accepts one connection per run and sends or takes `total` bytes;
// it closes only when told, so that no path has to carry a close behind the data.
class Backend {
public:
    Backend()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Backend() { ::close(fd_); }
    int port() const { return port_; }
    // Serves one connection on a thread of its own.
    void serve(bool down, std::uint64_t total)
    {
        done_ = false;
        thread_ = std::thread([this, down, total] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) {
                done_ = true;
                return;
            }
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                done_ = true;
                return;
            }
            if (down)
                send_all(c, total, quit, moved);
            else
                recv_all(c, total, quit, moved);
            done_ = true;
            while (!release_ && !quit)
                std::this_thread::sleep_for(5ms);
            ::close(c);
        });
    }
    void finish()
    {
        release_ = true;
        if (thread_.joinable())
            thread_.join();
        release_ = false;
    }
    Moved moved;
    std::atomic<bool> quit{false};

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false}, release_{false};
};

// Stands in for the mapping's local server: one relayed local session per connection.
class Listener : public vq_p2p::tcp_server {
public:
    explicit Listener(std::shared_ptr<vq_p2p::client_manager_iot> iot) : iot_(std::move(iot)) {}
    std::shared_ptr<vq_p2p::tcp_client> create_client() override
    {
        auto s = std::make_shared<vq_p2p::local_tcp_session_turn>(kDevice, iot_, "auto");
        s->manager_second = 100ms;
        return s;
    }
    int handle_connect_status(vq_p2p::connect_status) override { return 0; }
    void sub_clear_all() override {}

private:
    std::shared_ptr<vq_p2p::client_manager_iot> iot_;
};

struct Result {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;  // of the path alone
};

// One transfer through `port`; `path_cpu` gives the CPU seconds of the path around it.
Result transfer(int port, Backend& backend, bool down, std::uint64_t total,
                const std::function<double()>& path_cpu_begin, const std::function<double()>& path_cpu_end)
{
    Result r;
    backend.moved = Moved{};
    backend.quit = false;
    const double cpu0 = path_cpu_begin();
    backend.serve(down, total);
    const int fd = connect_to(port);
    if (fd < 0) {
        backend.quit = true;
        backend.finish();
        return r;
    }
    std::atomic<bool> quit{false};
    Moved app;
    bool ok = false;
    std::thread watchdog([&] {
        const auto end = clock_type::now() + 600s;
        while (!quit && clock_type::now() < end)
            std::this_thread::sleep_for(50ms);
        quit = true;
        backend.quit = true;
    });
    if (down) {
        ok = recv_all(fd, total, quit, app);
    } else {
        ok = send_all(fd, total, quit, app);
        while (ok && backend.moved.bytes < total && !quit)
            std::this_thread::sleep_for(1ms);
        ok = ok && backend.moved.bytes == total;
    }
    // Both ends have their bytes: the time is taken where the bytes arrive.
    const Moved& arrive = down ? app : backend.moved;
    backend.finish();
    ::close(fd);
    quit = true;
    watchdog.join();
    r.ok = ok && arrive.bytes == total;
    r.seconds = std::chrono::duration<double>(arrive.last - arrive.first).count();
    r.cpu = path_cpu_end() - cpu0 - app.cpu - backend.moved.cpu;
    return r;
}

// socat in our place: one connection, then it exits and leaves its rusage.
class Socat {
public:
    Socat(int listen_port, int relay_port)
    {
        const std::string listen = "TCP-LISTEN:" + std::to_string(listen_port) + ",bind=127.0.0.1,reuseaddr";
        const std::string to = "TCP:127.0.0.1:" + std::to_string(relay_port);
        std::vector<std::string> args = {"socat", listen, to};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Socat()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            reap(5000);
        }
    }
    bool started() const { return pid_ > 0; }
    // CPU seconds after its exit (bounded wait), -1 when it did not exit.
    double reap(int timeout_ms)
    {
        for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
            int status = 0;
            rusage u{};
            const pid_t r = ::wait4(pid_, &status, WNOHANG, &u);
            if (r == pid_) {
                pid_ = -1;
                return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace

int main(int argc, char** argv)
{
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t total = mib << 20;
    if (!vqtest::HaveProgram("socat") || !vqtest::HaveProgram("openssl")) {
        std::printf("skipped: socat and openssl are needed\n");
        return 77;
    }
    vqtest::TempDir dir;
    p2ptest::TestCa ca;
    if (!ca.ok()) {
        std::printf("the test CA could not be made\n");
        return 1;
    }
    // Before the first TLS context.
    ::setenv("SSL_CERT_FILE", ca.ca_cert().c_str(), 1);
    ::setenv("SSL_CERT_DIR", ca.file("no_such_dir").c_str(), 1);
    vq_p2p::net_log::instance().start(dir.file("p2p_v0.log"));
    vq_p2p::net_log::instance().enable_console(false);
    vq_p2p::net_log::instance().set_level("info");
    vq_p2p::timeout_log::instance().start(dir.file("p2p_timeout.log"));
    vq_p2p::io_service_pool::instance(std::thread::hardware_concurrency()).start();

    p2ptest::PathSimulator relay({"/usr/bin/python3", p2ptest::PeersScript("v0_relay.py"), "--lifetime", "1800"});
    if (!relay.ok()) {
        std::printf("the relay simulator did not start\n");
        return 1;
    }
    Backend backend;
    relay.set("backends", "{\"https\": \"127.0.0.1:" + std::to_string(backend.port()) + "\"}");

    auto iot_sim = std::make_unique<p2ptest::IotServerSim>(ca.cert("ip"), ca.key("ip"));
    Json::Value control(Json::objectValue);
    control["mode"] = "normal";
    control["punch_time"] = 1;
    control["devices"]["ABAprobe"] = true;
    Json::Value server(Json::arrayValue);
    server.append("127.0.0.1");
    server.append(relay.port());
    server.append(0);
    control["turn"]["servers"].append(server);
    control["turn"]["uuid_hex"] = "00";
    iot_sim->SetControl(control);

    auto iot = p2ptest::MakeIotManager(*iot_sim);
    iot->start();
    auto probe = std::make_shared<p2ptest::RecordingSession>();
    iot->get_id_online(std::shared_ptr<p2ptest::RecordingSession>(probe), "ABAprobe", 3000);
    if (!p2ptest::WaitFor([&] { return iot->turn_after_punch_timer(kDevice) == 1; }, 30s)) {
        std::printf("the IoT link did not come up\n");
        return 1;
    }
    auto listener = std::make_shared<Listener>(iot);
    listener->set_ip_and_port("127.0.0.1", 0);
    listener->start();
    if (!p2ptest::WaitFor([&] { return listener->listen_endpoint().port() != 0; }, 10s)) {
        std::printf("the mapping's listener did not start\n");
        return 1;
    }
    const int mapped = listener->listen_endpoint().port();

    std::printf("%llu MiB each way on loopback; relay simulator %d, backend %d\n",
                static_cast<unsigned long long>(mib), relay.port(), backend.port());
    // The simulated IoT server answers no heartbeat: a frame now and then keeps the link,
    // which the second relayed connection needs for its relay request.
    std::atomic<bool> stop_keepalive{false};
    std::thread keepalive([&] {
        Json::Value beat;
        beat["kind"] = "heartbeat";
        while (!stop_keepalive) {
            iot_sim->Push(beat);
            for (int i = 0; i < 20 && !stop_keepalive; ++i)
                std::this_thread::sleep_for(100ms);
        }
    });
    const double gib = static_cast<double>(total) / (1u << 30);
    Result ours[2], ref[2];
    double socat_cpu[2] = {-1, -1};
    // Ours: the library's threads are this process's CPU less the application's and the
    // backend's threads.
    relay.set("raw", "null");
    for (int down = 1; down >= 0; --down)
        ours[down] = transfer(mapped, backend, down, total, process_cpu, process_cpu);
    // socat: one connection each, its own rusage.
    relay.set("raw", "\"https\"");
    for (int down = 1; down >= 0; --down) {
        const int socat_port = p2ptest::FreeTcpPort();
        Socat socat(socat_port, relay.port());
        if (!socat.started())
            continue;
        ref[down] = transfer(socat_port, backend, down, total, [] { return 0.0; }, [] { return 0.0; });
        socat_cpu[down] = socat.reap(10000);
    }
    stop_keepalive = true;
    keepalive.join();

    std::printf("%-5s %-8s %10s %12s\n", "dir", "path", "MiB/s", "CPU s/GiB");
    bool all_ok = true;
    for (int down = 1; down >= 0; --down) {
        const char* dir_name = down ? "down" : "up";
        if (!ours[down].ok || !ref[down].ok || ours[down].seconds <= 0 || ref[down].seconds <= 0) {
            std::printf("%-5s a transfer did not complete (ours %s, socat %s)\n", dir_name,
                        ours[down].ok ? "ok" : "failed", ref[down].ok ? "ok" : "failed");
            all_ok = false;
            continue;
        }
        std::printf("%-5s %-8s %10.1f %12.3f\n", dir_name, "ours", mib / ours[down].seconds, ours[down].cpu / gib);
        std::printf("%-5s %-8s %10.1f %12.3f\n", dir_name, "socat", mib / ref[down].seconds, socat_cpu[down] / gib);
        std::printf("%-5s ours / socat: time %.3f, CPU %.3f\n", dir_name, ours[down].seconds / ref[down].seconds,
                    socat_cpu[down] > 0 ? ours[down].cpu / socat_cpu[down] : 0.0);
    }
    listener->stop_sync();
    iot->stop(vq_p2p::CALL_BY_STOP);
    iot->service().sync_post([] {});
    vq_p2p::io_service_pool::instance().stop();
    vq_p2p::timeout_log::instance().stop();
    vq_p2p::net_log::instance().release();
    return all_ok ? 0 : 1;
}
