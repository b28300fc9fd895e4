/*
 * Serves still-picture requests from a queue on one worker task. Callers push times and set
 * m_workEvent; the worker pops them in order, seeks and decodes under m_fileLock, and calls the
 * capture callback on its own thread. Start and stop go through m_bStarted, which the worker
 * polls, and m_doneEvent, which it sets as its last act. The source, the queue, the callback
 * settings and the started flag each have their own lock, so requests can be queued while a
 * picture is being decoded.
 */
#include "thumbnail/LocalFileThumbnail.h"

#include <new>

#include "core/TaskRunner.h"
#include "thumbnail/ThumbnailCapture.h"

CLocalFileThumbnail::CLocalFileThumbnail()
{
    m_nKind = VQPLAY_KIND_THUMBNAIL;
}

CLocalFileThumbnail::~CLocalFileThumbnail()
{
    // The worker holds a plain pointer to this object, so it must have ended before the file is
    // closed and the members go.
    StopPlay();
    ClosePlayFile();
}

bool CLocalFileThumbnail::Running()
{
    vq_mutex_guard lock(m_queueLock);
    return m_bStarted;
}

size_t CLocalFileThumbnail::PendingRequests()
{
    vq_mutex_guard lock(m_requestLock);
    return m_requests.size();
}

// Callers hold m_fileLock. The buffer is made once and survives ClosePlayFile; if it can't be
// made, the source is closed again so that a failed open leaves no file open.
int CLocalFileThumbnail::AfterOpen(int rc)
{
    if (rc != 0)
        return rc;
    if (!m_frameBuffer) {
        m_frameBuffer.reset(new (std::nothrow) uint8_t[kFrameBufferBytes]);
        if (!m_frameBuffer) {
            m_source.Close();
            return -1;
        }
    }
    return 0;
}

int CLocalFileThumbnail::OpenPlayFile(const char* path, const char* password)
{
    vq_mutex_guard lock(m_fileLock);
    return AfterOpen(m_source.Open(path, password, 0));
}

int CLocalFileThumbnail::ClosePlayFile()
{
    vq_mutex_guard lock(m_fileLock);
    m_source.Close();
    return 0;
}

int CLocalFileThumbnail::OpenList(std::vector<VQPlayFileListEntryV1> entries)
{
    vq_mutex_guard lock(m_fileLock);
    m_source.SetList(std::move(entries));
    return AfterOpen(m_source.OpenFrom(0));
}

int CLocalFileThumbnail::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param)
{
    std::vector<VQPlayFileListEntryV1> entries;
    // A rejected list returns before OpenList, so the current source stays as it was.
    if (!vq::RecordSource::EntriesOf(param, entries))
        return -1;
    return OpenList(std::move(entries));
}

int CLocalFileThumbnail::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param)
{
    std::vector<VQPlayFileListEntryV1> entries;
    if (!vq::RecordSource::EntriesOf(param, entries))
        return -1;
    return OpenList(std::move(entries));
}

int CLocalFileThumbnail::OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count)
{
    std::vector<VQPlayFileListEntryV1> list;
    if (!vq::RecordSource::EntriesOf(entries, count, list))
        return -1;
    return OpenList(std::move(list));
}

int CLocalFileThumbnail::SetCapturePictureCallback(VQPlayCaptureCallback callback, void* user, int format)
{
    // The worker copies these three once when it starts, so a change made while running takes
    // effect at the next StartPlay.
    vq_mutex_guard lock(m_captureLock);
    m_captureCallback = callback;
    m_captureUser = user;
    m_captureFormat = format;
    return 0;
}

int CLocalFileThumbnail::StartPlay()
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (m_bStarted)
            return 0;
        // Set before posting: a worker that started first would see Running() false and leave at
        // once. A failed post takes it back.
        m_bStarted = true;
    }
    m_doneEvent.ResetEvent();
    if (vq::DefaultTaskRunner().Post(&CLocalFileThumbnail::ReadFrameWorkItem, this) != 0) {
        vq_mutex_guard lock(m_queueLock);
        m_bStarted = false;
        return -1;
    }
    // Requests made while stopped are served now.
    if (PendingRequests() != 0)
        m_workEvent.SetEvent();
    return 0;
}

// Must not be called from the capture callback: that runs on the worker, which would then wait for
// itself. Requests not yet popped stay queued for the next start.
int CLocalFileThumbnail::StopPlay()
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (!m_bStarted)
            return 0;
        m_bStarted = false;
    }
    // Wakes a worker that is waiting for requests. The wait below runs without m_queueLock,
    // because the worker takes that lock in Running().
    m_workEvent.SetEvent();
    m_doneEvent.WaitEvent(CSysEvent::kInfinite);
    return 0;
}

int CLocalFileThumbnail::SetCurPlayedTimeEx(uint64_t time)
{
    {
        vq_mutex_guard lock(m_requestLock);
        m_requests.push_back(time);
    }
    // Set after the push, so the woken worker finds the request.
    m_workEvent.SetEvent();
    return 0;
}

int CLocalFileThumbnail::SetCurPlayedTime(uint64_t time)
{
    return SetCurPlayedTimeEx(time);
}

intptr_t CLocalFileThumbnail::ReadFrameWorkItem(void* arg)
{
    if (arg)
        static_cast<CLocalFileThumbnail*>(arg)->ReadFrame();
    return 0;
}

bool CLocalFileThumbnail::ServeRequest(uint64_t time, std::optional<uint64_t>& lastPictureTime,
                                       VQPlayCaptureCallback callback, void* user, int format)
{
    vq_mutex_guard lock(m_fileLock);
    CBaseRecordFile* recordFile = m_source.File();
    if (!recordFile || !m_frameBuffer)
        return false;
    auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(m_frameBuffer.get());
    auto readOne = [&]() {
        int size = kFrameBufferBytes;
        return vq::ReadVideoFrame(*recordFile, frame, size) == VQ_RF_OK;
    };
    // Seeking lands on the last key picture at or before the time, also past the end:
    // a time after the recording's last frame has no picture.
    unsigned long long begin = 0, end = 0;
    // If the range can't be read, the check is skipped and the seek decides.
    if (recordFile->GetTimeRange(begin, end) == 0 && time > end)
        return false;
    if (recordFile->SeekByTime(time) != 0 || !readOne())
        return false;
    // An empty optional equals no time, so a first picture at time 0 still passes. With key
    // pictures at 0 s and 1 s, requests for 0.5 s and 0.9 s both land on 0 s and the second ends
    // here.
    if (frame->frame_head.Time == lastPictureTime)
        return false; // this picture was made already
    __VQ_DEC_FRAME_S__ dec{};
    if (frame->frame_head.Flags & VQ_FRAME_FLAG_REFERENCE_ONLY) {
        // A reference picture that is decoded but not shown: the next frame is the one.
        const uint64_t referenceTime = frame->frame_head.Time;
        if (m_videoDecode.DecodeVideoFrame(frame, &dec, 1) != 0 || !readOne()) {
            lastPictureTime = referenceTime;
            return false;
        }
    }
    bool delivered = false;
    if (m_videoDecode.DecodePictureNow(frame, &dec) == 0)
        delivered = vq::DeliverCapturedPicture(dec, format, callback, time, user);
    // Recorded even when decoding or delivery failed, so the next request landing on this frame
    // does not try it again.
    lastPictureTime = frame->frame_head.Time;
    return delivered;
}

void CLocalFileThumbnail::ReadFrame()
{
    VQPlayCaptureCallback callback;
    void* user;
    int format;
    {
        vq_mutex_guard lock(m_captureLock);
        callback = m_captureCallback;
        user = m_captureUser;
        format = m_captureFormat;
    }
    // Local to one run, so a restart can deliver the same picture again.
    std::optional<uint64_t> lastPictureTime;
    while (Running()) {
        m_workEvent.WaitEvent(CSysEvent::kInfinite);
        if (!Running())
            break;
        // One wake may stand for several requests, so the queue is emptied before waiting again.
        for (;;) {
            uint64_t time;
            {
                vq_mutex_guard lock(m_requestLock);
                if (m_requests.empty())
                    break;
                time = m_requests.front();
                m_requests.pop_front();
            }
            // The request is already off the queue, so PendingRequests can be 0 while its picture
            // is still in work; StopPlay waits for it.
            ServeRequest(time, lastPictureTime, callback, user, format);
            if (!Running())
                break;
        }
    }
    m_doneEvent.SetEvent();
}
