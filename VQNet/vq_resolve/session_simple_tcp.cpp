/*
 * Sends one raw request over TCP and reports the bytes that come back, passing through resolve,
 * connect, optional control message, write and read. One timer guards the whole chain: each step
 * moves m_deadline forward, and the timer's handler decides by the clock whether to fail or to
 * wait again. How the answer is read depends on m_type: one short read for target_media, otherwise
 * up to a blank line. The handlers hold a shared pointer to the session, so a shared_ptr must own
 * it before start is called.
 */
#include "vq_resolve/session_simple_tcp.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "vq_common/vq_net_log.h"
#include "vq_http/bounded_answer.h"

namespace vqnet {

using boost::asio::ip::tcp;

session_simple_tcp::session_simple_tcp(std::weak_ptr<simple_session_owner> owner, vq::io_context& io, owner_kind kind,
                                       session_type type, bool control_message)
    : session_simple(std::move(owner), io, kind, type, control_message), m_resolver(io.native()),
      m_socket(io.native()), m_timer(io.native())
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create session_simple_tcp\n",
                         static_cast<void*>(this));
}

session_simple_tcp::~session_simple_tcp()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy session_simple_tcp\n",
                         static_cast<void*>(this));
}

void session_simple_tcp::start(const std::string& host, unsigned port, std::string request)
{
    if (m_stopped)
        return;
    // Needs an owning shared_ptr, so it cannot be done in the constructor.
    watch_release(shared_from_this());
    build_p2p_vq_dbg_msg(m_controlMessage, m_controlFlag, session_type_name(m_type));
    m_request = std::move(request);
    m_resolver.async_resolve(host, std::to_string(port),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         const tcp::resolver::results_type& results) {
                                 self->on_resolve(ec, results);
                             });
    // A plain socket has no time limit of its own, so the wait is started by hand, beginning with
    // the name resolution.
    set_deadline(resolve_timeout);
}

void session_simple_tcp::stop()
{
    // Marked before the cancels, so that handle_timer does not arm the timer again and the other
    // handlers return without a report.
    mark_stopped();
    m_resolver.cancel();
    boost::system::error_code ignored;
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    // A pending wait holds a shared pointer to the session; without the cancel the object would
    // live on until the deadline.
    if (m_timerArmed)
        m_timer.cancel();
}

// Moving the deadline cancels the wait in flight; its completion then waits again.
void session_simple_tcp::set_deadline(std::chrono::steady_clock::duration from_now)
{
    m_deadline = std::chrono::steady_clock::now() + from_now;
    if (m_timerArmed)
        m_timer.cancel();
    else
        wait_timer();
}

void session_simple_tcp::wait_timer()
{
    m_timerArmed = true;
    m_timer.expires_at(m_deadline);
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->handle_timer(); });
}

// Ignores the error code and compares the clock with m_deadline instead. This covers a wait that
// was cancelled, and also one that had already expired when the deadline was moved: neither counts
// as a timeout while the new deadline lies ahead.
void session_simple_tcp::handle_timer()
{
    m_timerArmed = false;
    if (m_stopped)
        return;
    if (std::chrono::steady_clock::now() >= m_deadline)
        return on_fail(boost::system::error_code(), "timeout");
    wait_timer();
}

void session_simple_tcp::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "resolve err");
    set_deadline(step_timeout);
    boost::asio::async_connect(m_socket, results,
                               [self = shared_from_this()](const boost::system::error_code& error,
                                                           const tcp::endpoint& endpoint) {
                                   self->on_connect(error, endpoint);
                               });
}

void session_simple_tcp::on_connect(const boost::system::error_code& ec, const tcp::endpoint& endpoint)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "connect err");
    m_remote = endpoint;
    set_deadline(step_timeout);
    if (m_controlMessage.empty())
        return write_request();
    // The buffer refers to m_controlMessage without copying it, so the string must not change
    // until the handler has run.
    boost::asio::async_write(m_socket, boost::asio::buffer(m_controlMessage),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                 self->on_control_written(error);
                             });
}

void session_simple_tcp::on_control_written(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "write p2p_vq_dbg_msg err");
    set_deadline(step_timeout);
    write_request();
}

void session_simple_tcp::write_request()
{
    boost::asio::async_write(m_socket, boost::asio::buffer(m_request),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                 self->on_write(ec);
                             });
}

void session_simple_tcp::on_write(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "write err");
    set_deadline(step_timeout);
    auto done = [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
        self->on_read(error, size);
    };
    // The media probe takes whatever the first read delivers, up to kMediaReadSize bytes. The
    // string is sized beforehand because async_read_some fills existing memory and does not grow
    // it.
    if (m_type == session_type::target_media) {
        m_data.assign(kMediaReadSize, '\0');
        m_socket.async_read_some(boost::asio::buffer(&m_data[0], m_data.size()), done);
    } else {
        // async_read_until appends to m_data and may read past the blank line, so the reported
        // text can hold bytes that follow it. If kSimpleReadLimit bytes arrive without a blank
        // line, the read ends with not_found.
        m_data.clear();
        boost::asio::async_read_until(m_socket, boost::asio::dynamic_buffer(m_data, kSimpleReadLimit), "\r\n\r\n", done);
    }
}

void session_simple_tcp::on_read(const boost::system::error_code& ec, std::size_t size)
{
    if (m_stopped)
        return;
    // This error alone means the size limit was reached, so it gets a log line with the reason
    // before the ordinary failure report. A peer that closes before the blank line gives another
    // error and only the failure.
    if (ec == boost::asio::error::not_found) {
        const std::string why = "no blank line within " + std::to_string(kSimpleReadLimit) + " bytes";
        vq::log_answer_refusal(VQNET_MOD_IMPORTANT, answer_source().c_str(), why.c_str());
    }
    if (ec)
        return on_fail(ec, "read err");
    // Cuts the unused zero bytes: after a read of 300 bytes the 2048-byte string shrinks to 300.
    if (m_type == session_type::target_media)
        m_data.resize(size);
    // No status is parsed from the bytes; 200 stands for any answer that was read.
    on_success(ec, 200, m_data, m_type);
    stop();
}

} // namespace vqnet
