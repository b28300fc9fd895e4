/*
 * Gathers what the sessions recorded during the punch attempt and sends it as a log and a result.
 * take_log copies a session's reports into stun_log_, build_log turns the collection into JSON,
 * and the success and fail handlers decide what is taken and sent. log_reported_ lets one final
 * report through, whichever handler comes first; log_collected_ tells the fail handler that logs
 * were already taken.
 */
#include "v1/session/session_stun_mng.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <fstream>
#include <random>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "v1/common/global_config.h"
#include "v1/common/json_util.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/session/path_log.h"
#include "v1/session/path_router_call.h"
#include "v1/session/session_stun.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr const char* kPunchLogPath = "/iot/p2p/punch/log";
constexpr const char* kPunchResultPath = "/iot/p2p/punch/result";


} // namespace

// ---- punch log and result ------------------------------------------------------------

void session_stun_mng::take_log(session_stun& from, session_stun* under)
{
    const auto& reports = from.report_map();
    // The first log under a key wins. Later reports for that key are lost, since clear_report
    // below runs in either case.
    if (!reports.empty() && stun_log_.find(under) == stun_log_.end()) {
        std::map<std::string, log_entry> copy;
        for (const auto& kv : reports)
            copy.emplace(kv.first, log_entry{kv.second.json, kv.second.type});
        stun_log_.emplace(under, std::move(copy));
    }
    // An empty result does not replace the summary, so with several sessions the last non-empty
    // one stays.
    if (!from.result().empty())
        summary_ = from.result();
    from.clear_report();
}

Json::Value session_stun_mng::build_log(const char* result) const
{
    // Created as arrays so that an empty log gives [] and not null.
    Json::Value stun(Json::arrayValue);
    Json::Value resend(Json::arrayValue);
    for (const auto& session : stun_log_)
        for (const auto& entry : session.second)
            (entry.second.kind == static_cast<std::uint32_t>(candidate_type::stun_server) ? stun : resend)
                .append(entry.second.json);
    Json::Value log;
    log["uuid"] = config_->uuid;
    log["result"] = result;
    log["status"]["uuid"] = config_->uuid;
    log["status"]["iot"] = iot_log_;
    log["status"]["stun"] = stun;
    log["status"]["p2p"]["summary"] = summary_;
    log["status"]["p2p"]["resend_list"] = resend;
    return log;
}

void session_stun_mng::handle_log_success()
{
    if (!running_ || log_reported_)
        return;
    log_collected_ = true;
    // Batch sockets come first and fd0_ last, so a non-empty result of fd0_ decides the summary.
    for (auto& entry : fdx_stuns_)
        if (entry.second.session)
            take_log(*entry.second.session, entry.first);
    if (fd0_)
        take_log(*fd0_, fd0_.get());
    // report_log governs the detailed log alone; the result below goes out regardless.
    if (config_->report_log)
        send_call(kPunchLogPath, write_json(build_log("ok")));
    Json::Value result;
    result["result"] = true;
    send_call(kPunchResultPath, write_json(result));
    log_reported_ = true;
    write_log(spdlog::level::info, "[{}] <handle_log_success>, uuid:{}, rand:{}, is_easy_stun:{}",
              mask_log_value(config_->uuid), mask_log_value(std::to_string(config_->random)), is_easy_stun_);
}

// Works in two steps. With a session it just collects fd0_'s reports under that session's key;
// with null it sends the final report, taking fd0_'s log first if nothing has been collected yet.
void session_stun_mng::handle_log_fail(session_stun* session)
{
    if (!running_ || log_reported_)
        return;
    if (session) {
        log_collected_ = true;
        if (fd0_)
            take_log(*fd0_, session);
        return;
    }
    if (!log_collected_) {
        log_collected_ = true;
        if (fd0_)
            take_log(*fd0_, fd0_.get());
    }
    if (config_->report_log)
        send_call(kPunchLogPath, write_json(build_log("fail")));
    // A failed easy attempt sends no negative result, whereas handle_log_success sends its result
    // for both kinds.
    if (!is_easy_stun_) {
        Json::Value result;
        result["result"] = false;
        send_call(kPunchResultPath, write_json(result));
    }
    log_reported_ = true;
    write_log(spdlog::level::info, "[{}] <handle_log_fail>, uuid:{}, rand:{}, is_easy_stun:{}",
              mask_log_value(config_->uuid), mask_log_value(std::to_string(config_->random)), is_easy_stun_);
}

} // namespace vq_p2p_v1
