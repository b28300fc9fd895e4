// A small Python peer of one test: started with port 0, it prints "PORT <n>"; it ends
// when its standard input closes, or is killed by its id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vqnettest {

class PyPeer {
public:
    PyPeer() = default;
    ~PyPeer();
    PyPeer(const PyPeer&) = delete;
    PyPeer& operator=(const PyPeer&) = delete;

    // Runs `python3 -B VQNet/tests/<script> args...`; true once it printed its port (10 s).
    bool Start(const std::string& script, const std::vector<std::string>& args);
    void Stop();
    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_port = 0;
};

} // namespace vqnettest
