// The connection's state machine with its real address resolution, whose directory and
// DDNS ports (fixed ports in the library) are those of simulated peers, and whose probe
// waits are short.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "VQNet.h"
#include "net_login_fixture.h"
#include "vq_common/dev_login_param.h"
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

// Starts on the io thread the login of device-id record `r` (its texts as the C interface
// makes them) through the simulated directory at `directory_port`, with `protocol` in its
// login record, without reconnecting; its events go to `calls`. Null when it could not.
inline std::shared_ptr<vqnet::session_conn> StartDirectoryLogin(vqnet::DevConnection* conn,
                                                                 const VQNetConnectionParamV1& r,
                                                                 const std::string& protocol,
                                                                 unsigned directory_port, LoginCalls& calls)
{
    const std::optional<std::string> text = vqnet::build_login_json(r);
    if (!text)
        return nullptr;
    vqnet::dev_login_info info;
    info.ip_or_id = info.real_ip_or_id = r.address;
    info.user = r.user ? r.user : "";
    info.password = r.password ? r.password : "";
    info.protocol = protocol;
    info.log_dev = std::string("[") + r.address + "]";
    info.reconnect = false;
    calls.Fill(info);
    std::shared_ptr<vqnet::session_conn> started;
    const bool ran = OnIo([&] {
        auto session = std::make_shared<ResolvedSession>(conn, NetIo(), *text, std::move(info));
        session->ports.directory_http = directory_port;
        session->tick_period = std::chrono::milliseconds(50);
        started = session;
        started->start();
    });
    return ran ? started : nullptr;
}

} // namespace vqnettest
