// The play library's one-shot timer service: callers register a callback with an
// absolute due time in milliseconds on the engine clock (Clock.h), and one timeline
// task on the worker pool calls it when it falls due (at most 2 ms early). Render
// pacing schedules its next picture here and withdraws an instance's timers with
// NotifyStopPlay when that instance stops. Callbacks run with the entry lock held: they
// must be short and must not call back into the manager.
#pragma once

#include <cstdint>
#include <vector>

#include "sync/CSysEvent.h"
#include "core/Clock.h"
#include "core/TaskRunner.h"
#include "sync/vq_mutex.h"

class CSysMMTimerMngr {
public:
    using TimerProc = int (*)(void*);

    // Uses the process-wide clock and task runner.
    CSysMMTimerMngr();
    CSysMMTimerMngr(vq::IClock& clock, vq::ITaskRunner& runner);
    // Stops the timeline and waits for it; pending entries are dropped without a call.
    ~CSysMMTimerMngr();

    CSysMMTimerMngr(const CSysMMTimerMngr&) = delete;
    CSysMMTimerMngr& operator=(const CSysMMTimerMngr&) = delete;

    // Inserts after every entry due at or before `due`; 0.
    int AddTimer(uint64_t due, TimerProc callback, void* arg);
    // Calls, at once and in order, every pending entry whose argument is `arg`, and drops
    // them; once it returns no callback for `arg` runs or is pending. 0.
    int NotifyStopPlay(void* arg);
    // Asks the timeline to end without waiting for it.
    void StopTimeWorkItem();
    // The pool callback: runs the timeline of the manager `arg` points to.
    static intptr_t TimeLineWorkItem(void* arg);

    // The clock the due times are read on.
    vq::IClock& Clock() { return m_clock; }
    // False when the timeline task could not be started (its timers never fire).
    bool TimelineStarted() const { return m_bTimelineStarted; }

private:
    struct TimerEntry {
        uint64_t due;
        TimerProc callback;
        void* arg;
    };

    void TimeLine();
    // Fires the due entries under the entry lock; the deadline of the next wait.
    uint64_t FireDueLocked(uint64_t now);

    vq::IClock& m_clock;
    bool m_bRunning = true; // guarded by m_entryLock
    CSysEvent m_wakeEvent{0, 0};
    CSysEvent m_stoppedEvent{1, 0};
    vq_mutex m_entryLock;
    std::vector<TimerEntry> m_entries;
    bool m_bTimelineStarted = false;
};
