/*
 * Turns a login record into one running login connection and takes it down again. The record's
 * protocol text picks the HTTP client or the media connection, and each gets its timing from the
 * owning session before it starts. The session is held weakly, so nothing starts once it is gone.
 */
#include "vq_conn/session_conn_impl.h"

#include "vq_common/vq_net_log.h"
#include "vq_conn/conn_http_or_https.h"
#include "vq_conn/conn_media.h"
#include "vq_conn/session_conn.h"

namespace vqnet {

session_conn_impl::session_conn_impl(std::weak_ptr<session_conn> owner, vq::io_context& io)
    : m_owner(std::move(owner)), m_io(io)
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create session_conn_impl\n",
                         static_cast<void*>(this));
}

session_conn_impl::~session_conn_impl()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy session_conn_impl\n",
                         static_cast<void*>(this));
}

void session_conn_impl::start(const dev_login_info& info)
{
    // Stored before the owner is checked, so record() returns the new record even when no
    // connection is made.
    m_info = info;
    const std::shared_ptr<session_conn> owner = m_owner.lock();
    if (!owner)
        return;
    if (m_info.protocol == "https" || m_info.protocol == "http") {
        m_http = conn_http_or_https::create(m_owner, m_io, m_info.protocol == "https", owner->http_timing);
        // The copy is moved into the client, while m_info stays whole for record().
        dev_login_info copy(m_info);
        m_http->start(std::move(copy));
    } else if (m_info.protocol == "media") {
        m_media = std::make_shared<conn_media>(owner.get(), m_io);
        m_media->times = owner->media_timing;
        m_media->start(m_info);
    }
}

void session_conn_impl::stop()
{
    // Each pointer is reset after its stop, so a second call does nothing.
    if (m_media) {
        m_media->stop();
        m_media.reset();
    }
    if (m_http) {
        m_http->stop();
        m_http.reset();
    }
}

} // namespace vqnet
