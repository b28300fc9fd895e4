// Outside peers of the network tests (openssl s_server, lighttpd, the simulated
// directory and agent): started by the test, their output kept in a file, stopped by
// the test (and by the kernel when the test process dies).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vqnettest {

class PeerProcess {
public:
    // Starts `argv` (no shell) with standard output and error going to `output_file`;
    // its standard input stays open (a pipe) until the process is stopped.
    PeerProcess(const std::vector<std::string>& argv, const std::string& output_file);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return m_pid > 0; }
    // Everything the process wrote so far.
    std::string output() const;
    // Waits (bounded) until the output matches `pattern`; the first group of the match, or
    // empty on time-out.
    std::string wait_for(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Ends the process (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
    void stop();

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_output;
};

// How long a started peer may take to say it is ready (its port line). Only a peer that
// never comes up should hit it: with the machine's cores taken by builds and parallel
// test runs, the interpreter's own start has been seen to take 25-45 s.
constexpr std::chrono::seconds kPeerStartLimit{90};

// The simulated peers' interpreter and the folder of the peer scripts.
std::string Python();
std::string SimnetDir();

// A TCP port that was free a moment ago on 127.0.0.1 (for peers that cannot take port 0).
unsigned FreePort();
// The same, below the range the system draws ports for outgoing connections from: a port a
// test must bind again later (after its peer restarts, say), where a connection of another
// test running at the same time could otherwise be given it meanwhile.
unsigned FreePortOutsideEphemeral();

} // namespace vqnettest
