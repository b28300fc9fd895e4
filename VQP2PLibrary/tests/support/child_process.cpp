/*
 * Runs a program with its standard output and standard error on two pipes and collects both in
 * memory. pump() is the one place that reads the pipes; read_line, wait and the output getters
 * call it, so a child that writes a lot does not stall on a full pipe while a test waits for
 * something else. Deadlines use the monotonic clock, so changes of the system time do not move
 * them. Once the child is reaped, its pid is not signalled or waited for again.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace vq_p2p_test {

namespace {
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
} // namespace

child_process::child_process(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves descriptors 1 and 2 without the close-on-exec flag, while the pipe ends
    // themselves carry it and vanish in the child at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn takes args[0] as a path and does not search PATH. On failure pid_ stays -1,
    // which started() reports.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0)
        pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the pipes would never report their end after the
    // child exits.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

child_process::~child_process() {
    terminate(3000);
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void child_process::pump(int timeout_ms) {
    // poll ignores a negative descriptor, so a stream that has already ended can stay in the
    // array.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, std::size_t(n));
        } else if (n == 0) {
            close(fds[i].fd);
            (i == 0 ? out_fd_ : err_fd_) = -1;
        }
    }
}

bool child_process::read_line(std::string& line, int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        // consumed_ marks where the next line starts; the text before it stays in out_ for
        // all_output(). An unfinished last line is not returned.
        const auto nl = out_.find('\n', consumed_);
        if (nl != std::string::npos) {
            line = out_.substr(consumed_, nl - consumed_);
            consumed_ = nl + 1;
            return true;
        }
        const long long left = end - now_ms();
        if (left <= 0 || (out_fd_ < 0 && err_fd_ < 0))
            return false;
        pump(int(left));
    }
}

int child_process::wait(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    const long long end = now_ms() + timeout_ms;
    while (!reaped_) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        const long long left = end - now_ms();
        if (left <= 0)
            return -1;
        // Draining in steps of at most 20 ms lets a child blocked on a full pipe go on to its
        // exit, and checks for that exit often.
        if (out_fd_ >= 0 || err_fd_ >= 0)
            pump(int(std::min<long long>(left, 20)));
        else
            usleep(10000);
    }
    return status_;
}

int child_process::terminate(int timeout_ms) {
    if (pid_ <= 0 || reaped_)
        return status_;
    kill(pid_, SIGTERM);
    // wait() also gives -1 for a child that a signal ended, so reaped_ tells that case from a
    // time-out; only the latter needs SIGKILL.
    if (wait(timeout_ms) == -1 && !reaped_) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
    }
    return status_;
}

std::string child_process::all_output(int timeout_ms) {
    const long long end = now_ms() + timeout_ms;
    do {
        // With a time-out of 0 this is the only pass, taking at most 4096 bytes from each stream.
        pump(0);
    } while ((out_fd_ >= 0 || err_fd_ >= 0) && now_ms() < end && (pump(10), true));
    return out_ + err_;
}

const std::string& child_process::error_output() {
    pump(0);
    return err_;
}

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    // Closing releases the port, so another program may take it before the caller does. A failed
    // bind gives 0.
    close(fd);
    return port;
}

} // namespace vq_p2p_test
