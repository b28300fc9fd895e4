// Information a stream player gives through the play interface: its position, the
// statistics of the pictures it shows and of the frames it receives, and its queue.
#include "core/Clock.h"
#include "stream/NetStreamPlay.h"
#include "core/SysMMTimerMngr.h"

namespace {

constexpr uint64_t kOutputWindowMs = 1000;

} // namespace

// The getters read m_outInfo under the time lock, so the caller has to hold that lock here.
void CNetStreamPlay::CountOutputLocked(const __VQ_PICTURE_S__& picture)
{
    const VQFrameHead& head = picture.head;
    // A picture drawn again carries the same frame number and is counted once.
    if (head.FrameNo != m_lastCountedFrameNo) {
        m_lastCountedFrameNo = head.FrameNo;
        ++m_outFrames;
        m_outBytes += static_cast<int64_t>(head.FrameSize) + VQ_FRAME_HEAD_SIZE;
        if (head.FrameType == VQ_FRAME_I || head.FrameType == VQ_FRAME_V) {
            // The last two key frame types are remembered; one V frame among them is enough to set
            // the smart flag below.
            m_lastKeyTypes[0] = m_lastKeyTypes[1];
            m_lastKeyTypes[1] = head.FrameType;
        }
    }
    // The pacing clock: the one the instance's timers run on.
    const uint64_t now = m_timers ? m_timers->Clock().NowMs() : vq::DefaultClock().NowMs();
    if (m_outWindowStartMs == 0) {
        m_outWindowStartMs = now; // the first picture starts the window
        return;
    }
    const uint64_t elapsed = now - m_outWindowStartMs;
    // The subtraction is unsigned and wraps if the clock steps back, hence the separate
    // comparison. The window then stays open with its counts.
    if (now < m_outWindowStartMs || elapsed <= kOutputWindowMs)
        return;
    m_outInfo.frameRate = m_outFrames;
    // For example, 250000 bytes in 1250 ms give 250000 * 8 * 1000 / 1250 = 1600000 bits per
    // second.
    m_outInfo.bitRate = static_cast<int>(m_outBytes * 8 * 1000 / static_cast<int64_t>(elapsed));
    m_outInfo.width = picture.dec.width;
    m_outInfo.height = picture.dec.height;
    m_outInfo.codec = head.Codec;
    m_outInfo.smart = m_lastKeyTypes[0] == VQ_FRAME_V || m_lastKeyTypes[1] == VQ_FRAME_V ? 1 : 0;
    m_outFrames = 0;
    m_outBytes = 0;
    m_outWindowStartMs = now;
}

void CNetStreamPlay::ClearOutputStatsLocked()
{
    // This value stands for no frame counted yet, so that a first frame numbered 0 is counted.
    m_lastCountedFrameNo = UINT32_MAX;
    m_outFrames = 0;
    m_outBytes = 0;
    m_outWindowStartMs = 0;
    m_lastKeyTypes[0] = m_lastKeyTypes[1] = 0;
    m_outInfo = VQPlayFrameInfo{};
}

uint64_t CNetStreamPlay::GetCurPlayedTime()
{
    vq_mutex_guard lock(m_timeLock);
    return m_position;
}

int CNetStreamPlay::GetFrameRate(signed char)
{
    vq_mutex_guard lock(m_timeLock);
    return m_outInfo.frameRate;
}

int CNetStreamPlay::GetBitRate(signed char)
{
    vq_mutex_guard lock(m_timeLock);
    return m_outInfo.bitRate;
}

int CNetStreamPlay::GetFrameInfo(VQPlayFrameInfo* info)
{
    if (!info)
        return -1;
    vq_mutex_guard lock(m_timeLock);
    *info = m_outInfo;
    return 0;
}

int CNetStreamPlay::GetNetFrameInfo(VQPlayFrameInfo* info)
{
    if (!info)
        return -1;
    // Only the two rates are filled in; the other fields go out as zero.
    VQPlayFrameInfo in{};
    {
        vq_mutex_guard lock(m_queueLock);
        in.frameRate = m_inputFrameRate; // counted for network streams only
        in.bitRate = m_inputBitRate;
    }
    *info = in;
    return 0;
}

int CNetStreamPlay::GetNetPlayBufNum()
{
    vq_mutex_guard lock(m_queueLock);
    // Counts entries not yet taken for decoding, including sound frames and the null that marks
    // the end.
    return static_cast<int>(m_queue.size());
}
