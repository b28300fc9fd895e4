#include "core/common/event_loop.h"

#include <exception>

#include <sys/syscall.h>
#include <unistd.h>

namespace vq_p2p {

event_loop::~event_loop()
{
    // Derived classes stop their loop in their own destructors, while report_exception
    // can still be called; this one only makes sure no thread outlives the loop.
    std::lock_guard<std::mutex> control(control_mutex_);
    if (thread_) {
        work_.reset();
        io_context_.stop();
        thread_->join();
    }
}

bool event_loop::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepting_;
}

int event_loop::start()
{
    std::lock_guard<std::mutex> control(control_mutex_);
    if (thread_)
        return -1;
    io_context_.restart();
    work_.emplace(io_context_.get_executor());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = true;
        loop_done_ = false;
    }
    thread_ = std::make_unique<std::thread>([this] { run_thread(); });
    return 0;
}

void event_loop::run_thread()
{
    thread_id_ = static_cast<long>(::syscall(SYS_gettid));
    for (;;) {
        try {
            io_context_.run();
            break;
        } catch (const std::exception& e) {
            report_exception(e.what());
        } catch (...) {
            report_exception("unknown exception");
        }
    }
    thread_id_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    loop_done_ = true;
    changed_.notify_all();
}

int event_loop::stop()
{
    std::lock_guard<std::mutex> control(control_mutex_);
    if (!thread_)
        return -1;
    const std::uint64_t run_at_stop = run_.current();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        changed_.notify_all();
    }
    work_.reset();
    if (!running_in_this_thread()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, drain_timeout_.load(), [this] { return loop_done_; })) {
            lock.unlock();
            run_.end_run();
            io_context_.stop();
        }
    } else {
        run_.end_run();
        io_context_.stop();
    }
    if (thread_->get_id() == std::this_thread::get_id()) {
        // Stopped from one of its own handlers: the thread ends when the handler returns.
        thread_->detach();
    } else {
        thread_->join();
    }
    thread_.reset();
    // What was bound before this point and is still pending (a completion that raced the
    // drain's end, work handed over from another thread meanwhile) belongs to the run that
    // ended.
    if (run_.current() == run_at_stop)
        run_.end_run();
    // Name lookups run on a thread of the io context's own that lives as long as the
    // context, which outlives the loop: ending it here keeps a stopped loop from leaving a
    // thread behind. The lookup after a restart starts it again.
    io_context_.notify_fork(boost::asio::execution_context::fork_prepare);
    io_context_.notify_fork(boost::asio::execution_context::fork_parent);
    return 0;
}

int event_loop::sync_post(const std::function<void()>& task)
{
    if (running_in_this_thread()) {
        task();
        return 0;
    }
    struct handoff {
        bool started = false;
        bool done = false;
        bool abandoned = false;
    };
    auto state = std::make_shared<handoff>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_)
            return -1;
    }
    boost::asio::post(io_context_, [this, state, &task, run = run_.current()] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state->abandoned || run != run_.current())
                return;
            state->started = true;
        }
        struct finish {
            event_loop* loop;
            handoff* state;
            ~finish()
            {
                std::lock_guard<std::mutex> lock(loop->mutex_);
                state->done = true;
                loop->changed_.notify_all();
            }
        } done{this, state.get()};
        task();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return state->done || (!accepting_ && !state->started); });
    if (state->done)
        return 0;
    // The loop is stopping and the task has not begun: it never will.
    state->abandoned = true;
    return -1;
}

} // namespace vq_p2p
