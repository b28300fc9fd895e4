// What the three local sessions of a port mapping share (punched path, relay, LAN): each is
// one accepted application connection on the first generation's io pool that writes no
// message of its own and sends no heartbeat, whose reads are checked for their opening
// bytes before they are forwarded, and which hands what it queued to its path once the
// path reports itself ready. A derived session says what forwarding and a change of its
// connection mean for its path:
// - take_app_bytes: the application's bytes after the opening check (none when the read
//   completed only the check);
// - hand_over: the path is ready; what waits goes to it (0, or the refusal that ends the
//   connection), then on_handed_over;
// - on_connection_up, on_path_ready, on_connection_ended: the connection's statuses by
//   stage (v0/net/connect_status.h).
// A connection that has not completed its opening bytes within opening_limit of coming up
// is closed with one log line: it would otherwise hold its descriptor for ever.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <atomic>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "v0/common/buffer.h"
#include "v0/net/connect_status.h"
#include "v0/net/tcp_client.h"
#include "v0/session/local_session_link.h"

namespace vq_p2p {

class local_tcp_session : public tcp_client, public local_session_link {
public:
    // local_session_link (any thread).
    void trigger_send_local_session_frame_data() override;
    int send_from_outside(buffer&& data) override
    {
        device_bytes_ += data.readable_bytes();
        return tcp_client::send_from_outside(std::move(data));
    }
    void safe_call_stop(std::string reason) override { tcp_client::safe_call_stop(std::move(reason)); }

    // Before the start: the time the opening bytes may take.
    std::chrono::milliseconds opening_limit{10000};
    // Before the start: how long a connection whose application has ended its sending
    // waits with no byte from the device before it ends (as the drain after a release).
    std::chrono::milliseconds app_end_quiet_limit{3000};

protected:
    // On the process-wide first-generation io service; `type` is the 8-character log tag.
    // No read time-out: the application may stay silent as long as it likes.
    local_tcp_session(const std::string& id, const char* type);

    int packer(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int unpacker(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    // The application's end of stream after its opening bytes ends only its sending: the
    // paths carry no end of one direction, so the connection stays for the device's answer
    // and ends with its path, or once the device has sent nothing for app_end_quiet_limit.
    bool keeps_after_peer_end() override;

    // Io thread, see the top of this file.
    virtual int take_app_bytes(std::optional<buffer>&& data) = 0;
    virtual int hand_over() = 0;
    virtual void on_handed_over() {}
    virtual int on_connection_up() = 0;
    virtual void on_path_ready() {}
    virtual void on_connection_ended() = 0;

    // Any thread: the connection's path has ended, so nothing the application writes from
    // now on can reach the device: the connection keeps none of it (what it reads is
    // dropped, and a reader paused for the path reads again) while it still writes what it
    // holds for the application.
    void mark_path_ended()
    {
        path_ended_ = true;
        resume_reading_from_outside();
    }

    // Io thread: ends the connection with `reason` once the application's side has
    // acknowledged every byte written to it, or after ack_wait_limit: a close before that
    // can reset the connection and drop the last bytes (core/common/peer_acknowledged.h).
    void stop_once_acknowledged(std::string reason);

    // Begins the log line of the opening's request line.
    std::string request_log_prefix_;
    // The longest wait of stop_once_acknowledged.
    std::chrono::milliseconds ack_wait_limit{3000};

private:
    void arm_opening_limit();
    void on_opening_limit();
    void arm_app_end_quiet();

    // Bytes handed over for the application (any thread), and their count when the quiet
    // wait after the application's end was armed.
    std::atomic<std::uint64_t> device_bytes_{0};
    std::uint64_t quiet_mark_ = 0;
    boost::asio::steady_timer quiet_timer_;

    std::atomic<bool> path_ended_{false};
    bool head_checked_ = false;
    boost::asio::steady_timer opening_timer_;
    bool opening_timer_armed_ = false;
    boost::asio::steady_timer ack_timer_;
};

} // namespace vq_p2p
