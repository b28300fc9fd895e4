// Local recording of the stream player: the interface operations and the taps of the
// intake. The recorder itself is vq::CStreamRecorder.
#include <cstdlib>

#include "stream/NetStreamPlay.h"

int CNetStreamPlay::StartlocalrecordFile(VQFILE_INFO* info)
{
    if (!info)
        return -1;
    vq::RecordNoticeFlush notices(m_recorder);
    vq_mutex_guard lock(m_queueLock);
    const bool running = m_recorder.Recording();
    const int rc = m_recorder.Start(*info);
    if (rc == 0 && !running)
        RecordQueuedFramesLocked();
    return rc;
}

int CNetStreamPlay::StartlocalrecordFileEx(VQFILE_INFO_EX* info)
{
    if (!info)
        return -1;
    vq::RecordNoticeFlush notices(m_recorder);
    vq_mutex_guard lock(m_queueLock);
    const bool running = m_recorder.Recording();
    const int rc = m_recorder.StartEx(*info);
    if (rc == 0 && !running)
        RecordQueuedFramesLocked();
    return rc;
}

void CNetStreamPlay::RecordQueuedFramesLocked()
{
    if (!m_recorder.RecordsAtInput())
        return;
    // The frames that wait in the queue arrived before the start: they open the file.
    for (__VQ_FRAME_S__* f : m_queue) {
        if (!f)
            break;
        m_recorder.Record(f);
    }
    if (!HasWindowLocked()) {
        // Nothing will decode them: they were kept only for the recording.
        for (__VQ_FRAME_S__* f : m_queue)
            std::free(f);
        m_queue.clear();
        m_cachedBytes = 0;
    }
}

int CNetStreamPlay::StopLocalRecord(uint64_t& begin, uint64_t& end)
{
    vq::RecordNoticeFlush notices(m_recorder);
    vq_mutex_guard lock(m_queueLock);
    if (m_recorder.Recording() && !m_bStarted) {
        for (__VQ_FRAME_S__* f : m_queue)
            std::free(f);
        m_queue.clear();
        m_cachedBytes = 0;
    }
    return m_recorder.Stop(begin, end);
}

int CNetStreamPlay::SwitchRecordFile(const _SwitchRecordFileParam_* param)
{
    if (!param)
        return -1;
    vq_mutex_guard lock(m_queueLock);
    return m_recorder.Switch(*param);
}

bool CNetStreamPlay::RecordInputWithoutWindow(__VQ_FRAME_S__* frame)
{
    vq::RecordNoticeFlush notices(m_recorder);
    vq_mutex_guard lock(m_queueLock);
    if (!m_recorder.RecordsAtInput() || HasWindowLocked())
        return false;
    m_recorder.Record(frame);
    return true;
}

void CNetStreamPlay::RecordInputDuringShortage(__VQ_FRAME_S__* frame)
{
    vq::RecordNoticeFlush notices(m_recorder);
    vq_mutex_guard lock(m_queueLock);
    m_recorder.RecordInput(frame);
}
