// The caller's hints that the process went to the background or that the network changed:
// the rendezvous manager drops its router links (and answers what waited on them), and
// the next request opens new ones.
#include "v1/iot/session_iot_mng.h"
#include "vq_p2p_agent.h"

extern "C" VQ_P2P_API int vq_p2p_agent_enter_background(const char*)
{
    vq_p2p_v1::session_iot_mng::instance().stop("vq_p2p_agent_enter_background", true);
    return vq_p2p_success;
}

extern "C" VQ_P2P_API int vq_p2p_agent_network_status_changed(const char*)
{
    vq_p2p_v1::session_iot_mng::instance().stop("vq_p2p_agent_network_status_changed", true);
    return vq_p2p_success;
}
