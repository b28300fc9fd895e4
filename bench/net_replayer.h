// What the network library's stream benches share: pre-built "MPTg" stream messages, a
// loopback replayer that sends pre-built bytes to each connection it accepts (after the
// stream's opening exchange when asked), and iperf3's loopback rate for the same amount.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "vq_common/aes_256_gcm.h"

namespace vqbench {

inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One stream message: head, JSON head, JSON body, payload. With `key` the body is sealed,
// and so are the first `sealed_prefix` payload bytes (its body should say so).
inline std::vector<std::uint8_t> MptgMessage(const std::vector<std::uint8_t>* key, const std::string& head,
                                             const std::string& body, const std::vector<std::uint8_t>& payload,
                                             std::size_t sealed_prefix = 0)
{
    using gcm = pj::crypto::aes_256_gcm;
    std::vector<std::uint8_t> b(body.begin(), body.end()), p = payload;
    if (key) {
        std::vector<std::uint8_t> sb(gcm::encrypt_out_len(b.size()));
        gcm::encrypt(key->data(), key->size(), b.data(), b.size(), sb.data(), sb.size(), {{head.data(), head.size()}});
        b = sb;
        if (sealed_prefix > 0) {
            std::vector<std::uint8_t> sp(gcm::encrypt_out_len(sealed_prefix));
            gcm::encrypt(key->data(), key->size(), p.data(), sealed_prefix, sp.data(), sp.size(),
                         {{head.data(), head.size()}});
            sp.insert(sp.end(), p.begin() + static_cast<std::ptrdiff_t>(sealed_prefix), p.end());
            p = sp;
        }
    }
    std::vector<std::uint8_t> m = {'M', 'P', 'T', 'g'};
    Put32(m, static_cast<std::uint32_t>(head.size()));
    Put32(m, static_cast<std::uint32_t>(b.size()));
    Put32(m, static_cast<std::uint32_t>(head.size() + b.size() + p.size()));
    m.insert(m.end(), head.begin(), head.end());
    m.insert(m.end(), b.begin(), b.end());
    m.insert(m.end(), p.begin(), p.end());
    return m;
}

// The device's side of a stream's opening: the answers to the client's first and second
// message (empty: no opening, the bytes follow at once).
struct MptgOpening {
    std::vector<std::uint8_t> first;  // answer to the open (type 10)
    std::vector<std::uint8_t> second; // answer to the stream request, then type 11
};

inline MptgOpening LiveOpening(const std::vector<std::uint8_t>* key)
{
    MptgOpening o;
    o.first = MptgMessage(key, "{\"msg_type\":10}", "{\"check_id\":\"c\",\"session_id\":\"s\"}", {});
    o.second = MptgMessage(key, "{\"msg_type\":1}", "{\"result\":200}", {});
    const std::vector<std::uint8_t> params = MptgMessage(key, "{\"msg_type\":11}", "{\"encrypt_length\":1}", {});
    o.second.insert(o.second.end(), params.begin(), params.end());
    return o;
}

// A loopback listener that sends pre-built bytes to the connection it accepts.
class Replayer {
public:
    Replayer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(m_fd, 4) == 0) {
            socklen_t len = sizeof a;
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~Replayer() { close(m_fd); }
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    // Serves one connection in a thread of its own: the opening when there is one, then
    // `bytes`, then it waits (bounded) for the reader to close.
    std::thread Serve(const std::vector<std::uint8_t>& bytes, const MptgOpening* opening = nullptr)
    {
        return std::thread([this, &bytes, opening] {
            pollfd w{m_fd, POLLIN, 0};
            if (poll(&w, 1, 10000) <= 0)
                return;
            const int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            if (opening) {
                ReadMessage(c);
                SendAll(c, opening->first);
                ReadMessage(c);
                SendAll(c, opening->second);
            }
            SendAll(c, bytes);
            char sink[4096];
            pollfd p{c, POLLIN, 0};
            while (poll(&p, 1, 5000) > 0 && recv(c, sink, sizeof sink, 0) > 0) {
            }
            close(c);
        });
    }
    // A connected loopback socket to this listener (-1 on failure).
    int Connect() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    unsigned port = 0;

private:
    static void SendAll(int fd, const std::vector<std::uint8_t>& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }
    static bool ReadExact(int fd, std::uint8_t* out, std::size_t n)
    {
        std::size_t done = 0;
        while (done < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            const ssize_t r = recv(fd, out + done, n - done, 0);
            if (r <= 0)
                return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    static void ReadMessage(int fd)
    {
        std::uint8_t head[16];
        if (!ReadExact(fd, head, 16))
            return;
        std::uint32_t rest = 0;
        std::memcpy(&rest, head + 12, 4);
        std::vector<std::uint8_t> body(rest);
        ReadExact(fd, body.data(), rest);
    }
    int m_fd = -1;
};

// Bytes per second iperf3 moves over loopback for `bytes` (one TCP stream, the
// receiver's figure); 0 when iperf3 is missing or fails. The server serves one client.
inline double Iperf3LoopbackRate(std::uint64_t bytes)
{
    if (!vqtest::HaveProgram("iperf3"))
        return 0;
    int port = 0;
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
    }
    if (port == 0)
        return 0;
    vqtest::TempDir dir;
    const std::string pidfile = dir.file("iperf3.pid");
    vqtest::RunCapture({"iperf3", "-s", "-1", "-D", "-B", "127.0.0.1", "-p", std::to_string(port), "-I", pidfile,
                        "--logfile", dir.file("iperf3.log")});
    double rate = 0;
    for (int attempt = 0; attempt < 20 && rate == 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int status = -1;
        const std::string out = vqtest::RunCapture(
            {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-n", std::to_string(bytes), "-J"}, &status);
        std::smatch m;
        const std::regex received("\"sum_received\"[^}]*\"bits_per_second\":\\s*([0-9.e+]+)");
        if (status == 0 && std::regex_search(out, m, received))
            rate = std::stod(m[1]) / 8;
    }
    // The server ends after its one client; one that never had a client is ended here.
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    std::string comm;
    if (pid > 0)
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), comm);
    if (comm == "iperf3")
        kill(pid, SIGTERM);
    return rate;
}

} // namespace vqbench
