/*
 * Runs a Python script as a child process with pipes on its standard input and output, and learns
 * its port from the first line it prints. Start ends an earlier child before it makes a new one.
 * Closing the input pipe is the request to end, and Stop copes with a half-made state, so Start's
 * later failure paths and the destructor share it.
 */
#include "py_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "net_peer_process.h"

extern char** environ;

namespace vqnettest {

PyPeer::~PyPeer()
{
    Stop();
}

bool PyPeer::Start(const std::string& script, const std::vector<std::string>& args)
{
    Stop();
    int in_pipe[2], out_pipe[2];
    // With O_CLOEXEC the child keeps just the copies that dup2 puts on 0 and 1. If it inherited
    // the write end of its own input, it would never see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<std::string> argv_s = {"/usr/bin/python3", "-B", std::string(VQ_SOURCE_DIR) + "/VQNet/tests/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv_s, which must stay unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here too, so that a child that dies early shows up as end of
    // file on m_out instead of a wait for the full limit.
    close(in_pipe[0]);
    close(out_pipe[1]);
    m_in = in_pipe[1];
    m_out = out_pipe[0];
    if (rc != 0) {
        m_pid = -1;
        Stop();
        return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + vqnettest::kPeerStartLimit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{m_out, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[64];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) {
        Stop();
        return false;
    }
    // For "PORT 5123" the number starts at character 5, and atoi stops at the line end.
    m_port = std::atoi(line.c_str() + 5);
    return m_port > 0;
}

void PyPeer::Stop()
{
    if (m_in >= 0) {
        close(m_in);
        m_in = -1;
    }
    if (m_pid > 0) {
        bool ended = false;
        // Up to 150 tries of 20 ms, thus about 3 s, before the kill.
        for (int waited = 0; waited < 3000 && !ended; waited += 20) {
            ended = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    if (m_out >= 0) {
        close(m_out);
        m_out = -1;
    }
    m_port = 0;
}

} // namespace vqnettest
