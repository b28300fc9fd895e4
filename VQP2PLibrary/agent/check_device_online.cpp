// The online check of a device: a temporary session of the chosen generation connects to
// the device once and is stopped again, whatever the answer.
#include "agent/device_id_text.h"
#include "agent/library_state.h"
#include "agent/router_for_id.h"
#include "v0/top/p2p_session_v0.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_agent.h"

namespace {

// The longest id the check accepts: the connection text of the second generation was
// bounded to 128 bytes with its pattern around the id.
constexpr std::size_t kLongestOnlineCheckId = 117;

int check_first_generation(const char* json)
{
    auto& wrapper = vq_p2p::p2p_session_wrapper::instance();
    auto session = std::make_shared<vq_p2p::p2p_session>(wrapper.iot(), wrapper.multicast());
    if (session->init(nullptr) != 0)
        return vq_p2p_fail;
    const int ret = session->start_connect(json);
    session->stop_connect(nullptr);
    return ret;
}

int check_second_generation(const std::string& id, const Json::Value& root)
{
    if (id.empty())
        return vq_p2p_id_err;
    auto& loop = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
    auto session = std::make_shared<vq_p2p_v1::session_p2p>(loop, id, nullptr);
    int ret = session->start_outside(root);
    if (ret == 0 && vq_p2p_agent::no_router_for_id(id, "vq_p2p_agent_check_device_online")) {
        // No router list names the id's prefix: no answer can ever come, so none is awaited.
        ret = vq_p2p_iot_router_empty;
    } else if (ret == 0) {
        Json::Value text(Json::objectValue);
        text["id"] = id;
        ret = session->start_connect(vq_p2p_v1::write_json(text).c_str());
        session->stop_connect(nullptr);
    }
    session->stop_outside();
    return ret;
}

} // namespace

extern "C" VQ_P2P_API int vq_p2p_agent_check_device_online(const char* json)
{
    if (const int gate = vq_p2p_agent::blocking_call_gate(); gate != 0)
        return gate;
    if (json == nullptr)
        return check_first_generation(nullptr);
    Json::Value root;
    std::string id;
    if (!vq_p2p_agent::read_device_id(json, root, id)) {
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err,
                                         "===<vq_p2p_agent_check_device_online>, parse_json_failed");
        return vq_p2p_parse_json_err;
    }
    if (id.size() > kLongestOnlineCheckId) {
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err,
                                         "===<vq_p2p_agent_check_device_online>, id_too_long, length:{}", id.size());
        return vq_p2p_id_err;
    }
    auto& config = vq_p2p_v1::global_config::instance();
    const vq_p2p_v1::version_choice choice = config.choose_version(id);
    const int ret = choice.version == vq_p2p_v1::kVersionFirst ? check_first_generation(json)
                                                                : check_second_generation(id, root);
    if (choice.write_back && !id.empty())
        config.set_attempt_version(id, choice.version);
    return ret;
}
