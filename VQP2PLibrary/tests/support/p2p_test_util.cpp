/*
 * Gives the tests whole-file reads, bounded waits, child programs and loopback ports. Peer and
 * Process both start their program through Spawn() and end it through KillAndReap(), so a child
 * does not outlive its object. Failures are not thrown: they show as an empty string, a port of 0
 * or a pid of -1.
 */
#include "p2p_test_util.h"

#include "support/child_process.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace p2ptest {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A final newline adds no empty line, and a last line without one still counts: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is tested once more at the deadline, as it may have come true during the
        // last sleep.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ThreadExists(long tid)
{
    struct stat st;
    return tid > 0 && ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

namespace {

// Returns the child's pid, or -1 if fork fails. There is no PATH search, so argv[0] must be a full
// path. A program that cannot be run still yields a pid here; its child exits with 127.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd)
{
    // Built before the fork: in a process with several threads the child must not allocate memory
    // before exec.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(stdout_fd, 1);
        ::dup2(stderr_fd, 2);
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0)
            ::dup2(null_in, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void KillAndReap(pid_t pid)
{
    // kill() with 0 or -1 would signal a whole process group or every process it may reach.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Up to 200 waits of 10 ms, about two seconds, to end on SIGTERM before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

Peer::Peer(const std::string& mode, const std::vector<std::string>& args)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(VQ_P2P_PEERS_DIR) + "/test_peer.py", mode};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(argv, fds[1], 2);
    ::close(fds[1]);
    // The first line is the port.
    std::string line;
    // Reads in slices of at most 100 ms, so the deadline is checked even when the child prints
    // nothing; a child that exits ends the loop through end of file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vq_p2p_test::kFirstLineMs);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char c[64];
            const ssize_t n = ::read(fds[0], c, sizeof(c));
            if (n <= 0)
                break;
            line.append(c, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    // "54321\n" gives 54321; no output gives 0, which makes ok() false.
    port_ = std::atoi(line.c_str());
}

Peer::~Peer()
{
    KillAndReap(pid_);
}

Process::Process(const std::vector<std::string>& argv, const std::string& log_path)
{
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return;
    pid_ = Spawn(argv, fd, fd);
    ::close(fd);
}

Process::~Process()
{
    stop();
}

void Process::stop()
{
    KillAndReap(pid_);
    // Makes a second stop(), such as the destructor's, harmless: the reaped pid may by then belong
    // to another process.
    pid_ = -1;
}

int FreeTcpPort()
{
    // The temporary holds the port until the end of this statement, so it is free again when the
    // caller gets the number.
    return ClosedTcpPort().port();
}

ClosedTcpPort::ClosedTcpPort()
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Binding to port 0 lets the kernel choose; getsockname() then tells which port it was. On
    // failure port_ stays 0.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

ClosedTcpPort::~ClosedTcpPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace p2ptest
