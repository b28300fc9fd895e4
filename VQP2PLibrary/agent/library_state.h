// Whether the library is set up, and whether a blocking call of the C interface may wait
// here: the io threads that complete its work run only between set-up and tear-down, and a
// call made on one of them would wait for itself.
#ifndef VQ_P2P_AGENT_LIBRARY_STATE_H
#define VQ_P2P_AGENT_LIBRARY_STATE_H

#include <string>
#include <vector>

namespace vq_p2p_agent {

// Set by set-up once its io threads run, cleared by tear-down before it stops them.
void set_library_started(bool started);
bool library_started();

// True on one of the library's own threads: a first- or second-generation io thread or
// the watchdog's thread. Work posted by the library runs there; a call that waits for
// such work, or joins those threads, must not be made there.
bool on_library_thread();

// 0 when a blocking call may wait on the calling thread; -23 (vq_p2p_app_stopped) when the
// library is not started; -49 (vq_p2p_ctx_err) on one of the library's own threads.
int blocking_call_gate();

// The id prefixes the set-up's router lists serve (an empty prefix serves every id), kept
// so that a call can tell at once that no router will ever answer for an id.
void set_router_prefixes(std::vector<std::string> prefixes);
bool router_serves(const std::string& id);

} // namespace vq_p2p_agent

#endif
