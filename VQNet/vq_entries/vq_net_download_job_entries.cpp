// The C entries of the record download job: the handle that keeps the caller's request
// (copied), the position of a paused job and the job itself.
#include <openssl/crypto.h>
#include "vq_entries/vq_net_start.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "VQNet.h"
#include "vq_common/net_pool.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_conn/DevConnection.h"
#include "vq_download/DevDownloadRecord.h"
#include "vq_job/job_thread.h"

namespace {

using vqnet::download_entry;
using vqnet::download_request;
using vqnet::store_u32;

// Runs record downloads behind an opaque handle that can be paused, resumed and stopped. A start
// entry checks its parameters, copies them into a download_request and gives it to start(), which
// builds the handle, launches the job and joins the connection's job list. Pause destroys the job
// but keeps request and state, so resume can build a new job from them. Stop ends the list entry
// first and frees the handle after it. The handle's mutex guards changes of the job, and the
// thread checks run before it is taken.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kBackupSize = 512;
constexpr std::size_t kTimePathSize = 256;

// The connection is borrowed, never deleted here. The job is declared after request and state, so
// it is destroyed before them; it works on state through a pointer.
struct download_handle {
    vqnet::DevConnection* conn = nullptr;
    download_request request;
    vqnet::download_position state;
    std::mutex mutex;
    std::unique_ptr<vqnet::DevDownloadRecordImpl> job;
    std::shared_ptr<vqnet::dev_job_entry> entry;

    ~download_handle()
    {
        // The record-file password leaves no copy behind.
        if (!request.password.empty())
            OPENSSL_cleanse(&request.password[0], request.password.size());
    }

    // Under the mutex: the job ended, the file a pause left closed.
    void end_job()
    {
        // After a pause the job is already empty, and only the release of state below is left to
        // do.
        if (job) {
            job->Stop(false);
            job.reset();
        }
        // Comes after the job is gone, because the job was given a pointer to state.
        state.release();
    }

    // The caller holds the mutex. A failed allocation and a failed Start both leave job empty, so
    // a later resume may try again with the same request and state.
    bool start_job(bool resume)
    {
        job.reset(new (std::nothrow) vqnet::DevDownloadRecordImpl(conn, request, &state, resume));
        if (job && job->Start())
            return true;
        job.reset();
        return false;
    }
};

bool text_in(const char* text, std::size_t size)
{
    // A terminator must lie within size bytes, so that later reading the field as a C string stays
    // inside it: 256 characters without a zero in a 256-byte field are refused.
    return std::memchr(text, 0, size) != nullptr;
}

void common(download_request& r, VQNetDownloadMessageCallback message, VQNetDownloadStatusCallback status,
            VQNetDownloadDataCallback data, void* user, int max_mib, const void* backup, std::uint32_t header_value,
            const char* password, const char* exe_name)
{
    r.message = message;
    r.status = status;
    r.data = data;
    r.user = user;
    // Zero or a negative number means no limit, stored as the largest 64-bit value. The widening
    // comes before the product, so 4096 MiB gives 4294967296 and does not overflow 32 bits.
    r.max_file_bytes = max_mib > 0 ? static_cast<std::uint64_t>(max_mib) * kMiB : ~std::uint64_t{0};
    r.max_file_mib = max_mib;
    // When given, backup must have 512 readable bytes, whatever part of them is in use.
    if (backup) {
        const auto* b = static_cast<const std::uint8_t*>(backup);
        r.backup.assign(b, b + kBackupSize);
    }
    r.header_value = header_value;
    // A null pointer becomes an empty string, since a std::string must not be assigned from null.
    r.password = password ? password : "";
    r.exe_name = exe_name ? exe_name : "";
}

void* start(void* connection, download_request&& request)
{
    auto* conn = static_cast<vqnet::DevConnection*>(connection);
    std::unique_ptr<download_handle> h(new (std::nothrow) download_handle());
    if (!h)
        return nullptr;
    h->conn = conn;
    h->request = std::move(request);
    // Held until entry is set, so an ending that comes through the connection waits for this
    // function. Declared after h, it is released before a failed start deletes the handle.
    std::lock_guard<std::mutex> lock(h->mutex);
    if (!h->start_job(false))
        return nullptr;
    download_handle* raw = h.get();
    // The action holds a bare pointer to the handle, so the entry must be stopped before the
    // handle is deleted.
    h->entry = conn->jobs.join([raw] {
        std::lock_guard<std::mutex> inner(raw->mutex);
        raw->end_job();
    });
    return h.release();
}

constexpr char kOwnThread[] = "the download's own thread";

// On the job's own thread (its messages come there, 290 among them) a resume would take
// the handle's lock, which a stop or pause on another thread holds while it waits for it:
// refused there.
bool refused_on_own_thread(const char* entry, const download_handle& h)
{
    // The key is the address of state, which start_job passes to each job; it stays the same
    // across resumes, while the job object changes.
    if (!vqnet::on_job_thread(&h.state))
        return false;
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "%s refused on %s\n", entry, kOwnThread);
    return true;
}

// A stop or pause waits for the job's worker, which on the HTTP road waits for the io
// thread to close its stream client (that road's 294 and 295 come on it): refused there,
// on the job's own thread and on any other job's (two downloads that stop each other
// from their messages would wait for each other).
bool refused_on_waited_thread(const char* entry, const download_handle& h)
{
    return vqnet::stop_refused_here(entry, &h.state, kOwnThread);
}

} // namespace

void* VQNetStartDownloadByFile(void* connection, const VQNetDownloadByFileParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    // The kind is checked here because it indexes kSizes below; slot 0 is only a filler.
    if (!connection || !param || !param->entries || !param->record_infos || param->count <= 0 ||
        param->entry_kind < 1 || param->entry_kind > 3)
        return nullptr;
    static const std::size_t kSizes[] = {0, 56, 76, 84};
    // Both the stride in the caller's array and the number of bytes copied: with kind 2 the third
    // entry starts at 2 * 76 = 152.
    const std::size_t size = kSizes[param->entry_kind];
    download_request r;
    r.kind = param->entry_kind;
    r.channel = param->channel;
    r.stream_type = param->stream_type;
    const auto* entries = static_cast<const std::uint8_t*>(param->entries);
    const auto* infos = static_cast<const char*>(param->record_infos);
    for (int i = 0; i < param->count; ++i) {
        const char* info = infos + static_cast<std::size_t>(i) * VQNET_RECORD_INFO_SIZE;
        // A path the info cannot hold is refused, never cut.
        if (!text_in(info, VQNET_RECORD_INFO_SIZE))
            return nullptr;
        download_entry e;
        std::memcpy(e.bytes.data(), entries + static_cast<std::size_t>(i) * size, size);
        e.path = info;
        r.entries.push_back(std::move(e));
    }
    common(r, param->message_callback, param->status_callback, param->data_callback, param->user_data,
           param->max_file_mib, param->backup_info, param->header_value, param->password, param->exe_name);
    r.extra_json = param->extra_json ? param->extra_json : "";
    return start(connection, std::move(r));
}

void* VQNetStartDownloadByTime(void* connection, const VQNetDownloadByTimeParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (!connection || !param || !text_in(param->path, kTimePathSize) || param->path[0] == 0)
        return nullptr;
    download_request r;
    r.by_time = true;
    // The pointer alone decides: an empty but non-null record_type_arr still gives kind 3.
    r.kind = param->record_type_arr ? 3 : 2;
    r.channel = param->channel;
    r.stream_type = param->stream_type;
    download_entry e;
    std::uint8_t* b = e.bytes.data();
    // A single 76-byte entry is built by hand, the size kSizes gives for kind 2; kind 3 uses this
    // same layout here.
    store_u32(b, 76);
    std::memcpy(b + 4, &param->begin_time, 8);
    std::memcpy(b + 12, &param->end_time, 8);
    store_u32(b + 20, param->record_type);
    store_u32(b + 24, 0);
    store_u32(b + 28, 0xFFFFFFFFu);
    store_u32(b + 32, 0xFFFFFFFFu);
    // The four values land at offsets 48, 52, 56 and 60.
    for (int i = 0; i < 4; ++i)
        store_u32(b + 48 + 4 * i, param->extended_types[i]);
    e.path = param->path;
    r.entries.push_back(std::move(e));
    const std::int64_t begin = vqnet::convert_utc_to_seconds(param->begin_time);
    const std::int64_t end = vqnet::convert_utc_to_seconds(param->end_time);
    r.range_seconds = end - begin;
    // Five seconds past the end, in microseconds: end 100 gives 105000000. A sum of zero or less
    // gives 0 instead of wrapping to a huge unsigned number.
    r.end_limit_us = end + 5 > 0 ? static_cast<std::uint64_t>(end + 5) * 1000000u : 0;
    r.file_count = param->file_count;
    for (int i = 0; i < 4; ++i)
        r.extended_types[i] = param->extended_types[i];
    r.record_type_arr = param->record_type_arr ? param->record_type_arr : "";
    r.extra_json = param->extra_json ? param->extra_json : "";
    r.expected_size = param->expected_size;
    common(r, param->message_callback, param->status_callback, param->data_callback, param->user_data,
           param->max_file_mib, param->backup_info, param->header_value, param->password, param->exe_name);
    return start(connection, std::move(r));
}

void VQNetStopDownloadFile(void** download)
{
    if (!download || !*download)
        return;
    auto* h = static_cast<download_handle*>(*download);
    // A refused stop leaves the handle and the caller's pointer as they were, so the call must be
    // repeated from another thread.
    if (refused_on_waited_thread(__func__, *h))
        return;
    // The mutex is not taken here, because the ending action given to the job list locks it
    // itself.
    h->entry->stop();
    delete h;
    *download = nullptr;
}

int VQNetPauseDownloadFile(void* download)
{
    if (!download)
        return 0;
    auto* h = static_cast<download_handle*>(download);
    if (refused_on_waited_thread(__func__, *h))
        return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    // Returns 0 if the download is already paused or its entry was stopped.
    if (!h->job || h->entry->stopped())
        return 0;
    // Unlike end_job, this keeps state unreleased, so the position survives for a resume.
    h->job->Stop(true);
    h->job.reset();
    return 1;
}

int VQNetResumeDownloadFile(void* download)
{
    if (!download)
        return 0;
    auto* h = static_cast<download_handle*>(download);
    if (refused_on_own_thread(__func__, *h))
        return 0;
    std::lock_guard<std::mutex> lock(h->mutex);
    // A job still in place means there was no pause, and a stopped entry must not get a new job.
    if (h->job || h->entry->stopped())
        return 0;
    return h->start_job(true) ? 1 : 0;
}
