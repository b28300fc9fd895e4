#pragma once
// What the pseudo-TCP channels need of their owner's io thread: posting a task, a one-shot
// timer and the time. The library runs them on an Asio io context; tests run them on a
// virtual clock, so the same multiplexer code is driven by real and simulated time.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "ptcp_core/ptcp_clock.h"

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

// The loop of an Asio io context (not owned; it must outlive every user of the loop) on
// the monotonic clock.
std::shared_ptr<ptcp_loop> make_asio_loop(boost::asio::io_context& io);

} // namespace vq_ptcp
