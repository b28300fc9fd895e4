/*
 * Watches for tasks that run too long: callers enter and remove them in a table, and a timer on a
 * dedicated thread ages the entries and logs the old ones. The timer handler re-arms itself after
 * each tick, so ticking lasts only while running_ is set and a logger is present. control_mutex_
 * keeps start and stop from overlapping, while mutex_ guards the table and the tick count shared
 * by callers and the watchdog thread.
 */
#include "v0/common/timeout_log.h"

#include <cstdio>

#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>

#include "core/common/loop_run.h"
#include "v0/common/net_log.h"

namespace vq_p2p {
namespace {

constexpr const char* kLoggerName = "p2p ";
constexpr std::size_t kRotateSize = 268435456;
constexpr std::size_t kRotateCount = 4;

} // namespace

timeout_log& timeout_log::instance()
{
    static timeout_log s_log;
    return s_log;
}

// A std::thread destroyed while still joinable ends the process, so a watchdog that is still
// running is stopped here. stop also copes with one that never started, because it checks thread_
// first.
timeout_log::~timeout_log()
{
    if (!stopped_.load())
        stop();
}

int timeout_log::start(const std::string& file_name)
{
    if (file_name.empty())
        return 0;
    std::lock_guard<std::mutex> control(control_mutex_);
    if (thread_) {
        net_log::instance().log("p2pv0", spdlog::level::err, "timeout_log start refused: already running");
        return -1;
    }
    // The logger is built in a local first. If the file cannot be opened, the function leaves with
    // no member changed and start can be tried again.
    std::shared_ptr<spdlog::logger> made;
    try {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_name, kRotateSize, kRotateCount);
        made = std::make_shared<spdlog::logger>(kLoggerName, sink);
        made->set_level(spdlog::level::trace);
        prepare_module_logger(*made);
    } catch (const std::exception& e) {
        net_log::instance().log("p2pv0", spdlog::level::err, "error: init spdlog failed:{}\n", e.what());
        return -1;
    }
    // The logger and running_ must be set before the timer is armed: a tick that finds either
    // missing returns without re-arming, and the ticks would end there. The store is atomic
    // because flush and the tick read logger_ from other threads without a lock.
    std::atomic_store(&logger_, made);
    stopped_ = false;
    running_ = true;
    // After a stop, run() has returned and the io_context counts as stopped. Without restart, the
    // new thread's run() would return at once.
    io_context_.restart();
    work_.emplace(io_context_.get_executor());
    arm_timer();
    thread_ = std::make_unique<std::thread>([this] {
        thread_id_ = static_cast<long>(::syscall(SYS_gettid));
        io_context_.run();
        thread_id_ = 0;
    });
    return 0;
}

void timeout_log::stop()
{
    std::lock_guard<std::mutex> control(control_mutex_);
    // running_ is cleared before the join, so a tick that is already due does not arm another.
    // With the work guard gone as well, run() returns once its handlers are finished.
    stopped_ = true;
    running_ = false;
    work_.reset();
    if (thread_) {
        // The cancel is posted so that timer_ is touched on the watchdog thread, where the ticks
        // also use it. Without it the join could wait out the rest of a tick interval.
        boost::asio::post(io_context_, [this] { timer_.cancel(); });
        thread_->join();
        thread_.reset();
    }
    // Nothing of this run speaks in the next one: no tick of its timer, no task it watched.
    run_of(io_context_).end_run();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.clear();
        tick_ = 0;
    }
    const std::shared_ptr<spdlog::logger> old = std::atomic_exchange(&logger_, std::shared_ptr<spdlog::logger>());
    if (old)
        old->flush();
}

// The text is formatted before the lock is taken, to keep the locked part short. Anything beyond
// 127 characters is cut by snprintf, and a trace id already in the table keeps its first record.
void timeout_log::add(int trace_id, const char* task_name, int line, const void* object)
{
    task_record record;
    std::snprintf(record.text, sizeof(record.text), "fun:%s, line:%d", task_name ? task_name : "", line);
    record.object = object;
    std::lock_guard<std::mutex> lock(mutex_);
    record.start_tick = tick_;
    tasks_.emplace(trace_id, record);
}

void timeout_log::remove(int trace_id, const char*, int, const void*)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.erase(trace_id);
}

std::size_t timeout_log::task_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void timeout_log::flush()
{
    const std::shared_ptr<spdlog::logger> l = std::atomic_load(&logger_);
    if (l)
        l->flush();
}

void timeout_log::arm_timer()
{
    timer_.expires_after(tick_interval_.load());
    timer_.async_wait(in_run(io_context_, [this](const boost::system::error_code&) { handle_timer(); }));
}

void timeout_log::handle_timer()
{
    const std::shared_ptr<spdlog::logger> l = std::atomic_load(&logger_);
    if (!running_.load() || !l)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++tick_;
        for (const auto& entry : tasks_) {
            // A task entered at tick 10 has age 1 at tick 11 and is first logged at tick 12. It
            // has then run for between one and two intervals, since it may have started just
            // before tick 11. Unsigned subtraction stays right when tick_ wraps around to 0.
            const std::uint32_t age = tick_ - entry.second.start_tick;
            if (age >= 2) {
                // A failed write is caught for each entry, so the remaining tasks are still
                // examined and the timer is still re-armed.
                try {
                    log_module(*l, kLoggerName, spdlog::level::info,
                                  fmt::format("this:{} {} {}", entry.second.object, age, entry.second.text));
                } catch (const std::exception& e) {
                    report_log_write_error(e.what());
                }
            }
        }
    }
    arm_timer();
}

} // namespace vq_p2p
