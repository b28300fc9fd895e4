// The second generation's process-wide pair of event loops, started and stopped together.
// next_io_context hands the two loops out in turn; used as a loop itself (get_executor,
// post, sync_post, running_in_this_thread) the pool is its first loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "v1/common/io_context.h"

namespace vq_p2p_v1 {

struct net_context_tag {};

template <class Tag>
class io_context_pool {
public:
    static constexpr std::size_t kLoops = 2;

    static io_context_pool& instance()
    {
        static io_context_pool s_io_context_pool;
        return s_io_context_pool;
    }

    // Starts both loops; -1 (nothing started) when they already run.
    int start()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_)
            return -1;
        for (io_context& loop : loops_)
            loop.start();
        started_ = true;
        stopped_ = false;
        return 0;
    }

    // Stops both loops, each with its bounded drain, and joins their threads.
    int stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_)
            return -1;
        stopped_ = true;
        for (io_context& loop : loops_)
            loop.stop();
        started_ = false;
        return 0;
    }

    io_context& next_io_context() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % kLoops]; }
    io_context& first() { return loops_[0]; }
    io_context& loop(std::size_t index) { return loops_[index % kLoops]; }

    io_context::executor_type get_executor() { return first().get_executor(); }
    bool running_in_this_thread() const { return loops_[0].running_in_this_thread(); }
    template <class Task>
    void post(Task&& task)
    {
        first().post(std::forward<Task>(task));
    }
    int sync_post(const std::function<void()>& task, const char* fun, int line)
    {
        return first().sync_post(task, fun, line);
    }
    operator io_context&() { return first(); }

    bool stopped() const { return stopped_.load(); }
    void set_drain_timeout(std::chrono::milliseconds timeout)
    {
        for (io_context& loop : loops_)
            loop.set_drain_timeout(timeout);
    }

private:
    io_context_pool() = default;

    std::array<io_context, kLoops> loops_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    bool started_ = false;
    std::mutex mutex_;
};

} // namespace vq_p2p_v1
