// One raw request over TCP: the directory's text protocol, or the media-port probe (one
// read of at most 2048 bytes).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vq_resolve/session_simple.h"

namespace vqnet {

// Used for one request and owned through shared_ptr, which the pending handlers and the timer
// share.
class session_simple_tcp : public session_simple, public std::enable_shared_from_this<session_simple_tcp> {
public:
    session_simple_tcp(std::weak_ptr<simple_session_owner> owner, vq::io_context& io, owner_kind kind,
                       session_type type, bool control_message);
    ~session_simple_tcp() override;

    // Takes the request text as it is to be sent; nothing is added to it. Does nothing after stop.
    void start(const std::string& host, unsigned port, std::string request);
    void stop() override;

    // Time allowed for the name resolution (the tests shorten it).
    std::chrono::steady_clock::duration resolve_timeout = std::chrono::seconds(5);

    // Size of the buffer for the single read of a target_media session; other types are bounded by
    // kSimpleReadLimit.
    static constexpr std::size_t kMediaReadSize = 2048;

private:
    void set_deadline(std::chrono::steady_clock::duration from_now);
    void wait_timer();
    void handle_timer();
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void on_control_written(const boost::system::error_code& ec);
    void write_request();
    void on_write(const boost::system::error_code& ec);
    void on_read(const boost::system::error_code& ec, std::size_t size);

    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    // True from the start of a wait until its handler runs; it tells set_deadline whether to
    // cancel a wait or to begin one.
    bool m_timerArmed = false;
    std::chrono::steady_clock::time_point m_deadline;
    // Must stay unchanged while it is being written, as the write refers to it.
    std::string m_request;
    // Receives the answer directly from the socket, so it has to outlive the read.
    std::string m_data;
};

} // namespace vqnet
