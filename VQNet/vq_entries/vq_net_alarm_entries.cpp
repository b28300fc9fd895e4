// The C entries of the alarm poller and of the alarm-parameter channel: the jobs made and
// started, fed with texts, stopped.
#include <new>
#include "vq_entries/vq_net_start.h"

#include "VQNet.h"
#include "vq_alarm/CAlarmParamInfo.h"
#include "vq_alarm/CAlarmRequestInfo.h"
#include "vq_conn/DevConnection.h"
#include "vq_entries/start_job.h"
#include "vq_job/job_thread.h"

// The alarm poller and the alarm-parameter channel each reach the caller as a void* that owns one
// job on an existing connection. A start entry runs the refusal check, tests its arguments and
// returns either a job or null. A stop entry takes the address of the handle and sets it to null,
// so a second stop through the same variable does nothing.
void* VQNetStartAlarmRequestInfo(void* connection, const AlarmRequestInfo* info)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!connection || !info)
        return nullptr;
    // No exception may leave a C entry, so one thrown here comes out as null.
    try {
        auto* poller = new vqnet::CAlarmRequestInfoWrapper(static_cast<vqnet::DevConnection*>(connection));
        poller->Start(*info);
        return poller;
    } catch (...) {
        return nullptr;
    }
}

void VQNetStopAlarmRequestInfo(void** handle)
{
    if (!handle || !*handle)
        return;
    auto* poller = static_cast<vqnet::CAlarmRequestInfoWrapper*>(*handle);
    // Tested before Stop, so a refused call leaves job and handle untouched and the caller still
    // owns them.
    if (vqnet::stop_refused_here(__func__))
        return;
    poller->Stop();
    delete poller;
    *handle = nullptr;
}

void* VQNetStartAlarmParamInfo(void* connection, const VQNetAlarmParamInfoParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!connection || !param || !param->data_callback)
        return nullptr;
    return vqnet::start_connection_job<vqnet::CAlarmParamInfo>(connection, *param);
}

int VQNetSendAlarmParamJson(void* handle, const VQNetAlarmParamJson* info)
{
    if (!handle || !info || !info->param || info->param_size <= 0)
        return VQNET_REQUEST_FAILED;
    // The cast follows the sign check: a size of -1 would become a huge length.
    return static_cast<vqnet::CAlarmParamInfo*>(handle)->SendAlarmParamJson(
               info->param, static_cast<std::size_t>(info->param_size))
               ? VQNET_REQUEST_DONE
               : VQNET_REQUEST_FAILED;
}

void VQNetStopAlarmParamInfo(void** handle)
{
    if (!handle || !*handle)
        return;
    auto* job = static_cast<vqnet::CAlarmParamInfo*>(*handle);
    if (vqnet::stop_refused_here(__func__, job))
        return;
    job->Stop();
    delete job;
    *handle = nullptr;
}
