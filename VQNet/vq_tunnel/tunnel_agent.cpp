/*
 * Binds the adapter's call table to the real peer-to-peer library and worker pool.
 */
#include "vq_tunnel/tunnel_agent.h"

namespace vqnet {

const TunnelAgentCalls& LibraryTunnelAgentCalls()
{
    // Filled by position, so the order must follow the struct: check_device_online,
    // enter_background and network_status_changed share one signature, and a swap would still
    // compile.
    static const TunnelAgentCalls calls = {
        vq_p2p_agent_init_v1,
        vq_p2p_agent_create_session_v1,
        vq_p2p_agent_destroy_session,
        vq_p2p_agent_start_connect,
        vq_p2p_agent_start_port_mapping,
        vq_p2p_agent_status,
        vq_p2p_agent_check_device_online,
        vq_p2p_agent_enter_background,
        vq_p2p_agent_network_status_changed,
        vq_p2p_set_operator_plmn,
        vq_p2p_enable_console_log,
        vq_p2p_agent_error_code_message,
        jw_task_add,
    };
    return calls;
}

} // namespace vqnet
