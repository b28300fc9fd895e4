// The level of the first generation's log and the console switch of both logs.
#include <optional>
#include <string>

#include "v0/common/net_log.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "vq_p2p_agent.h"

extern "C" {

VQ_P2P_API int vq_p2p_agent_set_log_level(const char* json)
{
    if (!json)
        return vq_p2p_success;
    Json::Value root;
    if (!vq_p2p_v1::parse_json(json, root))
        return vq_p2p_parse_json_err;
    // Only the five level names change the level; a missing or other "level" changes nothing.
    const std::optional<std::string> level = vq_p2p_v1::json_string(root, "level");
    if (level)
        vq_p2p::net_log::instance().set_level(*level);
    return vq_p2p_success;
}

VQ_P2P_API void vq_p2p_enable_console_log(bool enable)
{
    vq_p2p::net_log::instance().enable_console(enable);
    vq_p2p_v1::log::instance().enable_console(enable);
}

} // extern "C"
