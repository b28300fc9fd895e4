// The persistent login and command connection to a "media" device: the binary login with
// its SRP-6 exchange, the heart beats and read-idle checks, the receive loop, alarm
// reports, and the pending requests of the device services. Runs on the network io thread
// only; other threads reach it through vq::io_context::sync_call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "srp6/vq_srp6_client.h"
#include "vq_common/dev_login_info.h"
#include "vq_common/io_context.h"
#include "vq_common/vq_buffer.h"
#include "vq_common/vq_envelope.h"
#include "vq_common/vq_msg_head.h"
#include "vq_conn/conn_media_owner.h"
#include "vq_conn/media_request.h"

namespace vqnet {

// Asks whether a device already did an SRP-6 login (the plain-login downgrade guard) and
// records one that did. The default keeps it in the pin file of the TLS first-contact trust.
class srp_login_memory {
public:
    virtual ~srp_login_memory() = default;
    virtual bool did_srp_login(const std::string& device) = 0;
    virtual void remember_srp_login(const std::string& device) = 0;
};
srp_login_memory& default_srp_login_memory();

class conn_media : public std::enable_shared_from_this<conn_media> {
public:
    using result_promise = std::shared_ptr<std::promise<unsigned>>;

    // Login modes: blank probe with trailer, credentials with trailer, credentials only.
    enum login_mode : int { LOGIN_PLAIN = 0, LOGIN_WITH_TRAILER = 1, LOGIN_PROBE = 2 };
    enum login_state_t : int { CONNECTING = 0, LOGGED_IN = 1, FAILED = 2 };

    // The timing; tests shorten it before start.
    struct timing {
        std::chrono::milliseconds tick{1000};
        unsigned read_idle_ticks = 16;
        unsigned heart_beat_ticks = 6;
        // Ticks within which a message begun must be whole however its bytes drip (every
        // byte restarts the read-idle count): twice the read-idle bound, as long as a
        // silent device with its tolerated unanswered heart beats is kept.
        unsigned message_ticks = 32;
        std::uint32_t default_timeout_ms = kDefaultRequestTimeoutMs;
        std::uint32_t long_timeout_ms = kLongRequestTimeoutMs;
    };

    conn_media(conn_media_owner* owner, vq::io_context& io);
    ~conn_media();
    conn_media(const conn_media&) = delete;
    conn_media& operator=(const conn_media&) = delete;

    // All of the following on the io thread.
    void start(const dev_login_info& record);
    void stop();

    // Sends one request of `kind` (1 to 23) built from `record`; `promise` is completed
    // exactly once (see media_request.h for what is read and delivered).
    void _QuerySet(result_promise promise, const std::uint8_t* record, std::uint16_t main, int kind,
                   std::uint32_t extra, reply_destination dest);
    // Ends the list request filed under `seq` (its callbacks receive nothing more); with a
    // stop record, sends its stop message (main = first u16, body = buffer at offset 8 of
    // the u32 length at offset 16).
    void stop_task(std::uint32_t seq, const std::uint8_t* stop_record);

    timing times;
    // The guard's memory (null: the default).
    srp_login_memory* srp_memory = nullptr;

    int login_state() const { return m_loginState; }
    int mode() const { return m_mode; }
    int current_login_mode() const { return m_loginMode; }
    bool stopped() const { return m_stopped; }
    std::size_t pending_single() const { return m_single.size(); }
    std::size_t pending_list() const { return m_list.size(); }

    // Tests and fuzzing only: runs the receive loop over `len` more received bytes as if a
    // read had brought them (unconnected: a reply that needs a write fails the connection).
    int receive_for_tests(const std::uint8_t* data, std::size_t len);

    class timeout_task;

private:
    enum class login_send { probe, credentials, after_srp };

    void arm_timer();
    void handle_timer();
    void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void connect();
    void on_connect(const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void start_session(const boost::system::error_code& ec, std::size_t bytes);
    void on_write(const boost::system::error_code& ec, std::size_t bytes);
    void on_fail(const boost::system::error_code& ec, const char* text);

    envelope_keys keys(std::uint8_t* key_copy, std::uint8_t* iv_copy) const;
    int pack_message(std::uint16_t main, std::uint16_t sub, const std::uint8_t* body, std::size_t len, bool secret,
                     vq::buffer* out, std::uint32_t* seq);
    int queue_message(std::uint16_t main, std::uint16_t sub, const std::uint8_t* body, std::size_t len,
                      bool heart_beat, bool secret, std::uint32_t* seq);
    int queue_login_request(login_send what);
    void queue_buffer(vq::buffer&& buf, bool heart_beat, bool secret);
    void drop_front_entry();
    void clear_send_queue();
    int receive_loop();
    int dispatch(const MsgHeadWrap& head, std::uint8_t* body);
    int on_login_reply(const MsgHeadWrap& head, std::uint8_t* body);
    int on_srp_reply(const MsgHeadWrap& head, const std::uint8_t* body);
    int login_failure(const MsgHeadWrap& head, std::uint8_t* body, unsigned ack);
    bool route_single(const MsgHeadWrap& head, const std::uint8_t* body);
    bool route_list(const MsgHeadWrap& head, const std::uint8_t* body);
    void stop_all_tasks();
    void report(int code, const boost::system::error_code& ec = {}, const char* text = nullptr);
    srp_login_memory& memory();
    // The names the downgrade guard's record is kept under: the login's own name (the
    // device id, or the address and port the login named) and the addresses that name
    // resolves to with the login's port; the guard looks it up under those and, beside
    // them, the address and port the connection reached.
    std::vector<std::string> own_names() const;
    std::vector<std::string> guard_names() const;
    bool did_srp_login();
    void remember_srp_login();
    // True (and one log line) when `what` (the plain login, an announced mode other than 4)
    // is refused; `unprotected`: the plain login or mode 0 or 1.
    bool refused_road(const char* what, bool unprotected);

    conn_media_owner* m_owner;
    vq::io_context& m_io;
    bool m_stopped = false;
    std::string m_controlMsg;
    boost::asio::ip::tcp::resolver::results_type m_endpoints;
    boost::asio::ip::tcp::resolver m_resolver;
    boost::asio::ip::tcp::socket m_socket;
    int m_readState = 0;
    boost::asio::steady_timer m_timer;
    bool m_waitPending = false;
    dev_login_info m_record;
    unsigned m_readIdleTicks = 0;
    unsigned m_messageTicks = 0; // while part of a message waits in m_recv
    bool m_messagePending = false;
    unsigned m_heartBeatTicks = 0;
    bool m_reconnectOnFailure = false;
    int m_loginMode = LOGIN_PROBE;
    bool m_modeLocked = false;
    int m_mode = VQ_PROTECT_SCRAMBLE;
    std::uint32_t m_announcedMode = 0;
    int m_loginState = CONNECTING;
    bool m_readOutstanding = false;
    bool m_writeOutstanding = false;
    struct send_entry {
        vq::buffer buf;
        bool heart_beat = false;
        bool secret = false; // cleansed once written
    };
    std::deque<send_entry> send_buffer_;
    vq::buffer m_recv;
    std::uint64_t m_recvNeed = 0; // length of a message still arriving
    bool m_heartBeatSent = false;
    unsigned m_heartBeatsSinceRecv = 0;
    std::uint32_t m_seq = 0;
    std::uint32_t m_envSeq = 0;
    vq_srp6_client m_srp;
    std::map<std::uint32_t, std::shared_ptr<timeout_task>> m_single;
    std::map<std::uint32_t, std::shared_ptr<timeout_task>> m_list;
};

} // namespace vqnet
