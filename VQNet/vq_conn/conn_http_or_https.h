// The HTTP API login connection: logs in to a recorder over its JSON API and keeps the
// login alive with up to three kept-alive HTTP/1.1 connections to it (slot 1: login,
// device information, channels, then the event checks; slot 2: heart beats and stream
// keys; slot 3: the login range, once). Every reply goes to the state machine, which
// decides whether the login goes on. Everything but SetCheckEven runs on the io thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "vq_common/dev_login_info.h"
#include "vq_common/io_context.h"
#include "vq_http/bounded_answer.h"
#include "vq_conn/conn_stage.h"
#include "vq_conn/http_login_reply.h"
#include "vq_conn/session_conn.h"

namespace vqnet {

class conn_http_or_https : public std::enable_shared_from_this<conn_http_or_https> {
public:
    using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using request_type = boost::beast::http::request<boost::beast::http::string_body>;
    using response_type = boost::beast::http::response<boost::beast::http::string_body>;

    static std::shared_ptr<conn_http_or_https> create(std::weak_ptr<session_conn> owner, vq::io_context& io,
                                                      bool https, const http_login_timing& timing);
    ~conn_http_or_https();
    conn_http_or_https(const conn_http_or_https&) = delete;
    conn_http_or_https& operator=(const conn_http_or_https&) = delete;

    void start(dev_login_info&& info);
    void stop();
    // Any thread: keeps the text when it is JSON (else none).
    void SetCheckEven(const std::string& text);
    // Writes a stream-key request on the heart-beat connection once a heart beat was answered.
    bool get_private_key(int number);

    // The "data" object of the login request (the OEM code's number, the terminal and
    // uid texts, then the extra members not yet present), written indented.
    static std::string login_body(const dev_login_info& info);

private:
    enum slot_id { main_slot = 0, heart_slot = 1, range_slot = 2, no_slot = -1 };
    static std::shared_ptr<vq::bounded_answer<>> new_answer()
    {
        return std::make_shared<vq::bounded_answer<>>(vq::answer_bounds_with_body(kLoginAnswerMaxBytes));
    }
    struct slot {
        std::shared_ptr<stream_type> stream;
        request_type req;
        response_type res;
        // No answer of the login connection comes near its body bound; a larger one is
        // never held. A read under way holds its own reference: a slot closed or
        // reconnected meanwhile takes a new reader instead of destroying the parser that
        // read still writes into.
        std::shared_ptr<vq::bounded_answer<>> answer = new_answer();
        std::deque<conn_stage> queue;
    };
    enum class outcome { go_on, failure };

    conn_http_or_https(std::weak_ptr<session_conn> owner, vq::io_context& io, bool https,
                       const http_login_timing& timing);

    slot_id slot_of(const std::shared_ptr<stream_type>& stream) const;
    void close_slot(slot_id id);
    void close_stream(const std::shared_ptr<stream_type>& stream);
    void fail(const char* msg, const boost::system::error_code& ec, int status = 0);
    void logout();
    void reset_request(request_type& req);
    void set_session_headers(request_type& req);
    std::string stage_label() const;
    void set_expiry(const std::shared_ptr<stream_type>& stream, std::chrono::milliseconds d);

    void on_resolve(const boost::system::error_code& ec, boost::asio::ip::tcp::resolver::results_type results);
    void connect_slot(slot_id id);
    void on_connect(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec);
    void on_label_written(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec);
    void start_handshake(const std::shared_ptr<stream_type>& stream);
    void on_handshake(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec);
    void on_confirmed(const std::shared_ptr<stream_type>& stream, bool ok);
    void write_first(slot_id id);
    void write_main();
    void write_heart(conn_stage stage, bool read_after, int number = 1);
    void write_range();
    void write(slot_id id, bool read_after);
    void on_write(const std::shared_ptr<stream_type>& stream, bool read_after, const boost::system::error_code& ec);
    void start_read(slot_id id);
    void on_read(const std::shared_ptr<stream_type>& stream, const boost::system::error_code& ec);
    void on_read_main(const boost::system::error_code& ec);
    void on_read_heart(const boost::system::error_code& ec);
    void on_read_range(const boost::system::error_code& ec);
    // The agent's 307: followed by the owner, a location that does not parse, or refused
    // (the attempt's redirects are spent).
    enum class redirect_outcome { followed, bad_location, refused };
    redirect_outcome redirect(const response_type& res);
    void arm_heart_beat();
    void on_heart_beat_timer(const boost::system::error_code& ec);

    std::weak_ptr<session_conn> m_owner;
    vq::io_context& m_io;
    http_login_timing m_timing;
    bool m_stopped = false;
    bool m_https;
    std::string m_mainLabel;
    std::string m_heartLabel;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::resolver::results_type m_endpoints;
    slot m_slots[3];
    bool m_mainBusy = false;
    conn_stage m_stage = conn_stage::login_first;
    dev_login_info m_info;
    std::string m_cookie;
    std::string m_token;
    std::string m_authorization;

    std::mutex m_checkMutex;
    std::string m_checkText;
    bool m_switchDevice = false;
    std::string m_checkBody = "{\"version\":\"1.0\",\"data\":{}}";
    bool m_checkRebuild = true;
    bool m_checkPending = false;

    bool m_secondLogin = false;
    bool m_logoutStarted = false;
    bool m_heartAnswered = false;
    int m_heartKind = 2;
    bool m_heartTimerStarted = false;
    bool m_heartTimerArmed = false;
    boost::asio::steady_timer m_heartTimer;
    vq::io_context::stop_hook_id m_hook = 0;
};

} // namespace vqnet
