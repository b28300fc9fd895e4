// The client side of the NAT lab (tools/nat_lab.py): in the client LAN it sets the library
// up through its C interface only, as an application would, makes one first-generation
// session (a creation without a record), connects and maps one port, and prints one JSON
// line with the results and the status record. The library finds the IoT server as it
// always does: the region's list from its list host (the lab's hosts file names it), then
// the server on the service's port. The mapping then stays up until standard input ends
// (or --hold-s passes); then everything is stopped and the library torn down.
//
// Usage: v0_lab_client --id ID --protocol NAME --local-port N --dir DIR
//                      [--timeout MS] [--hold-s S]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vq_p2p_agent.h"

namespace {

std::string Arg(int argc, char** argv, const char* name, const char* fallback = "")
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

// Waits until standard input ends or `limit` passes.
void Hold(std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 200) > 0 && read(0, buf, sizeof buf) <= 0)
            return;
    }
}

long long MillisecondsSince(std::chrono::steady_clock::time_point t)
{
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

} // namespace

int main(int argc, char** argv)
{
    const std::string id = Arg(argc, argv, "--id");
    const std::string protocol = Arg(argc, argv, "--protocol", "auto");
    const int local_port = std::atoi(Arg(argc, argv, "--local-port", "0").c_str());
    const std::string dir = Arg(argc, argv, "--dir", "/tmp");
    const int timeout = std::atoi(Arg(argc, argv, "--timeout", "10000").c_str());
    const int hold = std::atoi(Arg(argc, argv, "--hold-s", "300").c_str());
    if (id.empty() || local_port <= 0) {
        std::fprintf(stderr, "usage: v0_lab_client --id ID --protocol NAME --local-port N --dir DIR\n");
        return 2;
    }

    // The log files land in DIR as p2p_v0.log, p2p_timeout.log and p2p_v1.log.
    const std::string config = "{\"log_name\":\"" + dir + "/p2p.log\",\"log_level\":\"info\"}";
    if (vq_p2p_agent_init(config.c_str()) != 0)
        return 3;
    vq_p2p_enable_console_log(false);

    // A creation without a record is a first-generation session.
    vq_p2p_session_handle session = vq_p2p_agent_create_session_v1(nullptr);
    std::string out = "{\"handle\":" + std::to_string(reinterpret_cast<std::uintptr_t>(session));
    if (session) {
        const std::string connect = "{\"id\":\"" + id + "\",\"timeout\":" + std::to_string(timeout) + "}";
        const auto t0 = std::chrono::steady_clock::now();
        const int connected = vq_p2p_agent_start_connect(session, connect.c_str());
        const long long connect_ms = MillisecondsSince(t0);
        const std::string map =
            "{\"protocol\":\"" + protocol + "\",\"local_port\":" + std::to_string(local_port) + "}";
        const auto t1 = std::chrono::steady_clock::now();
        const int mapped = vq_p2p_agent_start_port_mapping(session, map.c_str());
        const long long map_ms = MillisecondsSince(t1);
        _VQ_P2P_STATUS_ st;
        std::memset(&st, 0, sizeof st);
        st.size = sizeof st;
        st.proxy = 0xFF;
        const int status = vq_p2p_agent_status(session, &st);
        out += ",\"connect\":" + std::to_string(connected) + ",\"map\":" + std::to_string(mapped) +
               ",\"connect_ms\":" + std::to_string(connect_ms) + ",\"map_ms\":" + std::to_string(map_ms) +
               ",\"status\":" + std::to_string(status) + ",\"proxy\":" + std::to_string(st.proxy) +
               ",\"support\":" + std::to_string(st.support) + ",\"find\":" + std::to_string(st.find) +
               ",\"app\":" + std::to_string(st.app);
    }
    out += "}";
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);

    Hold(std::chrono::seconds(hold));
    if (session) {
        vq_p2p_agent_stop_port_mapping(session, nullptr);
        vq_p2p_agent_stop_connect(session, nullptr);
        vq_p2p_agent_destroy_session(session);
    }
    return vq_p2p_agent_uninit(nullptr) == 0 ? 0 : 4;
}
