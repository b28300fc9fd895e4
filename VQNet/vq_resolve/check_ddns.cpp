/*
 * Finds a device behind a DDNS name with a single HTTP request and hands its host and port to the
 * probe_owner. start() launches the session, whose result comes back to
 * handle_simple_session_result(); that reports and then stops the check. m_stopped is not cleared
 * again, so a stopped check cannot be restarted.
 */
#include "vq_resolve/check_ddns.h"

#include "vq_common/vq_net_log.h"
#include "vq_resolve/probe_answers.h"
#include "vq_resolve/session_simple_http.h"

namespace vqnet {

check_ddns::check_ddns(probe_owner* owner, vq::io_context& io) : m_owner(owner), m_io(io)
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create check_ddns\n",
                         static_cast<void*>(this));
}

check_ddns::~check_ddns()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy check_ddns\n",
                         static_cast<void*>(this));
}

void check_ddns::start(const std::string& host, unsigned port, const char* target, unsigned device_port)
{
    if (m_stopped)
        return;
    m_devicePort = device_port;
    // The session gets a weak reference, so a shared_ptr must already hold this object when
    // start() runs.
    m_http = std::make_shared<session_simple_http>(weak_from_this(), m_io, owner_kind::check_ddns,
                                                   session_type::target_ddns, false);
    m_http->step_timeout = step_timeout;
    m_http->start(host, port, target, nullptr, false);
}

void check_ddns::stop()
{
    m_stopped = true;
    m_owner = nullptr;
    if (m_http)
        m_http->stop();
}

void check_ddns::handle_simple_session_result(const simple_session_result& result)
{
    if (m_stopped)
        return;
    // The owner may drop its last reference to this check inside the callback; keep holds the
    // object until stop() has run.
    const std::shared_ptr<check_ddns> keep = shared_from_this();
    std::string host;
    unsigned port = 0;
    if (result.status == 200) {
        host = result.remote.address().to_string();
    } else if (result.status != 0) {
        if (const std::optional<location_target> target = read_ddns_location(result.text)) {
            host = target->host;
            port = target->port;
        }
    }
    // No host goes out with port 0, which session_p2p takes as failure. A host without a port gets
    // the device port, so a 200 with device_port 8000 reports 8000.
    if (host.empty())
        port = 0;
    else if (port == 0)
        port = m_devicePort;
    probe_owner* owner = m_owner;
    if (owner)
        owner->handle_ip_callback(host, port, 0, nullptr);
    stop();
}

} // namespace vqnet
