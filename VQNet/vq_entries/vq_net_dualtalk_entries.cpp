// The C entries of two-way talk: the job made and started, fed with frames, stopped.
#include <new>
#include "vq_entries/vq_net_start.h"

#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_entries/start_job.h"
#include "vq_talk/DevDualtalk.h"
#include "vq_job/job_thread.h"

// Starts a talk job on a connection, passes the caller's frames to it and ends it. The handle is
// the job object itself, so frames may be sent only between a successful start and the stop, which
// deletes the job and clears the caller's pointer.
void* VQNetStartDualtalk(void* connection, const VQNetDualtalkParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!connection || !param)
        return nullptr;
    return vqnet::start_connection_job<vqnet::DevDualtalkWrapper>(connection, param);
}

int VQNetSendDualtalkData(void* talk, const void* frame, unsigned length)
{
    if (!talk)
        return VQNET_REQUEST_FAILED;
    return static_cast<vqnet::DevDualtalkWrapper*>(talk)->SendData(frame, length) ? VQNET_REQUEST_DONE
                                                                                   : VQNET_REQUEST_FAILED;
}

void VQNetStopDualtalk(void** talk)
{
    if (!talk || !*talk)
        return;
    auto* job = static_cast<vqnet::DevDualtalkWrapper*>(*talk);
    // After a refusal the job lives on and the pointer stays set, for a stop from another thread.
    if (vqnet::stop_refused_here(__func__, job))
        return;
    job->Stop();
    delete job;
    *talk = nullptr;
}
