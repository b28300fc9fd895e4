// The C entries of the remote upgrade: the short record widened to the long one, the job
// made, started and stopped.
#include <cstring>
#include "vq_entries/vq_net_start.h"
#include <new>

#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_entries/start_job.h"
#include "vq_upgrade/DevRemoteUpgrade.h"
#include "vq_job/job_thread.h"

namespace {

// Both start entries meet here with the long record, so the job knows only one form of request.
void* start_upgrade(void* connection, const VQNetRemoteUpgradeParamEx& param)
{
    return vqnet::start_connection_job<vqnet::DevRemoteUpgrade>(connection, param);
}

} // namespace

void* VQNetStartRemoteUpgrade(void* connection, const VQNetRemoteUpgradeParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    VQNetRemoteUpgradeParamEx wide;
    // Zeroed first, so the fields that only the long record has are zero in the job. The copy
    // relies on the short record matching the front of the long one; a change to either layout
    // must keep that.
    std::memset(&wide, 0, sizeof wide);
    std::memcpy(&wide, param, sizeof *param);
    return start_upgrade(connection, wide);
}

void* VQNetStartRemoteUpgradeEx(void* connection, const VQNetRemoteUpgradeParamEx* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    return start_upgrade(connection, *param);
}

void VQNetStopRemoteUpgrade(void** handle)
{
    if (!handle || !*handle)
        return;
    auto* job = static_cast<vqnet::DevRemoteUpgrade*>(*handle);
    // When refused, the upgrade continues and *handle is kept for a later stop.
    if (vqnet::stop_refused_here(__func__, job))
        return;
    // Stop precedes the delete, and the handle is cleared last, which makes a repeated call
    // harmless.
    job->Stop();
    delete job;
    *handle = nullptr;
}
