// Helpers of the peer-to-peer tests: reading log files, waiting with a bound, running the
// Python test peers.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace p2ptest {

std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);

// Polls `done` every few milliseconds until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Whether the calling process has a thread with that kernel id.
bool ThreadExists(long tid);

// A Python test peer (tests/peers/test_peer.py) started with its mode and arguments; it
// prints its port on the first line. Stopped (killed and reaped) by the destructor.
class Peer {
public:
    Peer(const std::string& mode, const std::vector<std::string>& args = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    int port() const { return port_; }
    bool ok() const { return port_ > 0; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A program started with arguments (no shell), standard output and error to `log_path`;
// stopped by the destructor.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& log_path);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool ok() const { return pid_ > 0; }
    void stop();

private:
    pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreeTcpPort();

// A TCP port on 127.0.0.1 that refuses every connection for as long as this lives: bound,
// never listening, so that the system gives it to no other socket meanwhile. A port found
// free and let go can be taken by another test's listener, which then gets connections
// meant to be refused (a client that retries it gets through to that test).
class ClosedTcpPort {
public:
    ClosedTcpPort();
    ~ClosedTcpPort();
    ClosedTcpPort(const ClosedTcpPort&) = delete;
    ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace p2ptest
