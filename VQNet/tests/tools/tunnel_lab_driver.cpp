// Runs the tunnel adapter over the real peer-to-peer library for the NAT lab: sets the
// network library's router list and log folder, starts one V1 mapping of a device's
// service and prints, as JSON lines on the standard output it was started with, the
// result record ({"result":...}) and then every path event ({"event":...}) as it comes.
// The mapping stays up until standard input ends, a SIGTERM or SIGINT comes or --hold-s
// passes; then it is stopped, the adapter destroyed, the library torn down and a last
// line ({"end":...}) printed with the stop's result, the entries and local ports the
// adapter still held after it and the tear-down's result.
// The library's own console lines go to standard error.
//
// Usage: tunnel_lab_driver --id ID --router-v1 JSON --log-dir DIR [--protocols BITS]
//                          [--hold-s S]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "vq_common/global_config.h"
#include "vq_p2p_agent.h"
#include "vq_tunnel/VQP2PTunnel.h"

namespace {

volatile sig_atomic_t g_tunnelLabStop = 0;

void OnTunnelLabSignal(int)
{
    g_tunnelLabStop = 1;
}

const char* TunnelLabArg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// What the callbacks report, printed under one lock so lines never interleave.
struct TunnelLabReports {
    std::mutex mutex;
    std::condition_variable cv;
    FILE* out = nullptr;
    bool have_result = false;
    int events = 0;

    static void OnResult(unsigned port, const void* record)
    {
        const auto* r = static_cast<const vqnet::VQP2PTunnelResult*>(record);
        auto* self = reinterpret_cast<TunnelLabReports*>(static_cast<std::uintptr_t>(r->user_data));
        std::lock_guard<std::mutex> lock(self->mutex);
        std::fprintf(self->out,
                     "{\"result\":true,\"port\":%u,\"proxy\":%u,\"conn_id\":%lld,\"support\":%u,\"find\":%u,"
                     "\"app\":%u}\n",
                     port, static_cast<unsigned>(r->proxy), static_cast<long long>(r->conn_id),
                     static_cast<unsigned>(r->support), static_cast<unsigned>(r->find), static_cast<unsigned>(r->app));
        std::fflush(self->out);
        self->have_result = true;
        self->cv.notify_all();
    }

    static void OnEvent(unsigned port, const void* record)
    {
        const auto* e = static_cast<const vqnet::VQP2PTunnelEvent*>(record);
        const std::shared_ptr<void> owner = e->owner.lock();
        if (!owner)
            return;
        auto* self = static_cast<TunnelLabReports*>(owner.get());
        std::lock_guard<std::mutex> lock(self->mutex);
        std::fprintf(self->out, "{\"event\":true,\"port\":%u,\"is_relay\":%u,\"app_port\":%u}\n", port,
                     static_cast<unsigned>(e->is_relay), static_cast<unsigned>(e->app_port));
        std::fflush(self->out);
        ++self->events;
    }
};

// Waits until standard input ends, a signal comes or `hold_s` passes.
void WaitForTunnelLabEnd(int hold_s)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(hold_s);
    char buf[256];
    while (!g_tunnelLabStop && std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::read(0, buf, sizeof(buf));
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* id = TunnelLabArg(argc, argv, "--id", nullptr);
    const char* routers = TunnelLabArg(argc, argv, "--router-v1", nullptr);
    const char* log_dir = TunnelLabArg(argc, argv, "--log-dir", nullptr);
    const unsigned protocols = static_cast<unsigned>(std::atoi(TunnelLabArg(argc, argv, "--protocols", "2")));
    const int hold_s = std::atoi(TunnelLabArg(argc, argv, "--hold-s", "600"));
    if (id == nullptr || routers == nullptr || log_dir == nullptr || std::strlen(id) >= 64) {
        std::fprintf(stderr, "usage: tunnel_lab_driver --id ID --router-v1 JSON --log-dir DIR [--protocols BITS] "
                             "[--hold-s S]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnTunnelLabSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The library's console copy writes to standard output: the records get a copy of it
    // and standard output becomes standard error.
    std::fflush(stdout);
    const int out_fd = ::dup(1);
    FILE* out = out_fd < 0 || ::dup2(2, 1) < 0 ? nullptr : ::fdopen(out_fd, "w");
    if (out == nullptr) {
        std::perror("tunnel_lab_driver: standard output");
        return 3;
    }

    vqnet::global_config& config = vqnet::global_config::instance();
    std::string dir = log_dir;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    config.set_log_dir_once(dir);
    config.iot_router_v1 = routers;

    TunnelLabReports reports;
    reports.out = out;
    const std::shared_ptr<void> owner(&reports, [](void*) {});
    auto tunnel = std::make_unique<vqnet::CVQP2PTunnel>(nullptr);

    vqnet::VQP2PTunnelParamV1 request{};
    std::strncpy(request.id, id, sizeof(request.id) - 1);
    request.user_data = reinterpret_cast<std::uintptr_t>(&reports);
    request.result_callback = &TunnelLabReports::OnResult;
    request.event_callback = &TunnelLabReports::OnEvent;
    request.protocols = protocols;
    request.owner = owner;
    const long conn_id = tunnel->initialised() ? tunnel->StartGetIPAndPortV1(&request) : 0;
    bool reported = false;
    {
        std::unique_lock<std::mutex> lock(reports.mutex);
        std::fprintf(out, "{\"started\":true,\"init\":%d,\"conn_id\":%ld}\n", tunnel->initialised() ? 1 : 0, conn_id);
        std::fflush(out);
        if (conn_id != 0)
            reported = reports.cv.wait_for(lock, std::chrono::seconds(120), [&] { return reports.have_result; });
    }
    if (conn_id != 0 && reported)
        WaitForTunnelLabEnd(hold_s);
    const int stop = conn_id != 0 ? tunnel->StopGetIPAndPort(conn_id) : -1;
    const std::size_t entries = tunnel->entry_count();
    const std::size_t ports = tunnel->used_ports().size();
    tunnel.reset();
    // The adapter leaves the agent running for the process's life; the library is torn
    // down here so that none of its threads still runs while the process's statics go.
    const int uninit = vq_p2p_agent_uninit(nullptr);
    std::lock_guard<std::mutex> lock(reports.mutex);
    std::fprintf(out,
                 "{\"end\":true,\"reported\":%s,\"stop\":%d,\"entries\":%zu,\"ports\":%zu,\"events\":%d,"
                 "\"uninit\":%d}\n",
                 reported ? "true" : "false", stop, entries, ports, reports.events, uninit);
    std::fflush(out);
    return 0;
}
