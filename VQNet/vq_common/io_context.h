// The network library's io context: one event loop run by one library thread, with the
// blocking hand-over `sync_call` and the stop hooks that the release runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace vq {

class io_context {
public:
    using stop_hook_id = std::uint64_t;

    io_context() = default;
    io_context(const io_context&) = delete;
    io_context& operator=(const io_context&) = delete;

    // The event loop to bind sockets, resolvers and timers to.
    boost::asio::io_context& native() { return m_ctx; }

    // True while the calling thread runs a handler of this io context.
    bool running_in_this_thread() const { return m_ctx.get_executor().running_in_this_thread(); }

    // Queues `fn` to run on the io thread.
    template <class F>
    void post(F&& fn)
    {
        boost::asio::post(m_ctx, std::forward<F>(fn));
    }

    // Queues `fn` to run on the io thread while it runs; false, without queueing, when it
    // does not. A task queued before a release never runs after it (not in a later start).
    template <class F>
    bool post_while_running(F&& fn);

    // Runs `fn` on the io thread and returns when it has run: at once when called on the
    // io thread, otherwise posted and waited for. False, without running `fn`, when the
    // io thread is not running or is released before `fn` runs, and when `fn` throws.
    // `fn` must not wait for another sync_call made from the io thread.
    template <class F>
    bool sync_call(F&& fn);

    // Registers a stop of something this library owns (a session, a timer); the release
    // runs every registered hook once, on the io thread, before the loop ends.
    stop_hook_id add_stop_hook(std::function<void()> hook);
    void remove_stop_hook(stop_hook_id id);

private:
    friend class io_context_pool_base;

    struct call_state {
        explicit call_state(std::uint64_t g) : generation(g) {}
        std::uint64_t generation;
        bool done = false;
        bool ok = false;
        bool abandoned = false;
    };

    // Calls of the pool that runs this io context.
    void open_calls();
    void close_calls();
    void abandon_calls();
    void run_stop_hooks();

    std::shared_ptr<call_state> begin_sync_call();
    bool may_run(const std::shared_ptr<call_state>& state);
    void finish(const std::shared_ptr<call_state>& state, bool ok);
    bool wait(const std::shared_ptr<call_state>& state);

    mutable boost::asio::io_context m_ctx; // mutable: its executor answers running_in_this_thread
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_accepting = false;
    std::uint64_t m_generation = 0; // advances each time the io thread has ended
    std::map<stop_hook_id, std::function<void()>> m_hooks;
    stop_hook_id m_nextHook = 1;
};

template <class F>
bool io_context::sync_call(F&& fn)
{
    if (running_in_this_thread()) {
        try {
            fn();
        } catch (...) {
            return false;
        }
        return true;
    }
    std::shared_ptr<call_state> state = begin_sync_call();
    if (!state)
        return false;
    boost::asio::post(m_ctx, [this, state, task = std::forward<F>(fn)]() mutable {
        if (!may_run(state))
            return;
        bool ok = true;
        try {
            task();
        } catch (...) {
            ok = false;
        }
        finish(state, ok);
    });
    return wait(state);
}

template <class F>
bool io_context::post_while_running(F&& fn)
{
    std::shared_ptr<call_state> state = begin_sync_call();
    if (!state)
        return false;
    boost::asio::post(m_ctx, [this, state, task = std::forward<F>(fn)]() mutable {
        if (may_run(state))
            task();
    });
    return true;
}

// Holds one io context and the thread that runs it.
class io_context_pool_base {
public:
    io_context& get_io_context() { return m_ctx; }

    // Starts the io thread, which keeps running while idle. True when it runs (also when
    // it ran already); false when the thread could not be created.
    bool start();
    // Runs the stop hooks, lets the handlers already queued finish, ends the loop even
    // when timers or sockets are still pending, and joins the io thread.
    void stop();
    bool running();

protected:
    io_context_pool_base() = default;
    ~io_context_pool_base();

private:
    void run_loop();

    io_context m_ctx;
    std::mutex m_mutex;
    std::thread m_thread;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
};

template <class Tag>
class io_context_pool : public io_context_pool_base {
public:
    static io_context_pool& instance()
    {
        static io_context_pool pool;
        return pool;
    }

private:
    io_context_pool() = default;
};

// The tag of the network library's pool.
struct net_context_tag {};

} // namespace vq
