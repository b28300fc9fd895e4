#include "local/LocalFilePlay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <libyuv/convert_argb.h>

#include "decode/Picture.h"
#include "render/RgbConvert.h"
#include "decode/StandardFrame.h"
#include "core/TaskRunner.h"
#include "decode/VideoDecodeWrapper.h"
#include "platform/vq_picture_writer.h"

namespace {

constexpr int kPlayModePause = VQPLAY_MODE_PAUSE;
constexpr auto kReaderPoll = std::chrono::milliseconds(2);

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
    m_source.ClearList();
}

// ---------------------------------------------------------------------------------------
// Opening and closing

int CLocalFilePlay::AfterOpenLocked(int rc)
{
    if (rc != 0)
        return rc;
    if (!m_frameBuffer) {
        // Room for the decoder, which may read a little past a payload.
        m_frameBuffer.reset(new (std::nothrow) uint8_t[kFrameCapacity + vq::kFramePadding]());
        if (!m_frameBuffer) {
            m_source.Close();
            return -1;
        }
    }
    return 0;
}

int CLocalFilePlay::OpenRecordFileLocked(const char* path, const char* password, int recordingIndex)
{
    m_bFirstFrameReported = false;
    return AfterOpenLocked(m_source.Open(path, password, recordingIndex));
}

int CLocalFilePlay::OpenPlayFile(const char* path, const char* password, int recordingIndex)
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    return OpenRecordFileLocked(path, password, recordingIndex);
}

int CLocalFilePlay::ClosePlayFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    m_source.Close();
    m_bFirstFrameReported = false;
    return 0;
}

int CLocalFilePlay::OpenEntry(size_t index)
{
    m_bFirstFrameReported = false;
    return AfterOpenLocked(m_source.OpenEntry(index));
}

bool CLocalFilePlay::AdvanceToNextFile()
{
    if (!m_source.Advance())
        return false;
    m_bFirstFrameReported = false;
    return AfterOpenLocked(0) == 0;
}

int CLocalFilePlay::OpenList(std::vector<VQPlayFileListEntryV1> entries)
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    m_source.SetList(std::move(entries));
    m_bFirstFrameReported = false;
    return AfterOpenLocked(m_source.OpenFrom(0, [this] { SendMsgToPlayWnd(VQPLAY_MSG_LIST_FILE_DONE); }));
}

int CLocalFilePlay::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParamV1* param)
{
    std::vector<VQPlayFileListEntryV1> entries;
    if (!vq::RecordSource::EntriesOf(param, entries))
        return -1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        m_source.SetExportOffset(param->exportOffset);
        m_bAutoAdvance = param->noAutoAdvance == 0;
    }
    return OpenList(std::move(entries));
}

int CLocalFilePlay::OpenPlayFileList(const VQPlayNewOpenPlayFileListExParam* param)
{
    std::vector<VQPlayFileListEntryV1> entries;
    if (!vq::RecordSource::EntriesOf(param, entries))
        return -1;
    return OpenList(std::move(entries));
}

int CLocalFilePlay::OpenPlayFileList(const VQPlayOpenFileListEntry* entries, uint64_t count)
{
    std::vector<VQPlayFileListEntryV1> list;
    if (!vq::RecordSource::EntriesOf(entries, count, list))
        return -1;
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        m_source.SetExportOffset(0);
        m_bAutoAdvance = true;
    }
    return OpenList(std::move(list));
}

size_t CLocalFilePlay::ListSize() { return m_source.Count(); }

bool CLocalFilePlay::HasFile()
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    return m_source.IsOpen();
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
    AfterStreamStopped();
    if (ReaderRunning())
        m_readerDone.WaitEvent(CSysEvent::kInfinite);
    // Whatever the reader handed in while the stop was under way (frames, the end marker)
    // must not be played or reported after the next start. The reader may also have
    // handed it in after the stream player's own clean-up and left before the check above,
    // so the clean-up is repeated whether or not there was a reader to wait for.
    Tidy();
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
            CBaseRecordFile* recordFile = m_source.File();
            if (!recordFile)
                break;
            auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(m_frameBuffer.get());
            int size = kFrameCapacity;
            const int rc = recordFile->ReadFrame(frame, size);
            if (rc != VQ_RF_OK) {
                readResult = rc;
                if (m_bAutoAdvance && AdvanceToNextFile()) {
                    DrainBeforeNextInput(); // the last pictures of a file are its own
                    continue;
                }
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
    if (message == VQPLAY_MSG_END_OF_STREAM && !m_bAutoAdvance && m_source.CurrentIndex() < m_source.Count())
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
    if (reposition) {
        // The new mode first: play started again at the position must not run key-only
        // (passing over the frames after the key frame) until the pause is set.
        const uint64_t position = Position();
        CNetStreamPlay::SetPlayMode(mode, option);
        return SetCurPlayedTime(position);
    }
    return CNetStreamPlay::SetPlayMode(mode, option);
}

uint64_t CLocalFilePlay::GetCurPlayedTime() { return Position(); }

// ---------------------------------------------------------------------------------------
// Position and seeking

int CLocalFilePlay::GetPlayFileTimeRange(uint64_t& begin, uint64_t& end)
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    CBaseRecordFile* recordFile = m_source.File();
    if (!recordFile)
        return -1;
    unsigned long long b = 0, e = 0;
    if (recordFile->GetTimeRange(b, e) == VQ_RF_OK) {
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
        if (CBaseRecordFile* recordFile = m_source.File())
            seek(*recordFile); // a failed seek leaves the file where it stands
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
    if (m_source.Count() < 2)
        return SetCurPlayedTime(time);

    const PlayState state = SavePlayState();
    StopPlay();
    ClosePlayFile();
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        const size_t chosen = m_source.FindEntryByTime(time, index);
        if (chosen == m_source.Count())
            return -1; // stopped, no file open
        if (OpenEntry(chosen) != 0)
            return -2;
        m_source.File()->SeekByTime(time);
    }
    StartPlay();
    RestorePlayState(state);
    return 0;
}

int CLocalFilePlay::GetKeyFrameCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_fileLock);
    CBaseRecordFile* recordFile = m_source.File();
    return recordFile ? recordFile->GetKeyFrameCount() : 0;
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

int CLocalFilePlay::PictureOfFile(CBaseRecordFile& file, uint64_t time, const char* picturePath, IMAGE_INFO* info)
{
    std::vector<uint8_t> block;
    {
        // A frame buffer of this call's own: play's reader fills the instance's meanwhile.
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kFrameCapacity]);
        if (!buffer || file.SeekByTime(time) != VQ_RF_OK)
            return -1;
        auto* frame = reinterpret_cast<__VQ_FRAME_S__*>(buffer.get());
        int size = kFrameCapacity;
        if (vq::ReadVideoFrame(file, frame, size) != VQ_RF_OK) {
            std::printf("[LocalFilePlay this:%p] no video frame at or after the key frame before %llu\n",
                        static_cast<void*>(this), static_cast<unsigned long long>(time));
            return -1;
        }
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
    if (decoder.DecodePictureNow(reinterpret_cast<__VQ_FRAME_S__*>(block.data()), &dec) != 0) {
        const VQFrameHead& head = reinterpret_cast<const __VQ_FRAME_S__*>(block.data())->frame_head;
        std::printf("[LocalFilePlay this:%p] the frame found for %llu (type %c, codec %u) gives no picture\n",
                    static_cast<void*>(this), static_cast<unsigned long long>(time), head.FrameType, head.Codec);
        return -1;
    }
    if (!info)
        return SavePictureFile(dec, picturePath);
    return CopyToImage(dec, info);
}

int CLocalFilePlay::GetPosImage(uint64_t time, const char* picturePath, IMAGE_INFO* info)
{
    // The picture is read through a reader of its own, opened on the same file: play's
    // reader stays where it is, so a call during play moves nothing of what play shows,
    // and calls from several threads do not meet in one reader.
    vq::RecordSource::OpenArgs args;
    {
        std::lock_guard<std::recursive_mutex> lock(m_fileLock);
        if (!m_source.CurrentOpenArgs(args))
            return -1;
    }
    int rc = VQ_RF_FAIL;
    std::unique_ptr<CBaseRecordFile> reader = vq::RecordSource::OpenAgain(args, &rc);
    if (!reader)
        return -1;
    rc = PictureOfFile(*reader, time, picturePath, info);
    reader->Close();
    return rc;
}

int CLocalFilePlay::CreatePicbylocalFile(VQFILE_INFOEx* info)
{
    // The file named here is read on its own: the instance's file and play stay as they are.
    if (!info || !info->recordFile)
        return -1;
    int rc = VQ_RF_FAIL;
    std::unique_ptr<CBaseRecordFile> reader = vq::RecordSource::OpenOwn(info->recordFile, &rc);
    if (!reader)
        return -1;
    unsigned long long begin = 0, end = 0;
    rc = reader->GetTimeRange(begin, end) == VQ_RF_OK ? PictureOfFile(*reader, begin, info->pictureFile, nullptr) : -1;
    reader->Close();
    return rc;
}

// ---------------------------------------------------------------------------------------
// Conversion

int CLocalFilePlay::PlayConvertFileStart(const char* source, const char* target, void* user,
                                         VQPlayProgressCallback callback)
{
    return m_convert.Start(source, target, user, callback);
}

int CLocalFilePlay::PlayConvertFileStop()
{
    return m_convert.Stop();
}

// ---------------------------------------------------------------------------------------
// File information without an instance

int CLocalFilePlay::GetFileInfo(VQPlayGetFileInfoParam* param)
{
    return vq::ReadRecordFileInfo(param);
}
