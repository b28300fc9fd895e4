// Resolving handles for the calls of the C interface.
#include "agent/session_lookup.h"

#include <limits>

#include "agent/session_registry.h"
#include "v0/session/p2p_session_base.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/common/log.h"
#include "v1/session/session_p2p.h"

namespace vq_p2p_agent {

void log_session_not_found(const char* function, std::uint64_t handle)
{
    // Logs the numeric handle value, so second-generation handles show as numbers of 4294967296
    // and up.
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err, "===<{}>, sess_not_found, sess:{}",
                                     function, handle);
}

routed_session find_session(vq_p2p_session_handle handle, const char* function)
{
    const std::uint64_t value = handle_value(handle);
    routed_session out;
    switch (vq_p2p_v1::global_config::instance().get_p2p_session_version(value)) {
    case vq_p2p_v1::kVersionSecond:
        // The copied record stays alive even if another thread removes it now, but its session may
        // already be taken, which leaves `v1` null.
        if (const auto record = find_v1_session(value))
            out.v1 = record->session();
        break;
    case vq_p2p_v1::kVersionFirst:
        // Without this check the cast would drop the upper bits: 4294967297 would become 1 and
        // could resolve to an unrelated session.
        if (value <= std::numeric_limits<std::uint32_t>::max())
            out.v0 = vq_p2p::p2p_session_wrapper::instance().find_session(static_cast<std::uint32_t>(value));
        break;
    default:
        break;
    }
    // One place reports an unknown generation, a missing record and a record without a session.
    if (!out.found())
        log_session_not_found(function, value);
    return out;
}

} // namespace vq_p2p_agent
