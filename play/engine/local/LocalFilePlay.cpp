#include "local/LocalFilePlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <sys/stat.h>

#include <libyuv/convert_argb.h>
#include <openssl/crypto.h>

#include "decode/Picture.h"
#include "record/RecordFileInput.h"
#include "render/RgbConvert.h"
#include "decode/StandardFrame.h"
#include "core/TaskRunner.h"
#include "VQPrivateRecordFile.h"
#include "decode/VideoDecodeWrapper.h"
#include "platform/vq_picture_writer.h"

namespace {

constexpr int kPlayModePause = 3;
constexpr int kConvertComplete = 100;
constexpr int kConvertFailed = -1;
constexpr int kProgressSteps = 10;
constexpr auto kReaderPoll = std::chrono::milliseconds(2);

// Bytes of a file, 0 when it cannot be opened.
uint64_t FileSizeOf(const char* path)
{
    struct stat st {};
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

// The list entry of a path, zero-filled apart from the path and the times.
VQPlayFileListEntryV1 EntryOf(const char* path, size_t pathField, uint64_t begin, uint64_t end)
{
    VQPlayFileListEntryV1 entry;
    std::memset(&entry, 0, sizeof entry);
    const size_t length = std::min(strnlen(path, pathField), CLocalFilePlay::kMaxEntryPath);
    std::memcpy(entry.path, path, length);
    entry.beginTime = begin;
    entry.endTime = end;
    return entry;
}

void ForgetEntry(VQPlayFileListEntryV1& entry)
{
    OPENSSL_cleanse(entry.password, sizeof entry.password);
}

} // namespace

CLocalFilePlay::CLocalFilePlay()
{
    vq_mutex_guard lock(m_queueLock);
    m_nKind = VQPLAY_KIND_LOCAL_FILE;
    m_bRealTime = false;
    m_decodedLimit = kLocalDecodedLimit;
    m_queueLimit = kLocalQueueLimit;
}

CLocalFilePlay::~CLocalFilePlay()
{
    // The owner stops play and conversion first; this only makes sure no task of ours
    // outlives the instance when it did not.
    PlayConvertFileStop();
    StopPlay();
    WaitForReaderToLeave();
    ClosePlayFile();
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    ClearList();
}

// ---------------------------------------------------------------------------------------
// Opening and closing

int CLocalFilePlay::OpenRecordFileLocked(const char* path, const char* password, int recordingIndex)
{
    if (!path)
        return -1;
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(path));
    if (!file)
        return -1;
    const int rc = file->Open(path, true, password, true, nullptr, false, recordingIndex, nullptr, m_exportOffset);
    if (rc != VQ_RF_OK)
        return rc;
    if (!m_frameBuffer) {
        // Room for the decoder, which may read a little past a payload.
        m_frameBuffer.reset(new (std::nothrow) uint8_t[kFrameCapacity + vq::kFramePadding]());
        if (!m_frameBuffer)
            return -1;
    }
    m_recordFile = file.release();
    return 0;
}

int CLocalFilePlay::OpenPlayFile(const char* path, const char* password, int recordingIndex)
{
    ClosePlayFile();
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    return OpenRecordFileLocked(path, password, recordingIndex);
}

int CLocalFilePlay::ClosePlayFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    if (m_recordFile) {
        m_recordFile->Close();
        delete m_recordFile;
        m_recordFile = nullptr;
    }
    m_bFirstFrameReported = false;
    return 0;
}

void CLocalFilePlay::ClearList()
{
    for (VQPlayFileListEntryV1& entry : m_fileList)
        ForgetEntry(entry);
    m_fileList.clear();
    m_listCount = 0;
}

int CLocalFilePlay::OpenEntry(size_t index)
{
    VQPlayFileListEntryV1& entry = m_fileList[index];
    // A path or password that fills its whole field is not terminated: it cannot be opened.
    if (strnlen(entry.path, sizeof entry.path) >= sizeof entry.path ||
        strnlen(entry.password, sizeof entry.password) >= sizeof entry.password)
        return -1;
    return OpenPlayFile(entry.path, entry.password[0] ? entry.password : nullptr, entry.recordingIndex);
}

int CLocalFilePlay::OpenFromCurrentIndex(bool report)
{
    int rc = -1;
    for (uint64_t i = m_currentIndex; i < m_fileList.size(); ++i) {
        m_currentIndex = i;
        rc = OpenEntry(static_cast<size_t>(i));
        if (rc == 0)
            return 0;
        if (report)
            SendMsgToPlayWnd(VQPLAY_MSG_LIST_FILE_DONE);
    }
    return rc;
}

bool CLocalFilePlay::AdvanceToNextFile()
{
    for (uint64_t i = m_currentIndex + 1; i < m_fileList.size(); ++i) {
        m_currentIndex = i;
        if (OpenEntry(static_cast<size_t>(i)) == 0)
            return true;
    }
    return false;
}

int CLocalFilePlay::OpenList(std::vector<VQPlayFileListEntryV1> entries)
{
    ClosePlayFile();
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    ClearList();
    m_currentIndex = 0;
    m_fileList = std::move(entries);
    m_listCount = m_fileList.size();
    return OpenFromCurrentIndex(true);
}

int CLocalFilePlay::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param)
{
    if (!param || param->count < 0 || (param->count > 0 && !param->entries))
        return -1;
    std::vector<VQPlayFileListEntryV1> entries;
    try {
        entries.assign(param->entries, param->entries + param->count);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        m_exportOffset = param->exportOffset;
        m_bAutoAdvance = param->noAutoAdvance == 0;
    }
    return OpenList(std::move(entries));
}

int CLocalFilePlay::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param)
{
    if (!param || param->count < 0 || (param->count > 0 && !param->entries))
        return -1;
    std::vector<VQPlayFileListEntryV1> entries;
    try {
        entries.reserve(static_cast<size_t>(param->count));
        for (int i = 0; i < param->count; ++i) {
            const VQPlayFileListEntry& in = param->entries[i];
            VQPlayFileListEntryV1 entry = EntryOf(in.path, sizeof in.path, in.beginTime, in.endTime);
            std::memcpy(entry.reserved1, in.extra, sizeof entry.reserved1);
            entries.push_back(entry);
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return OpenList(std::move(entries));
}

int CLocalFilePlay::OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count)
{
    if (count > 0 && !entries)
        return -1;
    std::vector<VQPlayFileListEntryV1> list;
    try {
        list.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4096)));
        for (uint64_t i = 0; i < count; ++i)
            list.push_back(EntryOf(entries[i].path, sizeof entries[i].path, entries[i].beginTime, entries[i].endTime));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        m_exportOffset = 0;
        m_bAutoAdvance = true;
    }
    return OpenList(std::move(list));
}

size_t CLocalFilePlay::ListSize() { return m_listCount.load(); }

bool CLocalFilePlay::HasFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    return m_recordFile != nullptr;
}

bool CLocalFilePlay::ReaderRunning()
{
    vq_mutex_guard lock(m_queueLock);
    return m_bReaderRunning;
}

// ---------------------------------------------------------------------------------------
// Play and the reader task

int CLocalFilePlay::StartPlay()
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (m_bStarted)
            return 0;
    }
    CNetStreamPlay::StartPlay();
    vq_mutex_guard lock(m_queueLock);
    m_readerDone.ResetEvent();
    if (!m_bReaderRunning)
        StartReaderLocked();
    return 0;
}

int CLocalFilePlay::StopPlay()
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (!m_bStarted)
            return 0;
    }
    CNetStreamPlay::StopPlay();
    bool readerRunning;
    {
        vq_mutex_guard lock(m_queueLock);
        readerRunning = m_bReaderRunning;
    }
    if (readerRunning) {
        m_readerDone.WaitEvent(CSysEvent::kInfinite);
        // A frame the reader handed in while the stop was under way must not be played
        // after the next start.
        Tidy();
    }
    return 0;
}

void CLocalFilePlay::StartReaderLocked()
{
    m_bReaderRunning = true;
    m_bReaderRestartWanted = false;
    if (vq::DefaultTaskRunner().Post(&CLocalFilePlay::ReadFrameWorkItem, this) != 0)
        m_bReaderRunning = false; // the next drained queue tries again
}

void CLocalFilePlay::WaitForReaderToLeave()
{
    for (;;) {
        {
            vq_mutex_guard lock(m_queueLock);
            if (!m_bReaderRunning)
                return;
        }
        std::this_thread::sleep_for(kReaderPoll);
    }
}

intptr_t CLocalFilePlay::ReadFrameWorkItem(void* arg)
{
    if (arg)
        static_cast<CLocalFilePlay*>(arg)->ReadFrame();
    return 0;
}

bool CLocalFilePlay::GetFrame(__VQ_FRAME_S__*& frame)
{
    const bool drained = CNetStreamPlay::GetFrame(frame);
    if (drained) {
        vq_mutex_guard lock(m_queueLock);
        if (m_bStarted) {
            if (!m_bReaderRunning)
                StartReaderLocked();
            else
                m_bReaderRestartWanted = true; // the reader is on its way out: it goes on
        }
    }
    return false;
}

void CLocalFilePlay::QueueEndOfStream()
{
    InputNetFrame(nullptr, 0);
    // While a resource shortage holds, the intake drops everything, the marker included;
    // the end must still be reported, so the marker goes straight into the queue.
    if (ShortageCount() != 0) {
        vq_mutex_guard lock(m_queueLock);
        m_queue.push_back(nullptr);
        StartDecodeIfReadyLocked();
    }
}

void CLocalFilePlay::ReadFrame()
{
    for (;;) {
        int readResult = 0;
        bool endOfInput = false;
        for (;;) {
            {
                vq_mutex_guard lock(m_queueLock);
                if (!m_bStarted)
                    break;
            }
            std::unique_lock<std::recursive_mutex> file(m_fileLock);
            if (!m_recordFile)
                break;
            auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(m_frameBuffer.get());
            int size = kFrameCapacity;
            const int rc = m_recordFile->ReadFrame(frame, size);
            if (rc != VQ_RF_OK) {
                readResult = rc;
                if (m_bAutoAdvance && AdvanceToNextFile())
                    continue;
                endOfInput = true;
                break;
            }
            if (!m_bFirstFrameReported) {
                m_bFirstFrameReported = true;
                SendMsgToPlayWnd(VQPLAY_MSG_FIRST_FRAME_READ);
            }
            const int taken = InputNetFrame(frame, size);
            if (ShortageCount() != 0) {
                // Memory ran short: reading stops, and the end of the stream is still
                // reported.
                endOfInput = true;
                break;
            }
            // The queue is full (the decode side restarts the reader once it has drained)
            // or a group refused the frame. A frame refused as malformed is passed over.
            if ((taken == -1 && OverflowFlag()) || taken == -2)
                break;
        }
        if (readResult == VQ_RF_PASSWORD || readResult == VQ_RF_CIPHER)
            SendMsgToPlayWnd(VQPLAY_MSG_READ_STOPPED_PASSWORD);
        else if (readResult == VQ_RF_DAMAGED)
            SendMsgToPlayWnd(VQPLAY_MSG_READ_STOPPED_DAMAGED);
        if (endOfInput)
            QueueEndOfStream();

        vq_mutex_guard lock(m_queueLock);
        if (m_bReaderRestartWanted && m_bStarted && !endOfInput) {
            m_bReaderRestartWanted = false;
            continue;
        }
        m_bReaderRestartWanted = false;
        if (!m_bStarted)
            m_readerDone.SetEvent();
        m_bReaderRunning = false; // the last touch of the instance
        return;
    }
}

void CLocalFilePlay::SendMsgToPlayWnd(int message)
{
    if (message == VQPLAY_MSG_END_OF_STREAM && !m_bAutoAdvance && m_currentIndex.load() < m_listCount.load())
        message = VQPLAY_MSG_LIST_FILE_DONE;
    CNetStreamPlay::SendMsgToPlayWnd(message);
}

int CLocalFilePlay::SetPlayMode(int mode, int option)
{
    // Pausing after key-only play first goes back to where play stands, so that the
    // picture on screen and the frames after it belong together again.
    bool reposition = false;
    {
        vq_mutex_guard lock(m_queueLock);
        reposition = mode == kPlayModePause && m_bStarted && m_bKeyOnlyUsed && m_nPlayMode != kPlayModePause;
    }
    if (reposition)
        SetCurPlayedTime(Position());
    return CNetStreamPlay::SetPlayMode(mode, option);
}

uint64_t CLocalFilePlay::GetCurPlayedTime() { return Position(); }

// ---------------------------------------------------------------------------------------
// Position and seeking

int CLocalFilePlay::GetPlayFileTimeRange(uint64_t& begin, uint64_t& end)
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    if (!m_recordFile)
        return -1;
    unsigned long long b = 0, e = 0;
    if (m_recordFile->GetTimeRange(b, e) == VQ_RF_OK) {
        begin = b;
        end = e;
    }
    return 0;
}

CLocalFilePlay::PlayState CLocalFilePlay::SavePlayState()
{
    PlayState state;
    {
        vq_mutex_guard sound(m_soundLock);
        state.soundOpen = m_bSoundOpen;
    }
    state.volume = GetPlayVolume();
    state.mute = GetMute();
    vq_mutex_guard lock(m_queueLock);
    state.mode = m_nPlayMode;
    state.keyOnly = m_bKeyOnly;
    state.keyOnlyUsed = m_bKeyOnlyUsed;
    return state;
}

void CLocalFilePlay::RestorePlayState(const PlayState& state)
{
    {
        vq_mutex_guard lock(m_queueLock);
        m_nPlayMode = state.mode;
        m_bKeyOnly = state.keyOnly;
        m_bKeyOnlyUsed = state.keyOnlyUsed;
    }
    if (state.soundOpen) {
        OpenSound();
        SetPlayVolume(state.volume);
        SetMute(state.mute != 0);
    }
}

template <typename Seek>
int CLocalFilePlay::RepositionOpenFile(Seek seek)
{
    if (!HasFile())
        return -1;
    const PlayState state = SavePlayState();
    StopPlay();
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        if (m_recordFile)
            seek(*m_recordFile); // a failed seek leaves the file where it stands
    }
    StartPlay();
    RestorePlayState(state);
    return 0;
}

int CLocalFilePlay::SetCurPlayedTime(uint64_t time)
{
    return RepositionOpenFile([time](CBaseRecordFile& file) { file.SeekByTime(time); });
}

int CLocalFilePlay::SeekByKeyFrameIndex(int index)
{
    return RepositionOpenFile([index](CBaseRecordFile& file) { file.SeekByKeyFrameIndex(index); });
}

int CLocalFilePlay::SetCurPlayedTimeEx(uint64_t time) { return SetCurPlayedTimeImpl(time, kFindFileByTime); }

int CLocalFilePlay::SetCurPlayedTimeV1(const _SetCurPlayedTimeV1Param_* param)
{
    if (!param)
        return -1;
    return SetCurPlayedTimeImpl(param->time, param->fileIndex);
}

int CLocalFilePlay::SetCurPlayedTimeImpl(uint64_t time, uint32_t index)
{
    if (m_listCount.load() < 2)
        return SetCurPlayedTime(time);

    const PlayState state = SavePlayState();
    StopPlay();
    ClosePlayFile();
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        const size_t count = m_fileList.size();
        auto contains = [&](size_t i) { return m_fileList[i].beginTime <= time && time <= m_fileList[i].endTime; };
        size_t chosen = count;
        if (index != kFindFileByTime && index < count && contains(index)) {
            chosen = index;
        } else {
            for (size_t i = 0; i < count && chosen == count; ++i) {
                if (contains(i))
                    chosen = i;
            }
            for (size_t i = 0; i < count && chosen == count; ++i) {
                if (m_fileList[i].endTime > time) {
                    chosen = i;
                    time = std::max<uint64_t>(time, m_fileList[i].beginTime);
                }
            }
        }
        if (chosen == count)
            return -1; // stopped, no file open
        m_currentIndex = chosen;
        if (OpenEntry(chosen) != 0)
            return -2;
        m_recordFile->SeekByTime(time);
    }
    StartPlay();
    RestorePlayState(state);
    return 0;
}

int CLocalFilePlay::GetKeyFrameCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    return m_recordFile ? m_recordFile->GetKeyFrameCount() : 0;
}

// ---------------------------------------------------------------------------------------
// Pictures

int CLocalFilePlay::SavePictureFile(const __VQ_DEC_FRAME_S__& dec, const char* path)
{
    // The capture routine of the recording side takes this over once it is built in; until
    // then the picture is written here, its format chosen by the extension compared whole:
    // "bmp" BMP, "png" PNG, anything else JPEG 2000 (the raw formats are the capture
    // routine's).
    if (!path || !*path || dec.width <= 0 || dec.height <= 0)
        return -1;
    const char* dot = std::strrchr(path, '.');
    const char* ext = dot ? dot + 1 : "";
    if (std::strcmp(ext, "rgb24") == 0 || std::strcmp(ext, "yuv420") == 0)
        return -1;
    const vqplat::PictureFormat format = std::strcmp(ext, "bmp") == 0   ? vqplat::PictureFormat::Bmp
                                         : std::strcmp(ext, "png") == 0 ? vqplat::PictureFormat::Png
                                                                        : vqplat::PictureFormat::Jpeg2000;
    std::vector<uint8_t> rgb;
    try {
        rgb.resize(static_cast<size_t>(dec.width) * dec.height * 3);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    if (!vq::I420ToRgb(dec, rgb.data(), dec.width * 3))
        return -1;
    return vqplat::write_picture_file(path, format, rgb.data(), dec.width, dec.height) ? 0 : -1;
}

int CLocalFilePlay::CopyToImage(const __VQ_DEC_FRAME_S__& dec, IMAGE_INFO* info)
{
    if (!info->allocate)
        return -1;
    ImageHandle* image = info->allocate(dec.width, dec.height, info->allocateUser);
    if (!image || !image->pixels)
        return -1;
    auto* argb = static_cast<uint8_t*>(image->pixels);
    const int stride = dec.width * 4;
    const int rc = dec.plane2 ? libyuv::I420ToARGB(dec.plane0, dec.stride0, dec.plane1, dec.stride1, dec.plane2,
                                                   dec.stride1, argb, stride, dec.width, dec.height)
                              : libyuv::NV12ToARGB(dec.plane0, dec.stride0, dec.plane1, dec.stride1, argb, stride,
                                                   dec.width, dec.height);
    if (rc != 0)
        return -1;
    if (!info->complete)
        return -1;
    info->complete(image->second, info->value, 0, info->pointer);
    return 0;
}

int CLocalFilePlay::GetPosImage(uint64_t time, const char* picturePath, IMAGE_INFO* info)
{
    std::vector<uint8_t> block;
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        if (!m_recordFile || m_recordFile->SeekByTime(time) != VQ_RF_OK)
            return -1;
        auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(m_frameBuffer.get());
        int size = kFrameCapacity;
        if (m_recordFile->ReadFrame(frame, size) != VQ_RF_OK)
            return -1;
        // The decoder takes start-code payloads with spare bytes after them.
        const uint64_t payload = std::max<uint64_t>(frame->frame_head.FrameSize, vq::StandardPayloadSize(frame));
        try {
            block.resize(VQ_FRAME_HEAD_SIZE + payload + vq::kFramePadding);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        if (!convert_to_standard_frame(block.data(), block.size(), frame, true))
            return -1;
    }
    // A decode part of its own: the instance's may be decoding for play at the same time.
    VideoDecodeWrapper decoder;
    __VQ_DEC_FRAME_S__ dec{};
    if (decoder.DecodeVideoFrame(reinterpret_cast<__VQ_FRAME_S__*>(block.data()), &dec, 1) != 0)
        return -1;
    if (!info)
        return SavePictureFile(dec, picturePath);
    return CopyToImage(dec, info);
}

int CLocalFilePlay::CreatePicbylocalFile(VQFILE_INFOEx* info)
{
    if (!info || !info->recordFile)
        return -1;
    if (OpenPlayFile(info->recordFile, nullptr, 0) != 0)
        return -1;
    unsigned long long begin = 0, end = 0;
    int rc;
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        rc = m_recordFile && m_recordFile->GetTimeRange(begin, end) == VQ_RF_OK ? 0 : -1;
    }
    if (rc == 0)
        rc = GetPosImage(begin, info->pictureFile, nullptr);
    ClosePlayFile();
    return rc;
}

// ---------------------------------------------------------------------------------------
// Conversion

int CLocalFilePlay::PlayConvertFileStart(const char* source, const char* target, void* user,
                                         VQPlayProgressCallback callback)
{
    if (!source || !*source || !target || !*target || !callback)
        return -1;
    // One conversion per instance: a second one would read the same file at the same time.
    if (m_bConvertRunning.load())
        return -1;
    if (m_bConvertActive) {
        // The previous conversion ended by itself: let its task leave before the next one.
        m_convertDone.WaitEvent(CSysEvent::kInfinite);
        m_bConvertActive = false;
    }
    if (OpenPlayFile(source, nullptr, 0) != 0)
        return -1;
    std::unique_ptr<CBaseRecordFile> writer(CreateRecordFileByName(target));
    if (!writer || writer->Open(target, false, nullptr, true, nullptr, false, 0, nullptr, 0) != VQ_RF_OK) {
        ClosePlayFile();
        return -1;
    }
    m_convertTarget = writer.release();
    m_convertCallback = callback;
    m_convertUser = user;
    m_bConvertStop = false;
    m_convertDone.ResetEvent();
    m_convertSource = source;
    m_convertTargetPath = target;
    m_bConvertRunning = true;
    m_bConvertActive = true;
    if (vq::DefaultTaskRunner().Post(&CLocalFilePlay::ConvertWorkItem, this) != 0) {
        m_bConvertRunning = false;
        m_bConvertActive = false;
        m_convertTarget->Close();
        delete m_convertTarget;
        m_convertTarget = nullptr;
        std::remove(target); // nothing was written into it
        ClosePlayFile();
        return -1;
    }
    return 0;
}

intptr_t CLocalFilePlay::ConvertWorkItem(void* arg)
{
    if (arg)
        static_cast<CLocalFilePlay*>(arg)->ConvertFile();
    return 0;
}

void CLocalFilePlay::ConvertFile()
{
    const VQPlayProgressCallback callback = m_convertCallback;
    void* const user = m_convertUser;
    CBaseRecordFile* const target = m_convertTarget;

    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kFrameCapacity]);
    const uint64_t tenth = std::max<uint64_t>(FileSizeOf(m_convertSource.c_str()) / kProgressSteps, 1);
    uint64_t written = 0;
    uint64_t reports = 0;
    bool wholeSource = false;
    bool writeFailed = !block;
    while (block && !m_bConvertStop.load()) {
        int size = kFrameCapacity;
        int rc;
        {
            std::lock_guard<std::recursive_mutex> lock(m_fileLock);
            rc = m_recordFile ? m_recordFile->ReadFrame(block.get(), size) : VQ_RF_FAIL;
        }
        if (rc != VQ_RF_OK) {
            // -1 is the end of the data; the other codes are a password, cipher or damage
            // problem that leaves the rest of the source unread.
            wholeSource = rc == VQ_RF_FAIL;
            break;
        }
        if (vq::InputRecordFileFrame(target, reinterpret_cast<__VQ_FRAME_S__*>(block.get()), size) != 0)
            writeFailed = true; // the frame is skipped; the conversion is not complete
        written += static_cast<uint64_t>(size);
        // 100 is kept for the end, when the target is complete.
        const uint64_t q = std::min<uint64_t>(std::max<uint64_t>(written, 1) / tenth, kProgressSteps - 1);
        if (q >= reports) {
            callback(static_cast<int>(q * kProgressSteps), user);
            ++reports;
        }
    }
    block.reset();
    const bool stopped = m_bConvertStop.load();
    ClosePlayFile();
    // Closing completes the target (index, trailer); a failure there leaves it unusable.
    const bool closed = target->Close() == VQ_RF_OK;
    delete target;
    m_convertTarget = nullptr;
    const bool complete = wholeSource && !writeFailed && !stopped && closed;
    if (!complete)
        std::printf("[%s this:%p] ===tolvan convert failed: source end %d, write failed %d, stopped %d, closed %d\n",
                    __func__, static_cast<void*>(this), wholeSource, writeFailed, stopped, closed);
    callback(complete ? kConvertComplete : kConvertFailed, user);
    m_bConvertRunning = false;
    m_convertDone.SetEvent(); // the last touch of the instance
}

int CLocalFilePlay::PlayConvertFileStop()
{
    if (!m_bConvertActive)
        return 0;
    m_bConvertStop = true;
    // The task completes and deletes the target before it signals.
    m_convertDone.WaitEvent(CSysEvent::kInfinite);
    m_bConvertActive = false;
    return 0;
}

// ---------------------------------------------------------------------------------------
// File information without an instance

int CLocalFilePlay::GetFileInfo(VQPlayGetFileInfoParam* param)
{
    if (!param || strnlen(param->path, sizeof param->path) >= sizeof param->path)
        return -1;
    std::unique_ptr<CBaseRecordFile> file(CreateRecordFileByName(param->path));
    if (!file)
        return -1;
    int rc = file->Open(param->path, true, nullptr, false, nullptr, false, 0, nullptr, param->exportOffset);
    if (rc != VQ_RF_OK)
        return rc;
    unsigned long long begin = 0, end = 0;
    rc = file->GetTimeRange(begin, end);
    if (rc == VQ_RF_OK) {
        param->beginTime = begin;
        param->endTime = end;
    }
    const auto* priv = dynamic_cast<const CVQPrivateRecordFile*>(file.get());
    const backupspecialinfo_t* back = priv ? priv->BackInfo() : nullptr;
    if (back) {
        param->channel = back->Channel;
        std::memcpy(param->mac, back->Mac, sizeof param->mac);
        std::memcpy(param->serialNo, back->SerialNo, sizeof param->serialNo);
        std::memcpy(param->deviceType, back->DeviceType, sizeof param->deviceType);
    } else {
        param->channel = 0;
        std::memset(param->mac, 0, sizeof param->mac);
        std::memset(param->serialNo, 0, sizeof param->serialNo);
        std::memset(param->deviceType, 0, sizeof param->deviceType);
    }
    file->Close();
    return rc == VQ_RF_OK ? 0 : rc;
}
