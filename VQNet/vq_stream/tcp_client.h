// The asynchronous TCP transport under every stream client: resolve and connect to one
// server, a receive loop that hands the bytes to the subclass's unpacker, a queue of whole
// outgoing messages written one at a time, a supervising tick (read, write and heartbeat
// counters), an orderly teardown that waits for every outstanding handler, and a
// reconnect after a delay when the subclass allows it.
//
// Everything but start, stop, stop_sync, set_server and send_from_outside runs on the
// network io thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "vq_common/io_context.h"
#include "vq_common/vq_buffer.h"

namespace vq {

class base_client {
public:
    virtual ~base_client() = default;
};

// One outgoing message: its bytes and whether the peer answers it (heartbeats), which
// the read time-out's tolerance counts.
struct send_item {
    buffer bytes;
    bool awaits_reply = false;
};

class tcp_client : public std::enable_shared_from_this<tcp_client>, public base_client {
public:
    enum connect_status { status_resolving = 1, status_connecting = 2, status_connected = 3, status_closed = 4 };

    // Deadlines, and the tick with the limits its counters are compared with. The
    // counters grow by `tick_step` each tick, so a shorter tick keeps every proportion of
    // the supervision (tests shorten it).
    struct timing {
        std::chrono::milliseconds start_deadline{5000};
        std::chrono::milliseconds connect_deadline{5000};
        std::chrono::milliseconds reconnect_delay{5000};
        std::chrono::milliseconds tick{2000};
        std::uint32_t tick_step = 2;
        std::uint32_t read_timeout = 15;
        std::uint32_t write_timeout = 15;
        std::uint32_t heartbeat_interval = 5;
        // A message begun must be whole within this much (the counter grows while part of
        // one waits in the receive buffer), however its bytes drip: the 32 s after which
        // a silent peer is given up at the default tick.
        std::uint32_t message_timeout = 32;
    };

    tcp_client(io_context& io, int log_module);
    ~tcp_client() override;
    // What each new client's limits start from (tests shorten them for the clients that
    // handles make inside the library).
    static timing& default_timing();
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    // Stores the server; an empty log name becomes the masked address ("192***10_9000").
    // Called before start.
    void set_server(const std::string& host, const std::string& log_name, std::uint32_t port, std::uint32_t channel,
                    bool auto_reconnect);
    // Hands the start to the io thread; false when the io thread does not run.
    virtual bool start();
    // Requests the end: no reconnect follows. Returns at once.
    virtual void stop(const char* message);
    // The same, returning once the teardown on the io thread has finished. Refused (false,
    // nothing done) on the io thread, where it would wait for itself.
    bool stop_sync(const char* message);
    // From any thread: copies the bytes and posts the subclass's send_data with them.
    // 0 queued; -1 for null or empty data, a stopped client or a socket not open.
    int send_from_outside(const void* data, std::size_t length);

    static std::string masked_name(const std::string& host, std::uint32_t port);

    const std::string& log_name() const { return m_logName; }
    std::uint32_t channel() const { return m_channel; }
    bool stop_requested() const { return m_stopRequested; }
    bool on_io_thread() const { return m_io.running_in_this_thread(); }
    void set_auto_reconnect(bool on) { m_autoReconnect = on; }
    bool auto_reconnect() const { return m_autoReconnect; }

    timing limits;
    // Tests: each message a teardown is entered with, on the io thread.
    std::function<void(const std::string&)> stop_observer;
    // Tests: how many tolerated read time-outs were warned about (value 2).
    std::atomic<int> receive_timeout_warnings{0};

protected:
    // Builds the first message of a connection (an empty buffer sends nothing); nonzero
    // ends the connection with "packer error".
    virtual int packer(send_item& out) = 0;
    // Consumes the whole messages of the receive buffer; nonzero ends the connection.
    virtual int unpacker(buffer& in) = 0;
    // One heartbeat message; nonzero ends the connection.
    virtual int packer_heart_beat(send_item& out) = 0;
    // 1 resolving, 2 connecting, 3 connected, 4 closed.
    virtual void handle_connect_status(int status) = 0;
    // The subclass's per-connection state, cleared at each teardown.
    virtual void clear_counters() = 0;
    // A data message built from the bytes and queued (send_in_loop).
    virtual int send_data(buffer& data) = 0;

    // Io thread: queues a message and starts writing when idle.
    void send_in_loop(send_item&& item);
    // Io thread: the socket's local port, 0 when unknown.
    std::uint16_t local_port() const;
    io_context& io() { return m_io; }
    int log_module() const { return m_logModule; }
    // Io thread: what a connection starts from (tests look at it after a reconnect).
    std::size_t queued_messages() const { return m_sendQueue.size(); }
    std::uint32_t idle_sum() const { return m_readIdle + m_writeIdle + m_heartbeat + m_sendsSinceRead; }

private:
    struct stop_waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool signalled = false;
    };

    void start_in_loop();
    void resolve();
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void start_session(const boost::system::error_code& ec, std::size_t bytes);
    void handle_send(const boost::system::error_code& ec, bool start_marker);
    void handle_async_timer(const boost::system::error_code& ec);
    void handle_reconnect(const boost::system::error_code& ec);
    void handle_read_write_timer(const boost::system::error_code& ec);
    void arm_async_timer(std::chrono::milliseconds after, void (tcp_client::*handler)(const boost::system::error_code&));
    void cancel_async_timer();
    void arm_read_write_timer();
    void stop_by_error(const boost::system::error_code* ec, const char* message);
    void stop_in_loop(const char* message);
    void reset();

    const int m_logModule;
    io_context& m_io;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_asyncTimer;
    boost::asio::steady_timer m_rwTimer;
    int m_recvState = 0;
    std::uint32_t m_sendsSinceRead = 0;
    std::uint32_t m_readIdle = 0, m_writeIdle = 0, m_heartbeat = 0;
    std::uint32_t m_messageAge = 0; // while part of a message waits in m_recv
    bool m_messagePending = false;
    std::string m_host;
    std::string m_logName;
    std::uint32_t m_port = 0;
    std::uint32_t m_channel = 0;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_autoReconnect{false};
    std::atomic<bool> m_socketOpen{false};
    bool m_connecting = false, m_reading = false, m_writing = false;
    bool m_asyncPending = false, m_rwPending = false, m_closedNotified = false;
    bool m_somethingSent = false;
    std::deque<send_item> m_sendQueue;
    buffer m_recv;
    std::mutex m_mutex; // guards m_waiter
    std::shared_ptr<stop_waiter> m_waiter;
    io_context::stop_hook_id m_hook = 0;
};

} // namespace vq
