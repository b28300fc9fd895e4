// Peers of the resolution tests: lighttpd with a configuration the test writes, and the
// simulated peers of simnet/ (Python standard library).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net_peer_process.h"

namespace vqnettest {

// One script of simnet/ run with /usr/bin/python3; it listens on port 0 and prints
// "port N".
class SimPeer {
public:
    SimPeer(const std::string& dir, const std::string& script, const std::vector<std::string>& args = {});
    unsigned port() const { return m_port; }
    std::string output() const { return m_process->output(); }
    std::string wait_for(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(10)) const
    {
        return m_process->wait_for(pattern, limit);
    }
    void stop() { m_process->stop(); }

private:
    std::unique_ptr<PeerProcess> m_process;
    unsigned m_port = 0;
};

// lighttpd in the foreground (`lighttpd -D -f`) on 127.0.0.1 with an HTTP and an HTTPS
// port (the certificate "localhost" of MakeTestCertificates in `cert_dir`), serving
// `files` (path below the document root -> content) and the configuration lines `extra`.
class Lighttpd {
public:
    Lighttpd(const std::string& dir, const std::string& cert_dir, const std::map<std::string, std::string>& files,
             const std::string& extra = std::string());
    unsigned http_port() const { return m_http; }
    unsigned https_port() const { return m_https; }
    bool running() const { return m_http != 0; }

private:
    std::unique_ptr<PeerProcess> m_process;
    unsigned m_http = 0;
    unsigned m_https = 0;
};

// True once a TCP connection to 127.0.0.1:port succeeds (bounded wait).
bool WaitListening(unsigned port, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace vqnettest
