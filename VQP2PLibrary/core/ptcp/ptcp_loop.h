#pragma once
// What the pseudo-TCP channels need of their owner's io thread: posting a task, a one-shot
// timer and the time. The library runs them on an Asio io context; tests run them on a
// virtual clock, so the same multiplexer code is driven by real and simulated time.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "core/ptcp/ptcp_clock.h"

namespace vq_ptcp {

class ptcp_timer {
public:
    virtual ~ptcp_timer() = default;
    // Arms the one wait of this timer, replacing (cancelling) one still pending. The
    // handler runs once on the loop after `ms` milliseconds unless cancelled first.
    virtual void arm(uint32_t ms, std::function<void()> handler) = 0;
    virtual void cancel() = 0;
};

class ptcp_loop {
public:
    virtual ~ptcp_loop() = default;
    // Runs `task` later on the loop's thread, never inside this call.
    virtual void post(std::function<void()> task) = 0;
    virtual std::unique_ptr<ptcp_timer> make_timer() = 0;
    virtual ptcp_clock& clock() = 0;
};

// The completion an owner's write reports to: one reported while the owner's send call
// still runs is posted to the loop instead, so the multiplexer is never entered again
// from inside its own send.
class write_completion {
public:
    explicit write_completion(std::shared_ptr<ptcp_loop> loop)
        : loop_(std::move(loop)), returned_(std::make_shared<bool>(false)) {}
    // The callback to hand the owner; `on_done` runs once with the write's result.
    std::function<void(bool ok)> callback(std::function<void(bool ok)> on_done) const;
    // The owner's send call has returned: completions from now on run at once.
    void owner_returned() { *returned_ = true; }

private:
    std::shared_ptr<ptcp_loop> loop_;
    std::shared_ptr<bool> returned_;
};

// The loop of an Asio io context (not owned; it must outlive every user of the loop) on
// the monotonic clock.
std::shared_ptr<ptcp_loop> make_asio_loop(boost::asio::io_context& io);

} // namespace vq_ptcp
