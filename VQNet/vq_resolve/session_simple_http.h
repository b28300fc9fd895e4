// One HTTP/1.1 request over TCP; with the target "/StartP2P" the connection to the local
// peer-to-peer agent, kept open and polled with "/EventCheck".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>

#include "vq_http/bounded_answer.h"
#include "vq_resolve/session_simple.h"

namespace vqnet {

class session_simple_http : public session_simple, public std::enable_shared_from_this<session_simple_http> {
public:
    session_simple_http(std::weak_ptr<simple_session_owner> owner, vq::io_context& io, owner_kind kind,
                        session_type type, bool control_message);

    // A body makes the request a POST, as does the target "/API/Login/Range".
    void start(const std::string& host, unsigned port, const char* target, const char* body, bool use_control_message);
    void stop() override;

private:
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void on_control_written(const boost::system::error_code& ec);
    void write_request();
    void on_write(const boost::system::error_code& ec);
    void read_response();
    void on_read(const boost::system::error_code& ec);
    void report_agent_answer(int status, const std::string& body);

    boost::asio::ip::tcp::resolver m_resolver;
    boost::beast::tcp_stream m_stream;
    boost::beast::http::request<boost::beast::http::string_body> m_request;
    vq::bounded_answer<> m_answer{vq::answer_bounds_with_body(kSimpleReadLimit)};
    bool m_agentMode = false;
    bool m_writing = false;
    int m_queuedEventChecks = 0;
};

} // namespace vqnet
