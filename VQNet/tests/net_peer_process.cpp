/*
 * Runs a helper program as a child process for tests and finds TCP ports for it. The constructor
 * forks and executes the program with a pipe as its stdin and a file for its output; wait_for
 * polls that file for a pattern. stop, also called by the destructor, closes the pipe, asks the
 * child to end and kills it if it does not.
 */
#include "net_peer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "net_test_util.h"

namespace vqnettest {

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& output_file)
    : m_output(output_file)
{
    int in[2];
    // Close-on-exec keeps the write end out of the new program, so closing m_stdin gives it end of
    // file. The dup2 copy on stdin does not carry the flag.
    if (argv.empty() || pipe2(in, O_CLOEXEC) != 0)
        return;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, in which case no signal would come.
        if (getppid() != parent)
            _exit(126);
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], STDIN_FILENO);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    m_stdin = in[1];
    m_pid = pid;
}

PeerProcess::~PeerProcess()
{
    stop();
}

std::string PeerProcess::output() const
{
    return ReadFile(m_output);
}

// Returns the first capture group, or the whole match if the pattern has none; empty on time-out.
// The file is searched at least once.
std::string PeerProcess::wait_for(const std::string& pattern, std::chrono::milliseconds limit) const
{
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string text = output();
        std::smatch match;
        if (std::regex_search(text, match, re))
            return match.size() > 1 ? match[1].str() : match[0].str();
        if (std::chrono::steady_clock::now() >= end)
            return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PeerProcess::stop()
{
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    // About 3 s for a normal exit before SIGKILL. The waitpid calls also reap the child.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string Python()
{
    return "/usr/bin/python3";
}

std::string SimnetDir()
{
    return std::string(VQ_SOURCE_DIR) + "/VQNet/tests/simnet";
}

namespace {

// Binds a TCP socket on 127.0.0.1:`port` (0: any) and gives the port it got, or 0.
unsigned BindLoopback(unsigned port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof(address);
    unsigned got = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        got = ntohs(address.sin_port);
    close(fd);
    return got;
}

} // namespace

unsigned FreePort()
{
    return BindLoopback(0);
}

unsigned FreePortOutsideEphemeral()
{
    unsigned low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // If the file cannot be opened, low stays 32768 and ports 10000 to 32767 are drawn.
    range >> low;
    constexpr unsigned kFirst = 10000;
    if (low <= kFirst + 1000)
        return FreePort();
    std::mt19937 draw{std::random_device{}()};
    for (int i = 0; i < 200; ++i) {
        const unsigned port = kFirst + draw() % (low - kFirst);
        // The test socket is closed again, so the port is free but not reserved.
        if (BindLoopback(port) == port)
            return port;
    }
    return 0;
}

} // namespace vqnettest
