// The member side of group play: what a stream player reports to the group that drives
// it, and the draws the group orders (next picture, picture on screen again, black).
#include <cstdio>

#include "stream/NetStreamPlay.h"
#include "core/TaskRunner.h"

void CNetStreamPlay::SetSyncPlayInstance(CPlayInstance* group)
{
    vq_mutex_guard lock(m_queueLock);
    m_pSyncPlayInstance = group;
}

CPlayInstance* CNetStreamPlay::SyncPlayInstance()
{
    vq_mutex_guard lock(m_queueLock);
    return m_pSyncPlayInstance;
}

CNetStreamPlay::GroupReport CNetStreamPlay::GroupReference()
{
    vq_mutex_guard lock(m_queueLock);
    return GroupReport{static_cast<uint64_t>(m_groupRefTime), m_bGroupKey, m_bGroupReady};
}

bool CNetStreamPlay::TryMarkRenderScheduled()
{
    vq_mutex_guard lock(m_queueLock);
    if (m_bRenderScheduled)
        return false;
    m_bRenderScheduled = true;
    m_renderLost = false;
    return true;
}

void CNetStreamPlay::ReportToGroupLocked()
{
    // A picture reported stands until it is shown: the render run that shows it clears
    // the ready flag and reports the next one. Reporting it again would let the group
    // choose it twice.
    if (m_bGroupReady && m_groupRefTime != -1)
        return;
    if (!m_decoded.empty()) {
        const __VQ_PICTURE_S__* next = m_decoded.front();
        m_groupRefTime = static_cast<int64_t>(next->head.Time);
        m_bGroupKey = next->head.FrameType == VQ_FRAME_I;
    } else if (m_bEndReached && m_queue.empty()) {
        m_groupRefTime = -1; // nothing left to show
        m_bGroupKey = false;
    } else {
        return; // the next decoded picture reports
    }
    m_bGroupReady = true;
    m_groupEvent.SetEvent();
}

void CNetStreamPlay::StartGroupDraw(GroupDraw what)
{
    jw_task_proc_t proc = &CNetStreamPlay::RenderWorkItem;
    if (what == GroupDraw::Current)
        proc = &CNetStreamPlay::RenderWithCurrentPictureWorkItem;
    else if (what == GroupDraw::Black)
        proc = &CNetStreamPlay::RenderWithBlackWorkItem;
    ++m_renderTasks;
    if (vq::DefaultTaskRunner().Post(proc, this) != 0) {
        --m_renderTasks;
        vq_mutex_guard lock(m_queueLock);
        m_bRenderScheduled = false; // the group asks again at a later pass
    }
}

int CNetStreamPlay::RenderWithCurrentPicture()
{
    __VQ_PICTURE_S__* const placeholder = m_render.Placeholder();
    __VQ_PICTURE_S__* show;
    {
        vq_mutex_guard lock(m_pictureLock);
        show = m_pShowPicture;
    }
    // Only one render run of an instance is under way at a time, so the picture on
    // screen stays while it is drawn.
    int rc = 0;
    if (show)
        rc = m_render.Update(show, show != placeholder);
    else if (placeholder)
        rc = m_render.Update(placeholder, false);
    if (rc == 1 && show) {
        vq_mutex_guard lock(m_pictureLock);
        if (m_pShowPicture == show)
            m_pShowPicture = nullptr; // the render callback keeps it
    }
    EndGroupRender(rc, show || placeholder, __func__);
    return 0;
}

int CNetStreamPlay::RenderWithBlack()
{
    EndGroupRender(m_render.Update(&m_blackPicture, false), true, __func__);
    return 0;
}

void CNetStreamPlay::EndGroupRender(int rc, bool drawn, const char* caller)
{
    CountRenderShortage(rc, caller);
    bool firstShown = false;
    {
        vq_mutex_guard lock(m_queueLock);
        m_bRenderScheduled = false;
        if (rc == 0 && drawn && !m_bFirstPictureShown)
            firstShown = m_bFirstPictureShown = true;
    }
    if (firstShown)
        SendMsgToPlayWnd(VQPLAY_MSG_FIRST_PICTURE_SHOWN);
}

intptr_t CNetStreamPlay::RenderWithCurrentPictureWorkItem(void* arg)
{
    if (auto* self = static_cast<CNetStreamPlay*>(arg)) {
        self->RenderWithCurrentPicture();
        --self->m_renderTasks; // the last touch of the instance
    }
    return 0;
}

intptr_t CNetStreamPlay::RenderWithBlackWorkItem(void* arg)
{
    if (auto* self = static_cast<CNetStreamPlay*>(arg)) {
        self->RenderWithBlack();
        --self->m_renderTasks;
    }
    return 0;
}

namespace {

// Timer side: only hands the run to the pool (the timer lock is held).
int HandToPool(CNetStreamPlay* self, std::atomic<int>& tasks, std::atomic<bool>& lost, jw_task_proc_t proc)
{
    ++tasks;
    if (vq::DefaultTaskRunner().Post(proc, self) != 0) {
        lost = true;
        --tasks;
    }
    return 0;
}

} // namespace

int CNetStreamPlay::TimeLineRenderWithCurrentPictureWorkItem(void* arg)
{
    auto* self = static_cast<CNetStreamPlay*>(arg);
    return self ? HandToPool(self, self->m_renderTasks, self->m_renderLost,
                             &CNetStreamPlay::RenderWithCurrentPictureWorkItem)
                : 0;
}

int CNetStreamPlay::TimeLineRenderWithBlackWorkItem(void* arg)
{
    auto* self = static_cast<CNetStreamPlay*>(arg);
    return self ? HandToPool(self, self->m_renderTasks, self->m_renderLost, &CNetStreamPlay::RenderWithBlackWorkItem)
                : 0;
}
