// How the C entries make a device job on a connection and start it: the job is created
// without throwing and deleted again when its start refuses, so that the caller gets the
// running job or null, never a half-made one.
#pragma once

#include <new>
#include <utility>

#include "vq_conn/DevConnection.h"

namespace vqnet {

// The job of type `Job` on `connection`, started with `args`; null when the connection is
// missing, memory is short or the start refuses.
template <class Job, class... Args>
void* start_connection_job(void* connection, Args&&... args)
{
    if (!connection)
        return nullptr;
    auto* job = new (std::nothrow) Job(static_cast<DevConnection*>(connection));
    if (!job)
        return nullptr;
    if (!job->Start(std::forward<Args>(args)...)) {
        delete job;
        return nullptr;
    }
    return job;
}

} // namespace vqnet
