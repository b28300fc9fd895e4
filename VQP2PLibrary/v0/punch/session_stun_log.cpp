/*
 * Times the punch attempt and keeps its history as JSON. add_log appends single events to log_,
 * serialize_log adds one entry per endpoint held in the three maps, and produce_report writes the
 * finished array as text into report_ and hands a copy to the IoT manager when reporting is on.
 */
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <cstring>

#include "core/common/datagram_batch.h"
#include "v0/common/traced_post.h"
#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto_fields.h"
#include "v0/server/client_manager_iot.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "v0/session/protocol_bits.h"
#include "vq_p2p_agent.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

namespace {

constexpr const char* kProductType = "sdk_type";


} // namespace

// ---- the punch log ----

std::uint32_t session_stun::elapsed_ms() const
{
    const auto d = std::chrono::steady_clock::now() - start_time_;
    // The steady clock keeps wall clock changes out of the log. The 32-bit count wraps after about
    // 49.7 days.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void session_stun::add_log(const std::string& state)
{
    Json::Value entry(Json::objectValue);
    entry["start_time"] = Json::UInt(elapsed_ms());
    entry["state"] = state;
    entry["this"] = fmt::format("{}", static_cast<const void*>(this));
    log_.append(entry);
}

void session_stun::serialize_log(Json::Value& array) const
{
    auto add = [&](const entry_map& map, const char* key) {
        for (const auto& [id, e] : map) {
            Json::Value v(Json::objectValue);
            // A zero time is left out of the entry rather than written as 0.
            if (e.start_time)
                v["start_time"] = Json::UInt(e.start_time);
            if (e.end_time)
                v["end_time"] = Json::UInt(e.end_time);
            v[key] = e.endpoint.address().to_string();
            v["state"] = candidate_state_text(e.state);
            array.append(v);
        }
    };
    add(lan_map_, "lan_ip");
    add(remote_map_, "remote_ip");
    add(stun_map_, "stun_ip");
}

void session_stun::produce_report(const Json::Value& log_array)
{
    Json::StreamWriterBuilder writer;
    // report_ is reused, so clearing it keeps fields of an earlier report out of this one.
    report_.Clear();
    report_.set_uuid(uuid_);
    // Success means that a SYN-ACK arrived, not that a common protocol was found.
    report_.set_success(had_recv_syn_ack_);
    report_.set_log(Json::writeString(writer, log_array));
    report_.set_product_type(kProductType);
    report_.set_iotid(id_);
    report_sent_ = report_log_;
    if (report_log_ && iot_manager_) {
        iot_punch::PunchState copy = report_;
        iot_manager_->report_stun_log(std::move(copy), std::string(id_));
    }
}

} // namespace vq_p2p
