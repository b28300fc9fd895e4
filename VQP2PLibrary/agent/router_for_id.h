// Whether a second-generation id can ever be answered: the rendezvous manager finds the
// router of an id by the id's prefix in its router table, and an id no entry serves gets
// no answer however long a caller waits. The calls that wait for a device refuse such an
// id at once.
#ifndef VQ_P2P_AGENT_ROUTER_FOR_ID_H
#define VQ_P2P_AGENT_ROUTER_FOR_ID_H

#include <string>

namespace vq_p2p_agent {

// True when the rendezvous manager runs and no router of its table serves `id`; then one
// line "===<function>, no_router_for_id, id:<id>" is logged at error level.
bool no_router_for_id(const std::string& id, const char* function);

} // namespace vq_p2p_agent

#endif
