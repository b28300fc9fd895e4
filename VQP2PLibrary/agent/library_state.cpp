// Whether the library is set up, and whether a blocking call may wait on this thread.
#include "agent/library_state.h"

#include <atomic>

#include "vq_p2p_error_code.h"

namespace vq_p2p_agent {

namespace {
std::atomic<bool> g_library_started{false};
}

void set_library_started(bool started)
{
    g_library_started.store(started, std::memory_order_release);
}

bool library_started()
{
    return g_library_started.load(std::memory_order_acquire);
}

int blocking_call_gate()
{
    if (!library_started())
        return vq_p2p_app_stopped;
    return 0;
}

} // namespace vq_p2p_agent
