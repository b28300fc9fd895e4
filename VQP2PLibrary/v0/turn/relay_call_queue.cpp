/*
 * Spends a rate token at once when nobody is waiting, and otherwise queues the start callback and
 * lets a timer release it. on_token takes one token, starts the head of the queue and rearms the
 * timer while others remain; armed_ prevents a second wait from being set.
 */
#include "v0/turn/relay_call_queue.h"

#include <algorithm>
#include <chrono>

#include "v0/common/traced_post.h"

namespace vq_p2p {

namespace {

// The shortest wait between two looks at the rate (a rate that never refills says 0).
constexpr std::chrono::milliseconds kShortestWait{1};

} // namespace

relay_call_queue::relay_call_queue(io_service& service) : service_(service), timer_(service.context()) {}

bool relay_call_queue::take_or_wait(key id, std::function<void()> start)
{
    // The empty test comes first so that a newcomer neither overtakes waiting requests nor uses up
    // their token.
    if (waiting_.empty() && rate_.take(call_rate::clock::now()))
        return true;
    waiting_.emplace_back(id, std::move(start));
    if (!armed_)
        arm();
    return false;
}

void relay_call_queue::withdraw(key id)
{
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [id](const auto& w) { return w.first == id; }),
                   waiting_.end());
}

void relay_call_queue::arm()
{
    armed_ = true;
    timer_.expires_after(std::max<call_rate::clock::duration>(rate_.wait(call_rate::clock::now()), kShortestWait));
    std::weak_ptr<relay_call_queue> weak = weak_from_this();
    timer_.async_wait(service_.in_run([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        trace_scope scope("relay_call_queue::on_token", __LINE__, self.get());
        self->on_token();
    }));
}

void relay_call_queue::on_token()
{
    armed_ = false;
    // withdraw leaves the timer running, so the queue can be empty here; no token is taken then.
    if (waiting_.empty())
        return;
    if (!rate_.take(call_rate::clock::now())) {
        arm();
        return;
    }
    // The entry is removed and the timer rearmed before start() runs, so the queue is consistent
    // if the callback calls back into it.
    std::function<void()> start = std::move(waiting_.front().second);
    waiting_.pop_front();
    if (!waiting_.empty())
        arm();
    start();
}

} // namespace vq_p2p
