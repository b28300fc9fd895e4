// The connection state machine of one device: finds the device (address resolution),
// logs in through the login connection its protocol needs, supervises both on a
// one-second tick, retries after a loss, and turns what happens into the numbered login
// messages of the application's callbacks. Everything runs on the network io thread.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "vq_common/dev_login_info.h"
#include "vq_common/io_context.h"
#include "vq_conn/conn_media.h"
#include "vq_conn/conn_media_owner.h"
#include "vq_conn/conn_stage.h"
#include "vq_conn/login_callbacks.h"
#include "vq_conn/p2p_mode_listener.h"
#include "vq_resolve/resolution_owner.h"

namespace vqnet {

class DevConnection;
class session_p2p;
class session_conn_impl;

// The login connection's expiries (members so that tests can shorten them).
struct http_login_timing {
    std::chrono::milliseconds request{15000};    // connect, handshake, every write
    std::chrono::milliseconds read{30000};       // every read
    std::chrono::milliseconds heart_beat{10000}; // between heart beats
    std::chrono::milliseconds logout{3000};      // the logout write
};

class session_conn : public resolution_owner,
                     public conn_media_owner,
                     public std::enable_shared_from_this<session_conn> {
public:
    static constexpr std::size_t kLoginReplyCapacity = 2048;
    static constexpr int kDeviceInfoRecordSize = 1232;

    session_conn(DevConnection* owner, vq::io_context& io, std::string login_param, dev_login_info&& info);
    ~session_conn() override;
    session_conn(const session_conn&) = delete;
    session_conn& operator=(const session_conn&) = delete;

    void start();
    void stop();

    // Address resolution's results.
    void on_success(const char* msg, const ip_info& info, bool confirmed) override;
    void on_fail(const char* msg) override;
    // Ends the attempt like a failed login (3), as a refused TLS handshake does.
    void on_refused(const char* msg) override;
    void on_vq_p2p_msg(unsigned short port, int path_mode, const char* region_list,
                       const char* current_region) override;

    // Generic status of a login connection (`data`: a NUL-terminated text or null).
    void LoginStatusFunc(int code, const boost::system::error_code& ec, const char* msg, const char* data) override;
    // Result of a binary-protocol login: the device's reply record and its protection mode.
    void LoginStatusFunc(int code, const std::uint8_t* record, std::size_t length,
                         EnctiptDecriptDigestReqType mode) override;
    // One reply of the HTTP API login; true when the login connection goes on.
    bool LoginStatusFunc(int status, std::string_view body, conn_stage stage, const std::string& cookie,
                         const std::string& token, bool& switch_device);

    // A redirect of the agent: the attempt's resolution goes on with this protocol and
    // port. False (one log line) when this attempt already followed `max_redirects`.
    bool reset_all_conn_and_p2p(const std::string& protocol, unsigned port);

    // Listeners of path-mode changes, keyed by the job. From another thread the work is
    // posted and waited for; it fails at once (logged) when the io thread is not running.
    void register_p2p_mode_listen(std::weak_ptr<GetPrivateKey> fetcher, void* job, std::uint16_t port,
                                  class_info kind) override;
    void unregister_p2p_mode_listen(void* job) override;

    // Alarm report of a binary device: reaches the raw-data callback while logged in.
    void ProcessAlarmReport(const MsgHeadWrap& head, const std::uint8_t* body) override;
    // A request of the device services: to the media connection; 0 at once without one.
    void _QuerySet(conn_media::result_promise promise, const std::uint8_t* record, std::uint16_t main, int kind,
                   std::uint32_t extra, reply_destination dest);
    // Ends a list request of the media connection (nothing without one).
    void _RemoteTestStop(std::uint32_t seq, const std::uint8_t* stop_record);
    // Copies min(stored, length) bytes of the device-information record; false when
    // stopped or not logged in.
    bool GetDevInfoEx(char* buffer, int length);
    // Asks the HTTP login connection for a stream key; false without one.
    bool get_private_key(int number);
    // The event-check text of the application. Any thread: posted to the io thread.
    void SetCheckEven(const std::string& text);

    bool first_login_flag() const { return first_login; }
    int state() const { return login_state; }
    const dev_login_info& record() const { return login_info; }
    std::shared_ptr<session_conn_impl> holder() const { return session_impl; }

    // Supervision: the tick and the limits in ticks (members so that tests can shorten them).
    std::chrono::milliseconds tick_period{1000};
    unsigned p2p_tick_limit = 16;
    unsigned conn_tick_limit = 16;
    unsigned reconnect_tick_limit = 5;
    unsigned message_ticks = 5;
    unsigned max_attempts = 6;
    unsigned max_redirects = 3; // followed in one login attempt
    http_login_timing http_timing;
    conn_media::timing media_timing;

protected:
    // The address resolution (tests replace it).
    virtual void start_resolution();
    virtual void stop_resolution();
    // Hands a redirect's protocol and port to the running resolution; false without one.
    virtual bool redirect_resolution(const std::string& protocol, unsigned port);

private:
    friend class session_conn_test_access;

    // Address resolution ended without a road: the log line and the login message `code`.
    void end_resolution(const char* how, const char* msg, unsigned code);

    struct listener {
        void* job = nullptr;
        std::uint16_t port = 0;
        class_info kind = class_info::login_connection;
        std::weak_ptr<GetPrivateKey> fetcher;
    };
    struct p2p_message {
        std::uint16_t port = 0;
        int mode = 0;
        std::string region_list;
        std::string current_region;
        unsigned expiry = 0;
    };

    void arm_timer();
    void handle_timer(const boost::system::error_code& ec);
    void start_session_conn();
    void stop_login_holder();
    void start_login_holder();
    void end_address_phase();
    void restart_resolution();
    void process_p2p_msg();
    void report_path_mode(int mode, const VQNetP2PModeInfo* info);
    void send_message(unsigned code, void* data);
    void tell_owner(int kind);
    void report_http_error(unsigned code, std::string_view body);

    bool reply_login_range(std::string_view body);
    bool reply_login(const std::string& cookie, const std::string& token);
    bool reply_device_info(std::string_view body, bool& switch_device);
    bool reply_channel_info(std::string_view body);
    bool reply_event_check(std::string_view body);

    DevConnection* owner;
    bool stopped = false;
    vq::io_context& io;
    int log_module;
    std::string login_param;
    dev_login_info login_info;
    std::shared_ptr<session_p2p> m_session_p2p;
    std::shared_ptr<session_conn_impl> session_impl;
    unsigned success_count = 0;
    boost::asio::steady_timer timer;
    bool timer_armed = false;
    unsigned ticks = 0;
    bool p2p_phase = false;
    unsigned p2p_ticks = 0;
    bool conn_phase = false;
    unsigned conn_ticks = 0;
    bool reconnect_wait = false;
    unsigned reconnect_ticks = 0;
    bool address_found = false;
    unsigned redirects = 0; // followed in this login attempt
    int login_state = 0;
    std::array<char, kLoginReplyCapacity> login_reply{};
    int login_reply_len = 0;
    std::string device_info_json;
    std::map<void*, listener> p2p_mode_listeners;
    int p2p_path = INT_MAX;
    std::string p2p_region;
    std::string p2p_region2;
    bool p2p_path_reported = false;
    bool first_login = false;
    std::vector<p2p_message> p2p_messages;
    std::string m_logTag;
    vq::io_context::stop_hook_id m_hook = 0;
};

} // namespace vqnet
