// The connection's state machine with its real address resolution, whose directory and
// DDNS ports (fixed ports in the library) are those of simulated peers, and whose probe
// waits are short.
#pragma once

#include <chrono>
#include <memory>

#include "vq_conn/session_conn.h"
#include "vq_resolve/session_p2p.h"

namespace vqnet {

// Hands a test the state machine's own resolution slot.
class session_conn_test_access {
public:
    struct ports {
        unsigned directory_http = 0; // 0: the library's own
        unsigned directory_tcp = 0;
        unsigned ddns = 0;
    };

    static void start_resolution(session_conn& s, const ports& p)
    {
        s.m_session_p2p = std::make_shared<session_p2p>(std::weak_ptr<resolution_owner>(s.shared_from_this()),
                                                        s.login_param, s.io, s.owner, "directory");
        if (p.directory_http != 0)
            s.m_session_p2p->directory_http_port = p.directory_http;
        if (p.directory_tcp != 0)
            s.m_session_p2p->directory_tcp_port = p.directory_tcp;
        if (p.ddns != 0)
            s.m_session_p2p->ddns_port = p.ddns;
        s.m_session_p2p->probe_delay = std::chrono::milliseconds(300);
        s.m_session_p2p->step_timeout = std::chrono::seconds(2);
        s.m_session_p2p->start();
    }
};

} // namespace vqnet

namespace vqnettest {

class ResolvedSession : public vqnet::session_conn {
public:
    using session_conn::session_conn;
    vqnet::session_conn_test_access::ports ports;

protected:
    void start_resolution() override { vqnet::session_conn_test_access::start_resolution(*this, ports); }
};

} // namespace vqnettest
