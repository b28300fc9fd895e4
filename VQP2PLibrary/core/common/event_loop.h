// One event loop with one thread of its own: the base of the first generation's
// io_service and the second generation's io_context.
//
// - start: a second start while the thread exists is refused (-1); a start after a stop
//   works.
// - stop: releases the work guard and lets pending work drain for at most the drain
//   bound (2 s unless changed), then stops the loop and joins the thread.
// - A handler that throws is logged and the loop goes on.
// - sync_post is the one blocking hand-off of the library: on its own loop it runs the
//   task inline; elsewhere it posts and waits, and fails at once (-1) when the loop is
//   not running or begins to stop before the task has started.
// - A task posted before a stop that gave up its drain and still queued then belongs to
//   the run that ended: it is dropped (destroyed unrun), never run after the next start;
//   a blocking hand-off among them fails (-1) as one refused at once. Every stop ends the
//   loop's run (loop_run.h): timers and socket completions bound with in_run to a run
//   that ended are dropped the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/common/loop_run.h"

namespace vq_p2p {

class event_loop {
public:
    using executor_type = boost::asio::io_context::executor_type;

    event_loop() = default;
    virtual ~event_loop();
    event_loop(const event_loop&) = delete;
    event_loop& operator=(const event_loop&) = delete;

    int start();
    // 0, or -1 when the loop was not started.
    int stop();

    boost::asio::io_context& context() { return io_context_; }
    executor_type get_executor() { return io_context_.get_executor(); }
    bool running_in_this_thread() const { return io_context_.get_executor().running_in_this_thread(); }
    // Started and not stopping: hand-offs are accepted.
    bool running() const;

    template <class Task>
    void post(Task&& task)
    {
        boost::asio::post(io_context_, vq_p2p::in_run(io_context_, std::forward<Task>(task)));
    }

    // `handler` bound to the loop's current run (loop_run.h): for the completions of its
    // timers and sockets and for work posted to its context directly.
    template <class Handler>
    auto in_run(Handler&& handler)
    {
        return vq_p2p::in_run(io_context_, std::forward<Handler>(handler));
    }

    // Runs `task` on the loop and waits for it; 0 when it ran, -1 when it could not run.
    int sync_post(const std::function<void()>& task);

    void set_drain_timeout(std::chrono::milliseconds timeout) { drain_timeout_ = timeout; }
    std::chrono::milliseconds drain_timeout() const { return drain_timeout_.load(); }
    // Kernel id of the loop's thread, 0 when there is none.
    long thread_id() const { return thread_id_.load(); }
    // Handlers dropped because the run they were bound to had ended (posted tasks left by
    // a stop that gave up its drain, timers and socket completions of an earlier run).
    std::uint64_t dropped_tasks() const { return run_.dropped(); }

protected:
    // Tells the generation's log about a handler that threw; the loop goes on.
    virtual void report_exception(const char* what) = 0;

private:
    void run_thread();

    mutable boost::asio::io_context io_context_;
    std::optional<boost::asio::executor_work_guard<executor_type>> work_;
    std::unique_ptr<std::thread> thread_;
    std::atomic<std::chrono::milliseconds> drain_timeout_{std::chrono::milliseconds(2000)};
    std::atomic<long> thread_id_{0};
    // The loop's run count: a task carries the value it was bound under and runs only
    // while it still holds.
    vq_p2p::loop_run& run_ = run_of(io_context_);

    // Guards the state below; the condition wakes a stop waiting for the drain and the
    // callers of sync_post.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool accepting_ = false;
    bool loop_done_ = false;
    // Serialises start and stop.
    std::mutex control_mutex_;
};

} // namespace vq_p2p
