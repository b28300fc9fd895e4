// The task watchdog: every task posted to a first-generation io thread is entered in a
// table while it runs (add/remove), and a timer on the watchdog's own thread logs, once a
// tick, every task that has run for two ticks or more ("this:<object> <age> <text>") to
// the watchdog's own file. The tick is 500 ms; tests may shorten it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/module_logger.h"

namespace vq_p2p {

class timeout_log {
public:
    static timeout_log& instance();

    // With a non-empty name: the file logger "p2p " (256 MiB, 4 files, level trace), the
    // thread and the first tick. An empty name does nothing. Returns 0, or -1 when the
    // watchdog already runs (refused, nothing changes) or the file cannot be made.
    int start(const std::string& file_name);
    // Stops the ticks, joins the thread, forgets the tasks it watched and drops the logger;
    // start works again after it, and nothing of the stopped run is logged by the next.
    void stop();

    void add(int trace_id, const char* task_name, int line, const void* object);
    void remove(int trace_id, const char* task_name, int line, const void* object);

    void set_tick_interval(std::chrono::milliseconds interval) { tick_interval_ = interval; }
    std::chrono::milliseconds tick_interval() const { return tick_interval_.load(); }
    std::size_t task_count() const;
    bool running() const { return running_.load(); }
    // Kernel id of the watchdog thread (0 when none), to see that it has ended.
    long thread_id() const { return thread_id_.load(); }
    void flush();

    timeout_log(const timeout_log&) = delete;
    timeout_log& operator=(const timeout_log&) = delete;

private:
    struct task_record {
        char text[128];
        const void* object;
        std::uint32_t start_tick;
    };

    timeout_log() = default;
    ~timeout_log();

    void arm_timer();
    void handle_timer();

    std::unique_ptr<std::thread> thread_;
    boost::asio::io_context io_context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::atomic<bool> running_{false};
    boost::asio::steady_timer timer_{io_context_};
    mutable std::mutex mutex_;
    std::uint32_t tick_ = 0;
    std::map<int, task_record> tasks_;
    std::shared_ptr<spdlog::logger> logger_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::chrono::milliseconds> tick_interval_{std::chrono::milliseconds(500)};
    std::atomic<long> thread_id_{0};
    std::mutex control_mutex_;
};

} // namespace vq_p2p
