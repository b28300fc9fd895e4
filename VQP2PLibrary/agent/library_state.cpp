// Whether the library is set up, and whether a blocking call may wait on this thread.
#include "agent/library_state.h"

#include <atomic>

#include <sys/syscall.h>
#include <unistd.h>

#include "v0/common/io_service_pool.h"
#include "v0/common/timeout_log.h"
#include "v1/common/io_context_pool.h"

#include "vq_p2p_error_code.h"

namespace vq_p2p_agent {

namespace {
// Atomic because the gate reads it without the mutex that init and uninit hold.
std::atomic<bool> g_library_started{false};
} // namespace

void set_library_started(bool started)
{
    // Pairs with the acquire load in library_started: a thread that reads true also sees what
    // set-up wrote before this store.
    g_library_started.store(started, std::memory_order_release);
}

bool library_started()
{
    return g_library_started.load(std::memory_order_acquire);
}

bool on_library_thread()
{
    if (vq_p2p::io_service_pool::instance().running_in_this_thread())
        return true;
    auto& v1_pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance();
    for (std::size_t i = 0; i < vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::kLoops; ++i)
        if (v1_pool.loop(i).running_in_this_thread())
            return true;
    // The watchdog is known by its kernel thread id, so it is compared with gettid; an id of 0
    // matches no thread.
    const long watchdog = vq_p2p::timeout_log::instance().thread_id();
    return watchdog != 0 && watchdog == static_cast<long>(::syscall(SYS_gettid));
}

int blocking_call_gate()
{
    // Asked first, so a stopped library answers without on_library_thread reaching for the pools.
    if (!library_started())
        return vq_p2p_app_stopped;
    if (on_library_thread())
        return vq_p2p_ctx_err;
    return 0;
}

} // namespace vq_p2p_agent
