// One connection that a local application opened to a port mapping. It reads the
// application's bytes, takes an optional control head off the front, caches what it reads
// until a path takes it, then hands every read to the punch manager (raw bytes) or the relay
// manager (data frames) it is bound to. Bytes from the device are written to the
// application through its send queue. When the session releases it, it drains that queue
// and closes; the drain ends once the application's side has acknowledged every written
// byte, since a close before that can reset the connection and drop the last bytes, or
// once the application has taken no byte for delay_stop_time: a reader that keeps reading
// gets every byte, however slowly it reads.
//
// Flow control: reading pauses while the bound path's queue is over its mark, and while
// the cache of a connection no path has taken yet holds kPathQueueHighWater; the path
// stops delivering while this connection's send queue is over the same mark. Both count
// the memory their buffers hold (core/common/queue_memory.h), and a small read or frame
// joins the buffer before it where it fits. Both also pause while the mapping's budget
// holds this connection back: the bytes waiting across all connections of the mapping
// are at its cap and this connection's are above its fair share (set_mapping_budget).
// The opening bytes are read whatever the budget says. Once its path has ended, the
// connection reads nothing more and ends at its delay stop.
//
// A connection that has not completed its opening bytes (control head or request line)
// within opening_limit is closed: it would otherwise hold its descriptor for ever.
//
// The application's end of stream (a half-close) after its opening bytes ends only its
// sending: reading stops, what it sent still goes to the device, and the device's answer
// is written to it whole; the connection ends when its path ends (the device's side closed),
// when a write to the application fails, or once the device has sent nothing for
// app_end_quiet_limit, as a release would end it. That silence is counted only while the
// device can answer: the connection has a path that took every byte the application sent,
// and no path waits for this connection's queue (waiting for a relay session or a channel,
// and a slow reader, are not the device's silence). Before the opening bytes are complete
// an end of stream closes the connection.
//
// Whether bytes move (for the mapped port's bound and the drain): a byte counts when the
// kernel takes it from a write to the application or hands it to a read of either side.
// The library's own reads and writes show most of it; what they cannot show (the
// application reading what the kernel already holds for it, its bytes arriving while the
// connection does not read) a look at the kernel's counts finds
// (core/common/local_stream_progress.h), every kProgressLook while such bytes are on their
// way, so a reader that takes bytes, however slowly, is never idle. When the kernel will
// not show the application's socket (the lookup refused), only its window shows: an
// acknowledgement counts as a byte taken, and while bytes wait behind its window the
// connection is never idle and its drain waits on (waits_for_unseen_reader).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/local_stream_progress.h"
#include "core/common/mapping_budget.h"
#include "v1/net/net_base.h"
#include "v1/session/local_connection.h"
#include "v1/session/path_ports.h"

namespace vq_p2p_v1 {

class local_tcp_client : public net_base, public local_connection {
public:
    static constexpr std::size_t kReadSize = 64 * 1024;
    static constexpr std::chrono::milliseconds kProgressLook{1000};

    // `parent` is the session front end (the server's own parent).
    local_tcp_client(io_context& ctx, std::string did, std::weak_ptr<client_base> parent);
    ~local_tcp_client() override;

    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // local_connection (io thread).
    void send_in_loop(buffer&& data) override;
    buffer_queue steal_first_cached_msg(std::string& text) override;
    void set_path_blocked(bool blocked) override;
    bool app_blocked() const override;
    void wait_app_drained(std::function<void()> wake) override;
    void bind_p2p(std::shared_ptr<turn_path> turn, p2p_bind_type type) override;
    void bind_p2p(std::shared_ptr<stun_path> stun, p2p_bind_type type) override;
    void unbind_p2p() override;
    void turn_switch_to_stun() override;
    std::uint16_t app_port() const override { return peer_port_; }

    // Any thread.
    void delay_stop(const char* msg);

    // Member tests change before the start: how long a drain after a release waits while
    // the application takes no byte.
    std::chrono::milliseconds delay_stop_time{3000};
    // Member tests change before the start: the time the opening bytes may take.
    std::chrono::milliseconds opening_limit{10000};
    // Member tests change before the start: how long a connection whose application has
    // ended its sending waits with no byte from the device before it ends (counted only
    // while the device can answer).
    std::chrono::milliseconds app_end_quiet_limit{30000};
    // Before the start: the budget shared by the mapping's connections (none: unbounded).
    // The connection takes an account of its own, closed when it stops.
    void set_mapping_budget(std::shared_ptr<vq_p2p::mapping_budget> budget);

    // Io thread, for tests (the two counts are the memory the cache and the send queue hold).
    const std::string& control_text() const { return control_text_; }
    bool is_stream() const { return is_stream_; }
    bool is_conn() const { return is_conn_; }
    bool head_done() const { return head_done_; }
    std::uint64_t cached_bytes() const { return cache_bytes_; }
    std::uint64_t queued_bytes() const { return queued_bytes_; }
    bool turn_bound() const { return turn_ != nullptr; }
    bool stun_bound() const { return stun_ != nullptr; }

    // Io thread: when a byte last moved either way through the application's connection,
    // as far as the library saw it move (the start counts as one).
    std::chrono::steady_clock::time_point last_byte() const { return std::max(last_taken_, last_given_); }
    // Io thread: looks at the kernel's counts of the connection; a byte moved since the
    // last look makes last_byte() now.
    void refresh_progress();
    // Io thread: at the last look the kernel would not show the application's socket, and
    // bytes queued or written for it wait behind its window: whether it still reads cannot
    // be told.
    bool waits_for_unseen_reader();
    // Io thread: at the last look the kernel would not show the application's socket.
    bool reader_unseen() const { return seen_.app_unseen; }
    // Io thread: the application has ended its sending and the device has sent nothing
    // since its last bytes were read (however late the end of stream behind them was read);
    // `since` gets when the end was read.
    bool ended_unanswered(std::chrono::steady_clock::time_point& since) const;

protected:
    void start_in_loop() override;
    void stop_in_loop() override;
    int handle_net_status(client_status status) override;

private:
    void start_read();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    int unpacker(const unsigned char* data, std::size_t n);
    int report_ready();
    void forward();
    buffer frame_for_relay(const buffer& raw) const;
    void write_next();
    void on_written(const boost::system::error_code& ec, std::size_t n);
    void delay_stop_in_loop(const std::string& msg);
    // Nothing queued, and every written byte acknowledged by the application's side.
    bool drained();
    // Stops with `reason` once the application acknowledged every written byte.
    void stop_once_acknowledged(std::string reason);
    bool read_paused() const;
    void on_opening_limit(const boost::system::error_code& ec);
    // The device's silence counts now (see the head of this file).
    bool device_silence_counts() const;
    // Io thread, after anything that changes device_silence_counts(): starts or stops the
    // count of the device's silence.
    void update_app_end_quiet();
    void on_app_end_quiet(const boost::system::error_code& ec);
    // Bytes whose moving only a look at the kernel's counts shows are on their way (written
    // but not yet read by the application, or left unread while the connection does not
    // read).
    bool bytes_on_their_way() const;
    // Io thread: looks at the kernel's counts every kProgressLook while bytes are on their way.
    void look_at_progress();
    void on_look(const boost::system::error_code& ec);
    void on_delay_stop(const boost::system::error_code& ec);
    // Io thread: `timer` runs `on` of this connection at `at` (a wait it replaces runs `on`
    // with an error).
    void arm(boost::asio::steady_timer& timer, std::chrono::steady_clock::time_point at,
             void (local_tcp_client::*on)(const boost::system::error_code&));
    // Charges the mapping's budget with what the queues hold now.
    void sync_budget();
    // The mapping's budget holds this connection back (at its cap, this connection above
    // its share).
    bool budget_holds() const;
    // Io thread: waits once for the mapping's budget to let this connection go, then
    // resumes reading and wakes the paths waiting for this connection.
    void wait_budget();
    void on_budget_under();
    // Io thread: wakes the paths waiting for this connection's queue once it no longer
    // blocks them; while the mapping's budget still holds it, waits for that first.
    void wake_drain_waiters();

    std::shared_ptr<stun_path> stun_;
    std::shared_ptr<turn_path> turn_;
    boost::asio::ip::tcp::socket socket_;
    bool reading_ = false;
    std::uint16_t peer_port_ = 0;
    bool writing_ = false;
    std::deque<buffer> send_buf_;
    std::uint64_t queued_bytes_ = 0;
    std::vector<std::function<void()>> drain_waiters_;
    std::array<unsigned char, kReadSize> read_buf_{};
    std::string head_buf_;
    std::string control_text_;
    bool unbound_ = false;
    bool close_reported_ = false;
    bool is_stream_ = false;
    bool is_conn_ = false;
    buffer_queue cache_;
    std::uint64_t cache_bytes_ = 0;
    bool head_done_ = false;
    bool cache_taken_ = false;
    bool delay_stop_marked_ = false;
    bool path_blocked_ = false;
    // The application has ended its sending (read end of stream): nothing more is read.
    bool app_ended_ = false;
    std::chrono::steady_clock::time_point app_ended_at_{};
    // Bytes given for the application, and their count when the application's latest bytes
    // were read (once its sending has ended: its last bytes).
    std::uint64_t device_bytes_ = 0;
    std::uint64_t device_bytes_at_last_read_ = 0;
    // The device's silence is being counted, since quiet_since_.
    bool quiet_counting_ = false;
    std::chrono::steady_clock::time_point quiet_since_{};
    // When the drain began.
    std::chrono::steady_clock::time_point delay_since_{};
    boost::asio::steady_timer delay_timer_;
    boost::asio::steady_timer opening_timer_;
    boost::asio::steady_timer quiet_timer_;
    std::shared_ptr<vq_p2p::mapping_budget> budget_;
    vq_p2p::mapping_budget::account budget_account_ = 0;
    bool budget_waiting_ = false;
    boost::asio::steady_timer ack_timer_;
    // When the kernel last took a byte towards the application or from it; the bytes the
    // library read and the kernel took from its writes; the kernel's counts at the last
    // look (its count of arrived bytes never below what the library read).
    std::chrono::steady_clock::time_point last_taken_{};
    std::chrono::steady_clock::time_point last_given_{};
    std::uint64_t read_total_ = 0;
    std::uint64_t written_total_ = 0;
    vq_p2p::local_stream_counts seen_{};
    boost::asio::steady_timer look_timer_;
    bool looking_ = false;
};

} // namespace vq_p2p_v1
