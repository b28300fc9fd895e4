/*
 * Performs one HTTPS GET as a chain of asynchronous steps on the io thread: resolve, connect,
 * handshake, write, read. Each step's handler returns if running_ is clear, and otherwise starts
 * the next step or reports a failure through finish. One request timer runs beside the chain and
 * ends it through the same finish. stop clears running_ at once and posts clean_up, which closes
 * what is still open.
 */
#include "v1/net/session_https.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/common/tls_trust.h"
#include "v1/common/log.h"
#include "v1/common/ssl_context_manager.h"

namespace vq_p2p_v1 {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// Room the reader may keep beyond the head for bytes it has not parsed yet (chunk lines,
// the start of the body).
constexpr std::size_t kReadSlack = 64 * 1024;

// The target without its query, for log lines: a query may carry tokens.
std::string target_for_log(std::string_view target)
{
    // Without a '?' find returns npos and substr keeps the whole target; "/list?a=1" is cut to
    // "/list".
    const auto query = target.find('?');
    return std::string(target.substr(0, query));
}

} // namespace

session_https::session_https(io_context& io)
    : client_base(io, std::string(), "domain_search", std::weak_ptr<client_base>(), 0, true),
      resolver_(io.context()), ctx_(boost::asio::ssl::context::tls_client), request_timer_(io.context()),
      delay_timer_(io.context())
{
    log_module_ = kModuleNet;
}

session_https::~session_https() = default;

std::shared_ptr<session_https> session_https::self()
{
    return shared_as<session_https>();
}

void session_https::start(const std::string& host, unsigned port, std::string_view target, callback_type callback,
                          unsigned delay_ms)
{
    // Beast writes the version as major times ten plus minor, so 11 means HTTP/1.1.
    request_.version(11);
    request_.method(http::verb::get);
    // An empty target would make the request line "GET  HTTP/1.1", which is not HTTP.
    request_.target(target.empty() ? std::string_view("/") : target);
    request_.set(http::field::host, host);
    request_.set(http::field::user_agent, kUserAgent);
    host_ = host;
    port_text_ = std::to_string(port);
    log_target_ = target_for_log(request_.target());
    callback_ = std::move(callback);
    // Set before the post, because start_in_loop gives up when it is clear; a stop that comes
    // between the two therefore prevents the request. The request fields are filled in earlier for
    // the same reason: the io thread may read them as soon as the post is made.
    running_.exchange(true);
    context().post([me = self(), delay_ms] { me->start_in_loop(delay_ms); });
}

void session_https::stop()
{
    // The flags change on the calling thread, so handlers already queued return at their first
    // check. Timers, resolver and socket are left to the io thread, which also uses them.
    stopped_ = true;
    running_.exchange(false);
    context().post([me = self()] { me->clean_up(); });
}

void session_https::start_in_loop(unsigned delay_ms)
{
    if (!running_)
        return;
    if (delay_ms == 0)
        return begin_request();
    delay_timer_.expires_after(std::chrono::milliseconds(delay_ms));
    delay_timer_.async_wait(context().in_run([me = self()](const boost::system::error_code& ec) {
        if (!ec && me->running_)
            me->begin_request();
    }));
}

void session_https::begin_request()
{
    write_log(spdlog::level::info, "[{}] <session_https> start, host:{}, port:{}, target:{}", host_, port_text_,
              log_target_);
    // Armed before the lookup, so a slow resolver uses up the same limit as the later steps. With
    // a delay of 5 s and the default limit, the request can end as late as 20 s after start.
    request_timer_.expires_after(request_timeout);
    request_timer_.async_wait(
        context().in_run([me = self()](const boost::system::error_code& ec) { me->on_timer(ec); }));
    // Only IPv4 addresses are asked for; a host that has none ends with resolve_err.
    resolver_.async_resolve(
        tcp::v4(), host_, port_text_,
        context().in_run([me = self()](const boost::system::error_code& ec, const tcp::resolver::results_type& r) {
            me->on_resolve(ec, r);
        }));
}

void session_https::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
{
    if (!running_)
        return;
    if (ec)
        return fail(ec, "resolve_err");
    // The context is made ready (verification, host check) before the stream that
    // copies its settings is built.
    ssl_context_manager::init_ssl_context(ctx_, host_);
    stream_.emplace(context().context(), ctx_);
    // TLS needs a connected socket below it, so the TCP layer connects first, trying the resolved
    // addresses in turn.
    boost::beast::get_lowest_layer(*stream_).async_connect(
        results, context().in_run([me = self()](const boost::system::error_code& error, const tcp::endpoint&) {
            me->on_connect(error);
        }));
}

void session_https::on_connect(const boost::system::error_code& ec)
{
    if (!running_)
        return;
    if (ec)
        return fail(ec, "connect_err");
    // SNI carries host names only, so an IP address skips the call. There is no error code to
    // format here, hence finish and not fail.
    if (!vq_p2p::is_ip_address(host_) && !vq_p2p::set_server_name(stream_->native_handle(), host_))
        return finish(0, "add_sni_err");
    stream_->async_handshake(
        boost::asio::ssl::stream_base::client,
        context().in_run([me = self()](const boost::system::error_code& error) { me->on_handshake(error); }));
}

void session_https::on_handshake(const boost::system::error_code& ec)
{
    if (!running_)
        return;
    if (ec)
        return fail(ec, "handshake_err");
    http::async_write(
        *stream_, request_,
        context().in_run([me = self()](const boost::system::error_code& error, std::size_t) { me->on_write(error); }));
}

void session_https::on_write(const boost::system::error_code& ec)
{
    if (!running_)
        return;
    if (ec)
        return fail(ec, "write_err");
    // With the default head limit this allows 8 + 64 = 72 KiB of unparsed bytes. A body may still
    // be larger, since parsed bytes leave the buffer for the parser's string.
    buffer_ = boost::beast::flat_buffer(head_limit + kReadSlack);
    parser_.emplace();
    // Both limits have to be in place before the read starts, as the parser applies them while
    // bytes arrive.
    parser_->header_limit(static_cast<std::uint32_t>(head_limit));
    parser_->body_limit(body_limit);
    http::async_read(
        *stream_, buffer_, *parser_,
        context().in_run([me = self()](const boost::system::error_code& error, std::size_t) { me->on_read(error); }));
}

void session_https::on_read(const boost::system::error_code& ec)
{
    if (!running_)
        return;
    if (ec)
        return fail(ec, "read_err");
    const auto& response = parser_->get();
    const int status = static_cast<int>(response.result_int());
    if (status == 200) {
        write_log(spdlog::level::info, "[{}] <session_https> done, host:{}, code:200, size:{}", host_,
                  response.body().size());
        if (callback_) {
            // Moved out before the call, so a later timeout finds no callback and cannot report a
            // second result.
            callback_type callback = std::move(callback_);
            callback_ = nullptr;
            // The text is a view into parser_: a receiver that needs it after the session is gone
            // must copy it.
            callback(self(), 200, response.body());
        }
    } else {
        finish(status, fmt::format("http_res_not_200, code:{}", status));
    }
    // For other statuses finish has only posted the clean-up, so the stream still exists here.
    // After a 200 the session keeps running, and the request timer bounds a shutdown the peer
    // never answers.
    if (stream_)
        stream_->async_shutdown(context().in_run([me = self()](const boost::system::error_code&) {}));
}

void session_https::on_timer(const boost::system::error_code& ec)
{
    // An error means the timer was cancelled by clean_up, not that the limit was reached.
    if (ec || !running_)
        return;
    finish(0, kTimeoutText);
}

void session_https::fail(const boost::system::error_code& ec, const char* step)
{
    finish(0, fmt::format("ec:{}, msg:{}", ec.message(), step));
}

void session_https::finish(int code, std::string_view text)
{
    // After a delivered 200 the callback is empty, and finish then only stops the session.
    if (running_ && callback_) {
        write_log(end_level, "[{}] <session_https> end, host:{}, code:{}, text:{}", host_, code, text);
        callback_type callback = std::move(callback_);
        callback_ = nullptr;
        callback(self(), code, text);
    }
    stop();
}

void session_https::clean_up()
{
    boost::system::error_code ignored;
    request_timer_.cancel();
    delay_timer_.cancel();
    resolver_.cancel();
    resolver_ = tcp::resolver(context().context());
    // No stream exists if the stop came before the name was resolved. A second clean_up, as when
    // the callback itself stops the session, finds the socket closed and leaves it alone.
    if (stream_) {
        tcp::socket& socket = boost::beast::get_lowest_layer(*stream_).socket();
        if (socket.is_open()) {
            // A socket that is still connecting refuses the shutdown; the error is ignored so that
            // close follows. Closing completes the pending operation, and its handler returns
            // because running_ is clear, releasing its hold on the session.
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }
}

} // namespace vq_p2p_v1
