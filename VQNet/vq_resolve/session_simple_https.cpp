/*
 * Fetches one answer over TLS in strictly sequential steps: resolve, connect, optional control
 * message, handshake, confirmation of the server's key, request, read, report, stop. Each handler
 * starts the next step and, from the connect on, the network steps set a new time limit on the TCP
 * layer under the TLS stream. The control message travels on that TCP layer before the handshake,
 * so it is not encrypted. The handlers share the session through shared_from_this and return early
 * once m_stopped is set, so a shared_ptr must own the object before start is called.
 */
#include "vq_resolve/session_simple_https.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "vq_common/ssl_context_manager.h"
#include "vq_common/tls_trust.h"
#include "vq_common/vq_net_log.h"
#include "vq_resolve/probe_answers.h"

namespace vqnet {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {
const char kHttpsUserAgent[] = "Boost.Beast/266";
} // namespace

session_simple_https::session_simple_https(std::weak_ptr<simple_session_owner> owner, vq::io_context& io,
                                           owner_kind kind, session_type type, bool control_message)
    : session_simple(std::move(owner), io, kind, type, control_message), m_resolver(io.native()),
      m_stream(io.native(), ssl_context_manager::instance())
{
    // No address is known at construction, hence the fixed "ip:null"; the object's address is what
    // pairs this line with the one from the destructor.
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create session_simple_https\n",
                         static_cast<void*>(this));
}

session_simple_https::~session_simple_https()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy session_simple_https\n",
                         static_cast<void*>(this));
}

void session_simple_https::start(const std::string& host, unsigned port, const char* target)
{
    if (m_stopped)
        return;
    // shared_from_this needs a shared_ptr that already owns the session, which is why this is done
    // here and not in the constructor.
    watch_release(shared_from_this());
    build_p2p_vq_dbg_msg(m_controlMessage, m_controlFlag, session_type_name(m_type));
    // Host and port are kept because the handshake needs them again, long after the arguments of
    // start are gone.
    m_host = host;
    m_port = port;
    m_request = {};
    m_request.version(11);
    m_request.method(http::verb::get);
    m_request.target(target ? target : "/");
    m_request.set(http::field::host, host);
    m_request.set(http::field::user_agent, kHttpsUserAgent);
    m_resolver.async_resolve(host, std::to_string(port),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         const tcp::resolver::results_type& results) {
                                 self->on_resolve(ec, results);
                             });
}

void session_simple_https::stop()
{
    // Marked first, so that handlers completed by the cancel and the close return without a
    // report.
    mark_stopped();
    m_resolver.cancel();
    boost::system::error_code ignored;
    // The TCP socket is shut down directly, with no TLS closing exchange, so stop does not wait
    // for the peer.
    tcp::socket& socket = boost::beast::get_lowest_layer(m_stream).socket();
    if (socket.is_open()) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
}

void session_simple_https::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "resolve err");
    boost::beast::get_lowest_layer(m_stream).expires_after(step_timeout);
    boost::beast::get_lowest_layer(m_stream).async_connect(
        results, [self = shared_from_this()](const boost::system::error_code& error, const tcp::endpoint& endpoint) {
            self->on_connect(error, endpoint);
        });
}

void session_simple_https::on_connect(const boost::system::error_code& ec, const tcp::endpoint& endpoint)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "connect err");
    m_remote = endpoint;
    // An empty control message means that there is nothing to send ahead, and the handshake starts
    // at once.
    if (m_controlMessage.empty())
        return handshake();
    boost::beast::get_lowest_layer(m_stream).expires_after(step_timeout);
    // Written to the lowest layer because the TLS session does not exist yet. The buffer only
    // refers to m_controlMessage, which must stay unchanged until the handler runs.
    boost::asio::async_write(boost::beast::get_lowest_layer(m_stream), boost::asio::buffer(m_controlMessage),
                             [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                 self->on_control_written(error);
                             });
}

void session_simple_https::on_control_written(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "write p2p_vq_dbg_msg err");
    handshake();
}

// Prepares the TLS stream for this host, port, pin and further names before the first handshake
// byte is sent. A refusal there has no system error to pass on, so the failure is reported with an
// empty error code and the text alone.
void session_simple_https::handshake()
{
    if (!prepare_tls_stream(m_stream.native_handle(), m_host, m_port, m_pinId, m_alsoNames))
        return on_fail(boost::system::error_code(), "handshake err");
    boost::beast::get_lowest_layer(m_stream).expires_after(step_timeout);
    m_stream.async_handshake(boost::asio::ssl::stream_base::client,
                             [self = shared_from_this()](const boost::system::error_code& ec) { self->on_handshake(ec); });
}

void session_simple_https::on_handshake(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "handshake err");
    // A key trusted on first contact is confirmed against the pin file before the request.
    confirm_first_contact(m_stream.native_handle(), m_stream.get_executor(),
                          [self = shared_from_this()](bool ok) { self->on_confirmed(ok); });
}

// Continues after the confirmation, which may finish after a stop, hence the check of m_stopped. A
// refused key is reported as access_denied under the same text as a failed handshake; only the
// error code tells the two apart.
void session_simple_https::on_confirmed(bool ok)
{
    if (m_stopped)
        return;
    if (!ok)
        return on_fail(boost::asio::error::make_error_code(boost::asio::error::access_denied), "handshake err");
    // The limit is set anew because the confirmation has used up part of the one given to the
    // handshake.
    boost::beast::get_lowest_layer(m_stream).expires_after(step_timeout);
    http::async_write(m_stream, m_request, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->on_write(error);
    });
}

void session_simple_https::on_write(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec)
        return on_fail(ec, "write err");
    // The read starts only after the whole request is written: there is one request and one
    // answer, so the two directions need no bookkeeping.
    boost::beast::get_lowest_layer(m_stream).expires_after(step_timeout);
    m_answer.async_read(m_stream, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->on_read(error);
    });
}

void session_simple_https::on_read(const boost::system::error_code& ec)
{
    if (m_stopped)
        return;
    if (ec) {
        vq::log_answer_refused(VQNET_MOD_IMPORTANT, answer_source().c_str(), ec, m_answer.bounds());
        return on_fail(ec, "read err");
    }
    // The answer is moved to a local so that the texts taken from it last through the report.
    const http::response<http::string_body> response = m_answer.release();
    // A redirect is read as the plain probe's is.
    on_success(ec, static_cast<int>(response.result_int()),
               probe_answer_text(response[http::field::location], response.body()), m_type);
    stop();
}

} // namespace vqnet
