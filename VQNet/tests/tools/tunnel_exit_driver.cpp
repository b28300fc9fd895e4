// A program that starts one mapping through the network library's process-wide tunnel
// adapter (the one object of its kind, made on first use, which starts the peer-to-peer
// library) and returns from main with the mapping left running: nothing is stopped, the
// adapter is not destroyed and the library is not torn down by the program; both end with
// the process. The router list goes in through the C interface (VQNetInitP2PServerInfo).
//
// Without --return-during-map, main returns once the mapping's result has come (at most
// 60 s). With --return-during-map MS, main returns MS milliseconds after the start,
// whether or not the mapping has ended by then. Before returning the program prints one
// JSON line on the standard output it was started with: whether the adapter started the
// library, the connection id, whether the result had come and the mapped port. The
// library's own console lines go to standard error.
//
// Usage: tunnel_exit_driver --id ID --router-v1 JSON --log-dir DIR [--protocols BITS]
//                           [--return-during-map MS]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VQNetDevice.h"
#include "vq_common/global_config.h"
#include "vq_tunnel/Singleton.h"
#include "vq_tunnel/VQP2PTunnel.h"

namespace {

const char* TunnelExitArg(int argc, char** argv, const char* name, const char* fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// The mapping's result. Made before main, it outlasts the adapter, whose end at exit waits
// for a result that may still be on its way.
struct TunnelExitResult {
    std::mutex mutex;
    std::condition_variable cv;
    bool reported = false;
    unsigned port = 0;

    static void OnResult(unsigned port, const void*);
};

TunnelExitResult g_tunnelExitResult;

void TunnelExitResult::OnResult(unsigned port, const void*)
{
    std::lock_guard<std::mutex> lock(g_tunnelExitResult.mutex);
    g_tunnelExitResult.reported = true;
    g_tunnelExitResult.port = port;
    g_tunnelExitResult.cv.notify_all();
}

} // namespace

int main(int argc, char** argv)
{
    const char* id = TunnelExitArg(argc, argv, "--id", nullptr);
    const char* routers = TunnelExitArg(argc, argv, "--router-v1", nullptr);
    const char* log_dir = TunnelExitArg(argc, argv, "--log-dir", nullptr);
    const unsigned protocols = static_cast<unsigned>(std::atoi(TunnelExitArg(argc, argv, "--protocols", "1")));
    const int return_during_map_ms = std::atoi(TunnelExitArg(argc, argv, "--return-during-map", "-1"));
    if (id == nullptr || routers == nullptr || log_dir == nullptr || std::strlen(id) >= 64) {
        std::fprintf(stderr, "usage: tunnel_exit_driver --id ID --router-v1 JSON --log-dir DIR [--protocols BITS] "
                             "[--return-during-map MS]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    // The library's console copy writes to standard output: the line goes to a copy of it
    // and standard output becomes standard error.
    std::fflush(stdout);
    const int out_fd = ::dup(1);
    FILE* out = out_fd < 0 || ::dup2(2, 1) < 0 ? nullptr : ::fdopen(out_fd, "w");
    if (out == nullptr) {
        std::perror("tunnel_exit_driver: standard output");
        return 3;
    }

    std::string dir = log_dir;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    vqnet::global_config::instance().set_log_dir_once(dir);
    VQNetP2PServerInfo info;
    std::memset(&info, 0, sizeof info);
    info.iot_router_v1 = routers;
    VQNetInitP2PServerInfo(&info);

    vqnet::CVQP2PTunnel* tunnel = vqnet::Singleton<vqnet::CVQP2PTunnel>::instance();
    vqnet::VQP2PTunnelParamV1 request{};
    std::strncpy(request.id, id, sizeof(request.id) - 1);
    request.result_callback = &TunnelExitResult::OnResult;
    request.protocols = protocols;
    const auto start = std::chrono::steady_clock::now();
    const long conn_id = tunnel->initialised() ? tunnel->StartGetIPAndPortV1(&request) : 0;
    bool reported = false;
    unsigned port = 0;
    {
        std::unique_lock<std::mutex> lock(g_tunnelExitResult.mutex);
        if (return_during_map_ms >= 0)
            g_tunnelExitResult.cv.wait_until(lock, start + std::chrono::milliseconds(return_during_map_ms),
                                             [] { return false; });
        else if (conn_id != 0)
            g_tunnelExitResult.cv.wait_for(lock, std::chrono::seconds(60),
                                           [] { return g_tunnelExitResult.reported; });
        reported = g_tunnelExitResult.reported;
        port = g_tunnelExitResult.port;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(out, "{\"init\":%d,\"conn_id\":%ld,\"reported\":%d,\"port\":%u,\"returned_after_ms\":%lld}\n",
                 tunnel->initialised() ? 1 : 0, conn_id, reported ? 1 : 0, port, static_cast<long long>(elapsed));
    std::fflush(out);
    // The mapping may still be at work on a worker: the process ends around it.
    return 0;
}
