// Asks a device-id directory (TCP text protocol or HTTP) for a device's addresses and
// ports; with both a local and a remote address, tries which one answers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vq_resolve/probe_answers.h"
#include "vq_resolve/probe_owner.h"
#include "vq_resolve/session_simple.h"

namespace vqnet {

class session_simple_http;
class session_simple_tcp;

class check_id : public simple_session_owner, public std::enable_shared_from_this<check_id> {
public:
    check_id(probe_owner* owner, vq::io_context& io);
    ~check_id() override;

    // `port` equal to tcp_directory_port asks the TCP directory, any other the HTTP one
    // (GET `request` as target).
    void start(const std::string& server, unsigned port, const char* request);
    void stop();

    void handle_simple_session_result(const simple_session_result& result) override;
    void handler_id_connect(unsigned which, const boost::system::error_code& ec);
    void handle_timer();

    unsigned tcp_directory_port = 7026;
    // Wait before the remote address is tried (the tests shorten it).
    std::chrono::steady_clock::duration remote_delay = std::chrono::seconds(1);
    std::chrono::steady_clock::duration step_timeout = std::chrono::seconds(15);

private:
    void watch_release();
    void report(const std::string& host);

    probe_owner* m_owner;
    vq::io_context& m_io;
    bool m_stopped = false;
    vq::io_context::stop_hook_id m_hook = 0;
    directory_answer m_answer;
    std::shared_ptr<session_simple_http> m_http;
    std::shared_ptr<session_simple_tcp> m_tcp;
    boost::asio::steady_timer m_timer;
    bool m_timerArmed = false;
    boost::asio::ip::tcp::socket m_local;
    boost::asio::ip::tcp::socket m_remote;
    bool m_localOpen = false, m_remoteOpen = false;
};

} // namespace vqnet
