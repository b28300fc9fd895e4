/*
 * Runs one-shot timers from a list sorted by due time. A single pool task sleeps until the first
 * due time or a wake event, then fires what is due and takes the next entry's time as its new
 * deadline. The list and the running flag are shared under m_entryLock.
 */
#include "core/SysMMTimerMngr.h"

#include <algorithm>
#include <cstdio>

namespace {
// An entry fires when it is at most this early.
constexpr int64_t kFiringWindowMs = 2;
} // namespace

CSysMMTimerMngr::CSysMMTimerMngr() : CSysMMTimerMngr(vq::DefaultClock(), vq::DefaultTaskRunner()) {}

CSysMMTimerMngr::CSysMMTimerMngr(vq::IClock& clock, vq::ITaskRunner& runner) : m_clock(clock)
{
    m_stoppedEvent.ResetEvent();
    // Posted from the body, once the members are initialised, because the task may start on
    // another thread at once.
    m_bTimelineStarted = runner.Post(&CSysMMTimerMngr::TimeLineWorkItem, this) == 0;
    if (!m_bTimelineStarted)
        std::printf("[CSysMMTimerMngr this:%p] ===tolvan timeline task not started\n",
                    static_cast<void*>(this));
}

CSysMMTimerMngr::~CSysMMTimerMngr()
{
    StopTimeWorkItem();
    // Without a timeline nobody would set the stopped event.
    if (m_bTimelineStarted)
        m_stoppedEvent.WaitEvent(CSysEvent::kInfinite);
}

int CSysMMTimerMngr::AddTimer(uint64_t due, TimerProc callback, void* arg)
{
    vq_mutex_guard guard(m_entryLock);
    auto pos = std::upper_bound(m_entries.begin(), m_entries.end(), due,
                                [](uint64_t d, const TimerEntry& e) { return d < e.due; });
    m_entries.insert(pos, TimerEntry{due, callback, arg});
    // The timeline may be sleeping towards a later deadline, so it is woken to work out a new one.
    m_wakeEvent.SetEvent();
    return 0;
}

int CSysMMTimerMngr::NotifyStopPlay(void* arg)
{
    vq_mutex_guard guard(m_entryLock);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->arg == arg) {
            if (it->callback)
                it->callback(it->arg);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

void CSysMMTimerMngr::StopTimeWorkItem()
{
    vq_mutex_guard guard(m_entryLock);
    if (m_bRunning) {
        m_bRunning = false;
        m_wakeEvent.SetEvent();
    }
}

intptr_t CSysMMTimerMngr::TimeLineWorkItem(void* arg)
{
    if (arg)
        static_cast<CSysMMTimerMngr*>(arg)->TimeLine();
    return 0;
}

uint64_t CSysMMTimerMngr::FireDueLocked(uint64_t now)
{
    while (!m_entries.empty()) {
        const TimerEntry& first = m_entries.front();
        // The signed difference makes overdue entries negative: due 100 at 105 gives -5 and fires.
        // Due 103 at 101 gives 2 and fires; due 104 gives 3 and becomes the deadline.
        const int64_t delay = static_cast<int64_t>(first.due - now);
        if (delay > kFiringWindowMs)
            return first.due;
        // Copied because erasing the entry invalidates the reference.
        const TimerEntry entry = first;
        m_entries.erase(m_entries.begin());
        if (entry.callback)
            entry.callback(entry.arg);
    }
    return vq::IClock::kNoDeadline;
}

void CSysMMTimerMngr::TimeLine()
{
    uint64_t deadline = vq::IClock::kNoDeadline;
    for (;;) {
        m_clock.WaitEventUntil(m_wakeEvent, deadline);
        vq_mutex_guard guard(m_entryLock);
        if (!m_bRunning)
            break;
        deadline = FireDueLocked(m_clock.NowMs());
    }
    // The guard is released on leaving the loop, before this event lets the destructor go on.
    m_stoppedEvent.SetEvent();
}
