// The alarm poller: a one-second timer on the io thread watches the device connection and,
// while the device is logged in and no alarm channel exists, opens one: a blocking alarm
// stream on the media port of a binary-protocol device (run by a pooled worker), or an
// HTTP(S) long-poll of an HTTP-API device (on the io thread). A channel that ends removes
// itself, so the next tick opens a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "VQNetAlarm.h"
#include "vq_common/io_context.h"
#include "vq_alarm/alarm_poll_answer.h"
#include "vq_http/bounded_answer.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

class DevConnection;
class dev_job_entry;

// Time-outs of the alarm poller (members that tests shorten), and calls (null: none) where
// tests hold the binary channel's worker while its stop runs (between making its socket and
// connecting it, or between its connect and its request), or hold the stop between clearing
// the worker's running flag and shutting its socket.
struct alarm_poll_timing {
    unsigned tick_ms = 1000;
    unsigned connect_ms = 5000;
    unsigned send_seconds = 3;
    unsigned receive_seconds = 30;
    unsigned http_connect_seconds = 5;
    unsigned http_poll_seconds = 15;
    void (*socket_made)() = nullptr;
    void (*connected)() = nullptr;
    void (*halting)() = nullptr;
};
alarm_poll_timing& alarm_poll_times();

// The kind of an HTTP-API alarm by the members of its "data" object.
unsigned alarm_kind_of(const std::string& data_text);

class CAlarmRequestImpl9000;
class CAlarmRequestImplHttp;

class CAlarmRequestImpl : public std::enable_shared_from_this<CAlarmRequestImpl> {
public:
    CAlarmRequestImpl(DevConnection* connection, vq::io_context& io);
    ~CAlarmRequestImpl();

    void Start(const AlarmRequestInfo& info);
    // Runs the stop step on the io thread and waits for it; false (nothing done) on the io
    // thread itself.
    bool Stop();

    // From a channel that ended (any thread): the next tick opens a new one.
    void channel_ended(const void* channel);

private:
    void arm();
    void handle_timer(const boost::system::error_code& ec);
    void stop_in_loop();

    bool m_running = false; // io thread
    DevConnection* const m_conn;
    vq::io_context& m_io;
    boost::asio::steady_timer m_timer;
    std::shared_ptr<CAlarmRequestImplHttp> m_http;
    std::shared_ptr<CAlarmRequestImpl9000> m_binary;
    // The binary channel the stop halted, kept so that every stop, also one racing the
    // first, waits for its worker (io thread).
    std::shared_ptr<CAlarmRequestImpl9000> m_halted;
    AlarmRequestInfo m_info{};
};

class CAlarmRequestImpl9000 : public std::enable_shared_from_this<CAlarmRequestImpl9000> {
public:
    CAlarmRequestImpl9000(std::weak_ptr<CAlarmRequestImpl> owner, DevConnection* connection,
                          const AlarmRequestInfo& info);
    void start();
    // The stop: no callback starts after it; a blocked receive returns.
    void halt();
    // Waits until the worker has ended (at once when none runs). Never on the worker; the
    // worker itself needs no io thread, so the stop may wait from any other thread.
    void wait_worker_end();
    static intptr_t AlarmRequest9000Callabck(void* weak_self);

private:
    void run();
    void message(unsigned code);
    void kill_socket();
    void worker_ended();

    // The worker reads the connection (address, credentials, keys) until it ends, and the
    // connection may be freed right after its stop: the stop waits for this flag to clear.
    std::mutex m_workerMutex;
    std::condition_variable m_workerEnded;
    bool m_workerRunning = false;

    std::mutex m_mutex; // around every callback and the stop's clearing of them
    std::atomic<bool> m_running{false};
    std::weak_ptr<CAlarmRequestImpl> m_owner;
    DevConnection* const m_conn;
    std::mutex m_socketMutex;
    VQSyncSocketWrapper m_socket;
    bool m_socketOpen = false;
    AlarmRequestInfo m_info;
    std::uint32_t m_loginId = 0;
    int m_mediaMode = 0;
    std::uint8_t m_modeBits = 0;
    std::string m_address;
    int m_port = 0;
    std::string m_name;
    bool m_ownP2p = false;
};

class CAlarmRequestImplHttp : public std::enable_shared_from_this<CAlarmRequestImplHttp> {
public:
    CAlarmRequestImplHttp(std::weak_ptr<CAlarmRequestImpl> owner, DevConnection* connection, vq::io_context& io,
                          const AlarmRequestInfo& info);
    // On the io thread.
    void start();
    void halt();

private:
    using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void on_connect(const boost::system::error_code& ec);
    void on_handshake(const boost::system::error_code& ec);
    void on_confirmed(bool ok);
    void write_req();
    void on_write(const boost::system::error_code& ec);
    void on_read(const boost::system::error_code& ec);
    void deliver(const std::string& body);
    void fail();
    void close();
    boost::beast::tcp_stream& tcp() { return m_stream.next_layer(); }

    bool m_running = false;
    std::weak_ptr<CAlarmRequestImpl> m_owner;
    DevConnection* const m_conn;
    vq::io_context& m_io;
    boost::asio::ip::tcp::resolver m_resolver;
    tls_stream m_stream;
    boost::beast::http::request<boost::beast::http::empty_body> m_request;
    boost::beast::http::response<boost::beast::http::string_body> m_response;
    // An answer's body is held to the bound of the alarm text it carries.
    vq::bounded_answer<> m_answer{vq::answer_bounds_with_body(kAlarmPollJsonBounds.max_bytes)};
    AlarmRequestInfo m_info;
    std::string m_cookie, m_token, m_address, m_pinId;
    std::vector<std::string> m_alsoNames; // the login's own names: a pin under any holds
    int m_port = 0;
    bool m_https = false;
};

// The handle of the C interface.
class CAlarmRequestInfoWrapper {
public:
    explicit CAlarmRequestInfoWrapper(DevConnection* connection);
    ~CAlarmRequestInfoWrapper();
    void Start(const AlarmRequestInfo& info);
    // The stop step on the io thread, waited for (once, whoever asks first: the caller or
    // the connection's stop).
    void Stop();

private:
    DevConnection* const m_conn;
    std::shared_ptr<CAlarmRequestImpl> m_impl;
    std::shared_ptr<dev_job_entry> m_job;
};

} // namespace vqnet
