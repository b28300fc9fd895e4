/*
 * Takes a network object from start to stop on the io thread, while the derived class supplies the
 * connecting, status and closing steps. start posts start_posted, which reaches begin directly or
 * through the delay timer. stop and stop_post both lead to stop_here, where running_ decides
 * whether there is anything to close. The handlers hold a shared pointer, so the object outlives
 * work still queued.
 */
#include "v1/net/net_base.h"

#include <chrono>

#include <boost/system/system_error.hpp>

namespace vq_p2p_v1 {

namespace {
const char* text_of(const char* msg)
{
    return msg ? msg : "";
}
} // namespace

net_base::net_base(io_context& ctx, std::string did, std::string type, std::weak_ptr<client_base> parent,
                   std::uint32_t unique_id, bool log_enabled)
    : client_base(ctx, std::move(did), std::move(type), std::move(parent), unique_id, log_enabled),
      delay_timer_(ctx.context())
{
}

net_base::~net_base() = default;

std::string net_base::log_ip() const
{
    std::lock_guard<std::mutex> lock(log_ip_mutex_);
    return log_ip_;
}

void net_base::set_log_ip(std::string text)
{
    std::lock_guard<std::mutex> lock(log_ip_mutex_);
    log_ip_ = std::move(text);
}

void net_base::start(const char* msg, unsigned delay_start)
{
    write_log(spdlog::level::info, "[{}], <start>, msg:{}, delay_start:{}, log_ip:{}", text_of(msg), delay_start,
              log_ip());
    auto self = shared_as<net_base>();
    context().post([self, delay_start] { self->start_posted(delay_start); });
}

void net_base::start_posted(unsigned delay_start)
{
    if (stopped_ || running_)
        return;
    // Set before the delay has passed, so a stop during the wait still cancels the timer and
    // reports close, and a second start is refused.
    running_.exchange(true);
    if (delay_start == 0) {
        begin();
        return;
    }
    delay_armed_ = true;
    delay_timer_.expires_after(std::chrono::milliseconds(delay_start));
    auto self = shared_as<net_base>();
    // The error code is ignored because running_ decides: it is already false when a stop
    // cancelled the wait, even if the expiry was queued before the cancel.
    delay_timer_.async_wait(context().in_run([self](const boost::system::error_code&) {
        self->delay_armed_ = false;
        if (self->running_)
            self->begin();
    }));
}

void net_base::begin()
{
    process_net_status(client_status::connecting);
    // A non-zero answer to `connecting` has stopped the object already.
    if (running_)
        start_in_loop();
}

int net_base::stop(const char* msg, const boost::system::error_code& ec, int ret, bool call_by_outside)
{
    if (ec)
        write_log(spdlog::level::info, "[{}], <stop>, msg:{}, ec:{}, ret:{}, running:{}, call_by_outside:{}",
                  text_of(msg), ec.message(), ret, running_.load(), call_by_outside);
    else
        write_log(spdlog::level::info, "[{}], <stop>, msg:{}, ec:null, ret:{}, running:{}, call_by_outside:{}",
                  text_of(msg), ret, running_.load(), call_by_outside);
    // Waiting here for a posted handler would block the very thread that has to run it.
    if (context().running_in_this_thread()) {
        stop_here();
        return 0;
    }
    auto self = shared_as<net_base>();
    if (context().sync_post([self] { self->stop_here(); }, "stop", __LINE__) != 0) {
        // No io thread will run the stop: the object is only marked, and never starts.
        stopped_ = true;
        running_.exchange(false);
    }
    return 0;
}

void net_base::stop_post(const char* msg, bool call_by_outside)
{
    write_log(spdlog::level::info, "[{}], <stop>, msg:{}, ec:null, running:{}, call_by_outside:{}", text_of(msg),
              running_.load(), call_by_outside);
    auto self = shared_as<net_base>();
    context().post([self] { self->stop_here(); });
}

void net_base::stop_here()
{
    // Set even when nothing runs, so a start still in the queue is refused by start_posted.
    stopped_ = true;
    if (!running_.exchange(false))
        return;
    if (delay_armed_) {
        delay_armed_ = false;
        try {
            delay_timer_.cancel();
        } catch (const boost::system::system_error&) {
            // Nothing waits any more either way.
        }
    }
    // Set directly, since process_net_status does nothing once running_ is false. The handler's
    // answer no longer matters here.
    status_ = client_status::close;
    handle_net_status(client_status::close);
    // Also reached when the delay never ended, so stop_in_loop must cope with start_in_loop not
    // having run.
    stop_in_loop();
}

int net_base::process_net_status(client_status status)
{
    if (!running_ || status == status_.load())
        return 0;
    // Stored before the handler runs, so reporting the same status from inside it returns 0
    // without another call.
    status_ = status;
    const int ret = handle_net_status(status);
    write_log(spdlog::level::info, "[{}] <process_net_status>, status:{}, <handle_net_status> err:{}",
              client_status_name(status), ret);
    if (ret != 0)
        stop("process_status_err", boost::system::error_code(), 0, true);
    return ret;
}

} // namespace vq_p2p_v1
