// The C entries of the remote playback: the short records widened to the long one, the
// job made, started, asked for more and stopped.
#include <cstring>
#include "vq_entries/vq_net_start.h"
#include <new>

#include "VQNet.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_entries/start_job.h"
#include "vq_record_play/DevRecordPlay.h"
#include "vq_job/job_thread.h"

namespace {

// The common end of the three start entries, which by now hold a full V2 record.
void* start_record_play(void* connection, const VQNetRecordPlayParamV2& request)
{
    return vqnet::start_connection_job<vqnet::DevRecordPlayWrapper>(connection, request, true);
}

// Works only while the short record has the same layout as the beginning of VQNetRecordPlayParamV2
// and is no larger: its bytes are copied over the front of the long one. A field added to a short
// record has to keep to that.
template <class Short>
void* start_short(void* connection, const Short* param)
{
    if (!param)
        return nullptr;
    VQNetRecordPlayParamV2 request;
    // Fields that the short record does not have reach the job as zero or null, not as stack
    // leftovers.
    std::memset(&request, 0, sizeof request);
    std::memcpy(&request, param, sizeof *param);
    return start_record_play(connection, request);
}

} // namespace

void* VQNetStartRecordPlay(void* connection, const VQNetRecordPlayParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    return start_short(connection, param);
}

void* VQNetStartRecordPlayEx(void* connection, const VQNetRecordPlayParamEx* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    return start_short(connection, param);
}

void* VQNetStartRecordPlayV2(void* connection, const VQNetRecordPlayParamV2* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!param)
        return nullptr;
    return start_record_play(connection, *param);
}

void VQNetStopRecordPlay(void** record_play)
{
    if (!record_play || !*record_play)
        return;
    auto* job = static_cast<vqnet::DevRecordPlayWrapper*>(*record_play);
    // On a refusal the job keeps running and *record_play keeps its value, so the stop can be
    // repeated elsewhere.
    if (vqnet::stop_refused_here(__func__, job))
        return;
    // The job is stopped before its memory goes.
    job->Stop();
    delete job;
    *record_play = nullptr;
}

// Takes the handle itself, not its address as the stop does, because the playback goes on and the
// caller's variable is not changed.
void VQNetReqRecordData(void* record_play)
{
    if (!record_play)
        return;
    static_cast<vqnet::DevRecordPlayWrapper*>(record_play)->RequestMoreData();
}
