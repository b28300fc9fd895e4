// The paths the first generation's socket objects walk alike: the blocking stop of the
// clients and the server, and the clients' resolve, set-up deadline, one-second
// supervision, failure report, send queue, sent-buffer bookkeeping and stop. Each is a
// static function template of socket_paths over the object, which names socket_paths a
// friend; the clients reach them through their shared base (v0/net/base_client.h), so
// the rule lives here once.
//
// Each client says with `kWatchesWrites` whether it also bounds its writes (the UDP
// client does): its supervision then counts the seconds a write is pending and ends the
// client past write_timeout_. Each supervision tick first runs the client's
// on_supervision_tick().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/common/queue_memory.h"
#include "v0/common/buffer.h"
#include "v0/common/traced_post.h"
#include "v0/net/connect_status.h"

namespace vq_p2p {

// The shared paths; each socket class names it a friend.
struct socket_paths {

    // A caller's blocking stop: on the object's own io thread it acts as stop(); with the io
    // thread ended it only marks the stop; else it posts the stop and waits until it finished.
    template <class Socket>
    static void socket_stop_sync(Socket& s)
    {
        if (s.io_service_.running_in_this_thread()) {
            s.log(spdlog::level::err, "<stop_sync> called on its own io thread, stopping without waiting");
            s.stop();
            return;
        }
        if (!s.io_service_.running()) {
            s.stopped_ = true;
            s.stop_by_user_ = true;
            s.log(spdlog::level::err, "<stop_sync> the io thread has ended");
            return;
        }
        const auto ticket = s.waiters_.make_ticket();
        s.log(spdlog::level::info, "<stop_sync> begin");
        s.stopped_ = true;
        s.stop_by_user_ = true;
        post_traced(s.io_service_, "stop_sync", __LINE__, s.shared_from_this(), [&s, ticket] {
            s.waiters_.enlist(ticket);
            s.stop_in_loop("call <stop_sync>");
        });
        if (!s.waiters_.wait(ticket, s.io_service_))
            s.log(spdlog::level::err, "<stop_sync> the io thread ended before the stop");
        s.log(spdlog::level::info, "<stop_sync> end");
    }

    // The client's own stop from any thread, without waiting.
    template <class Client>
    static void client_stop(Client& c)
    {
        c.log(spdlog::level::info, "<stop> begin, force_closed_by_server:{}", c.force_closed_by_server.load());
        c.stopped_ = true;
        c.stop_by_user_ = true;
        post_traced(c.io_service_, "stop", __LINE__, c.shared_from_this(), [&c] { c.stop_in_loop("call <stop>"); });
    }

    // Queues a stop on the io thread unless the client already stopped.
    template <class Client>
    static void client_safe_call_stop(Client& c, std::string reason)
    {
        post_traced(c.io_service_, "safe_call_stop", __LINE__, c.shared_from_this(), [&c, reason = std::move(reason)] {
            if (!c.stopped_)
                c.stop_in_loop(reason.c_str());
        });
    }

    // Another thread's bytes (a copy of `data`, or the buffer itself), counted against the
    // send budget before they are handed to the io thread.
    template <class Client, class Bytes>
    static int client_send_from_outside(Client& c, Bytes&& bytes)
    {
        return hand_over_send(
            c.send_budget_, !c.stopped_ && c.socket_open_, std::forward<Bytes>(bytes),
            [&c](std::uint64_t n) { c.log_refused(n); },
            [&c](std::shared_ptr<buffer> held, std::uint64_t n) { c.queue_from_outside(std::move(held), n); });
    }

    template <class Client>
    static int client_send_from_outside(Client& c, const void* data, std::size_t length)
    {
        return hand_over_send<buffer>(
            c.send_budget_, !c.stopped_ && c.socket_open_, data, length, [&c](std::uint64_t n) { c.log_refused(n); },
            [&c](std::shared_ptr<buffer> held, std::uint64_t n) { c.queue_from_outside(std::move(held), n); });
    }

    template <class Client>
    static void client_log_refused(const Client& c, std::uint64_t n)
    {
        c.log(spdlog::level::err, "<send_from_outside> send queue full, {} bytes refused", n);
    }

    template <class Client>
    static void client_queue_from_outside(Client& c, std::shared_ptr<buffer> held, std::uint64_t n)
    {
        post_traced(c.io_service_, "send_from_outside", __LINE__, c.shared_from_this(), [&c, held, n] {
            if (c.stopped_ || !c.socket_.is_open()) {
                // Handed over just before the stop: dropped with the rest of the queue.
                c.send_budget_.release(n);
                return;
            }
            client_push(c, std::move(*held));
            if (!c.write_pending_)
                c.handle_send(typename Client::error_code(), std::nullopt);
        });
    }

    // Io thread: one buffer onto the send queue. On a stream a small buffer joins the last
    // queued one that is not being written; a heartbeat stays whole (it is counted when
    // written), and datagrams always do.
    template <class Client>
    static void client_push(Client& c, buffer&& buf)
    {
        constexpr bool stream = std::is_same_v<typename Client::protocol_type, boost::asio::ip::tcp>;
        const bool last_open = stream && !(c.write_pending_ && c.send_buffer_.size() == 1) && !buf.heart_beat() &&
                               !c.send_buffer_.empty() && !c.send_buffer_.back().heart_beat();
        c.queued_memory_ += push_joined(c.send_buffer_, std::move(buf), last_open);
    }

    // Io thread: one buffer onto the send queue, within the budget.
    template <class Client>
    static int client_send_in_loop(Client& c, buffer&& buf)
    {
        const std::uint64_t n = buf.readable_bytes();
        if (n == 0)
            return vq_p2p_success;
        if (c.send_budget_.reserve(n) != vq_p2p_success) {
            c.log(spdlog::level::err, "<send_in_loop> send queue full, {} bytes refused", n);
            return vq_p2p_alloc_error;
        }
        if (c.stopped_ || !c.socket_.is_open()) {
            c.send_budget_.release(n);
            return vq_p2p_fail;
        }
        client_push(c, std::move(buf));
        if (!c.write_pending_)
            c.handle_send(typename Client::error_code(), std::nullopt);
        return vq_p2p_success;
    }

    // Io thread: a whole queue of buffers, within the budget, all or none.
    template <class Client>
    static int client_send_in_loop_queue(Client& c, std::deque<buffer>&& queue)
    {
        std::uint64_t n = 0;
        for (const buffer& b : queue)
            n += b.readable_bytes();
        if (c.send_budget_.reserve(n) != vq_p2p_success) {
            c.log(spdlog::level::err, "<send_in_loop_queue> send queue full, {} bytes refused", n);
            return vq_p2p_alloc_error;
        }
        if (c.stopped_ || !c.socket_.is_open()) {
            c.send_budget_.release(n);
            return vq_p2p_fail;
        }
        for (buffer& b : queue)
            if (!b.empty())
                client_push(c, std::move(b));
        queue.clear();
        if (!c.write_pending_ && !c.send_buffer_.empty())
            c.handle_send(typename Client::error_code(), std::nullopt);
        return vq_p2p_success;
    }

    // Resolves the client's name and port (the port checked first: the resolver would wrap
    // one outside 1-65535) and hands the results to `on_resolved`; a failure, no result or a
    // stop in the meantime ends the client with the resolve status.
    template <class Client, class OnResolved>
    static void client_resolve(Client& c, OnResolved on_resolved)
    {
        using error_code = typename Client::error_code;
        if (c.process_connect_status(net_resolveing) != 0 || c.stopped_)
            return;
        if (c.port_ < 1 || c.port_ > 65535) {
            c.log(spdlog::level::err, "<resolve> port {} is outside 1-65535", c.port_);
            c.handle_error(error_code(), "resolve error", net_resolve_err);
            return;
        }
        c.resolve_pending_ = true;
        auto self = c.shared_from_this();
        c.resolver_.async_resolve(
            c.ip_, std::to_string(c.port_),
            c.io_service_.in_run([&c, self, on_resolved](const error_code& ec, const auto& results) {
                c.resolve_pending_ = false;
                if (ec || results.empty()) {
                    c.handle_error(ec, "resolve error", net_resolve_err);
                    return;
                }
                if (c.stopped_) {
                    c.handle_error(boost::asio::error::operation_aborted, "resolve error", net_resolve_err);
                    return;
                }
                on_resolved(results);
            }));
    }

    // The first lines of every session step: the end of the set-up (its deadline dropped)
    // when no read finished, the read's wait counted from now; a failure ends the client
    // with `status`. False when the step ends here.
    template <class Client>
    static bool client_session_step(Client& c, const typename Client::error_code& ec,
                                    std::optional<std::size_t> count, connect_status status)
    {
        if (!count) {
            c.resolve_pending_ = false;
            c.start_async_timer(0);
        }
        c.read_pending_ = false;
        c.recv_wait_ = 0;
        if (ec) {
            c.handle_error(ec, "start session error", status);
            return false;
        }
        return true;
    }

    // The session opens: net_connected goes to the derived session. False when its answer
    // (or a stop meanwhile) ended it.
    template <class Client>
    static bool client_session_opens(Client& c)
    {
        c.coroutine_state_ = 1;
        c.supervision_ticks_ = 0;
        c.socket_open_ = c.socket_.is_open();
        if (c.process_connect_status(net_connected) != 0 || c.stopped_) {
            c.coroutine_state_ = 2;
            return false;
        }
        return true;
    }

    // The derived session's first message, queued when it has one. False when the packer
    // failed, which ends the client.
    template <class Client>
    static bool client_send_first(Client& c)
    {
        buffer first;
        if (c.packer(first) != 0) {
            c.coroutine_state_ = 2;
            c.handle_error(typename Client::error_code(), "packer error", net_packer_err);
            return false;
        }
        if (!first.empty())
            c.send_in_loop(std::move(first));
        return true;
    }

    // Arms the one-second supervision of an opened session, before its first read.
    template <class Client>
    static void client_supervise(Client& c)
    {
        c.read_write_timer_.expires_after(c.seconds(1));
        c.read_write_timer_pending_ = true;
        c.wait_read_write_timer(false);
        c.log(spdlog::level::info, "begin while, stopped:{}, socket_open:{}", c.stopped_.load(), c.socket_.is_open());
    }

    // Records a status; a new one goes to the derived session, whose non-zero answer stops.
    template <class Client>
    static int client_process_connect_status(Client& c, connect_status status)
    {
        c.connect_status_ = status;
        if (status == c.last_connect_status_)
            return 0;
        c.last_connect_status_ = status;
        const int answer = c.handle_connect_status(status);
        if (answer != 0)
            c.stop_in_loop("stop by <handle_connect_status>");
        return answer;
    }

    // Arms the set-up deadline `secs` "seconds" ahead (0: never).
    template <class Client>
    static void client_start_async_timer(Client& c, std::uint32_t secs)
    {
        if (secs == 0)
            c.async_timer_.expires_at(std::chrono::steady_clock::time_point::max());
        else
            c.async_timer_.expires_after(c.seconds(secs));
    }

    template <class Client>
    static void client_wait_async_timer(Client& c, const char* trace_name)
    {
        auto self = c.shared_from_this();
        c.async_timer_.async_wait(c.io_service_.in_run([&c, self, trace_name](const typename Client::error_code&) {
            trace_scope scope(trace_name, __LINE__, &c);
            c.handle_async_timer();
        }));
    }

    // The set-up deadline fired or was moved: ends the client when it passed, else waits again.
    template <class Client>
    static void client_handle_async_timer(Client& c, const char* rewait_trace_name)
    {
        using error_code = typename Client::error_code;
        c.async_timer_pending_ = false;
        if (c.stopped_) {
            c.handle_error(error_code(), "<handle_async_timer> stopped", net_closed);
            return;
        }
        if (c.async_timer_.expiry() > std::chrono::steady_clock::now()) {
            c.async_timer_pending_ = true;
            c.wait_async_timer(rewait_trace_name);
            return;
        }
        c.handle_error(error_code(), "handle_async_timer time_out", net_async_timer_timeout_err);
    }

    template <class Client>
    static void client_wait_read_write_timer(Client& c, bool traced, const char* trace_name)
    {
        auto self = c.shared_from_this();
        c.read_write_timer_.async_wait(
            c.io_service_.in_run([&c, self, traced, trace_name](const typename Client::error_code&) {
                if (traced) {
                    trace_scope scope(trace_name, __LINE__, &c);
                    c.handle_read_write_timer();
                } else {
                    c.handle_read_write_timer();
                }
            }));
    }

    // One supervision tick: read time-out (forgiven while heartbeats are answered), the
    // write time-out where the client watches writes, and a heartbeat when one is due and
    // nothing else waits to go.
    template <class Client>
    static void client_handle_read_write_timer(Client& c)
    {
        using error_code = typename Client::error_code;
        c.read_write_timer_pending_ = false;
        if (c.stopped_) {
            c.handle_error(error_code(), "<handle_read_write_timer> stopped", net_closed);
            return;
        }
        if (c.read_write_timer_.expiry() <= std::chrono::steady_clock::now()) {
            ++c.supervision_ticks_;
            c.on_supervision_tick();
            const bool reading = c.read_pending_;
            if (reading)
                ++c.recv_wait_;
            if constexpr (Client::kWatchesWrites) {
                if (c.write_pending_)
                    ++c.write_wait_;
            }
            if (c.heart_beat_on_)
                ++c.heart_beat_wait_;
            if (c.recv_wait_ > c.read_timeout_) {
                c.recv_wait_ = 0;
                if (reading && c.heart_beat_on_ && c.unanswered_heart_beats_ <= 2) {
                    if (c.unanswered_heart_beats_ == 2)
                        c.log(spdlog::level::warn, "<handle_read_deadline_timer>, recevie timeout:{}",
                              c.unanswered_heart_beats_);
                } else if (!c.no_read_timeout_) {
                    c.handle_error(error_code(), "read timer time out", net_recv_timeout_err);
                    return;
                }
            }
            if constexpr (Client::kWatchesWrites) {
                if (c.write_wait_ > c.write_timeout_) {
                    c.write_wait_ = 0;
                    c.handle_error(error_code(), "write timer time out", net_send_timeout_err);
                    return;
                }
            }
            if (c.heart_beat_wait_ > c.heart_beat_timeout_) {
                c.heart_beat_wait_ = 0;
                if (c.send_buffer_.empty()) {
                    buffer beat;
                    if (c.packer_heart_beat(beat) != 0) {
                        c.handle_error(error_code(), "heat_beat timer packer error", net_packer_err);
                        return;
                    }
                    if (!beat.empty())
                        c.send_in_loop(std::move(beat));
                }
            }
            c.read_write_timer_.expires_after(c.seconds(1));
        }
        c.read_write_timer_pending_ = true;
        c.wait_read_write_timer(true);
    }

    // A send finished: ends the client on failure; else takes the written buffer off the
    // queue (counting a heartbeat), runs `after_pop` and tells whether more waits to go.
    template <class Client, class AfterPop>
    static bool client_sent(Client& c, const typename Client::error_code& ec, std::optional<std::size_t> count,
                     AfterPop&& after_pop)
    {
        c.write_pending_ = false;
        if constexpr (Client::kWatchesWrites)
            c.write_wait_ = 0;
        if (ec || c.stopped_ || !c.socket_.is_open()) {
            c.handle_error(ec, "send error", net_send_err);
            return false;
        }
        if (c.send_buffer_.empty())
            return false;
        if (count) {
            buffer& written = c.send_buffer_.front();
            c.send_budget_.release(written.readable_bytes());
            const std::uint64_t held = held_memory(written);
            std::uint64_t now = c.queued_memory_.load();
            c.queued_memory_ = now - std::min(now, held);
            if (written.heart_beat())
                ++c.unanswered_heart_beats_;
            c.send_buffer_.pop_front();
            after_pop();
            if (c.send_buffer_.empty())
                return false;
        }
        return true;
    }

    // The failure that ended the client is reported to the derived session once; operations
    // the stop aborts afterwards end silently, and net_closed comes last, from the end of the
    // stop.
    template <class Client>
    static void client_handle_error(Client& c, const typename Client::error_code& ec, const char* reason,
                             connect_status status)
    {
        c.log(spdlog::level::err, "message:{}<--->{}<--->{}<--->{}", ec.value(), reason ? reason : "null",
              connect_status_name(status), ec ? ec.message() : std::string("null"));
        if (status != net_closed && !c.failure_reported_) {
            c.failure_reported_ = true;
            c.process_connect_status(status);
        }
        c.stop_in_loop("handle_error");
    }

    // Closes the socket, both directions shut down first; errors are of no interest here.
    template <class Client>
    static void client_close_socket(Client& c)
    {
        c.socket_open_ = false;
        if (!c.socket_.is_open())
            return;
        typename Client::error_code ignored;
        c.socket_.shutdown(std::decay_t<decltype(c.socket_)>::shutdown_both, ignored);
        c.socket_.close(ignored);
    }

    // Io thread: the stop of every path. Cancels what can be cancelled; once nothing is
    // pending any more the stop finishes here, else in the last handler that ends.
    template <class Client>
    static void client_stop_in_loop(Client& c, const char* reason)
    {
        if (reason)
            c.log(spdlog::level::info, "<stop_in_loop>, message:{}", reason);
        c.stopped_ = true;
        c.connect_status_ = net_closed;
        c.resolver_.cancel();
        c.close_socket();
        if (c.async_timer_pending_)
            c.async_timer_.cancel();
        if (c.read_write_timer_pending_)
            c.read_write_timer_.cancel();
        c.release_idle_stream();
        if (c.resolve_pending_ || c.read_pending_ || c.write_pending_ || c.async_timer_pending_ ||
            c.read_write_timer_pending_)
            return;
        c.finish_stop();
    }

    // The end of a stop once nothing is pending: net_closed reported once, the state cleared
    // for a next start (the client's end_run last in that), and every caller of a blocking
    // stop released.
    template <class Client>
    static void client_finish_stop(Client& c)
    {
        if (!c.closed_reported_) {
            c.closed_reported_ = true;
            c.process_connect_status(net_closed);
        }
        c.base_clear_all();
        c.sub_clear_all();
        c.end_run();
        c.log(spdlog::level::info, "<stop_in_loop>");
        if (!c.waiters_.signal_all() && c.stop_by_user_)
            c.log(spdlog::level::info, "<stop_async> end");
    }
};

} // namespace vq_p2p
