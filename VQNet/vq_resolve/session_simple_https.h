// One HTTP/1.1 GET over TLS, from the connection layer's TLS context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "vq_http/bounded_answer.h"
#include "vq_resolve/session_simple.h"

namespace vqnet {

// One object serves one request and is owned through shared_ptr, since the pending handlers keep
// it alive. Pin id and further names are read when the handshake begins, so they are to be set
// before start.
class session_simple_https : public session_simple, public std::enable_shared_from_this<session_simple_https> {
public:
    session_simple_https(std::weak_ptr<simple_session_owner> owner, vq::io_context& io, owner_kind kind,
                         session_type type, bool control_message);
    ~session_simple_https() override;

    // The device the server's key is pinned under; by default address and port.
    void set_pin_id(const std::string& pin_id) { m_pinId = pin_id; }
    // Replaces the whole list rather than adding to it.
    void set_also_names(const std::vector<std::string>& names) { m_alsoNames = names; }

    // Returns at once; the outcome arrives through the owner. A null target asks for "/", and a
    // call after stop does nothing.
    void start(const std::string& host, unsigned port, const char* target);
    void stop() override;

private:
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void on_control_written(const boost::system::error_code& ec);
    // Reached directly from on_connect, or from on_control_written when a control message went
    // first.
    void handshake();
    void on_handshake(const boost::system::error_code& ec);
    void on_confirmed(bool ok);
    void on_write(const boost::system::error_code& ec);
    void on_read(const boost::system::error_code& ec);

    boost::asio::ip::tcp::resolver m_resolver;
    // Time limits and closing act on the inner tcp_stream, reached with get_lowest_layer.
    boost::beast::ssl_stream<boost::beast::tcp_stream> m_stream;
    boost::beast::http::request<boost::beast::http::empty_body> m_request;
    // Caps the body at kSimpleReadLimit, so a peer cannot make the session collect an answer of
    // unlimited size.
    vq::bounded_answer<> m_answer{vq::answer_bounds_with_body(kSimpleReadLimit)};
    std::string m_host;
    unsigned m_port = 0;
    std::string m_pinId;
    std::vector<std::string> m_alsoNames; // further names of the recorder, looked up only
};

} // namespace vqnet
