/*
 * Plays several stream players as one group: a single timeline task waits until every member has
 * reported a picture time, picks one, paces it against the clock and starts its draw. StartPlay
 * starts the members and posts that task; StopPlay clears the running flag, wakes the task's waits
 * and blocks until it signals that it is done. While the group runs, additions and removals are
 * only queued under the group lock, and the timeline applies them at the top of a round. StopPlay
 * settles whatever is still queued.
 */
#include "group/SyncPlay.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "group/GroupTimeline.h"
#include "stream/NetStreamPlay.h"
#include "core/TaskRunner.h"

namespace {

constexpr int kModePause = 3;
constexpr int kModeStep = 48;

template <typename T>
bool Erase(std::vector<T>& list, const T& value)
{
    auto it = std::find(list.begin(), list.end(), value);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

template <typename T>
bool Contains(const std::vector<T>& list, const T& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

CSyncPlay::CSyncPlay() : CSyncPlay(vq::DefaultClock()) {}

CSyncPlay::CSyncPlay(vq::IClock& clock) : m_clock(clock)
{
    m_nKind = VQPLAY_KIND_SYNC_GROUP;
}

CSyncPlay::~CSyncPlay()
{
    // The timeline task works on this object through a raw pointer, so destruction has to wait for
    // its done signal.
    StopPlay();
}

CNetStreamPlay* CSyncPlay::StreamOf(unsigned long handle)
{
    auto* instance = reinterpret_cast<CPlayInstance*>(handle);
    // The cast turns a zero handle or another kind of instance into null, which callers answer
    // with -1. It reads the object, so a nonzero handle must still refer to a live instance.
    return instance ? dynamic_cast<CNetStreamPlay*>(instance) : nullptr;
}

size_t CSyncPlay::MemberCount()
{
    vq_mutex_guard lock(m_groupLock);
    return m_members.size();
}

int CSyncPlay::SetCallbackMessage(void* window, unsigned int message, void* user)
{
    vq_mutex_guard lock(m_msgLock);
    m_msgWindow = window;
    m_msgNumber = message;
    m_msgUser = user;
    return 0;
}

int CSyncPlay::SetCallbackMessageEx(MessageCallback callback, void* user)
{
    vq_mutex_guard lock(m_msgLock);
    m_msgCallback = callback;
    m_msgUser = user;
    return 0;
}

void CSyncPlay::SendMsgToPlayWnd(int message)
{
    MessageCallback callback;
    void* user;
    {
        vq_mutex_guard lock(m_msgLock);
        // The timeline reports the end of stream on each idle round; only the first report passes
        // until another message is sent or StopPlay resets the last one.
        if (message == m_lastMessage)
            return;
        m_lastMessage = message;
        // A registered window suppresses the callback. Both values are copied here so that the
        // callback runs without the message lock and may itself change the registration.
        callback = m_msgWindow ? nullptr : m_msgCallback;
        user = m_msgUser;
    }
    if (callback)
        callback(static_cast<unsigned int>(message), user);
}

void CSyncPlay::CalculatePts(uint64_t& interval)
{
    interval = vq::ScaleGroupInterval(interval, m_nPlayMode.load());
}

int CSyncPlay::GetPlayMode()
{
    return m_nPlayMode.load();
}

uint64_t CSyncPlay::GetCurPlayedTime()
{
    return m_position.load();
}

int CSyncPlay::SetPlayMode(int mode, int argument)
{
    if (!m_bRunning.load())
        return 0;
    // Repeating the current mode does nothing, except for step, where each request is passed on to
    // the members again.
    if (mode == m_nPlayMode.load() && mode != kModeStep)
        return 0;
    m_nPlayMode = mode;
    std::vector<CNetStreamPlay*> members;
    {
        vq_mutex_guard lock(m_groupLock);
        members = m_members;
    }
    for (CNetStreamPlay* m : members)
        m->SetPlayMode(mode, argument);
    return 0;
}

int CSyncPlay::AddSyncPlayInstance(unsigned long handle)
{
    CNetStreamPlay* member = StreamOf(handle);
    if (!member)
        return -1;
    vq_mutex_guard lock(m_groupLock);
    // While running, the member list is changed only by the timeline, so the request is queued. It
    // also cancels a removal still waiting, so the later request wins.
    if (m_bRunning.load()) {
        if (!Contains(m_pendingAdditions, member))
            m_pendingAdditions.push_back(member);
        Erase(m_pendingRemovals, member);
        return 0;
    }
    if (!Contains(m_members, member)) {
        m_members.push_back(member);
        member->SetSyncPlayInstance(this);
    }
    return 0;
}

int CSyncPlay::DelSyncPlayInstance(unsigned long handle)
{
    CNetStreamPlay* member = StreamOf(handle);
    if (!member)
        return -1;
    bool running;
    bool wasMember;
    {
        vq_mutex_guard lock(m_groupLock);
        running = m_bRunning.load();
        wasMember = Contains(m_members, member);
        if (running) {
            if (!Contains(m_pendingRemovals, member))
                m_pendingRemovals.push_back(member);
            // The timeline may be waiting for this member: let it go on.
            member->GroupEvent().SetEvent();
        } else if (wasMember) {
            Erase(m_members, member);
        }
    }
    // Called after the group lock is released, as are the other calls here that make a member draw
    // or report.
    if (running)
        member->InputNetFrame(nullptr, 0); // it reports its end and wakes the timeline
    else if (wasMember)
        member->RenderWithBlack();
    return 0;
}

int CSyncPlay::StartPlay()
{
    if (m_bRunning.load())
        return 0;
    std::vector<CNetStreamPlay*> members;
    {
        vq_mutex_guard lock(m_groupLock);
        if (m_members.empty())
            return -1;
        members = m_members;
        // Set under the group lock, so an addition or removal that takes the lock later sees a
        // running group and queues itself.
        m_bRunning = true;
    }
    for (CNetStreamPlay* m : members)
        m->StartPlay();
    // Both events may still be set from an earlier run: one would cut the first sleep short, the
    // other would let StopPlay return before the task ends. They are reset before the post because
    // the task may signal as soon as it is posted.
    m_sleepEvent.ResetEvent();
    m_timelineDone.ResetEvent();
    if (vq::DefaultTaskRunner().Post(&CSyncPlay::TimeLineWorkItem, this) != 0) {
        m_bRunning = false;
        for (CNetStreamPlay* m : members)
            m->StopPlay();
        return -1;
    }
    return 0;
}

int CSyncPlay::StopPlay()
{
    if (!m_bRunning.load())
        return 0;
    {
        vq_mutex_guard lock(m_groupLock);
        // The flag is cleared before any event is set, because the timeline checks it again after
        // each wait and must find it false once woken.
        m_bRunning = false;
        for (CNetStreamPlay* m : m_members)
            m->GroupEvent().SetEvent(); // the timeline cannot stay blocked on one
    }
    m_sleepEvent.SetEvent();
    m_timelineDone.WaitEvent(CSysEvent::kInfinite);

    // Changes the timeline did not get to: removed members leave now, added ones join idle.
    std::vector<CNetStreamPlay*> removed;
    std::vector<CNetStreamPlay*> members;
    {
        vq_mutex_guard lock(m_groupLock);
        // Removals go first and also strike the member from the queued additions, so a member
        // found in both lists ends up outside the group.
        for (CNetStreamPlay* m : m_pendingRemovals) {
            if (Erase(m_members, m))
                removed.push_back(m);
            Erase(m_pendingAdditions, m);
        }
        for (CNetStreamPlay* m : m_pendingAdditions) {
            if (!Contains(m_members, m)) {
                m_members.push_back(m);
                m->SetSyncPlayInstance(this);
            }
        }
        m_pendingRemovals.clear();
        m_pendingAdditions.clear();
        members = m_members;
    }
    for (CNetStreamPlay* m : removed)
        m->SendMsgToPlayWnd(VQPLAY_MSG_LEFT_SYNC_GROUP);
    for (CNetStreamPlay* m : members)
        m->StopPlay();
    m_nPlayMode = 1;
    m_position = 0;
    {
        vq_mutex_guard lock(m_msgLock);
        m_lastMessage = -1;
    }
    return 0;
}

intptr_t CSyncPlay::TimeLineWorkItem(void* arg)
{
    if (arg)
        static_cast<CSyncPlay*>(arg)->TimeLine();
    return 0;
}

void CSyncPlay::Sleep(uint64_t ms)
{
    // StopPlay's wake-up may have been taken by an earlier sleep: never start one after it.
    if (!m_bRunning.load())
        return;
    // An absolute deadline on the group's clock; setting the sleep event ends the wait early.
    const uint64_t deadline = m_clock.NowMs() + ms;
    if (m_observer)
        m_observer->OnSleep(deadline);
    m_clock.WaitEventUntil(m_sleepEvent, deadline);
}

bool CSyncPlay::ApplyPendingChanges(std::vector<MemberState>& state)
{
    std::vector<CNetStreamPlay*> removed;
    std::vector<CNetStreamPlay*> added;
    {
        vq_mutex_guard lock(m_groupLock);
        // StopPlay clears the flag under this same lock, so the queues are either applied here in
        // full or left untouched for StopPlay to settle.
        if (!m_bRunning.load())
            return false;
        for (CNetStreamPlay* m : m_pendingRemovals) {
            const bool member = Erase(m_members, m);
            Erase(m_pendingAdditions, m);
            auto it = std::find_if(state.begin(), state.end(), [m](const MemberState& s) { return s.member == m; });
            if (it != state.end())
                state.erase(it);
            if (member)
                removed.push_back(m);
        }
        for (CNetStreamPlay* m : m_pendingAdditions) {
            if (Contains(m_members, m))
                continue;
            m_members.push_back(m);
            added.push_back(m);
        }
        m_pendingRemovals.clear();
        m_pendingAdditions.clear();
    }
    // Members are called without the group lock: the timeline holds one lock at a time.
    for (CNetStreamPlay* m : removed)
        m->SendMsgToPlayWnd(VQPLAY_MSG_LEFT_SYNC_GROUP);
    // New members are already in the member list, so a StopPlay that is now waiting for the
    // timeline will stop them after this start. The mode is set before the start so that they
    // begin in the group's mode.
    for (CNetStreamPlay* m : added) {
        m->SetSyncPlayInstance(this);
        m->SetPlayMode(m_nPlayMode.load(), 0);
        m->StartPlay();
        state.push_back(MemberState{m, false, 0, 0, false});
    }
    return true;
}

void CSyncPlay::TimeLine()
{
    // Private to this task and therefore used without a lock; ApplyPendingChanges keeps it in step
    // with the member list.
    std::vector<MemberState> state;
    {
        vq_mutex_guard lock(m_groupLock);
        for (CNetStreamPlay* m : m_members)
            state.push_back(MemberState{m, false, 0, 0, false});
    }
    vq::GroupSchedule schedule;
    CNetStreamPlay* lastChosen = nullptr;
    uint64_t lastChosenReference = 0;
    std::vector<uint64_t> references;

    while (m_bRunning.load()) {
        if (!ApplyPendingChanges(state))
            break;
        if (state.empty()) {
            Sleep(kIdleSleepMs); // nothing to wait on until a member is added
            continue;
        }
        // The smallest reference is known only when every member has reported. Members whose event
        // was not reset since their last report pass at once, so the wait is mainly for the one
        // drawn last.
        for (MemberState& s : state)
            s.member->GroupEvent().WaitEvent(CSysEvent::kInfinite);
        if (!m_bRunning.load())
            break;

        if (m_nPlayMode.load() == kModePause) {
            bool resumed = false;
            for (;;) {
                for (MemberState& s : state) {
                    if (!s.member->TryMarkRenderScheduled())
                        continue;
                    // Before the first choice, or after all members have ended, there is no
                    // picture to measure from, so nothing is blacked out. A black draw leaves the
                    // event set.
                    const bool black = lastChosen && vq::PauseDrawsBlack(s.member->GroupReference().time,
                                                                         lastChosenReference);
                    if (!black)
                        s.member->GroupEvent().ResetEvent(); // it reports again after the redraw
                    s.member->StartGroupDraw(black ? CNetStreamPlay::GroupDraw::Black
                                                   : CNetStreamPlay::GroupDraw::Next);
                }
                Sleep(kIdleSleepMs);
                if (!m_bRunning.load())
                    break;
                if (m_nPlayMode.load() != kModePause) {
                    // The schedule restarts at the present, so the length of the pause does not
                    // count as drift. The position is kept, and the next interval still runs from
                    // the last picture chosen.
                    schedule.scheduledUs = m_clock.NowMs() * 1000;
                    resumed = true;
                    break;
                }
            }
            if (!resumed)
                break;
            // A redraw still under way may already run in the new mode and take the next
            // picture: choose only after every member has reported again.
            continue;
        }

        references.clear();
        for (MemberState& s : state) {
            const CNetStreamPlay::GroupReport report = s.member->GroupReference();
            s.reference = report.time;
            s.key = report.key;
            references.push_back(s.reference);
        }
        int chosen;
        if (m_nPlayMode.load() == kModeStep) {
            Sleep(kStepSleepMs);
            int last = -1;
            // The index is looked up again each round because removals shift it. The old pointer
            // is only compared, so it may belong to a member that has left; then last stays -1 and
            // the turn starts at the first member.
            for (size_t i = 0; i < state.size(); ++i)
                if (state[i].member == lastChosen)
                    last = static_cast<int>(i);
            chosen = static_cast<int>(vq::NextGroupMemberInTurn(last, state.size()));
        } else {
            chosen = vq::ChooseGroupMember(references.data(), references.size());
        }
        if (chosen < 0) {
            SendMsgToPlayWnd(VQPLAY_MSG_END_OF_STREAM); // every member has reached its end
            Sleep(kIdleSleepMs);
            lastChosen = nullptr;
            continue;
        }
        MemberState& pick = state[static_cast<size_t>(chosen)];
        const bool key = pick.key;

        // Reset before the draw starts; a reset afterwards could wipe out the new report and leave
        // the next round waiting forever.
        pick.member->GroupEvent().ResetEvent();
        const uint64_t sleepMs = vq::PaceGroupPicture(schedule, m_clock.NowMs() * 1000, pick.reference, key,
                                                      pick.previousKey, m_nPlayMode.load());
        // Kept per member, so the longer gap limit applies only when this member's own previous
        // choice was a key picture too.
        pick.previousKey = key;
        m_position = schedule.positionUs;
        if (sleepMs > 0)
            Sleep(sleepMs);
        // Only this task starts draws of a member, so the member stays as chosen while
        // the timeline sleeps; a stop during the sleep shows nothing more.
        bool marked = false;
        // The flag is tested first, so after a stop no new draw is marked and the loop below is
        // left.
        while (m_bRunning.load() && !(marked = pick.member->TryMarkRenderScheduled()))
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepSleepMs)); // it is still drawing
        if (!marked)
            break;
        const uint64_t scheduled = schedule.scheduledUs;
        // Equal to the schedule compared below, so the keep-alive pass finds the picked member up
        // to date and skips it.
        pick.scheduledUs = scheduled;
        if (m_observer)
            m_observer->OnShow(static_cast<size_t>(chosen), pick.reference, m_clock.NowMs());
        pick.member->StartGroupDraw(CNetStreamPlay::GroupDraw::Next); // it reports again when shown

        for (size_t i = 0; i < state.size(); ++i) {
            MemberState& s = state[i];
            // Idle time is measured between schedules, not on the clock: with the schedule at
            // 1000000, a member last drawn at 790000 is 210000 behind and draws again, while one
            // at 800000 is left alone.
            const vq::GroupKeepAlive keep = vq::KeepAliveFor(scheduled, s.scheduledUs, s.reference, pick.reference);
            if (keep == vq::GroupKeepAlive::None || !s.member->TryMarkRenderScheduled())
                continue;
            s.scheduledUs = scheduled;
            const bool black = keep == vq::GroupKeepAlive::Black;
            if (m_observer)
                m_observer->OnKeepAlive(i, black);
            s.member->StartGroupDraw(black ? CNetStreamPlay::GroupDraw::Black : CNetStreamPlay::GroupDraw::Current);
        }
        lastChosen = pick.member;
        lastChosenReference = pick.reference;
    }
    // Each way out of the loop must arrive here, since StopPlay waits for this event without a
    // timeout. The object may be destroyed once it is set, so nothing may use it afterwards.
    m_timelineDone.SetEvent();
}
