// Whether the library is set up, and whether a blocking call of the C interface may wait
// here: the io threads that complete its work run only between set-up and tear-down, and a
// call made on one of them would wait for itself.
#ifndef VQ_P2P_AGENT_LIBRARY_STATE_H
#define VQ_P2P_AGENT_LIBRARY_STATE_H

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

} // namespace vq_p2p_agent

#endif
