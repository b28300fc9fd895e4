// A second-generation network object with a life cycle: start (at once or after a delay),
// statuses reported to the concrete client, and one stop, from any thread.
//
// - start(msg, delay) posts the start to the io thread; a start after any stop, or while
//   running, does nothing. The start reports `connecting` and calls start_in_loop, at
//   once or when the delay has passed (and only if no stop came meanwhile).
// - stop(...) on the io thread runs at once: sets stopped, and if running, clears it,
//   cancels a waiting delayed start, reports `close` and calls stop_in_loop. From another
//   thread it hands the same work to the io thread and waits for it through the loop's
//   blocking hand-off, which never waits for a loop that is not running or stops
//   meanwhile (the object is then only marked stopped). Many concurrent stops give one
//   close report.
// - process_net_status reports a status once per change while running; a non-zero answer
//   of handle_net_status stops the object with "process_status_err".
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "v1/net/client_base.h"
#include "v1/net/client_status.h"

namespace vq_p2p_v1 {

class net_base : public client_base {
public:
    net_base(io_context& ctx, std::string did, std::string type, std::weak_ptr<client_base> parent,
             std::uint32_t unique_id, bool log_enabled);
    ~net_base() override;

    // Any thread; `msg` is a reason text for the log (null reads as "").
    void start(const char* msg, unsigned delay_start);
    // Any thread; blocking from another thread (see above). Returns 0.
    int stop(const char* msg, const boost::system::error_code& ec, int ret, bool call_by_outside);
    // Any thread; posts the stop and never waits.
    void stop_post(const char* msg, bool call_by_outside);

    client_status status() const { return status_.load(); }
    // The address text a derived class works with, printed by the start line.
    std::string log_ip() const;
    void set_log_ip(std::string text);

protected:
    // Io thread: records a changed status while running and hands it to handle_net_status;
    // its non-zero answer stops the object and is returned.
    int process_net_status(client_status status);

    virtual void start_in_loop() = 0;
    virtual void stop_in_loop() = 0;
    // 0 accepts the status; any other value makes the object stop.
    virtual int handle_net_status(client_status status) = 0;

private:
    void start_posted(unsigned delay_start);
    void begin();
    // The stop's work on the io thread (steps shared by every kind of stop).
    void stop_here();

    std::atomic<client_status> status_{client_status::uninitialized};
    boost::asio::steady_timer delay_timer_;
    bool delay_armed_ = false;
    mutable std::mutex log_ip_mutex_;
    std::string log_ip_;
};

} // namespace vq_p2p_v1
