/*
 * Keeps a list of tickets under one mutex, which guards each ticket's flag too; signalling marks
 * and drops them all, and waiters wake through the shared condition variable.
 */
#include "v0/net/stop_waiters.h"

#include <chrono>

namespace vq_p2p {

void stop_waiters::enlist(const std::shared_ptr<ticket>& t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tickets_.push_back(t);
}

bool stop_waiters::signal_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (tickets_.empty())
        return false;
    for (const auto& t : tickets_)
        t->done = true;
    tickets_.clear();
    signalled_.notify_all();
    return true;
}

bool stop_waiters::wait(const std::shared_ptr<ticket>& t, const event_loop& loop)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (signalled_.wait_for(lock, std::chrono::milliseconds(50), [&t] { return t->done; }))
            return true;
        lock.unlock();
        const bool running = loop.running();
        lock.lock();
        // The ticket may have been signalled while the lock was released, so it outranks a stopped
        // loop.
        if (t->done)
            return true;
        if (!running)
            return false;
    }
}

} // namespace vq_p2p
