// The first generation's TCP (optionally TLS) connection. A derived session supplies the
// first message, parses what arrives, builds heartbeats and hears every status change;
// the client does the rest on its io thread: resolve or take an endpoint, connect, TLS
// handshake, the set-up deadline, the receive loop, the one-second supervision with
// heartbeats, the send queue, and one orderly stop whatever ended the connection.
//
// Beyond the bare life cycle:
// - ports outside 1-65535 end the start with the resolve status (the resolver would
//   wrap them);
// - the stop empties the whole send queue, so a restarted client sends nothing queued
//   for its previous connection;
// - queued bytes are counted (queued_bytes()); a buffer that would take the queue past
//   the send budget's cap is refused with -5 and the connection goes on;
// - the receive buffer stops growing at recv_buffer_limit_: the connection ends with
//   net_resize_recv_buf_err;
// - flow control between two connections that forward to each other: the reader pauses
//   itself when the writer's queue is at a mark and registers a wake with the writer
//   (wait_send_drained), which runs once the queue falls under the mark or the writer
//   stops; no byte is dropped and no queue grows past about the mark;
// - last_byte() is when a byte last moved through the socket: a read, a part of a write
//   the kernel took, or (looked at each supervision tick) bytes the reader took from what
//   was written (core/common/peer_reading.h). A slow reader moves bytes all along, even
//   while one queued buffer takes longer than any time-out to write. A local reader the
//   kernel will not show (the lookup refused) shows only its window: what it acknowledged
//   moves, and while bytes wait behind its window it is never idle
//   (waits_for_unseen_reader), since at a slow enough pace its window opens only once a
//   minute;
// - any number of threads may wait in stop_sync; on the io thread it acts as stop, and
//   it returns at once when the io thread has ended;
// - TLS: the host checked is always the target (ip_, else the endpoint's address), and
//   the server name is sent for names.
//
// "Seconds" of every time-out and the supervision tick last tick_ (1 s; tests shorten it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/net/base_client.h"
#include "v0/net/connect_status.h"

namespace vq_p2p {

class tcp_server;

class tcp_client : public socket_client<tcp_client, boost::asio::ip::tcp>,
                   public std::enable_shared_from_this<tcp_client> {
public:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;

    explicit tcp_client(io_service& service);
    ~tcp_client() override;

    // Configuration, before start (set_ip_and_port: see socket_client).
    // Below 1000 nothing; else every time-out becomes ms / 1000 seconds.
    void set_all_timeout(std::uint32_t ms);
    // 0, or the present value x 1000, leaves a time-out; else max(value, 1000) / 1000 s.
    void set_timeout(std::uint32_t connect_ms, std::uint32_t heart_beat_ms, std::uint32_t read_ms);
    // Makes the connection a TLS one. The target is always checked; `host_check` is kept
    // for the callers that ask for it.
    void upgrade_to_ssl(bool host_check);

    // Control, any thread (stop, stop_sync, safe_call_stop, send_from_outside, status and
    // queued_bytes: see socket_client).
    void start() override;

    std::string local_addr() const;
    // Any thread: true when the queue holds at least `mark` (the memory of its buffers, or
    // the bytes handed over when they are more), or the budget shared by the connections
    // of this client's port mapping holds this client back (at its cap, this client above
    // its share); `wake` is then kept and runs once, on this client's io thread, when the
    // queue has fallen under `mark` or the shared budget let this client go, or the client
    // stopped. False (nothing kept) when neither holds.
    bool wait_send_drained(std::uint64_t mark, std::function<void()> wake);
    // Any thread: the budget shared by the connections of this client's mapping is full and
    // this client is above its share of it.
    bool mapping_full() const { return send_budget_.shared_full(); }
    // Any thread: resumes reading on the io thread (see pause_reading).
    void resume_reading_from_outside();
    // Any thread: when a byte last moved either way on the connection (the listener's
    // accept counts as one).
    std::chrono::steady_clock::time_point last_byte() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_byte_.load()));
    }
    // Any thread: the time since which the peer has ended its sending while this client
    // waits for an answer to it that has not come (the listener displaces such a
    // connection first); nullopt when it does not wait so.
    virtual std::optional<std::chrono::steady_clock::time_point> unanswered_end_since() const
    {
        return std::nullopt;
    }

protected:
    // The derived session, called on the io thread only.
    virtual int packer(buffer& buf) = 0;
    virtual int unpacker(buffer& buf) = 0;
    virtual int packer_heart_beat(buffer& buf) = 0;
    virtual int handle_connect_status(connect_status status) = 0;
    virtual void sub_clear_all() = 0;
    // Io thread: the peer ended its sending (end of stream read). True keeps the client
    // running without reading further (a half-close); false (the default) ends it as any
    // read error does.
    virtual bool keeps_after_peer_end() { return false; }

    // Io thread: no read follows the current one until resume_reading (what was read has
    // been handed to the unpacker already). The read time-out does not count meanwhile.
    void pause_reading() { read_paused_ = true; }
    void resume_reading();
    bool reading_paused() const { return read_paused_; }
    // Io thread: counts the bytes the reader took of what was written since the last look
    // as bytes moved (plain TCP; a TLS stream's bytes are counted as written).
    void note_peer_progress();
    // Io thread: the reader is a socket of this host that the kernel would not show at the
    // last look, and bytes written or queued for it wait behind its window. Whether it still
    // reads cannot be told: it is not idle, and a drain waits on.
    bool waits_for_unseen_reader();

    std::unique_ptr<boost::asio::ssl::context> ssl_ctx_;
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> ssl_stream_;
    std::string local_addr_;

private:
    friend struct socket_paths;
    friend class socket_client<tcp_client, tcp>;
    static constexpr bool kWatchesWrites = false;
    static constexpr const char* kHandleAsyncTimerTrace = "tcp_client::handle_async_timer";
    static constexpr const char* kHandleReadWriteTimerTrace = "tcp_client::handle_read_write_timer";

    friend class tcp_server;

    void start_in_loop();
    void resolve();
    // The name resolved: connects to the first of the results that answers.
    void on_resolve(const tcp::resolver::results_type& results);
    void connect_endpoint();
    // Both ways of connecting: the connect deadline, the connecting status and the TLS
    // stream; false when the connection ends here.
    bool begin_connect();
    void handle_connect(const error_code& ec, connect_status status);
    void start_session(const error_code& ec, std::optional<std::size_t> count, connect_status status);
    void read_next();
    void handle_send(const error_code& ec, std::optional<std::size_t> count);
    void base_clear_all();
    void release_idle_stream();
    // The listener's place of an accepted connection, and its account with the mapping's
    // budget, are freed when its run ends.
    void end_run()
    {
        running_ = false;
        server_slot_.reset();
        send_budget_.unshare();
    }
    void prepare_ssl_stream();
    // Runs the drain waiters whose mark the queue is under (all of them with `all`).
    void wake_drain_waiters(bool all);
    // Io thread: a wake kept by wait_send_drained while the shared budget was full; it
    // runs when that budget falls under its cap.
    void wait_mapping_drained(std::function<void()> wake);
    // What the drain marks count.
    std::uint64_t marked_bytes() const;
    void note_byte_moved() { last_byte_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
    // The supervision tick's look at the peer's progress.
    void on_supervision_tick() { note_peer_progress(); }
    std::atomic<std::chrono::steady_clock::rep> last_byte_{0};
    // Io thread: the bytes the kernel has taken of the write under way, `so_far` in all.
    void count_written(std::size_t so_far);
    // Io thread: bytes of this run the kernel took from the writes (of the write under way,
    // write_counted_), and how many of them the peer had taken at the last look.
    std::uint64_t written_total_ = 0;
    std::size_t write_counted_ = 0;
    std::uint64_t peer_taken_ = 0;
    // Io thread: of those, how many its side had acknowledged at the last look, and whether
    // the reader could not be seen then.
    std::uint64_t peer_acked_ = 0;
    bool reader_unseen_ = false;

    bool ssl_wanted_ = false;
    // A start is running (set by start_in_loop, cleared by the end of the stop).
    bool running_ = false;
    mutable std::mutex mutex_;
    // Reading is paused; a read finished while paused and none was started after it.
    bool read_paused_ = false;
    bool read_parked_ = false;
    struct drain_waiter {
        std::uint64_t mark;
        std::function<void()> wake;
        // Set once a wake shared with the mapping's budget has run: the entry goes.
        std::shared_ptr<std::atomic<bool>> ran;
    };
    std::mutex drain_mutex_;
    std::vector<drain_waiter> drain_waiters_;
    // Held while an accepted connection runs (see tcp_server::max_clients).
    std::shared_ptr<void> server_slot_;
};

} // namespace vq_p2p
