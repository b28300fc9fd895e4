// The console switch of both logs, as the caller last set it: set-up applies it to the
// logs it makes, so a choice made before set-up holds for them too.
#ifndef VQ_P2P_AGENT_LOG_CONTROL_H
#define VQ_P2P_AGENT_LOG_CONTROL_H

namespace vq_p2p_agent {

// Sets both logs' console output as vq_p2p_enable_console_log last asked; without such a
// call the logs keep their own.
void apply_console_choice();

} // namespace vq_p2p_agent

#endif
