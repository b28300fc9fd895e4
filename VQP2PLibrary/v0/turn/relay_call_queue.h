// The router relay requests of one port mapping's connections, at the mapping's rate
// (call_rate): a connection whose request the rate holds back waits its turn here, first
// come first served, and each new token starts the one request at the head of the queue.
// One timer serves the whole queue, so a hundred waiting connections wake once per token
// and not a hundred times. Io thread of the mapping's connections (the first generation's
// one io service).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/common/call_rate.h"
#include "v0/common/io_service.h"

namespace vq_p2p {

class relay_call_queue : public std::enable_shared_from_this<relay_call_queue> {
public:
    using key = std::uint64_t;

    explicit relay_call_queue(io_service& service);

    // Any thread, before the first request: at most `per_second` requests a second on
    // average, in bursts of at most `burst`.
    void set_rate(double per_second, double burst) { rate_.set(per_second, burst); }

    // True (one request counted) when the request `id` may start now: nobody waits before
    // it and the rate allows it. Else false, and `start` runs later on the io thread, once
    // a token is there for it, unless withdraw(id) came first.
    bool take_or_wait(key id, std::function<void()> start);
    // The request `id` no longer waits (its connection ended).
    void withdraw(key id);
    std::size_t waiting() const { return waiting_.size(); }

private:
    void arm();
    void on_token();

    io_service& service_;
    boost::asio::steady_timer timer_;
    bool armed_ = false;
    call_rate rate_;
    std::deque<std::pair<key, std::function<void()>>> waiting_;
};

} // namespace vq_p2p
