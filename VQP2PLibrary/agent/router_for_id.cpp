/*
 * Asks the rendezvous manager whether it serves an id, so that a blocking call can fail early;
 * while the manager is not running, the answer is false and nothing is logged.
 */
#include "agent/router_for_id.h"

#include "v1/common/log.h"
#include "v1/iot/session_iot_mng.h"

namespace vq_p2p_agent {

bool no_router_for_id(const std::string& id, const char* function)
{
    auto& routers = vq_p2p_v1::session_iot_mng::instance();
    if (!routers.running() || routers.serves(id))
        return false;
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err, "===<{}>, no_router_for_id, id:{}",
                                     function, id);
    return true;
}

} // namespace vq_p2p_agent
