// The C entries of the timing, asynchronous capture and device picture jobs.
#include <cstring>
#include <memory>
#include <new>

#include "VQNet.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/dev_picture_jobs.h"

namespace {

// A job joined to its connection's registry, so that stopping the connection stops it.
struct job_handle {
    // The registry entry's hook below keeps only a raw pointer to this job, so the entry has to be
    // stopped before the job is freed.
    std::unique_ptr<vqnet::DevSocketJob> job;
    std::shared_ptr<vqnet::dev_job_entry> entry;
};

// Takes ownership of `made`, which may be null after a failed nothrow allocation, and returns null
// for that as for a worker that could not be queued.
void* start(void* connection, vqnet::DevSocketJob* made)
{
    std::unique_ptr<vqnet::DevSocketJob> job(made);
    if (!job || !job->Start())
        return nullptr;
    std::unique_ptr<job_handle> h(new (std::nothrow) job_handle());
    if (!h) {
        // The worker already runs on the job here, and Stop waits for its end before the
        // unique_ptr frees it.
        job->Stop();
        return nullptr;
    }
    vqnet::DevSocketJob* raw = job.get();
    h->job = std::move(job);
    h->entry = static_cast<vqnet::DevConnection*>(connection)->jobs.join([raw] { raw->Stop(); });
    return h.release();
}

// Clears the caller's pointer, so a second call with the same variable does nothing.
void stop(void** handle)
{
    if (!handle || !*handle)
        return;
    auto* h = static_cast<job_handle*>(*handle);
    // If the job's Stop has already completed through the connection, running it again returns at
    // once because m_queued is false.
    h->entry->stop();
    delete h;
    *handle = nullptr;
}

} // namespace

void* VQNetStartTiming(void* connection, const VQNetTimingParam* param)
{
    if (!connection || !param)
        return nullptr;
    return start(connection, new (std::nothrow) vqnet::CTimingConn(static_cast<vqnet::DevConnection*>(connection),
                                                                   *param));
}

void VQNetStopTiming(void** timing)
{
    stop(timing);
}

void* VQNetAsyncCapture(void* connection, const QZKNetDevCaptureParam* param)
{
    if (!connection || !param)
        return nullptr;
    return start(connection, new (std::nothrow) vqnet::CAsyncDeviceCapture(
                                 static_cast<vqnet::DevConnection*>(connection), *param));
}

void VQNetStopCapture(void** capture)
{
    stop(capture);
}

// With kMaxBody at 64, a block whose leading length says 64 is accepted and one that says 65 gives
// null.
void* VQNetStartGetPicture(void* connection, const VQNetGetPictureParam* param)
{
    if (!connection || !param)
        return nullptr;
    // A body longer than the request can carry is refused, not cut.
    if (param->body && vqnet::load_u32(static_cast<const std::uint8_t*>(param->body)) >
                           vqnet::GetDevicePicture::kMaxBody)
        return nullptr;
    return start(connection, new (std::nothrow) vqnet::GetDevicePicture(
                                 static_cast<vqnet::DevConnection*>(connection), *param));
}

void VQNetStopGetPicture(void** picture)
{
    stop(picture);
}
