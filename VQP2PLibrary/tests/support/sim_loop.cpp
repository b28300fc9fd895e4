/*
 * Schedules callbacks on virtual time and runs them one by one, moving the clock to each event's
 * time before calling it.
 */
#include "support/sim_loop.h"

namespace vq_p2p_test {

void sim_loop::at_us(uint64_t when_us, std::function<void()> fn) {
    // A time in the past becomes now, so the clock never has to run backwards.
    if (when_us < clock_.now_us())
        when_us = clock_.now_us();
    events_.push(event{when_us, order_++, std::move(fn)});
}

bool sim_loop::run_one() {
    if (events_.empty())
        return false;
    // Taken off the queue before it runs, because the callback may schedule more events.
    event e = events_.top();
    events_.pop();
    clock_.set_us(e.when);
    ++events_run_;
    e.fn();
    return true;
}

bool sim_loop::run_until(const std::function<bool()>& done, uint64_t limit_ms) {
    const uint64_t limit_us = limit_ms * 1000;
    while (!done()) {
        if (events_.empty() || events_.top().when > limit_us) {
            clock_.set_us(limit_us);
            return done();
        }
        run_one();
    }
    return true;
}

} // namespace vq_p2p_test
