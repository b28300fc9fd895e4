// The calls the tunnel adapter makes into the peer-to-peer library and the worker pool,
// gathered in one table so that an adapter can be built over another agent (tests record
// the texts the agent receives, answer with chosen results and fail the agent's start).
#pragma once

#include "jw_task.h"
#include "vq_p2p_agent.h"

namespace vqnet {

struct TunnelAgentCalls {
    int (*init_v1)(const p2p_agent_init_param* param);
    vq_p2p_session_handle (*create_session_v1)(const p2p_session_param* param);
    int (*destroy_session)(vq_p2p_session_handle session);
    int (*start_connect)(vq_p2p_session_handle session, const char* json);
    int (*start_port_mapping)(vq_p2p_session_handle session, const char* json);
    int (*status)(vq_p2p_session_handle session, _VQ_P2P_STATUS_* status);
    int (*check_device_online)(const char* json);
    int (*enter_background)(const char* json);
    int (*network_status_changed)(const char* json);
    int (*set_operator_plmn)(const char* plmn);
    void (*enable_console_log)(bool enable);
    const char* (*error_code_message)(int code);
    // Runs `proc(arg)` on a pool worker: 0 when it will run, else the caller keeps `arg`.
    int (*post)(jw_task_proc_t proc, void* arg);
};

// The peer-to-peer library's C interface and the process-wide worker pool.
const TunnelAgentCalls& LibraryTunnelAgentCalls();

} // namespace vqnet
