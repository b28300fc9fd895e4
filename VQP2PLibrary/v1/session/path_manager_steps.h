// The steps the punching and relay managers take alike around their rendezvous call: the
// call with its list wait, its withdrawal, the reply handed to the manager's thread, and
// the two waits' time-outs written into the attempt's log. Each is a static function
// template of path_manager_steps over the manager, which names it a friend, so each
// manager keeps its own members and the rule lives here once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <json/json.h>

#include "v1/session/path_router_call.h"

namespace vq_p2p_v1 {

struct path_manager_steps {
    // A cancelled wait: the stop that cancelled it has done the rest.
    static bool wait_aborted(const boost::system::error_code& ec)
    {
        return ec == boost::asio::error::operation_aborted;
    }

    // Makes the rendezvous call `path` with `body` and starts the wait for its reply; a
    // call that cannot be made fails the attempt.
    template <class Manager>
    static void start_call(Manager& m, const char* path, std::string body, const char* msg)
    {
        std::weak_ptr<Manager> weak = m.template shared_as<Manager>();
        m.operate_id_ = call_router(path, std::move(body), m.did(), weak, [weak](const sess_callback_info& info) {
            if (auto self = weak.lock())
                self->iot_sess_callback(info);
        });
        if (m.operate_id_ == 0) {
            m.write_log(spdlog::level::err, "[{}] <start_iot>, msg:{}, buf_operate_id_is_0", msg);
            m.report_fail("<start_iot>, buf_operate_id_is_0");
            return;
        }
        m.timer_get_list_time_.expires_after(std::chrono::milliseconds(m.get_list_time));
        auto self = m.template shared_as<Manager>();
        m.timer_get_list_time_.async_wait(
            [self](const boost::system::error_code& ec) { self->handle_get_list_timer(ec); });
    }

    template <class Manager>
    static void stop_call(Manager& m, const char* msg)
    {
        m.write_log(spdlog::level::info, "[{}] <stop_iot>, msg:{}", msg);
        cancel_router_call(m.did(), m.operate_id_);
    }

    // Any thread: the reply goes to the manager's thread, where a stopped manager drops it.
    template <class Manager>
    static void reply_arrived(Manager& m, const sess_callback_info& info)
    {
        if (!m.running_)
            return;
        auto self = m.template shared_as<Manager>();
        m.context().post([self, reply = copy_router_reply(info)] {
            if (!self->running_)
                return;
            if (!reply.error.empty())
                self->report_fail(reply.error);
            else
                self->handle_reply(reply.head, reply.body, reply.seq);
        });
    }

    // The reply did not come in time: the attempt's log says so and the attempt fails.
    template <class Manager>
    static void list_wait_ended(Manager& m, const boost::system::error_code& ec)
    {
        if (!m.running_ || wait_aborted(ec))
            return;
        if (ec) {
            m.report_fail(fmt::format("timer_iot_get_list_time_had_error, ec:{}", ec.message()));
            return;
        }
        append_timeout(m, "iot_timeout");
        m.handle_log_fail(nullptr);
        m.report_fail(fmt::format("timer_get_list_time_timeout:{}", m.get_list_time));
    }

    // No path paired in time: the attempt's log names the servers tried, the attempt fails.
    template <class Manager>
    static void pair_wait_ended(Manager& m, const boost::system::error_code& ec)
    {
        if (!m.running_ || wait_aborted(ec))
            return;
        if (ec) {
            m.report_fail(fmt::format("timer_create_time_had_error, ec:{}", ec.message()));
            return;
        }
        append_timeout(m, "pair_timeout");
        std::string servers;
        for (const auto& s : m.config_->server_list)
            servers += fmt::format("{}:{} ", s.ip, s.port);
        if (!servers.empty()) {
            Json::Value list;
            list["server_list"] = servers;
            m.iot_log_.append(list);
        }
        m.handle_log_fail(nullptr);
        m.report_fail(fmt::format("timer_create_time_timeout:{}", m.config_->create_time));
    }

private:
    template <class Manager>
    static void append_timeout(Manager& m, const char* what)
    {
        Json::Value entry;
        entry["msg"] = what;
        entry["time"] = Json::UInt64(m.elapsed());
        m.iot_log_.append(entry);
    }
};

} // namespace vq_p2p_v1
