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
//   stage (v0/net/connect_status.h);
// - app_bytes_handed: nothing the application sent waits in the session for its path.
// A connection that has not completed its opening bytes within opening_limit of coming up
// is closed with one log line: it would otherwise hold its descriptor for ever.
//
// The application's end of stream (a half-close) ends only its sending; the connection
// then waits for the device's answer. The device's silence counts only while the
// connection has its path, every byte of the application has been handed to it and the
// path is not holding the device back for this connection (hold_device): waiting for a
// relay or a channel, and a slow reader, are not the device's silence. Once it has
// lasted app_end_quiet_limit the connection ends as when the device's side ends.
//
// When the device's side ends (drain_then_stop), the bytes queued for the application are
// written for as long as it takes them: the connection ends once the application has
// acknowledged every byte, or once it has taken none for delay_stop_limit (counted from
// its last progress, at the earliest from the drain's start); a write that fails (the
// application closed its reading side) ends it at once. While bytes wait for a reader
// the kernel will not show (tcp_client::waits_for_unseen_reader), the drain waits on.
//
// The application has ended its sending unanswered (unanswered_end_since) when no device
// byte came after its last bytes were read, whenever the end of stream behind them is read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

    // Any thread: the path stops reading the device for this connection while its queue
    // for the application holds `mark` (or the mapping's budget holds it back); `wake` runs
    // once when that is over (see wait_send_drained). False (nothing kept) when neither
    // holds. The device's silence meanwhile is the library's doing and is not counted.
    bool hold_device(std::uint64_t mark, std::function<void()> wake);

    // Any thread: the application ended its sending, nothing came from the device since
    // and nothing waits to be written to the application.
    std::optional<std::chrono::steady_clock::time_point> unanswered_end_since() const override;

    // Before the start: the time the opening bytes may take.
    std::chrono::milliseconds opening_limit{10000};
    // Before the start: how long the device's silence after the application's end of
    // stream may last (counted as said at the top) before the connection ends.
    std::chrono::milliseconds app_end_quiet_limit{30000};
    // Before the start: how long a draining connection waits for an application that takes
    // no byte.
    std::chrono::milliseconds delay_stop_limit{3000};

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
    // (see the top of this file).
    bool keeps_after_peer_end() override;

    // Io thread, see the top of this file.
    virtual int take_app_bytes(std::optional<buffer>&& data) = 0;
    virtual int hand_over() = 0;
    virtual void on_handed_over() {}
    virtual int on_connection_up() = 0;
    virtual void on_path_ready() {}
    virtual void on_connection_ended() = 0;
    virtual bool app_bytes_handed() const = 0;

    // Any thread: the connection's path has ended, so nothing the application writes from
    // now on can reach the device: the connection keeps none of it (what it reads is
    // dropped, and a reader paused for the path reads again) while it still writes what it
    // holds for the application.
    void mark_path_ended()
    {
        path_ended_ = true;
        resume_reading_from_outside();
    }

    // Any thread: the device's side ended, or the device stayed silent after the
    // application's end: the connection ends with `reason` once the application has every
    // byte queued for it (see the top of this file). A close before the application's side
    // acknowledged every byte can reset the connection and drop the last bytes
    // (core/common/peer_acknowledged.h).
    void drain_then_stop(std::string reason);

    // Begins the log line of the opening's request line.
    std::string request_log_prefix_;

private:
    void arm_opening_limit();
    void on_opening_limit();
    // The device's silence after the application's end, looked at about ten times a limit.
    void arm_app_end_quiet();
    void wait_quiet();
    void on_quiet_look();
    bool device_silence_counts() const;
    void look_at_drain();

    // Bytes handed over for the application (any thread), and their count at the last look
    // at the device's silence.
    std::atomic<std::uint64_t> device_bytes_{0};
    std::uint64_t quiet_mark_ = 0;
    // The device's silence counted so far, and the time of the last look.
    std::chrono::steady_clock::duration quiet_silence_{};
    std::chrono::steady_clock::time_point quiet_last_look_{};
    boost::asio::steady_timer quiet_timer_;
    // The count of the device's bytes when the application's latest bytes were read (io
    // thread).
    std::uint64_t device_bytes_at_app_read_ = 0;
    // The application's end of stream (time since the clock's epoch, 0: none) and the
    // count of the device's bytes when its last bytes were read (any thread).
    std::atomic<std::chrono::steady_clock::rep> app_end_at_{0};
    std::atomic<std::uint64_t> app_end_mark_{0};
    // Holds of the device by the path (hold_device) not yet released.
    std::atomic<int> device_holds_{0};

    // The drain (io thread): its reason, start, whether a wake for the queue's end is
    // kept, and the wait between looks while only the kernel holds bytes.
    bool draining_ = false;
    std::string drain_reason_;
    std::chrono::steady_clock::time_point drain_since_{};
    bool drain_wake_kept_ = false;
    std::chrono::milliseconds drain_look_{0};
    boost::asio::steady_timer drain_timer_;

    std::atomic<bool> path_ended_{false};
    bool head_checked_ = false;
    boost::asio::steady_timer opening_timer_;
    bool opening_timer_armed_ = false;
};

} // namespace vq_p2p
