#include "VQMP4RecordFile.h"

#include <cstring>
#include <ctime>

#include "ffmpeg_load.h"

namespace {

// Asked before each use of m_reader in these methods, the close included.
bool CodecsReady()
{
    return ffmpeg_load::s_ffmpeg_init_success.load();
}

unsigned long long WallSeconds()
{
    return static_cast<unsigned long long>(std::time(nullptr));
}

} // namespace

CVQMP4RecordFile::~CVQMP4RecordFile()
{
    // Finishes a recording still being written; the result is lost here, so a caller who needs it
    // calls Close first.
    Close();
}

int CVQMP4RecordFile::Open(const char* szPath, bool bRead, const char*, bool, const backupspecialinfo_t*, bool, int,
                           const char*, unsigned)
{
    if (m_open || !szPath)
        return VQ_RF_FAIL;
    int result;
    if (bRead) {
        result = m_demuxer.open(szPath);
        // Only -1 and -2 lead to the fallback reader. Another non-zero result goes back to the
        // caller unchanged, as a muxer result does.
        if (result == -1 || result == -2) {
            m_demuxer.close();
            m_fallback = true;
            result = CodecsReady() && m_reader.open(szPath) ? 0 : VQ_RF_FAIL;
        }
    } else {
        result = m_muxer.open(szPath);
    }
    if (result != 0) {
        // The flag was set before the fallback reader had opened the file, so a failure has to
        // take it back.
        m_fallback = false;
        return result;
    }
    m_open = true;
    m_bRead = bRead;
    m_bWaitingForKey = true;
    m_firstTime = m_lastTime = 0;
    if (!bRead)
        m_path = szPath;
    return VQ_RF_OK;
}

int CVQMP4RecordFile::Close()
{
    int result = VQ_RF_OK;
    if (m_open) {
        if (!m_bRead)
            result = m_muxer.close() == 0 ? VQ_RF_OK : VQ_RF_FAIL;
        else if (m_fallback) {
            if (CodecsReady())
                m_reader.close();
        } else {
            m_demuxer.close();
        }
    }
    m_open = false;
    m_fallback = false;
    CBaseRecordFile::Close();
    return result;
}

int CVQMP4RecordFile::ReadFrame(void* frame, int& size)
{
    if (!frame || size <= 0)
        return VQ_RF_FAIL;
    // On entry size is the buffer's capacity, on return the frame's length. It is zeroed early so
    // that a failed fallback read leaves 0.
    const int capacity = size;
    size = 0;
    if (!m_open || !m_bRead)
        return VQ_RF_FAIL;
    if (!m_fallback)
        return m_demuxer.ReadFrame(frame, size, capacity) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
    if (!CodecsReady())
        return VQ_RF_FAIL;
    std::shared_ptr<std::vector<uint8_t>> f = m_reader.read();
    // A frame larger than the buffer fails the call; no part of it is copied.
    if (!f || f->size() > static_cast<size_t>(capacity))
        return VQ_RF_FAIL;
    std::memcpy(frame, f->data(), f->size());
    size = static_cast<int>(f->size());
    return VQ_RF_OK;
}

int CVQMP4RecordFile::WriteFrame(void* frame, int& size, const VQFrameTail*)
{
    if (!m_open || m_bRead || !frame || size < VQ_FRAME_HEAD_SIZE)
        return VQ_RF_FAIL;
    if (LeavesOut(frame, size))
        return VQ_RF_OK;
    const auto* head = static_cast<const VQFrameHead*>(frame);
    if (m_bWaitingForKey) {
        // A recording starts at its first I frame; sound before it is not kept.
        if (head->FrameType != VQ_FRAME_I)
            return VQ_RF_OK;
        m_bWaitingForKey = false;
        m_firstTime = head->Time;
        m_firstWallTime = WallSeconds();
    }
    // Sound and P frames move the end time too, not just key frames.
    m_lastTime = head->Time;
    m_lastWallTime = WallSeconds();
    if (m_muxer.WriteFrame(frame, size) != 0)
        return VQ_RF_FAIL;
    // VQ_RF_CROSSED_MIDNIGHT is returned after the frame was written, so it does not ask for the
    // frame again.
    return CrossDay(head->Time) ? VQ_RF_CROSSED_MIDNIGHT : VQ_RF_OK;
}

int CVQMP4RecordFile::SeekByTime(unsigned long long time)
{
    if (!m_open || !m_bRead)
        return VQ_RF_FAIL;
    if (!m_fallback)
        return m_demuxer.SeekByTime(time) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
    if (!CodecsReady())
        return VQ_RF_FAIL;
    return m_reader.seek(time) ? VQ_RF_OK : VQ_RF_FAIL;
}

int CVQMP4RecordFile::GetTimeRange(unsigned long long& begin, unsigned long long& end)
{
    if (!m_open)
        return VQ_RF_FAIL;
    if (!m_bRead) {
        begin = m_firstTime;
        end = m_lastTime;
        return VQ_RF_OK;
    }
    if (!m_fallback)
        return m_demuxer.GetTimeRange(begin, end) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
    if (!CodecsReady())
        return VQ_RF_FAIL;
    return m_reader.time_range(begin, end) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
}

int CVQMP4RecordFile::GetTimeRangeV1(unsigned long long& begin, unsigned long long& end, std::string& path,
                                     unsigned long long& wallBegin, unsigned long long& wallEnd)
{
    if (!m_open)
        return VQ_RF_FAIL;
    if (!m_bRead) {
        begin = m_firstTime;
        end = m_lastTime;
        wallBegin = m_firstWallTime;
        wallEnd = m_lastWallTime;
        path = m_path;
        return VQ_RF_OK;
    }
    if (!m_fallback)
        return VQ_RF_FAIL;
    if (!CodecsReady())
        return VQ_RF_FAIL;
    return m_reader.time_range(begin, end) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
}

int CVQMP4RecordFile::GetKeyFrameCount()
{
    if (m_open && m_bRead && !m_fallback)
        return m_demuxer.GetKeyFrameCount();
    return 0;
}

int CVQMP4RecordFile::SeekByKeyFrameIndex(int index)
{
    if (!m_open)
        return VQ_RF_FAIL;
    if (!m_bRead)
        return VQ_RF_OK;
    if (!m_fallback)
        return m_demuxer.SeekByKeyFrameIndex(index) == 0 ? VQ_RF_OK : VQ_RF_FAIL;
    if (!CodecsReady() || index < 0)
        return VQ_RF_FAIL;
    // Without a key-frame list here, index n stands for second n, as it always did.
    constexpr unsigned long long kUsPerSecond = 1000000;
    // Index 90 seeks to 90 * 1000000 = 90000000. GetKeyFrameCount returns 0 for the fallback
    // reader, so it gives no upper limit for index.
    return m_reader.seek(static_cast<unsigned long long>(index) * kUsPerSecond) ? VQ_RF_OK : VQ_RF_FAIL;
}
