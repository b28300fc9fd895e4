/*
 * Runs the timer, posting and clock interfaces on an Asio io context. Posted tasks and timer
 * handlers both go through in_run with that context. A write_completion picks between posting and
 * calling directly by a flag that it shares with its callbacks.
 */
#include "core/ptcp/ptcp_loop.h"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/common/loop_run.h"

namespace vq_ptcp {

namespace {

class ptcp_asio_timer final : public ptcp_timer {
public:
    explicit ptcp_asio_timer(boost::asio::io_context& io) : io_(io), timer_(io) {}

    void arm(uint32_t ms, std::function<void()> handler) override {
        // Setting a new expiry cancels the wait still pending, which keeps the timer to one wait
        // without a separate cancel.
        timer_.expires_after(std::chrono::milliseconds(ms));
        // A cancelled or replaced wait still runs its handler, with an error: it ends there.
        timer_.async_wait(vq_p2p::in_run(io_, [h = std::move(handler)](const boost::system::error_code& ec) {
            if (!ec)
                h();
        }));
    }

    void cancel() override { timer_.cancel(); }

private:
    boost::asio::io_context& io_;
    boost::asio::steady_timer timer_;
};

class ptcp_asio_loop final : public ptcp_loop {
public:
    explicit ptcp_asio_loop(boost::asio::io_context& io) : io_(io) {}
    void post(std::function<void()> task) override { boost::asio::post(io_, vq_p2p::in_run(io_, std::move(task))); }
    std::unique_ptr<ptcp_timer> make_timer() override { return std::make_unique<ptcp_asio_timer>(io_); }
    ptcp_clock& clock() override { return monotonic_clock(); }

private:
    boost::asio::io_context& io_;
};

} // namespace

std::function<void(bool ok)> write_completion::callback(std::function<void(bool ok)> on_done) const {
    // The callback holds its own references to the loop and the flag, so it may outlive the
    // write_completion that made it. The flag is a plain bool without a lock.
    return [loop = loop_, returned = returned_, on_done = std::move(on_done)](bool ok) {
        if (!*returned) {
            loop->post([on_done, ok]() { on_done(ok); });
            return;
        }
        on_done(ok);
    };
}

std::shared_ptr<ptcp_loop> make_asio_loop(boost::asio::io_context& io) { return std::make_shared<ptcp_asio_loop>(io); }

} // namespace vq_ptcp
