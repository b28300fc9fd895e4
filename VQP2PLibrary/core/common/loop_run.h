// Which run of its event loop a piece of work belongs to. Every io context carries one
// count of the runs that have ended (event_loop::stop moves it on). Work bound with
// in_run (a task posted to the context, a timer's or a socket's completion handler) keeps
// the count it was bound under: once the count has moved on, the handler is dropped unrun
// (destroyed with what it holds), so nothing of a stopped run acts after the next start.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/asio/execution_context.hpp>

namespace vq_p2p {

class loop_run final : public boost::asio::execution_context::service {
public:
    using key_type = loop_run;
    static boost::asio::execution_context::id id;

    explicit loop_run(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}

    std::uint64_t current() const { return run_.load(); }
    // The run ends: work bound so far no longer runs.
    void end_run() { ++run_; }
    // True (and counted) when work bound under `run` belongs to a run that has ended.
    bool ended(std::uint64_t run)
    {
        if (run == run_.load())
            return false;
        ++dropped_;
        return true;
    }
    // Handlers dropped because their run had ended.
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    void shutdown() override {}

    std::atomic<std::uint64_t> run_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

// The run count of `context` (made with the context's first use).
loop_run& run_of(boost::asio::execution_context& context);

// `handler` bound to the current run of `context`: called with the completion's arguments
// while that run lasts, dropped unrun once it has ended.
template <class Handler>
auto in_run(boost::asio::execution_context& context, Handler&& handler)
{
    loop_run& run = run_of(context);
    return [&run, bound = run.current(), handler = std::forward<Handler>(handler)](auto&&... args) mutable {
        if (run.ended(bound))
            return;
        handler(std::forward<decltype(args)>(args)...);
    };
}

} // namespace vq_p2p
