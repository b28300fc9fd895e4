#pragma once
// A program a test starts and always stops: its standard output is read line by line
// with a bounded wait, standard error is kept; the destructor ends it (SIGTERM, then
// SIGKILL) and reaps it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vq_p2p_test {

// A bound for the first line of a program a test starts: on a machine whose cores are all
// busy, Python's start with the imports of a small web server alone takes seconds.
constexpr int kFirstLineMs = 30000;

class child_process {
public:
    explicit child_process(const std::vector<std::string>& argv);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0; }
    // The next line of standard output, waiting at most `timeout_ms`; false at the end or
    // on time-out.
    bool read_line(std::string& line, int timeout_ms);
    // Waits at most `timeout_ms` for the exit; the exit code, or -1 (still running or
    // killed by a signal).
    int wait(int timeout_ms);
    // Sends SIGTERM and waits (bounded) for the exit.
    int terminate(int timeout_ms = 3000);
    // Everything read from standard output and standard error so far.
    std::string all_output(int timeout_ms = 0);
    const std::string& error_output();

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::size_t consumed_ = 0;
    int status_ = -1;
    bool reaped_ = false;
};

// A UDP port on 127.0.0.1 free at the time of the call.
int free_udp_port();

} // namespace vq_p2p_test
