// Destroying a session: the handle leaves the generation map in every case; a
// second-generation record leaves the registry and its session is stopped (the stop waits
// until the session's loop has ended its work); a first-generation number leaves the
// wrapper, whose session is uninitialised.
#include <limits>

#include "agent/session_lookup.h"
#include "agent/session_registry.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_agent.h"

extern "C" VQ_P2P_API int vq_p2p_agent_destroy_session(vq_p2p_session_handle session)
{
    static constexpr const char* kName = "vq_p2p_agent_destroy_session";
    const std::uint64_t value = vq_p2p_agent::handle_value(session);
    auto& config = vq_p2p_v1::global_config::instance();
    const std::uint8_t version = config.get_p2p_session_version(value);
    config.remove_session_version(value);
    if (version == vq_p2p_v1::kVersionSecond) {
        // Taken out under the registry's mutex: a concurrent destroy finds nothing.
        const auto record = vq_p2p_agent::take_v1_session(value);
        const auto sess = record ? record->take() : nullptr;
        if (!sess) {
            vq_p2p_agent::log_session_not_found(kName, value);
            return vq_p2p_session_not_found;
        }
        return sess->stop_outside();
    }
    if (version == vq_p2p_v1::kVersionFirst && value <= std::numeric_limits<std::uint32_t>::max()) {
        const int ret = vq_p2p::p2p_session_wrapper::instance().remove_session(static_cast<std::uint32_t>(value));
        if (ret == vq_p2p_session_not_found)
            vq_p2p_agent::log_session_not_found(kName, value);
        return ret;
    }
    vq_p2p_agent::log_session_not_found(kName, value);
    return vq_p2p_session_not_found;
}
