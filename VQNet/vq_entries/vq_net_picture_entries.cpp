// The C entries of the timing, asynchronous capture and device picture jobs.
#include <cstring>
#include "vq_entries/vq_net_start.h"
#include <memory>
#include <new>

#include "VQNet.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevConnection.h"
#include "vq_picture/dev_picture_jobs.h"
#include "vq_picture/dev_thumbnail_jobs.h"
#include "vq_job/job_thread.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

// A job joined to its connection's registry, so that stopping the connection stops it.
struct job_handle {
    // The handle owns the job, so the raw pointer given to the registry in start stays good as
    // long as the handle lives.
    std::unique_ptr<vqnet::DevSocketJob> job;
    // Declared after job and therefore destroyed before it: the handle lets go of its registry
    // entry while the job still exists.
    std::shared_ptr<vqnet::dev_job_entry> entry;
};

// Takes ownership of `made`, which may be null when the caller's nothrow new failed; both that and
// a failed Start end in a null handle. The connection must already be checked, since it is
// dereferenced here without a test.
void* start(void* connection, vqnet::DevSocketJob* made)
{
    std::unique_ptr<vqnet::DevSocketJob> job(made);
    if (!job || !job->Start())
        return nullptr;
    std::unique_ptr<job_handle> h(new (std::nothrow) job_handle());
    // The job already runs at this point, so it has to be stopped before the unique_ptr destroys
    // it on return.
    if (!h) {
        job->Stop();
        return nullptr;
    }
    // Taken before the move below, after which job.get() would give null and the registry callback
    // would have nothing to stop.
    vqnet::DevSocketJob* raw = job.get();
    h->job = std::move(job);
    h->entry = static_cast<vqnet::DevConnection*>(connection)->jobs.join([raw] { raw->Stop(); });
    return h.release();
}

// Ends a job made by start and sets the caller's handle to null, so a second call with the same
// variable does nothing. `entry` is the name of the C entry, handed to the refusal check.
void stop(void** handle, const char* entry)
{
    if (!handle || !*handle)
        return;
    auto* h = static_cast<job_handle*>(*handle);
    // A refused stop leaves *handle as it was; the job goes on and the caller still has to stop it
    // later.
    if (vqnet::stop_refused_here(entry, h->job.get()))
        return;
    // The stop goes through the registry entry rather than straight to the job. The delete must
    // follow it, because the callback joined in start uses the raw job pointer.
    h->entry->stop();
    delete h;
    *handle = nullptr;
}

// Counts the terminating zero, so the longest accepted folder text has 255 characters.
constexpr std::size_t kFolderMax = 256;

// The output folder, made with every missing component (mode 0777); empty when there is
// none, it is too long for the request or it cannot be made.
std::string output_folder(const char* folder)
{
    if (!folder || !std::memchr(folder, 0, kFolderMax) || folder[0] == 0)
        return std::string();
    std::string path = folder;
    // Trailing slashes go first, so "/a/b//" is handled as "/a/b"; the size test keeps a lone "/"
    // from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // Each slash, and the end of the text, closes one more prefix to create. For "/a/b" that is i
    // = 2 with "/a" and i = 4 with "/a/b"; starting at 1 keeps the leading slash from giving an
    // empty prefix.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        const std::string part = path.substr(0, i);
        // EEXIST is the normal case for the upper folders, but it is also reported when a plain
        // file has that name, hence the stat below.
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return std::string();
    }
    struct stat st{};
    // stat follows links, so a link to a folder is accepted as the output folder while a plain
    // file is not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    return path;
}

} // namespace

void* VQNetStartGetPlaybackThumbnails(void* connection, const VQNetPlaybackThumbnailsParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    // The reports need both the callback and its user data.
    if (!connection || !param || !param->list || param->count <= 0 || !param->callback || !param->user_data)
        return nullptr;
    std::vector<std::uint8_t> slots;
    // The list is checked and copied before the folder is touched, so a bad list creates no
    // folders on disk.
    if (!vqnet::copy_entries(param->list, param->count, vqnet::CThumbnailsConn::kSlot, true, slots))
        return nullptr;
    const std::string folder = output_folder(param->folder);
    if (folder.empty())
        return nullptr;
    // A null from the nothrow new is passed on as it is; start turns it into a null handle.
    return start(connection, new (std::nothrow) vqnet::CThumbnailsConn(static_cast<vqnet::DevConnection*>(connection),
                                                                       *param, std::move(slots), folder));
}

void VQNetStopGetPlaybackThumbnails(void** thumbnails)
{
    stop(thumbnails, __func__);
}

void* VQNetStartGetChannelThumbnails(void* connection, const VQNetChannelThumbnailsParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    // No callback is demanded here, unlike the playback thumbnails.
    if (!connection || !param || !param->list || param->count <= 0)
        return nullptr;
    std::vector<std::uint8_t> slots;
    if (!vqnet::copy_entries(param->list, param->count, vqnet::CChannelThumbnailsConn::kSlot, false, slots))
        return nullptr;
    const std::string folder = output_folder(param->folder);
    if (folder.empty())
        return nullptr;
    return start(connection, new (std::nothrow) vqnet::CChannelThumbnailsConn(
                                 static_cast<vqnet::DevConnection*>(connection), *param, std::move(slots), folder));
}

void VQNetStopGetChannelThumbnails(void** thumbnails)
{
    stop(thumbnails, __func__);
}

void* VQNetStartTiming(void* connection, const VQNetTimingParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!connection || !param)
        return nullptr;
    return start(connection, new (std::nothrow) vqnet::CTimingConn(static_cast<vqnet::DevConnection*>(connection),
                                                                   *param));
}

void VQNetStopTiming(void** timing)
{
    stop(timing, __func__);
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
    stop(capture, __func__);
}

void* VQNetStartGetPicture(void* connection, const VQNetGetPictureParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    // The body is optional. When present, its first four bytes are read as its length, so it must
    // have at least those; a length equal to kMaxBody still passes.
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
    stop(picture, __func__);
}
