// What the punching and relay managers share around their rendezvous call: the call with
// its list wait, its withdrawal, the reply handed to the manager's thread and checked, the
// pairing wait, the two waits' time-outs written into the attempt's log, and the report
// handed to the session front end. `Manager` (the derived manager, which names this base a
// friend) gives the steps that differ: handle_reply (the checked JSON body), report_fail,
// handle_log_fail(nullptr), stop_p2p and get_win; `Config` is its configuration from the
// reply, `Path` the interface the session front end holds it by.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <json/json.h>

#include "v1/common/json_util.h"
#include "v1/iot/call_param.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/net/net_base.h"
#include "v1/session/path_log.h"
#include "v1/session/path_ports.h"
#include "v1/session/path_report.h"
#include "v1/session/path_router_call.h"
#include "v1/session/port_map_status.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

template <class Manager, class Config, class Path>
class path_manager : public net_base, public Path {
public:
    static constexpr std::uint32_t kGetListTimeMs = 15000;
    static constexpr std::uint32_t kDefaultCreateTimeMs = 5000;

    // Path (io thread).
    const client_base* reporter() const override { return this; }
    void start_path(const char* msg) override { start(msg, 0); }
    void stop_path(const char* msg) override { stop_post(msg, true); }
    void path_ports(std::uint16_t& local_port, std::uint16_t& peer_port) const override
    {
        static_cast<const Manager&>(*this).get_win(local_port, peer_port);
    }

    // The reply callback's body (any thread): the reply goes to the manager's thread,
    // where a stopped manager drops it.
    void iot_sess_callback(const sess_callback_info& info)
    {
        if (!running_)
            return;
        auto self = shared_as<Manager>();
        context().post([self, reply = copy_router_reply(info)] {
            if (!self->running_)
                return;
            if (!reply.error.empty())
                self->report_fail(reply.error);
            else
                self->read_reply(reply.head, reply.body, reply.seq);
        });
    }

    // The rendezvous reply's wait (tests change it before start), and io-thread views.
    std::uint32_t get_list_time = kGetListTimeMs;
    const Json::Value& iot_log() const { return iot_log_; }
    bool log_reported() const { return log_reported_; }
    std::uint32_t operate_id() const { return operate_id_; }
    const std::shared_ptr<Config>& config() const { return config_; }

protected:
    path_manager(io_context& ctx, std::string did, const char* type, std::weak_ptr<client_base> parent,
                 std::uint32_t id, std::string protocol, std::shared_ptr<Config> config)
        : net_base(ctx, std::move(did), type, std::move(parent), id, true),
          protocol_(std::move(protocol)),
          timer_get_list_time_(ctx.context()),
          timer_create_time_(ctx.context()),
          config_(std::move(config)),
          start_time_(std::chrono::steady_clock::now())
    {
        log_module_ = kModuleNet;
    }

    int handle_net_status(client_status) override { return 0; }

    void stop_in_loop() override
    {
        timer_get_list_time_.cancel();
        timer_create_time_.cancel();
        stop_iot("stop_in_loop");
        manager().stop_p2p("stop_in_loop");
    }

    // Makes the rendezvous call `path` with `body` and starts the wait for its reply; a
    // call that cannot be made fails the attempt.
    void start_call(const char* path, std::string body, const char* msg)
    {
        std::weak_ptr<Manager> weak = shared_as<Manager>();
        operate_id_ = call_router(path, std::move(body), did(), weak, [weak](const sess_callback_info& info) {
            if (auto self = weak.lock())
                self->iot_sess_callback(info);
        });
        if (operate_id_ == 0) {
            write_log(spdlog::level::err, "[{}] <start_iot>, msg:{}, buf_operate_id_is_0", msg);
            manager().report_fail("<start_iot>, buf_operate_id_is_0");
            return;
        }
        timer_get_list_time_.expires_after(std::chrono::milliseconds(get_list_time));
        auto self = shared_as<Manager>();
        timer_get_list_time_.async_wait(
            this->context().in_run([self](const boost::system::error_code& ec) { self->handle_get_list_timer(ec); }));
    }

    void stop_iot(const char* msg)
    {
        write_log(spdlog::level::info, "[{}] <stop_iot>, msg:{}", msg);
        cancel_router_call(did(), operate_id_);
    }

    // The opening of the paths' start: false when they started before, or when `ready` is
    // false (no servers listed), which fails the attempt.
    bool begin_p2p(const char* msg, bool ready)
    {
        if (p2p_started_) {
            write_log(spdlog::level::warn, "[{}] call <start_p2p> again, msg:{}", msg);
            return false;
        }
        p2p_started_ = true;
        write_log(spdlog::level::info, "[{}] <start_p2p>, msg:{}", msg);
        if (!ready) {
            write_log(spdlog::level::err, "[{}] <start_p2p>, but_server_list_is_empty");
            manager().report_fail("<start_p2p>, but_server_list_is_empty");
            return false;
        }
        return true;
    }

    // The list wait ends and the pairing wait of `wait_ms` begins.
    void start_pair_wait(std::uint64_t wait_ms)
    {
        timer_get_list_time_.cancel();
        timer_create_time_.expires_after(std::chrono::milliseconds(wait_ms));
        auto self = shared_as<Manager>();
        timer_create_time_.async_wait(
            this->context().in_run([self](const boost::system::error_code& ec) { self->handle_create_timer(ec); }));
    }

    // A step of the attempt with its time into the attempt's log.
    void log_time(const char* what)
    {
        Json::Value entry;
        entry["msg"] = what;
        entry["time"] = Json::UInt64(elapsed());
        iot_log_.append(entry);
    }

    std::uint64_t elapsed() const { return elapsed_ms_since(start_time_); }

    // A request to the IoT router for the device that expects no answer.
    void send_call(const char* path, std::string body)
    {
        call_param p;
        p.act = "req";
        p.msg = path;
        p.body = std::move(body);
        p.did = did();
        session_iot_mng::instance().call(std::move(p));
    }

    // Hands a report, with this manager as its sender, to the session front end.
    int report_to_front(notify_status_info&& info)
    {
        auto front = parent_as<port_map_listener>();
        if (!front)
            return vq_p2p_session_err;
        info.mng = this;
        info.mng_id = unique_id();
        info.did = did();
        return front->handle_port_map_status(std::move(info));
    }

    const std::string protocol_;
    std::uint32_t operate_id_ = 0;
    bool p2p_started_ = false;
    boost::asio::steady_timer timer_get_list_time_;
    boost::asio::steady_timer timer_create_time_;
    std::shared_ptr<Config> config_;
    std::chrono::steady_clock::time_point start_time_;
    Json::Value iot_log_{Json::arrayValue};
    bool log_reported_ = false;
    bool log_collected_ = false;

private:
    Manager& manager() { return static_cast<Manager&>(*this); }

    // A reply on the manager's thread: the head checks, then the body as JSON (an object
    // when the manager asks for one) goes to the manager.
    void read_reply(const std::string& head_text, const std::string& body_text, std::uint32_t seq)
    {
        const std::string head_error = check_router_reply_head(head_text, body_text.size(), seq, operate_id_);
        if (!head_error.empty()) {
            manager().report_fail(head_error);
            return;
        }
        Json::Value body;
        if (!parse_json(body_text, body) || (Manager::kReplyIsObject && !body.isObject())) {
            manager().report_fail("<iot_sess_callback>, parse_json_body_error");
            return;
        }
        manager().handle_reply(body);
    }

    // Whether the end of wait `timer` is its time-out: not after a stop or a cancel (the
    // stop that cancelled it has done the rest); a failed wait fails the attempt.
    bool timed_out(const boost::system::error_code& ec, const char* timer)
    {
        if (!running_ || ec == boost::asio::error::operation_aborted)
            return false;
        if (ec) {
            manager().report_fail(fmt::format("{}_had_error, ec:{}", timer, ec.message()));
            return false;
        }
        return true;
    }

    // The reply did not come in time: the attempt's log says so and the attempt fails.
    void handle_get_list_timer(const boost::system::error_code& ec)
    {
        if (!timed_out(ec, "timer_iot_get_list_time"))
            return;
        log_time("iot_timeout");
        manager().handle_log_fail(nullptr);
        manager().report_fail(fmt::format("timer_get_list_time_timeout:{}", get_list_time));
    }

    // No path paired in time: the attempt's log names the servers tried, the attempt fails.
    void handle_create_timer(const boost::system::error_code& ec)
    {
        if (!timed_out(ec, "timer_create_time"))
            return;
        log_time("pair_timeout");
        std::string servers;
        for (const auto& s : config_->server_list)
            servers += fmt::format("{}:{} ", s.ip, s.port);
        if (!servers.empty()) {
            Json::Value list;
            list["server_list"] = servers;
            iot_log_.append(list);
        }
        manager().handle_log_fail(nullptr);
        manager().report_fail(fmt::format("timer_create_time_timeout:{}", config_->create_time));
    }
};

} // namespace vq_p2p_v1
