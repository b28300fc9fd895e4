/*
 * Keeps a thread-local pointer to the job whose worker runs on the current thread. The mark's
 * constructor and destructor set and restore it, and a stop reads it, after asking the io context
 * whether this is its thread, to learn whether it would wait where it must not.
 */
#include "vq_job/job_thread.h"

#include <cerrno>

#include "VQNetDevice.h"
#include "vq_common/net_pool.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

// The job whose worker runs on this thread, while it runs.
thread_local const void* t_job = nullptr;

} // namespace

job_thread_mark::job_thread_mark(const void* job) : m_outer(t_job)
{
    t_job = job;
}

job_thread_mark::~job_thread_mark()
{
    t_job = m_outer;
}

bool on_job_thread(const void* job)
{
    // An unmarked thread holds null, so a null `job` must not count as a match.
    return job && t_job == job;
}

const char* waited_library_thread(const void* job, const char* own)
{
    if (net_pool().get_io_context().running_in_this_thread())
        return "the io thread";
    if (!t_job)
        return nullptr;
    if (on_job_thread(job))
        return own ? own : "the job's own thread";
    return "a device job's thread";
}

bool stop_refused_here(const char* entry, const void* job, const char* own)
{
    const char* thread = waited_library_thread(job, own);
    if (!thread)
        return false;
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "%s refused on %s\n", entry, thread);
    errno = static_cast<int>(VQNET_E_STOP_REFUSED);
    return true;
}

} // namespace vqnet
