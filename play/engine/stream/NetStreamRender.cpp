// The render side of a stream player: the pacing decides when the next decoded picture is
// drawn (at once, on a timer, or dropped), and one render run at a time draws it, or the
// black picture while no input is wanted.
#include <cstdio>

#include "stream/NetStreamPlay.h"

#include "core/Clock.h"
#include "core/Singleton.h"
#include "core/SysMMTimerMngr.h"
#include "core/TaskRunner.h"

namespace {

constexpr uint64_t kBlackRepeatMs = 30;

} // namespace

void CNetStreamPlay::SetTimerManager(CSysMMTimerMngr* timers)
{
    vq_mutex_guard lock(m_queueLock);
    m_timers = timers;
}

void CNetStreamPlay::PostRenderLocked(bool drop)
{
    ++m_renderTasks;
    if (vq::DefaultTaskRunner().Post(drop ? &CNetStreamPlay::RenderDropWorkItem : &CNetStreamPlay::RenderWorkItem,
                                     this) != 0) {
        --m_renderTasks;
        m_bRenderScheduled = false; // the next decoded picture tries again
    }
}

void CNetStreamPlay::ArmTimerLocked(uint64_t dueMs)
{
    CSysMMTimerMngr* timers = m_timers ? m_timers : Singleton<CSysMMTimerMngr>::instance();
    m_timersArmed = timers;
    m_timerDueMs = dueMs;
    timers->AddTimer(dueMs, &CNetStreamPlay::TimeLineRenderWorkItem, this);
}

void CNetStreamPlay::WithdrawTimers()
{
    // Only a manager this instance armed a timer on is asked: an instance that never paced
    // must not bring the library's timer thread to life just to stop.
    CSysMMTimerMngr* timers = m_timersArmed.load();
    if (timers)
        timers->NotifyStopPlay(this);
}

int CNetStreamPlay::TriggerRenderWithoutLock()
{
    if (m_renderTarget) {
        m_renderTarget->OnPictureDecoded(*this);
        return 0;
    }
    if (!m_bStarted || m_bPaused)
        return -1;
    const uint64_t nowMs = m_timers ? m_timers->Clock().NowMs() : vq::DefaultClock().NowMs();
    if (m_nPlayMode == kPlayModeNoInput) {
        if (m_bRenderScheduled)
            return -1;
        m_bRenderScheduled = true;
        m_renderLost = false;
        if (m_bBlackDrawn)
            ArmTimerLocked(nowMs + kBlackRepeatMs);
        else
            PostRenderLocked(false);
        return 0;
    }
    if (m_bRenderScheduled)
        return -1;
    m_bRenderScheduled = true;
    m_renderLost = false;
    m_bTimerPending = false;

    if (!m_decoded.empty() && m_bRealTime) {
        PostRenderLocked(false);
        return 0;
    }
    if (!m_decoded.empty()) {
        const __VQ_PICTURE_S__* front = m_decoded.front();
        vq::RenderPacingInput in;
        in.pictureTime = front->head.Time2;
        in.key = front->head.FrameType == VQ_FRAME_I || front->head.FrameType == VQ_FRAME_V;
        in.nowMs = nowMs;
        in.mode = m_nPlayMode;
        in.reverse = m_bReverse;
        in.netStream = m_nKind == VQPLAY_KIND_NET_STREAM;
        in.cushionMs = m_cushion.CushionMs();
        in.queueHasFrames = !m_queue.empty();
        if (!m_queue.empty() && m_queue.back())
            in.lastQueuedTime = m_queue.back()->frame_head.Time2;
        const vq::RenderPacingDecision d = vq::DecideRenderPacing(m_pacing, in);
        switch (d.action) {
        case vq::RenderPacingAction::Recheck:
            m_bTimerPending = true;
            ArmTimerLocked(d.timerMs);
            break;
        case vq::RenderPacingAction::TimerAt:
            ArmTimerLocked(d.timerMs);
            break;
        case vq::RenderPacingAction::RenderNow:
            PostRenderLocked(false);
            break;
        case vq::RenderPacingAction::RenderDrop:
            PostRenderLocked(true);
            break;
        }
        return 0;
    }
    // Nothing decoded: keep redrawing the picture on screen while decoding may bring more.
    bool onScreen;
    {
        vq_mutex_guard picture(m_pictureLock);
        onScreen = m_pShowPicture != nullptr;
    }
    if (!onScreen || m_bDecoding) {
        m_bRenderScheduled = false;
        return 0;
    }
    m_bTimerPending = true;
    ArmTimerLocked(nowMs + vq::kPacingRecheckMs);
    return 0;
}

intptr_t CNetStreamPlay::RenderWorkItem(void* arg)
{
    if (arg)
        static_cast<CNetStreamPlay*>(arg)->Render(false);
    return 0;
}

intptr_t CNetStreamPlay::RenderDropWorkItem(void* arg)
{
    if (arg)
        static_cast<CNetStreamPlay*>(arg)->Render(true);
    return 0;
}

int CNetStreamPlay::TimeLineRenderWorkItem(void* arg)
{
    // Runs on the timer thread with the timer lock held: only hands the run to the pool.
    auto* self = static_cast<CNetStreamPlay*>(arg);
    if (!self)
        return 0;
    self->m_timerDueMs = 0;
    ++self->m_renderTasks;
    if (vq::DefaultTaskRunner().Post(&CNetStreamPlay::RenderWorkItem, self) != 0) {
        self->m_renderLost = true;
        --self->m_renderTasks;
    }
    return 0;
}

bool CNetStreamPlay::WaitingForTimer(uint64_t* dueMs)
{
    vq_mutex_guard lock(m_queueLock);
    const uint64_t due = m_timerDueMs.load();
    if (m_renderTasks.load() != 0 || !m_bRenderScheduled || due == 0)
        return false;
    if (dueMs)
        *dueMs = due;
    return true;
}

void CNetStreamPlay::CountRenderShortage(int rc, const char* caller)
{
    if (rc != -2)
        return;
    ++m_shortageCount;
    std::printf("[%s ch:%d this:%p] ===tolvan [resources shortage] update fail\n", caller, m_logChannel,
                static_cast<void*>(this));
}

int CNetStreamPlay::Render(bool drop)
{
    int mode;
    bool started;
    bool dropThis;
    {
        vq_mutex_guard lock(m_queueLock);
        mode = m_nPlayMode;
        started = m_bStarted;
        dropThis = vq::PacingRenderDrops(m_pacing, mode, m_nKind == VQPLAY_KIND_NET_STREAM, drop);
    }
    int rc = 0;
    bool updated = false;
    if (mode == kPlayModeNoInput && started) {
        rc = m_render.Update(&m_blackPicture, false);
        updated = true;
        vq_mutex_guard lock(m_queueLock);
        m_bBlackDrawn = true;
    } else {
        __VQ_PICTURE_S__* const placeholder = m_render.Placeholder();
        if (started) {
            bool onScreen;
            {
                vq_mutex_guard lock(m_pictureLock);
                onScreen = m_pShowPicture != nullptr;
            }
            if (mode != kPlayModePause || !onScreen) {
                __VQ_PICTURE_S__* taken = nullptr;
                {
                    vq_mutex_guard lock(m_queueLock);
                    if ((!m_bTimerPending || m_bSingleStep) && !m_decoded.empty()) {
                        m_bSingleStep = false;
                        taken = m_decoded.front();
                        m_decoded.pop_front();
                    }
                }
                if (taken) {
                    vq_mutex_guard lock(m_pictureLock);
                    if (m_pShowPicture != placeholder)
                        ZKFreePicture(m_pShowPicture);
                    m_pShowPicture = taken;
                }
            }
        }
        {
            vq_mutex_guard lock(m_queueLock);
            // A step asked for while this run was already past taking a picture is
            // still owed: it stays for the next run.
            if (m_nPlayMode == kPlayModeStep && !m_bSingleStep)
                m_nPlayMode = kPlayModePause;
        }
        // Only this task and the stopped instance replace the picture on screen, so it
        // is read without holding its lock while it is drawn.
        __VQ_PICTURE_S__* show;
        {
            vq_mutex_guard lock(m_pictureLock);
            show = m_pShowPicture;
        }
        if (show && show != placeholder) {
            vq_mutex_guard lock(m_timeLock);
            if (m_position != 0)
                m_position = show->head.Time;
            CountOutputLocked(*show);
        }
        if (show && !dropThis) {
            rc = m_render.Update(show, show != placeholder);
            updated = true;
            if (rc == 1) {
                vq_mutex_guard lock(m_pictureLock);
                if (m_pShowPicture == show)
                    m_pShowPicture = nullptr; // the render callback keeps it
            }
        }
    }
    CountRenderShortage(rc, __func__);
    bool firstShown = false;
    bool endShown = false;
    {
        vq_mutex_guard lock(m_queueLock);
        m_bRenderScheduled = false;
        m_bGroupReady = false;
        endShown = EndShownLocked();
        // The decoder refills the picture taken only now that it is drawn: decoding next to
        // the draw would share the cores with the rasteriser and make the picture late.
        StartDecodeIfReadyLocked();
        if (updated && rc == 0 && !m_bFirstPictureShown) {
            m_bFirstPictureShown = true;
            firstShown = true;
        }
        if (m_bStarted && !m_pSyncPlayInstance)
            TriggerRenderWithoutLock();
        else if (m_bStarted)
            ReportToGroupLocked();
    }
    if (firstShown)
        SendMsgToPlayWnd(VQPLAY_MSG_FIRST_PICTURE_SHOWN);
    if (endShown)
        SendMsgToPlayWnd(VQPLAY_MSG_END_OF_STREAM);
    --m_renderTasks; // the last touch of the instance
    return 0;
}
