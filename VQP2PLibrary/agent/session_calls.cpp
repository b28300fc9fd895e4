// The calls on a session handle: each resolves the handle anew and runs the operation of
// the same name on the session of its generation, without holding any lock. The blocking
// ones (start_connect, start_port_mapping) pass the gate first.
#include <algorithm>
#include <cstring>

#include "agent/library_state.h"
#include "agent/router_for_id.h"
#include "agent/session_lookup.h"
#include "v0/session/p2p_session_base.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_agent.h"

namespace {

// The first generation's status filled into a copy, of which only the caller's `size`
// bytes go back, as the second generation does it: a size word of 0 or below receives
// nothing, and a record shorter than the whole is never written past its size.
int first_generation_status(vq_p2p::p2p_session_base& session, _VQ_P2P_STATUS_* status)
{
    if (status == nullptr)
        return session.status(nullptr);
    std::int32_t size = 0;
    std::memcpy(&size, status, sizeof(size));
    const std::size_t length = size > 0 ? std::min<std::size_t>(static_cast<std::size_t>(size), sizeof(*status)) : 0;
    _VQ_P2P_STATUS_ copy;
    std::memset(&copy, 0, sizeof(copy));
    std::memcpy(&copy, status, length);
    const int ret = session.status(&copy);
    std::memcpy(status, &copy, length);
    return ret;
}

} // namespace

extern "C" VQ_P2P_API int vq_p2p_agent_start_connect(vq_p2p_session_handle session, const char* json)
{
    if (const int gate = vq_p2p_agent::blocking_call_gate(); gate != 0)
        return gate;
    const auto s = vq_p2p_agent::find_session(session, "vq_p2p_agent_start_connect");
    if (s.v1) {
        // As the online check: an id no router serves is refused at once, not at the deadline.
        if (s.v1->running() && vq_p2p_agent::no_router_for_id(s.v1->did(), "vq_p2p_agent_start_connect"))
            return vq_p2p_iot_router_empty;
        return s.v1->start_connect(json);
    }
    if (s.v0)
        return s.v0->start_connect(json);
    return vq_p2p_session_not_found;
}

extern "C" VQ_P2P_API int vq_p2p_agent_stop_connect(vq_p2p_session_handle session, const char* json)
{
    const auto s = vq_p2p_agent::find_session(session, "vq_p2p_agent_stop_connect");
    if (s.v1)
        return s.v1->stop_connect(json);
    if (s.v0)
        return s.v0->stop_connect(json);
    return vq_p2p_session_not_found;
}

extern "C" VQ_P2P_API int vq_p2p_agent_start_port_mapping(vq_p2p_session_handle session, const char* json)
{
    if (const int gate = vq_p2p_agent::blocking_call_gate(); gate != 0)
        return gate;
    const auto s = vq_p2p_agent::find_session(session, "vq_p2p_agent_start_port_mapping");
    if (s.v1)
        return s.v1->start_port_mapping(json);
    if (s.v0)
        return s.v0->start_port_mapping(json);
    return vq_p2p_session_not_found;
}

extern "C" VQ_P2P_API int vq_p2p_agent_stop_port_mapping(vq_p2p_session_handle session, const char* json)
{
    const auto s = vq_p2p_agent::find_session(session, "vq_p2p_agent_stop_port_mapping");
    if (s.v1)
        return s.v1->stop_port_mapping(json);
    if (s.v0)
        return s.v0->stop_port_mapping(json);
    return vq_p2p_session_not_found;
}

extern "C" VQ_P2P_API int vq_p2p_agent_status(vq_p2p_session_handle session, _VQ_P2P_STATUS_* status)
{
    const auto s = vq_p2p_agent::find_session(session, "vq_p2p_agent_status");
    if (s.v1)
        return s.v1->agent_status(status);
    if (s.v0)
        return first_generation_status(*s.v0, status);
    return vq_p2p_session_not_found;
}
