#pragma once
// A virtual clock and an event loop on it: events run in time order (ties in the order
// they were scheduled) and the clock jumps to the next one; nothing ever sleeps.

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "core/ptcp/ptcp_clock.h"

namespace vq_p2p_test {

class virtual_clock final : public vq_ptcp::ptcp_clock {
public:
    // `start_ms` is the 32-bit millisecond value the clock shows at virtual time 0.
    explicit virtual_clock(uint32_t start_ms = 1000) : start_ms_(start_ms) {}
    uint32_t now_ms() override { return uint32_t(start_ms_ + now_us_ / 1000); }
    uint64_t now_us() const { return now_us_; }
    uint64_t elapsed_ms() const { return now_us_ / 1000; }
    void set_us(uint64_t us) { if (us > now_us_) now_us_ = us; }
    void advance_ms(uint64_t ms) { now_us_ += ms * 1000; }

private:
    uint32_t start_ms_;
    uint64_t now_us_ = 0;
};

class sim_loop {
public:
    explicit sim_loop(uint32_t start_ms = 1000) : clock_(start_ms) {}

    virtual_clock& clock() { return clock_; }
    uint64_t now_us() const { return clock_.now_us(); }

    void at_us(uint64_t when_us, std::function<void()> fn);
    void after_ms(uint64_t ms, std::function<void()> fn) { at_us(clock_.now_us() + ms * 1000, std::move(fn)); }

    // Runs the earliest event; false when none is left.
    bool run_one();
    // Runs events until `done` holds, none is left, or virtual time passes `limit_ms`
    // (then the clock stands at the limit). Returns whether `done` held.
    bool run_until(const std::function<bool()>& done, uint64_t limit_ms);
    std::size_t pending() const { return events_.size(); }
    uint64_t events_run() const { return events_run_; }

private:
    struct event {
        uint64_t when;
        uint64_t order;
        std::function<void()> fn;
    };
    struct later {
        bool operator()(const event& a, const event& b) const {
            return a.when != b.when ? a.when > b.when : a.order > b.order;
        }
    };

    virtual_clock clock_;
    std::priority_queue<event, std::vector<event>, later> events_;
    uint64_t order_ = 0;
    uint64_t events_run_ = 0;
};

} // namespace vq_p2p_test
