#include "thumbnail/LocalFileThumbnail.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/TaskRunner.h"
#include "thumbnail/ThumbnailCapture.h"

namespace {

// A file entry with its path (at most 1023 characters) and times; the rest zero.
VQPlayFileListEntryV1 EntryOf(const char* path, size_t pathCapacity, uint64_t begin, uint64_t end)
{
    VQPlayFileListEntryV1 entry{};
    const size_t length = strnlen(path, std::min(pathCapacity, sizeof entry.path - 1));
    std::memcpy(entry.path, path, length);
    entry.beginTime = begin;
    entry.endTime = end;
    return entry;
}

} // namespace

CLocalFileThumbnail::CLocalFileThumbnail()
{
    m_nKind = VQPLAY_KIND_THUMBNAIL;
}

CLocalFileThumbnail::~CLocalFileThumbnail()
{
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

int CLocalFileThumbnail::OpenPlayFile(const char* path, const char* password)
{
    ClosePlayFile();
    if (!path)
        return -1;
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path));
    if (!file)
        return -1;
    const int rc = file->Open(path, true, password, true, nullptr, false, 0, nullptr, 0);
    if (rc != 0)
        return rc;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFrameBufferBytes]);
    if (!buffer)
        return -1;
    vq_mutex_guard lock(m_fileLock);
    m_recordFile = std::move(file);
    m_frameBuffer = std::move(buffer);
    return 0;
}

int CLocalFileThumbnail::ClosePlayFile()
{
    std::unique_ptr<CBaseRecordFile> file;
    {
        vq_mutex_guard lock(m_fileLock);
        file = std::move(m_recordFile);
    }
    if (file)
        file->Close();
    return 0;
}

int CLocalFileThumbnail::OpenFromList()
{
    int rc = -1;
    for (; m_currentIndex < m_fileList.size(); ++m_currentIndex) {
        const VQPlayFileListEntryV1& entry = m_fileList[m_currentIndex];
        rc = OpenPlayFile(entry.path, entry.password[0] ? entry.password : nullptr);
        if (rc == 0)
            return 0;
    }
    return rc;
}

int CLocalFileThumbnail::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param)
{
    ClosePlayFile();
    m_fileList.clear();
    m_currentIndex = 0;
    if (!param || !param->entries || param->count <= 0)
        return -1;
    for (int i = 0; i < param->count; ++i) {
        VQPlayFileListEntryV1 entry = param->entries[i];
        entry.path[sizeof entry.path - 1] = '\0';
        entry.password[sizeof entry.password - 1] = '\0';
        m_fileList.push_back(entry);
    }
    return OpenFromList();
}

int CLocalFileThumbnail::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param)
{
    if (!param || !param->entries || param->count <= 0) {
        ClosePlayFile();
        m_fileList.clear();
        return -1;
    }
    std::vector<VQPlayFileListEntryV1> entries;
    for (int i = 0; i < param->count; ++i) {
        const VQPlayFileListEntry& in = param->entries[i];
        VQPlayFileListEntryV1 entry = EntryOf(in.path, sizeof in.path, in.beginTime, in.endTime);
        std::memcpy(entry.reserved1, in.extra, sizeof entry.reserved1);
        entries.push_back(entry);
    }
    VQPlayNewOpenPlayFileListExParamV1 v1{entries.data(), static_cast<int>(entries.size()), 0, 0};
    return OpenPlayFileList(&v1);
}

int CLocalFileThumbnail::OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count)
{
    if (!entries || count == 0 || count > static_cast<uint64_t>(INT32_MAX)) {
        ClosePlayFile();
        m_fileList.clear();
        return -1;
    }
    std::vector<VQPlayFileListEntryV1> list;
    for (uint64_t i = 0; i < count; ++i)
        list.push_back(EntryOf(entries[i].path, sizeof entries[i].path, entries[i].beginTime, entries[i].endTime));
    VQPlayNewOpenPlayFileListExParamV1 v1{list.data(), static_cast<int>(list.size()), 0, 0};
    return OpenPlayFileList(&v1);
}

int CLocalFileThumbnail::SetCapturePictureCallback(VQPlayCaptureCallback callback, void* user, int format)
{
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

int CLocalFileThumbnail::StopPlay()
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (!m_bStarted)
            return 0;
        m_bStarted = false;
    }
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

bool CLocalFileThumbnail::ServeRequest(uint64_t time, uint64_t& lastPictureTime, VQPlayCaptureCallback callback,
                                       void* user, int format)
{
    vq_mutex_guard lock(m_fileLock);
    if (!m_recordFile || !m_frameBuffer)
        return false;
    auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(m_frameBuffer.get());
    auto readOne = [&]() {
        int size = kFrameBufferBytes;
        return m_recordFile->ReadFrame(frame, size) == 0 && size >= VQ_FRAME_HEAD_SIZE &&
               static_cast<uint64_t>(frame->frame_head.FrameSize) + VQ_FRAME_HEAD_SIZE <= static_cast<uint64_t>(size);
    };
    // Seeking lands on the last key picture at or before the time, also past the end:
    // a time after the recording's last frame has no picture.
    unsigned long long begin = 0, end = 0;
    if (m_recordFile->GetTimeRange(begin, end) == 0 && time > end)
        return false;
    if (m_recordFile->SeekByTime(time) != 0 || !readOne())
        return false;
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
    if (m_videoDecode.DecodeVideoFrame(frame, &dec, 1) == 0)
        delivered = vq::DeliverCapturedPicture(dec, format, callback, time, user);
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
    uint64_t lastPictureTime = 0;
    while (Running()) {
        m_workEvent.WaitEvent(CSysEvent::kInfinite);
        if (!Running())
            break;
        for (;;) {
            uint64_t time;
            {
                vq_mutex_guard lock(m_requestLock);
                if (m_requests.empty())
                    break;
                time = m_requests.front();
                m_requests.pop_front();
            }
            ServeRequest(time, lastPictureTime, callback, user, format);
            if (!Running())
                break;
        }
    }
    m_doneEvent.SetEvent();
}
