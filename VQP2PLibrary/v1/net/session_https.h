// One HTTPS GET of the second generation (server lists, region lists, online checks),
// handed to a one-shot callback on the session's io thread:
//   200                  -> (200, body)
//   other status         -> (status, "http_res_not_200, code:<status>")
//   request limit        -> (0, "tiemout")
//   SNI not settable     -> (0, "add_sni_err")
//   a failed step        -> (0, "ec:<message>, msg:<step>_err"), steps resolve, connect,
//                           handshake, write, read
// The callback is called at most once, and never after stop(). The whole request, from
// the end of an optional delay, is bounded by one timer (15 s, a member). The response
// head and body are capped (8 KiB and 1 MiB, members): past a cap the read fails.
// TLS is the library's: verified against the system store, host checked, SNI for names,
// TLS 1.2 at least.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <spdlog/common.h>

#include "v1/net/client_base.h"

namespace vq_p2p_v1 {

class session_https : public client_base {
public:
    using callback_type = std::function<void(const std::shared_ptr<session_https>&, int, std::string_view)>;

    static constexpr const char* kUserAgent = "Boost.Beast/266";
    static constexpr const char* kTimeoutText = "tiemout";

    explicit session_https(io_context& io);
    ~session_https() override;

    // Starts the GET of `target` (path and query; empty is sent as "/") on `host`:`port`
    // after `delay_ms` milliseconds (0: at once). Returns at once.
    void start(const std::string& host, unsigned port, std::string_view target, callback_type callback,
               unsigned delay_ms);
    // Ends the request without calling the callback; does not wait.
    void stop();

    // Members tests shorten or the owner may change before start.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
    std::size_t head_limit = 8 * 1024;
    std::size_t body_limit = 1024 * 1024;
    // The level of the line that reports the end of the request (an owner that reports a
    // failure in a line of its own lowers it).
    spdlog::level::level_enum end_level = spdlog::level::warn;

private:
    using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    std::shared_ptr<session_https> self();
    void start_in_loop(unsigned delay_ms);
    void begin_request();
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(const boost::system::error_code& ec);
    void on_handshake(const boost::system::error_code& ec);
    void on_write(const boost::system::error_code& ec);
    void on_read(const boost::system::error_code& ec);
    void on_timer(const boost::system::error_code& ec);
    void fail(const boost::system::error_code& ec, const char* step);
    void finish(int code, std::string_view text);
    void clean_up();

    std::string host_;
    std::string port_text_;
    std::string log_target_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ssl::context ctx_;
    std::optional<stream_type> stream_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
    boost::asio::steady_timer request_timer_;
    boost::asio::steady_timer delay_timer_;
    callback_type callback_;
};

} // namespace vq_p2p_v1
