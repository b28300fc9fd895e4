/*
 * Turns a directory's answer into one reachable address of a device. start() asks over TCP or
 * HTTP, and handle_simple_session_result() reads the answer into m_answer. With a single address
 * or no HTTP port it reports at once; with two it connects to the local address and, after
 * remote_delay, to the remote one, and the first to connect is reported. report() ends in stop(),
 * which makes the remaining handlers return without effect.
 */
#include "vq_resolve/check_id.h"

#include "vq_common/vq_net_log.h"
#include "vq_resolve/session_simple_http.h"
#include "vq_resolve/session_simple_tcp.h"

namespace vqnet {

using boost::asio::ip::tcp;

check_id::check_id(probe_owner* owner, vq::io_context& io)
    : m_owner(owner), m_io(io), m_timer(io.native()), m_local(io.native()), m_remote(io.native())
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create check_id\n",
                         static_cast<void*>(this));
}

check_id::~check_id()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy check_id\n",
                         static_cast<void*>(this));
}

void check_id::start(const std::string& server, unsigned port, const char* request)
{
    if (m_stopped)
        return;
    watch_release();
    if (port == tcp_directory_port) {
        m_tcp = std::make_shared<session_simple_tcp>(weak_from_this(), m_io, owner_kind::check_id,
                                                     session_type::target_maridel, false);
        m_tcp->step_timeout = step_timeout;
        m_tcp->start(server, port, request ? request : "");
    } else {
        m_http = std::make_shared<session_simple_http>(weak_from_this(), m_io, owner_kind::check_id,
                                                       session_type::target_id, false);
        m_http->step_timeout = step_timeout;
        m_http->start(server, port, request, nullptr, false);
    }
}

// The library's release stops a running check, so that neither its timer nor a probe's
// handler keeps it for a later start of the io thread.
void check_id::watch_release()
{
    // A non-zero m_hook means the hook is already set; a second one would leave the first without
    // an id to remove it by.
    if (m_hook != 0)
        return;
    std::weak_ptr<check_id> self = weak_from_this();
    m_hook = m_io.add_stop_hook([self] {
        if (const std::shared_ptr<check_id> check = self.lock())
            check->stop();
    });
}

void check_id::stop()
{
    // The flag goes first: cancelling the timer and closing the sockets completes their pending
    // handlers with an error, and these must find the check stopped. Each of them holds a
    // shared_ptr to the check until it has run.
    m_stopped = true;
    if (m_hook != 0) {
        m_io.remove_stop_hook(m_hook);
        m_hook = 0;
    }
    m_owner = nullptr;
    if (m_http)
        m_http->stop();
    if (m_tcp)
        m_tcp->stop();
    if (m_timerArmed)
        m_timer.cancel();
    boost::system::error_code ignored;
    m_local.close(ignored);
    m_remote.close(ignored);
}

void check_id::handle_simple_session_result(const simple_session_result& result)
{
    if (m_stopped)
        return;
    const std::shared_ptr<check_id> keep = shared_from_this();
    if (m_tcp && result.session == m_tcp.get())
        read_directory_tcp(result.text, m_answer);
    else
        read_directory_http(result.text, m_answer);

    // Without an HTTP port a lone media port is dropped too: http 0 with media 8000 ends as 0 and
    // 0.
    if (!m_answer.local_ip.empty()) {
        if (m_answer.http_port == 0)
            m_answer.media_port = 0;
    } else if (m_answer.remote_ip.empty() || m_answer.http_port == 0) {
        m_answer.http_port = 0;
        m_answer.media_port = 0;
    }
    if (m_http)
        m_http->stop();
    if (m_tcp)
        m_tcp->stop();

    // With one address there is nothing to choose between, so it goes out untested; the local one
    // is preferred when both are there without a port.
    if (m_answer.local_ip.empty() || m_answer.remote_ip.empty() || m_answer.http_port == 0) {
        report(m_answer.local_ip.empty() ? m_answer.remote_ip : m_answer.local_ip);
        return;
    }
    // Both addresses: the local one first, the remote one after a pause.
    const tcp::endpoint local(boost::asio::ip::make_address(m_answer.local_ip),
                              static_cast<unsigned short>(m_answer.http_port));
    m_localOpen = true;
    m_local.async_connect(local, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handler_id_connect(1, ec);
    });
    m_timerArmed = true;
    m_timer.expires_after(remote_delay);
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->handle_timer(); });
}

// Also runs when stop() cancels the timer, since the error code is ignored; m_stopped then ends
// it.
void check_id::handle_timer()
{
    m_timerArmed = false;
    if (m_stopped || m_answer.remote_ip.empty())
        return;
    // make_address throws on text that is no address, but take_address() has let only numeric ones
    // into m_answer.
    const tcp::endpoint remote(boost::asio::ip::make_address(m_answer.remote_ip),
                               static_cast<unsigned short>(m_answer.http_port));
    m_remoteOpen = true;
    m_remote.async_connect(remote, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->handler_id_connect(2, ec);
    });
}

void check_id::handler_id_connect(unsigned which, const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    std::string& address = which == 1 ? m_answer.local_ip : m_answer.remote_ip;
    // A failed address is cleared, and the check goes on while the other is left. If the local
    // connect is refused after 50 ms, remote_ip is still set, so the timer gets to try it.
    if (ec) {
        address.clear();
        if (!m_answer.local_ip.empty() || !m_answer.remote_ip.empty())
            return; // the other test may still answer
        return report(std::string());
    }
    report(address);
}

void check_id::report(const std::string& host)
{
    // The owner may call stop() from the callback, which clears m_owner, or drop its reference to
    // the check; the copies and keep last until the end.
    probe_owner* owner = m_owner;
    const directory_answer answer = m_answer;
    const std::shared_ptr<check_id> keep = shared_from_this();
    if (owner)
        owner->handle_ip_callback(host, answer.http_port, answer.media_port, nullptr);
    stop();
}

} // namespace vqnet
