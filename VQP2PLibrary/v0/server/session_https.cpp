/*
 * Makes one HTTPS request as a chain of asynchronous steps: resolve, connect, handshake, write,
 * read and TLS shutdown, each completion starting the next. Every handler holds a shared_ptr to
 * the object, so the object must already be owned by one when start is called, and it lives as
 * long as a step is pending. The parsed response or the first failed step goes to the region
 * through report. stop() ends the chain from any point, since each handler returns at once when it
 * finds stopped_ set.
 */
#include "v0/server/session_https.h"

#include <algorithm>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/common/tls_trust.h"
#include "v0/common/io_service.h"
#include "v0/common/ssl_context_manager.h"
#include "v0/net/client_log.h"
#include "v0/server/session_iot_region.h"

namespace vq_p2p {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

boost::asio::ssl::context& context_of(const std::shared_ptr<boost::asio::ssl::context>& ctx)
{
    return ctx ? *ctx : ssl_context_manager::instance().context();
}

// A reply text for the log line: a failure names its step; a body is shown in part only.
std::string text_for_log(int status, const std::string& text)
{
    if (status == 200)
        return "success";
    if (text.empty())
        return "empty";
    constexpr std::size_t kShown = 128;
    // A 300-byte error page is logged as its first 128 bytes and "...", while the step names given
    // by fail are short enough to appear whole.
    return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

} // namespace

// ctx_ is declared ahead of stream_ and so is already set when context_of reads it; with the
// members swapped the stream would be built from an unset pointer.
session_https::session_https(io_service& io, std::shared_ptr<boost::asio::ssl::context> ctx,
                             std::weak_ptr<session_iot_region> region, std::string id)
    : io_(io), id_(std::move(id)), ctx_(std::move(ctx)), region_(std::move(region)), resolver_(io.context()),
      stream_(io.context(), context_of(ctx_))
{
    log_object(spdlog::level::info, this, id_, type_, "<session_https> create");
}

session_https::~session_https()
{
    log_object(spdlog::level::info, this, id_, type_, "<session_https> destroy");
}

void session_https::start(const std::string& host, unsigned short port, const std::string& target,
                          const std::string& body)
{
    host_ = host;
    // The server name goes out first; a name that cannot be set starts nothing (the
    // region's tick tries again later).
    if (!is_ip_address(host) && !set_server_name(stream_.native_handle(), host)) {
        log_object(spdlog::level::err, this, id_, type_, "<session_https> set server name failed, host:{}", host);
        return;
    }
    // Beast writes HTTP/1.1 as 11.
    request_.version(11);
    request_.method(body.empty() ? http::verb::get : http::verb::post);
    request_.target(target.empty() ? std::string("/") : target);
    request_.set(http::field::host, host);
    request_.set(http::field::user_agent, kUserAgent);
    if (!body.empty()) {
        request_.body() = body;
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        request_.prepare_payload();
    }
    resolver_.async_resolve(host, std::to_string(port),
                            io_.in_run([self = shared_from_this()](const boost::system::error_code& ec,
                                                                   const tcp::resolver::results_type& results) {
                                self->on_resolve(ec, results);
                            }));
}

void session_https::stop()
{
    // Set before anything is cancelled: the pending handlers then complete with an abort error,
    // see the flag and return without reporting it as a failed step. Calling stop again is
    // harmless to the result.
    stopped_ = true;
    resolver_.cancel();
    // The peer may have gone already, so the shutdown uses the overload that returns its error
    // instead of throwing.
    boost::system::error_code ignored;
    tcp::socket& socket = boost::beast::get_lowest_layer(stream_).socket();
    if (socket.is_open())
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    boost::beast::get_lowest_layer(stream_).cancel();
}

void session_https::on_resolve(const boost::system::error_code& ec, const tcp::resolver::results_type& results)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "resolve_err");
    // Each call restarts the timer, so the steps do not share one budget: with the default,
    // connect and handshake together get 15 s and the write then gets a new 15 s.
    boost::beast::get_lowest_layer(stream_).expires_after(step_timeout);
    boost::beast::get_lowest_layer(stream_).async_connect(
        results, io_.in_run([self = shared_from_this()](const boost::system::error_code& error, const tcp::endpoint&) {
            self->on_connect(error);
        }));
}

void session_https::on_connect(const boost::system::error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "connect_err");
    // The connect's time-out also covers the handshake.
    stream_.async_handshake(
        boost::asio::ssl::stream_base::client,
        io_.in_run([self = shared_from_this()](const boost::system::error_code& error) { self->on_handshake(error); }));
}

void session_https::on_handshake(const boost::system::error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "handshake_err");
    boost::beast::get_lowest_layer(stream_).expires_after(step_timeout);
    http::async_write(stream_, request_,
                      io_.in_run([self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                          self->on_write(error);
                      }));
}

void session_https::on_write(const boost::system::error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "write_err");
    // The parser is made here because its limits must be in place before the first byte is read,
    // and one parser takes one message.
    parser_.emplace();
    // Beast takes this limit as 32 bits. Clamping keeps a larger head_limit large, where a plain
    // cast would turn 2^32 into 0.
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head_limit, UINT32_MAX)));
    parser_->body_limit(body_limit);
    boost::beast::get_lowest_layer(stream_).expires_after(step_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     io_.in_run([self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                         self->on_read(error);
                     }));
}

void session_https::on_read(const boost::system::error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "read_err");
    const auto& response = parser_->get();
    // The region gets the answer before the TLS shutdown, so a slow or failed close can neither
    // delay nor change it. Any status counts as a response here; judging a 404, for example, is
    // left to the region.
    report(static_cast<int>(response.result_int()), response.body(), ec);
    // The region runs inside report and may have called stop there, in which case no further step
    // may start.
    if (stopped_)
        return;
    boost::beast::get_lowest_layer(stream_).expires_after(step_timeout);
    stream_.async_shutdown(
        io_.in_run([self = shared_from_this()](const boost::system::error_code& error) { self->on_shutdown(error); }));
}

void session_https::on_shutdown(const boost::system::error_code& ec)
{
    if (stopped_)
        return;
    // A server that closes without its close_notify ends the exchange as well.
    if (ec && ec != boost::asio::error::eof && ec != boost::asio::ssl::error::stream_truncated)
        log_object(spdlog::level::info, this, id_, type_, "<session_https> shutdown_err, ec:{}", ec.message());
    stop();
}

// Time-outs arrive here too, because Beast completes the pending step with its timeout error: a
// server that stays silent for 15 s after the write gives (0, "read_err").
void session_https::fail(const boost::system::error_code& ec, const char* step)
{
    report(0, step, ec);
    stop();
}

void session_https::report(int status, const std::string& text, const boost::system::error_code& ec)
{
    if (reported_)
        return;
    // Set before the region is called, so that nothing the region does in response can lead to a
    // second report. If the region is already gone, the outcome is only logged.
    reported_ = true;
    log_object(spdlog::level::info, this, id_, type_, "handle_response, http_code:{} err:{} ec:{}", status,
               text_for_log(status, text), ec.message());
    if (const auto region = region_.lock())
        region->handle_region_server_response(shared_from_this(), status, text);
}

} // namespace vq_p2p
