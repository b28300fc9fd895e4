// What a stream player's queue and pacing hold at this moment, read under their locks.
#include "stream/NetStreamPlay.h"

uint64_t CNetStreamPlay::QueueCount()
{
    vq_mutex_guard lock(m_queueLock);
    return m_queue.size();
}

int64_t CNetStreamPlay::CachedBytes()
{
    vq_mutex_guard lock(m_queueLock);
    return m_cachedBytes;
}

uint64_t CNetStreamPlay::QueueLimit()
{
    vq_mutex_guard lock(m_queueLock);
    return m_queueLimit;
}

size_t CNetStreamPlay::DecodedCount()
{
    vq_mutex_guard lock(m_queueLock);
    return m_decoded.size();
}

bool CNetStreamPlay::OverflowFlag()
{
    vq_mutex_guard lock(m_queueLock);
    return m_bOverflow;
}

bool CNetStreamPlay::RealTime()
{
    vq_mutex_guard lock(m_queueLock);
    return m_bRealTime;
}

int CNetStreamPlay::CushionMs()
{
    vq_mutex_guard lock(m_queueLock);
    return m_cushion.CushionMs();
}

// Guarded by m_timeLock rather than the queue lock, because the render run writes the position
// under that lock while it counts the picture it is about to draw.
uint64_t CNetStreamPlay::Position()
{
    vq_mutex_guard lock(m_timeLock);
    return m_position;
}

std::string CNetStreamPlay::QueuedTypes()
{
    vq_mutex_guard lock(m_queueLock);
    std::string types;
    // Front first, one character per entry. A null entry becomes '\0' and still counts, so an 'I'
    // frame followed by a null entry gives a string of size 2; read it by size, not as a C string.
    for (const __VQ_FRAME_S__* f : m_queue)
        types.push_back(f ? static_cast<char>(f->frame_head.FrameType) : '\0');
    return types;
}

uint8_t CNetStreamPlay::FrontFlags()
{
    vq_mutex_guard lock(m_queueLock);
    // 0 stands for an empty queue and a null front entry as well as for a front frame without
    // flags.
    return !m_queue.empty() && m_queue.front() ? m_queue.front()->frame_head.Flags : 0;
}
