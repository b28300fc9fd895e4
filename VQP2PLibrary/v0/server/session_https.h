// The first generation's HTTPS request (a region's server list): one GET, or a POST when
// a body is given, whose one outcome goes to the region that made it:
//   a response     -> (its status, its body), then the TLS shutdown
//   a failed step  -> (0, "resolve_err" | "connect_err" | "handshake_err" | "write_err" |
//                      "read_err" | "shutdown_err")
// Each step (connect with the handshake, write, read, shutdown) has its own time-out
// (15 s, a member). The response head is capped at 8 KiB and the body at 1 MiB: more is
// "read_err". TLS verifies chain and host name, sends the server name for names and uses
// TLS 1.2 or later. Nothing is reported after stop(). Runs on its io thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vq_p2p {

class io_service;
class session_iot_region;

class session_https : public std::enable_shared_from_this<session_https> {
public:
    static constexpr const char* kUserAgent = "Boost.Beast/266";

    // `ctx` null: the first generation's shared context.
    session_https(io_service& io, std::shared_ptr<boost::asio::ssl::context> ctx,
                  std::weak_ptr<session_iot_region> region, std::string id);
    ~session_https();
    session_https(const session_https&) = delete;
    session_https& operator=(const session_https&) = delete;

    void start(const std::string& host, unsigned short port, const std::string& target, const std::string& body);
    void stop();

    std::chrono::milliseconds step_timeout{std::chrono::seconds(15)};
    std::size_t head_limit = 8 * 1024;
    std::size_t body_limit = 1024 * 1024;

private:
    using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(const boost::system::error_code& ec);
    void on_handshake(const boost::system::error_code& ec);
    void on_write(const boost::system::error_code& ec);
    void on_read(const boost::system::error_code& ec);
    void on_shutdown(const boost::system::error_code& ec);
    void fail(const boost::system::error_code& ec, const char* step);
    void report(int status, const std::string& text, const boost::system::error_code& ec);

    io_service& io_;
    const std::string type_ = "sess_htt";
    std::string id_;
    std::shared_ptr<boost::asio::ssl::context> ctx_;
    std::weak_ptr<session_iot_region> region_;
    boost::asio::ip::tcp::resolver resolver_;
    stream_type stream_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
    std::string host_;
    bool stopped_ = false;
    bool reported_ = false;
};

} // namespace vq_p2p
