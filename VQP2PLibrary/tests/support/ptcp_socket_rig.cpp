/*
 * Runs two peer processes against each other over loopback UDP with an impairment proxy between
 * them, and turns their printed result lines into counts and hashes. A run first holds two ports,
 * starts the proxy with them and learns the proxy's own two ports from its first output line. It
 * then starts the accepting peer, waits until that peer's socket shows in the kernel table, and
 * starts the connecting one. Each held port is let go just before the peer that needs it is
 * spawned, so this order must stay. The proxy is stopped last, after both peers have been waited
 * for.
 */
#include "support/ptcp_socket_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "support/child_process.h"

namespace vq_p2p_test {

std::string ptcp_peer_path() {
    const std::string p = std::string(VQ_BINARY_DIR) + "/bin/ptcp_peer";
    return access(p.c_str(), X_OK) == 0 ? p : std::string();
}
std::string python_peer_path() { return std::string(VQ_SOURCE_DIR) + "/VQP2PLibrary/tests/tools/ptcp_v1_peer.py"; }
std::string nice_peer_path() {
    const std::string p = std::string(VQ_BINARY_DIR) + "/bin/nice_ptcp_peer";
    return access(p.c_str(), X_OK) == 0 ? p : std::string();
}
std::string impair_proxy_path() {
    return std::string(VQ_SOURCE_DIR) + "/VQP2PLibrary/tests/tools/udp_impair_proxy.py";
}

namespace {

// `local` is the port the peer binds and `remote` the proxy port it sends to. `bytes` serves as
// both the send and the receive count, so each side expects as much as it sends. The
// first-generation kinds get "v0", the other two "v1".
std::vector<std::string> peer_argv(peer_kind k, bool accept, int local, int remote, uint64_t bytes, int seed,
                                   int timeout_ms, int channels, const std::vector<std::string>& extra) {
    std::vector<std::string> a;
    if (k == peer_kind::ours || k == peer_kind::ours_v0) {
        a.push_back(ptcp_peer_path());
    } else if (k == peer_kind::nice) {
        a.push_back(nice_peer_path());
    } else {
        a.push_back("/usr/bin/python3");
        a.push_back(python_peer_path());
    }
    const bool v0 = k == peer_kind::ours_v0 || k == peer_kind::nice;
    const std::vector<std::string> rest{"--gen",   v0 ? "v0" : "v1",
                                        accept ? "--accept" : "--connect",
                                        "--local", "127.0.0.1:" + std::to_string(local),
                                        "--remote", "127.0.0.1:" + std::to_string(remote),
                                        "--send",  std::to_string(bytes),
                                        "--recv",  std::to_string(bytes),
                                        "--seed",  std::to_string(seed),
                                        "--timeout-ms", std::to_string(timeout_ms)};
    a.insert(a.end(), rest.begin(), rest.end());
    // The option is passed only for several conversations; with one, the peer's command line has
    // no --channels at all.
    if (channels != 1) {
        a.push_back("--channels");
        a.push_back(std::to_string(channels));
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Whether a UDP socket is bound to 127.0.0.1:port, from the kernel's table (probing
// with a bind of our own could take the port from the peer).
bool udp_bound(int port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (!found && std::fgets(line, sizeof line, f))
        found = std::strstr(line, want) != nullptr;
    std::fclose(f);
    return found;
}

// Looks every 20 ms and counts only the sleeps, so a timeout of 20000 means at most 1000 looks.
// False means the port never showed up.
bool wait_bound(int port, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        if (udp_bound(port))
            return true;
        usleep(20000);
    }
    return false;
}

// A UDP port of 127.0.0.1 held (bound) from its choice until the peer that binds it is
// about to start. The proxy's start alone takes seconds on a busy machine; a port let go
// at once could meanwhile be given to another socket, and the peer then fails its bind.
class held_udp_port {
public:
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. If any step fails, port() stays 0.
    held_udp_port() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~held_udp_port() { release(); }
    held_udp_port(const held_udp_port&) = delete;
    held_udp_port& operator=(const held_udp_port&) = delete;
    int port() const { return port_; }
    // Can be called more than once: the descriptor is reset to -1, so the destructor after an
    // early release closes nothing. The port number stays readable afterwards.
    void release() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

peer_result finish(child_process& p, int timeout_ms) {
    peer_result r;
    r.exit_code = p.wait(timeout_ms);
    r.output = p.all_output(1000);
    // Searches the whole output, since a peer with several channels prints a line for each. A
    // "conv=" that does not lead into all five fields is passed over, and the search resumes just
    // behind its five characters. The 64-character limit on the hash leaves room for the
    // terminator in `sha`.
    for (std::size_t at = r.output.find("conv="); at != std::string::npos; at = r.output.find("conv=", at + 5)) {
        unsigned long long sent = 0, received = 0;
        unsigned conv = 0, ms = 0;
        char sha[65] = {0};
        if (std::sscanf(r.output.c_str() + at, "conv=%u sent=%llu received=%llu sha256=%64s ms=%u", &conv, &sent,
                        &received, sha, &ms) == 5)
            r.convs.push_back(conv_result{conv, sent, received, sha});
    }
    if (!r.convs.empty()) {
        r.sent = r.convs.front().sent;
        r.received = r.convs.front().received;
        r.sha256 = r.convs.front().sha256;
    }
    return r;
}

} // namespace

socket_run run_through_proxy(peer_kind accepting, peer_kind connecting, uint64_t bytes,
                             const std::vector<std::string>& impairments, int timeout_ms, int channels,
                             const std::vector<std::string>& accepting_extra,
                             const std::vector<std::string>& connecting_extra) {
    socket_run run;
    // Both ports are held at the same time, so the kernel cannot hand out the same one twice.
    held_udp_port held_a, held_b;
    const int a = held_a.port(), b = held_b.port();
    std::vector<std::string> proxy_argv{"/usr/bin/python3", impair_proxy_path(),
                                        "--a-peer", "127.0.0.1:" + std::to_string(a),
                                        "--b-peer", "127.0.0.1:" + std::to_string(b),
                                        "--lifetime-s", std::to_string(timeout_ms / 1000 + 30)};
    proxy_argv.insert(proxy_argv.end(), impairments.begin(), impairments.end());
    child_process proxy(proxy_argv);
    std::string line;
    int pa = 0, pb = 0;
    // Without the port line no peer is started: the caller gets proxy_started false and both exit
    // codes still at -1.
    if (!proxy.read_line(line, 20000) || std::sscanf(line.c_str(), "ports a=%d b=%d", &pa, &pb) != 2)
        return run;
    run.proxy_started = true;
    // The accepting side listens first; the connecting side opens through port A.
    const int accept_seed = channels == 1 ? 2 : 1001;
    held_b.release();
    child_process acc(peer_argv(accepting, true, b, pb, bytes, accept_seed, timeout_ms, channels, accepting_extra));
    // The opening side gives up after 15 unanswered sends (a few seconds): it starts once
    // the accepting side listens.
    wait_bound(b, 20000);
    // Port A stays held during the wait above, which can last up to 20 seconds, and is freed only
    // now that its peer is about to bind it.
    held_a.release();
    child_process con(peer_argv(connecting, false, a, pa, bytes, 1, timeout_ms, channels, connecting_extra));
    // Each wait allows 10 seconds beyond the peer's own --timeout-ms, so a peer that runs into its
    // limit still has time to report and exit. The accepting peer's wait starts only after the
    // connecting one's has ended.
    run.connecting = finish(con, timeout_ms + 10000);
    run.accepting = finish(acc, timeout_ms + 10000);
    proxy.terminate(5000);
    run.proxy_counters = proxy.all_output(1000);
    return run;
}

} // namespace vq_p2p_test
