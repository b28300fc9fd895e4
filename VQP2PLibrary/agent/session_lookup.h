// Resolving a handle of the C interface to its session: the generation from the global
// configuration's handle map, then the second generation's record or the first
// generation's wrapper.
#ifndef VQ_P2P_AGENT_SESSION_LOOKUP_H
#define VQ_P2P_AGENT_SESSION_LOOKUP_H

#include <cstdint>
#include <memory>

#include "vq_p2p_agent.h"

namespace vq_p2p {
class p2p_session_base;
}
namespace vq_p2p_v1 {
class session_p2p;
}

namespace vq_p2p_agent {

// At most one of the two is set; neither when the handle is not registered or its session
// is gone (the "sess_not_found" line of `function` is then logged with the handle value).
struct routed_session {
    std::shared_ptr<vq_p2p_v1::session_p2p> v1;
    std::shared_ptr<vq_p2p::p2p_session_base> v0;
    bool found() const { return v1 || v0; }
};

routed_session find_session(vq_p2p_session_handle handle, const char* function);

// Logs "===<function>, sess_not_found, sess:<handle>" at error level.
void log_session_not_found(const char* function, std::uint64_t handle);

} // namespace vq_p2p_agent

#endif
