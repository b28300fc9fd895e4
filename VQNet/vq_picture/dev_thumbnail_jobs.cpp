/*
 * Fetches thumbnail pictures from a device and stores them as .jpg or .png files, for recordings
 * and for channels. Both jobs keep the request list as fixed-size slots and count the answered
 * entries, so that Body() can ask for the rest only. Step() feeds received packs to a
 * thumbnail_answer and takes the entries it completes. The recording job passes them through a
 * mutex-guarded queue to a second worker that writes files and calls back; the channel job does
 * both inside Step(). Finish() leads to the callback with a null result that marks the end.
 */
#include "vq_picture/dev_thumbnail_jobs.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "jw_task.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_media_pack.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/GetPrivateKey.h"
#include "vq_picture/thumbnail_answer.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

constexpr int kOneMiB = 1 << 20;

} // namespace

bool write_picture_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    // fclose() flushes buffered bytes, so a full disk may show up only here. It is tested first so
    // that the file is closed even after a short write.
    if (std::fclose(f) != 0 || !written) {
        std::remove(path.c_str());
        return false;
    }
    return true;
}

bool copy_entries(const void* list, int count, std::size_t slot, bool set_size, std::vector<std::uint8_t>& out)
{
    const auto* src = static_cast<const std::uint8_t*>(list);
    // This one size is the stride of the whole list, and it is read before count is tested, so
    // list must hold 4 readable bytes even for a count of 0.
    const std::size_t size = load_u32(src);
    if (size < 4 || size > slot || count <= 0)
        return false;
    // The zero fill gives defined content to the tail of a slot when the caller's entries are
    // shorter. With slot 76 and size 60, entry 1 is read at offset 60 and written at 76, and bytes
    // 136 to 151 stay zero.
    out.assign(slot * static_cast<std::size_t>(count), 0);
    if (size == slot) {
        std::memcpy(out.data(), src, out.size());
        return true;
    }
    for (int i = 0; i < count; ++i) {
        std::uint8_t* dst = out.data() + slot * static_cast<std::size_t>(i);
        std::memcpy(dst, src + size * static_cast<std::size_t>(i), size);
        // The copied entry still starts with the caller's shorter size; set_size makes it describe
        // the slot instead.
        if (set_size)
            store_u32(dst, static_cast<std::uint32_t>(slot));
    }
    return true;
}

// ---- thumbnails of recordings ----

CThumbnailsConn::CThumbnailsConn(DevConnection* conn, const VQNetPlaybackThumbnailsParam& request,
                                 std::vector<std::uint8_t> slots, std::string folder)
    : DevSocketJob(conn, {"thumbnail", 811, 5, 5, kOneMiB, 3}), m_callback(request.callback), m_user(request.user_data),
      m_slots(std::move(slots)), m_count(static_cast<int>(m_slots.size() / kSlot)), m_folder(std::move(folder))
{
}

CThumbnailsConn::~CThumbnailsConn()
{
    // The decode worker holds a plain pointer to this object, so it has to end before the members
    // go.
    CThumbnailsConn::Stop();
}

bool CThumbnailsConn::Start()
{
    // Set before the worker is queued, because Decode() leaves its loop as soon as it finds the
    // flag false.
    m_decodeRunning = true;
    if (jw_task_add(&CThumbnailsConn::DecodeFun, this) != 0) {
        m_decodeRunning = false;
        return false;
    }
    // From here on Stop() has a worker to wait for. Without this flag, a stop after a failed
    // jw_task_add() would wait forever for m_decodeDone.
    m_decodeQueued = true;
    if (!DevSocketJob::Start()) {
        CThumbnailsConn::Stop();
        return false;
    }
    return true;
}

void CThumbnailsConn::Stop()
{
    DevSocketJob::Stop();
    if (!m_decodeQueued)
        return;
    // The flag changes under the queue mutex so that Decode() cannot miss the wake-up between its
    // test and its sleep. Entries still queued are dropped without a callback. The decode worker
    // must not get here itself, since it would wait for its own end.
    std::unique_lock<std::mutex> lock(m_queueMutex);
    m_decodeRunning = false;
    m_queueCv.notify_all();
    m_queueCv.wait(lock, [&] { return m_decodeDone; });
    m_decodeQueued = false;
}

std::vector<std::uint8_t> CThumbnailsConn::Body()
{
    std::printf("[thumbnail] answered %d of %d\n", m_answered, m_count);
    std::fflush(stdout);
    // With five entries of 76 bytes and two answered, the copy starts at byte 152 and holds the
    // last three.
    return std::vector<std::uint8_t>(m_slots.begin() + static_cast<std::ptrdiff_t>(kSlot * m_answered), m_slots.end());
}

void CThumbnailsConn::Queue(std::unique_ptr<entry> e)
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(std::move(e));
    m_queueCv.notify_all();
}

void CThumbnailsConn::Step(MsgBuf&)
{
    // Local to the call, so a waiting record or half-joined frame does not carry over into the
    // next one.
    thumbnail_answer answer(thumbnail_answer::kind::playback);
    PackBuf pack;
    std::vector<thumbnail_answer_entry> answered;
    while (running() && m_conn->login_event.WaitEvent(0) == 1) {
        if (!socket().RecvPack(pack))
            return;
        const bool end = answer.on_pack(pack, answered);
        for (thumbnail_answer_entry& a : answered) {
            std::printf("[thumbnail] entry %d answered\n", m_answered);
            auto e = std::make_unique<entry>();
            e->response = std::move(a.response);
            e->frame = std::move(a.frame);
            Queue(std::move(e));
            // Counted when queued, not when written, so a picture that cannot be saved is not
            // requested again. Body() uses the count as an offset, which relies on answers coming
            // in list order.
            ++m_answered;
        }
        answered.clear();
        if (end)
            return;
    }
}

void CThumbnailsConn::Finish()
{
    // The null entry queues behind the answered ones, so the end callback comes after the last
    // result.
    Queue(nullptr);
}

long CThumbnailsConn::DecodeFun(void* job)
{
    // Known on this thread as the socket job its handle holds.
    const job_thread_mark mark(static_cast<const DevSocketJob*>(static_cast<CThumbnailsConn*>(job)));
    static_cast<CThumbnailsConn*>(job)->Decode();
    return 0;
}

void CThumbnailsConn::Decode()
{
    bool end = false;
    while (!end) {
        std::unique_ptr<entry> e;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueCv.wait(lock, [&] { return !m_decodeRunning || !m_queue.empty(); });
            // Tested before the queue is touched, because a stop can wake the worker while the
            // queue is empty.
            if (!m_decodeRunning)
                break;
            e = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (!e) {
            m_callback(nullptr, m_user);
            end = true;
            continue;
        }
        // The pointers in r lead into e and path, which end with this pass of the loop, so the
        // callback must copy what it wants to keep.
        VQNetThumbnailResult r;
        std::memset(&r, 0, sizeof r);
        r.response = e->response.data();
        std::string path;
        if (e->frame.empty()) {
            r.status = kThumbnailNoPicture;
        } else {
            r.frame = e->frame.data();
            // The record is padded to 140 bytes, so this index exists even when the device sent a
            // shorter one.
            const std::uint8_t kind = e->response[8];
            if (kind == 1 || kind == 2) {
                char name[64];
                // fetch_add() returns the value before the increase: a counter at 41 and kind 2
                // give "/41.png".
                std::snprintf(name, sizeof name, "/%u%s", GetPrivateKey::counter().fetch_add(1),
                              kind == 2 ? ".png" : ".jpg");
                path = m_folder + name;
                // The subtraction cannot wrap, since a frame that is not empty comes from
                // on_pack() with its whole header.
                if (write_picture_file(path, e->frame.data() + kFrameHeadSize, e->frame.size() - kFrameHeadSize)) {
                    r.status = kind == 2 ? kThumbnailPng : kThumbnailJpeg;
                    r.path = path.c_str();
                } else {
                    r.status = kThumbnailNotWritten;
                }
            } else {
                r.status = kThumbnailUnknownKind; // a kind this library does not know, 0 among them
            }
        }
        m_callback(&r, m_user);
    }
    // Notifying with the mutex held keeps Stop() from returning, and the object from being
    // destroyed, before this thread has finished with the condition variable.
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_decodeDone = true;
    m_queueCv.notify_all();
}

// ---- current pictures of channels ----

CChannelThumbnailsConn::CChannelThumbnailsConn(DevConnection* conn, const VQNetChannelThumbnailsParam& request,
                                               std::vector<std::uint8_t> slots, std::string folder)
    : DevSocketJob(conn, {"channel_thumbnail", 812, 5, 5, kOneMiB, 3}), m_callback(request.callback),
      m_user(request.user_data), m_slots(std::move(slots)), m_count(static_cast<int>(m_slots.size() / kSlot)),
      m_folder(std::move(folder))
{
}

std::vector<std::uint8_t> CChannelThumbnailsConn::Body()
{
    std::printf("======send :%d\n", m_answered);
    std::fflush(stdout);
    return std::vector<std::uint8_t>(m_slots.begin() + static_cast<std::ptrdiff_t>(kSlot * m_answered), m_slots.end());
}

void CChannelThumbnailsConn::Report(const std::uint8_t* response, int status, const char* path)
{
    if (!m_callback)
        return;
    VQNetChannelThumbnailResult r;
    std::memset(&r, 0, sizeof r);
    r.response = response;
    r.status = status;
    r.path = path;
    m_callback(&r, m_user);
}

void CChannelThumbnailsConn::Step(MsgBuf&)
{
    thumbnail_answer answer(thumbnail_answer::kind::channel);
    PackBuf pack;
    std::vector<thumbnail_answer_entry> answered;
    while (running() && m_conn->login_event.WaitEvent(0) == 1) {
        if (!socket().RecvPack(pack))
            return;
        const bool end = answer.on_pack(pack, answered);
        for (thumbnail_answer_entry& a : answered) {
            std::printf("======recv :%d\n", m_answered);
            if (a.frame.empty()) {
                Report(a.response.data(), kThumbnailNoPicture, nullptr);
            } else {
                // Any value but 2 is saved as .jpg; there is no unknown-kind result as in the
                // recording job.
                const bool png = a.response[17] == 2;
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                char name[64];
                std::snprintf(name, sizeof name, "/%lld", ms);
                const char* ext = png ? ".png" : ".jpg";
                // The extension stays apart while a free name is sought. If "/1000.jpg" and
                // "/1000_1.jpg" exist, the result is "/1000_2.jpg"; each try starts again from
                // m_folder, so suffixes do not pile up.
                std::string path = m_folder + name;
                // A picture of the same millisecond never overwrites an earlier one.
                for (int n = 1; ::access((path + ext).c_str(), F_OK) == 0; ++n)
                    path = m_folder + name + "_" + std::to_string(n);
                path += ext;
                const bool written =
                    write_picture_file(path, a.frame.data() + kFrameHeadSize, a.frame.size() - kFrameHeadSize);
                Report(a.response.data(), written ? (png ? kThumbnailPng : kThumbnailJpeg) : kThumbnailNotWritten, written ? path.c_str() : nullptr);
            }
            ++m_answered;
        }
        answered.clear();
        if (end) {
            std::printf("======recv file end\n");
            // Reached only when the device ended its answer, even if that covered fewer entries
            // than asked. A failed receive returns without this call.
            NoMoreAttempts();
            return;
        }
    }
}

void CChannelThumbnailsConn::Finish()
{
    // Step() has already reported its results directly, so no queue has to drain before the end
    // call.
    if (m_callback)
        m_callback(nullptr, m_user);
}

} // namespace vqnet
