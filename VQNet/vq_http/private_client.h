// One connection of an HTTP client: connect to the client's endpoints, the peer-to-peer
// head when the server is reached through the local port mapping, the TLS handshake, write
// the request, read the answer, answer a 401 (Basic or Digest), hand the answer or the
// failure to the client and close; kept open after a 200 that allows keep-alive for the
// client's next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/crypto.h>

#include "vq_common/ssl_context_manager.h"
#include "vq_common/tls_trust.h"
#include "vq_http/bounded_answer.h"
#include "vq_http/client_info.h"
#include "vq_http/http_auth.h"
#include "vq_http/http_digest_hash.h"
#include "vq_http/http_err.h"
#include "vq_http/p2p_head.h"

namespace vq {

// A declaration is enough here: the client's members are used only inside template code, which
// needs the full type when it is instantiated.
template <class ReqBody, class ResBody>
class http_client;

// Largest answer body a connection reads; a longer one, like an answer past any other
// bound of its reader, fails with "read_err".
constexpr std::uint64_t kHttpBodyLimit = 8 * 1024 * 1024;

// Works as a chain of asynchronous steps, each handler holding a shared_ptr to the object. The
// handlers from on_connect() to on_read() clear their pending flag first and stop when m_closed is
// set, so a closed connection reports nothing more. No member is guarded by a mutex: calls from
// outside must not run at the same time as the handlers.
template <class ReqBody, class ResBody>
class private_client : public std::enable_shared_from_this<private_client<ReqBody, ResBody>> {
public:
    using owner_type = http_client<ReqBody, ResBody>;
    using response_type = boost::beast::http::response<ResBody>;

    // Members are initialised in declaration order, so m_io is taken from `owner` before client_
    // moves it away. Declaring client_ ahead of m_io would call native_io() on an empty pointer.
    private_client(std::shared_ptr<owner_type> owner, client_info&& info, bool is_post)
        : m_io(owner->native_io()), client_(std::move(owner)), m_target(std::move(info.target)),
          m_body(std::move(info.body)), m_useSsl(info.use_ssl), m_isPost(is_post), m_dbgMsg(dbg_msg_string(info)),
          m_hold(m_io), m_connectTimeout(effective_timeout(info.connect_timeout, 5)),
          m_requestTimeout(effective_timeout(info.request_timeout, 15))
    {
    }

    bool use_ssl() const { return m_useSsl; }
    bool closed() const { return m_closed; }

    // Keeps the connection alive until close(), whoever else holds it.
    void start_hold_shared_ptr_timer()
    {
        m_hold.cancel();
        // This wait never ends by itself. The reference captured in its handler is given up once
        // close() cancels the timer and the handler has run.
        m_hold.expires_at(std::chrono::steady_clock::time_point::max());
        m_hold.async_wait([self = this->shared_from_this()](const boost::system::error_code&) {});
    }

    void connect_socket()
    {
        // Without an endpoint there is nothing to try, so the failure is reported at once, from
        // inside this call and not from a later handler.
        if (client_->results_.empty())
            return fail(http_err::connect_err, m_ownCode);
        ++m_connectCount;
        // A fresh stream for each connection: a TLS stream cannot be used again after a
        // handshake or a shutdown.
        m_stream = std::make_unique<stream_type>(m_io, ssl_context_g());
        // The new stream has no handshake behind it, even if the one it replaces had.
        m_tlsUp = false;
        m_answer.clear();
        // Connecting, the handshake and the confirmation count as a pending read too, which keeps
        // close() from starting a shutdown on top of them.
        m_readPending = true;
        set_timeout(m_connectTimeout);
        boost::beast::get_lowest_layer(*m_stream).async_connect(
            client_->results_, [self = this->shared_from_this()](const boost::system::error_code& ec,
                                                                 const boost::asio::ip::tcp::endpoint&) {
                self->on_connect(ec);
            });
    }

    // The next request of the client over this kept connection.
    void reuse(std::string target, std::string body)
    {
        // There is no check for a closed or busy connection here: the caller may use this only
        // after the previous answer is done with and while the connection is open. m_auth is kept,
        // so the new request carries credentials from its first try.
        m_target = std::move(target);
        m_body = std::move(body);
        // Each request has its own single retry for a stale nonce.
        m_staleRetried = false;
        send_request();
    }

    // May be called repeatedly; only the first call acts. What follows depends on the state: with
    // an operation pending the socket is only cancelled and goes away with the object, an idle TLS
    // connection is shut down asynchronously, and an idle plain one is closed at once.
    void close()
    {
        if (m_closed)
            return;
        // Set before anything is cancelled, so that handlers completing because of it already find
        // the connection closed.
        m_closed = true;
        m_hold.cancel();
        client_->remove_client(this);
        if (!m_stream)
            return;
        boost::beast::tcp_stream& tcp = boost::beast::get_lowest_layer(*m_stream);
        // Lifts the deadline of the last step; the TLS shutdown below sets its own.
        tcp.expires_never();
        tcp.socket().cancel(m_ignored);
        // A pending operation completes with an error, finds the connection closed and
        // reports nothing; the shutdown would race it.
        if (m_readPending || m_writePending)
            return;
        // m_tlsUp is set only after handshake and confirmation. A TLS stream that never got that
        // far has no session to end and is closed like a plain one.
        if (m_useSsl && m_tlsUp) {
            set_timeout(m_requestTimeout);
            m_stream->async_shutdown(
                [self = this->shared_from_this()](const boost::system::error_code& ec) { self->on_shutdown(ec); });
            return;
        }
        // The peer may have closed first, so errors of these two calls carry no information and
        // are dropped.
        tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, m_ignored);
        tcp.socket().close(m_ignored);
    }

    // How many TCP connections this object made (tests).
    int connect_count() const { return m_connectCount; }

private:
    using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using request_type = boost::beast::http::request<ReqBody>;

    void set_timeout(int seconds)
    {
        // The contract is 1..3599 seconds; what reaches here is held to it, never asserted.
        boost::beast::get_lowest_layer(*m_stream).expires_after(std::chrono::seconds(effective_timeout(seconds, 15)));
    }

    // Beast's streams report an expired deadline with this code of their own, which lets a handler
    // tell a timeout from other failures.
    static bool is_timeout(const boost::system::error_code& ec) { return ec == boost::beast::error::timeout; }

    // Reports first and closes second, so the connection is still registered with the client while
    // the callback runs. If the callback closes it, the close() here does nothing. On a connection
    // already closed nothing is reported.
    void fail(http_err result, const boost::system::error_code& cause)
    {
        if (!m_closed)
            client_->callback_fail(make_error(result), cause, m_target);
        close();
    }

    void on_connect(const boost::system::error_code& ec)
    {
        m_readPending = false;
        if (m_closed)
            return;
        if (!client_->app_running_)
            return fail(http_err::app_stopped, m_ownCode);
        if (ec)
            return fail(is_timeout(ec) ? http_err::connect_timeout : http_err::connect_err, ec);
        // The head has to be the first bytes on the connection, ahead of any TLS handshake. It is
        // therefore written to the TCP socket below the TLS stream. An empty head means that none
        // is wanted, and the connection goes on as usual.
        if (client_->login_.ext[0] != 0) {
            m_head = build_p2p_head(m_target, m_dbgMsg);
            if (!m_head.empty()) {
                m_writePending = true;
                boost::asio::async_write(
                    boost::beast::get_lowest_layer(*m_stream).socket(), boost::asio::buffer(m_head),
                    [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                        self->on_head_written(error);
                    });
                return;
            }
        }
        after_connect();
    }

    void on_head_written(const boost::system::error_code& ec)
    {
        m_writePending = false;
        if (m_closed)
            return;
        if (ec)
            return fail(http_err::write_err, ec);
        after_connect();
    }

    // Reached with or without a head. A plain connection sends its request right away; a TLS one
    // goes through on_handshake() and on_confirmed() first.
    void after_connect()
    {
        if (!m_useSsl)
            return send_request();
        // Works on the native handle and so has to come before the handshake starts.
        if (!vqnet::prepare_tls_stream(m_stream->native_handle(), client_->login_.ip,
                                       static_cast<unsigned>(client_->login_.port), client_->login_.pin_id))
            return fail(http_err::handshake_err, m_ownCode);
        m_readPending = true;
        // The handshake shares the connect deadline.
        m_stream->async_handshake(boost::asio::ssl::stream_base::client,
                                  [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                      self->on_handshake(ec);
                                  });
    }

    void on_handshake(const boost::system::error_code& ec)
    {
        m_readPending = false;
        if (m_closed)
            return;
        if (!client_->app_running_)
            return fail(http_err::app_stopped, m_ownCode);
        // A deadline that runs out during the handshake ends here as well: the result codes have
        // no separate timeout for it.
        if (ec)
            return fail(http_err::handshake_err, ec);
        // A key trusted on first contact is confirmed against the pin file before the
        // request; the connect deadline still runs.
        m_readPending = true;
        vqnet::confirm_first_contact(m_stream->native_handle(), m_stream->get_executor(),
                                     [self = this->shared_from_this()](bool ok) { self->on_confirmed(ok); });
    }

    void on_confirmed(bool ok)
    {
        m_readPending = false;
        // close() saw a pending operation and left the stream alone. The confirmation is not a
        // socket operation that its cancel would end, so the socket is closed here.
        if (m_closed) {
            boost::beast::get_lowest_layer(*m_stream).socket().close(m_ignored);
            return;
        }
        if (!client_->app_running_)
            return fail(http_err::app_stopped, m_ownCode);
        // No I/O error belongs to a refused confirmation, so access_denied is given as the cause.
        if (!ok)
            return fail(http_err::handshake_err,
                        boost::asio::error::make_error_code(boost::asio::error::access_denied));
        // From here on close() ends the connection with a TLS shutdown.
        m_tlsUp = true;
        send_request();
    }

    void send_request()
    {
        namespace http = boost::beast::http;
        // Built anew for each sending, be it the first request, the next one on a kept connection
        // or the repeat after a 401. on_write() removes the authorization field, and a Digest
        // answer has to be computed again.
        m_request = request_type();
        m_request.version(11);
        m_request.method(m_isPost ? http::verb::post : http::verb::get);
        m_request.target(m_target);
        m_request.set(http::field::host,
                      client_->login_.host_header.empty() ? client_->login_.ip : client_->login_.host_header);
        m_request.set(http::field::user_agent, "Boost.Beast/266");
        if constexpr (std::is_same_v<ReqBody, http::string_body>) {
            // Copied and not moved, because the repeat after a 401 sends m_body again.
            m_request.body() = m_body;
            // Set for an empty POST too, so that the server reads a length of 0 and does not miss
            // the field.
            if (m_isPost)
                m_request.content_length(m_body.size());
        }
        m_request.set(http::field::content_type, "application/json");
        // The session cookie and its token are sent together or not at all.
        if (!client_->cookie.empty() && !client_->token.empty()) {
            m_request.set(http::field::cookie, client_->cookie);
            m_request.set("X-csrftoken", client_->token);
        }
        if (!client_->burn_token.empty())
            m_request.set("x-burn-token", client_->burn_token);
        // 0 stands for no device, and the field is then left out.
        if (client_->order_device_id != 0)
            m_request.set("x_order_device_id", std::to_string(client_->order_device_id));
        if (m_auth.kind() != parse_details::authorization_state::scheme::none) {
            // Basic goes again as it is; Digest is answered anew for this request.
            std::string value;
            // Method and target enter the Digest computation, so they must be the same as in the
            // request line above.
            if (!m_auth.build(client_->login_.user, client_->login_.pwd, m_isPost ? "POST" : "GET", m_target, value,
                              client_->cnonce_source_))
                return fail(http_err::generate_auth_err, m_ownCode);
            m_request.set(http::field::authorization, value);
            // The request holds its own copy by now; on_write() wipes that one.
            parse_details::cleanse(value);
        }
        m_writePending = true;
        // Starts a new deadline for the writing; on_write() starts another for the answer, so each
        // gets the full request timeout.
        set_timeout(m_requestTimeout);
        auto done = [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            self->on_write(ec);
        };
        // m_request is a member because the write refers to it until on_write() runs. Without TLS
        // the TCP stream is used directly, which still applies the deadline.
        if (m_useSsl)
            http::async_write(*m_stream, m_request, std::move(done));
        else
            http::async_write(boost::beast::get_lowest_layer(*m_stream), m_request, std::move(done));
    }

    void on_write(const boost::system::error_code& ec)
    {
        namespace http = boost::beast::http;
        m_writePending = false;
        // Comes before the first return, so the credentials are wiped whether the write succeeded,
        // failed or was cut off by close().
        clear_request_secrets();
        if (m_closed)
            return;
        if (!client_->app_running_)
            return fail(http_err::app_stopped, m_ownCode);
        if (ec)
            return fail(is_timeout(ec) ? http_err::write_timeout : http_err::write_err, ec);
        m_readPending = true;
        set_timeout(m_requestTimeout);
        auto done = [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
            self->on_read(error);
        };
        if (m_useSsl)
            m_answer.async_read(*m_stream, std::move(done));
        else
            m_answer.async_read(boost::beast::get_lowest_layer(*m_stream), std::move(done));
    }

    void on_read(const boost::system::error_code& ec)
    {
        m_readPending = false;
        if (m_closed)
            return;
        if (!client_->app_running_)
            return fail(http_err::app_stopped, m_ownCode);
        if (ec) {
            // Names the server and the target for the log line on the answer that could not be
            // read.
            const std::string who = std::string(client_->log_ip()) + " " + m_target;
            log_answer_refused(client_->log_module, who.c_str(), ec, m_answer.bounds());
            return fail(is_timeout(ec) ? http_err::read_timeout : http_err::read_err, ec);
        }
        // A kept connection may idle without limit; the next send or connect sets a deadline
        // again.
        boost::beast::get_lowest_layer(*m_stream).expires_never();
        m_response = m_answer.release();
        if (handle_response(ec))
            close();
    }

    // True when the connection is to be closed.
    bool handle_response(const boost::system::error_code& ec)
    {
        namespace http = boost::beast::http;
        const unsigned status = m_response.result_int();
        if (status == 401) {
            if (!make_authorization()) {
                // fail() closes the connection already; the close() that on_read() makes for the
                // true returned here then does nothing.
                fail(http_err::generate_auth_err, m_ownCode);
                return true;
            }
            // The repeat uses this connection if the server keeps it open, else a new one. m_auth
            // outlives the stream, so the credentials chosen here are sent either way.
            if (m_response.keep_alive())
                send_request();
            else
                connect_socket();
            return false;
        }
        // Decided before the response is handed out, so it does not depend on what the callback
        // does with m_response. A status other than 200 closes the connection even if the server
        // would keep it.
        const bool keep = status == 200 && m_response.keep_alive();
        if (!m_closed)
            client_->callback_data(m_response, ec, m_target);
        return !keep;
    }

    // Chooses the answer to the 401 just read: once for a request, and once more when the
    // server says the nonce of an authenticated request was stale.
    bool make_authorization()
    {
        namespace http = boost::beast::http;
        if (client_->login_.user.empty() || client_->login_.pwd.empty())
            return false;
        std::vector<std::string> fields;
        // Fields of the same name lie next to each other in Beast's container, so the loop may
        // stop at the first different name. A server can offer Basic and Digest in separate
        // fields.
        for (auto it = m_response.find(http::field::www_authenticate);
             it != m_response.end() && it->name() == http::field::www_authenticate; ++it)
            fields.emplace_back(it->value());
        // A scheme is set only if the refused request carried credentials. For example, a first
        // 401 chooses the scheme, a second one marked stale gets a fresh Digest answer, and a
        // third fails.
        const bool answered_before = m_auth.kind() != parse_details::authorization_state::scheme::none;
        if (answered_before) {
            if (m_staleRetried)
                return false;
            // choose() has to run first, since kind() and stale() are then asked about this new
            // challenge. A 401 that is not marked stale means the credentials themselves were
            // refused.
            if (!m_auth.choose(fields) || m_auth.kind() != parse_details::authorization_state::scheme::digest ||
                !m_auth.stale()) {
                // Forgets the refused scheme, so no later request starts out with it.
                m_auth.clear();
                return false;
            }
            m_staleRetried = true;
            return true;
        }
        return m_auth.choose(fields);
    }

    void on_shutdown(const boost::system::error_code&)
    {
        // The connection is closed already: nothing to report, whatever the outcome.
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(*m_stream).socket().close(ignored);
    }

    void clear_request_secrets()
    {
        namespace http = boost::beast::http;
        auto it = m_request.find(http::field::authorization);
        if (it != m_request.end()) {
            // The field's own storage is overwritten before it is freed.
            const boost::beast::string_view value = it->value();
            OPENSSL_cleanse(const_cast<char*>(value.data()), value.size());
            m_request.erase(it);
        }
    }

    boost::asio::io_context& m_io;

public:
    std::shared_ptr<owner_type> client_;

private:
    std::string m_target;
    std::string m_body;
    bool m_useSsl;
    bool m_isPost;
    std::string m_dbgMsg;
    // A member because the asynchronous write refers to its bytes until on_head_written() runs.
    std::string m_head;
    int m_connectCount = 0;
    std::unique_ptr<stream_type> m_stream;
    bounded_answer<ResBody> m_answer{answer_bounds_with_body(kHttpBodyLimit)};
    request_type m_request;
    response_type m_response;
    // This flag and m_writePending are set before an operation starts and cleared first thing in
    // its handler. close() relies on them to see whether the stream is idle.
    bool m_readPending = false;
    bool m_writePending = false;
    bool m_closed = false;
    bool m_tlsUp = false;
    boost::asio::steady_timer m_hold;
    // Keeps its default value, no error. It is passed as the cause where this class itself found
    // the failure and no operation gave a code.
    const boost::system::error_code m_ownCode;
    boost::system::error_code m_ignored;
    int m_connectTimeout;
    int m_requestTimeout;
    parse_details::authorization_state m_auth;
    bool m_staleRetried = false;
};

} // namespace vq
