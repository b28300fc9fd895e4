// Several stream players in step: one timeline task orders the pictures of all members by
// their recording times and paces them by the clock, so that the windows of a group
// advance together as one recording would. Members stop pacing themselves; after each
// picture they report the next one's time and signal their group event, and the timeline
// tells one member at a time to show its picture while the others redraw or go black.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sync/CSysEvent.h"
#include "core/Clock.h"
#include "core/PlayInstance.h"
#include "sync/vq_mutex.h"

class CNetStreamPlay;

namespace vq {

// Watches the timeline's decisions (tests drive a simulated clock with it). Called on the
// timeline's thread, without locks held.
class IGroupTimelineObserver {
public:
    virtual ~IGroupTimelineObserver() = default;
    // The member at `index` (member order) is told to show its picture of `reference`.
    virtual void OnShow(size_t index, uint64_t reference, uint64_t nowMs) = 0;
    // The member at `index` redraws its picture or draws black to stay alive.
    virtual void OnKeepAlive(size_t index, bool black) = 0;
    // The timeline is about to sleep on the clock until `deadlineMs`.
    virtual void OnSleep(uint64_t deadlineMs) = 0;
};

} // namespace vq

class CSyncPlay : public CPlayInstance {
public:
    static constexpr uint64_t kIdleSleepMs = 40; // pause, every member at its end, no member
    static constexpr uint64_t kStepSleepMs = 3; // single step; a member still drawing

    CSyncPlay();
    explicit CSyncPlay(vq::IClock& clock);
    ~CSyncPlay() override;

    int StartPlay() override;
    int StopPlay() override;
    // `handle` is a stream player's instance; -1 for null or another kind of instance.
    int AddSyncPlayInstance(unsigned long handle) override;
    int DelSyncPlayInstance(unsigned long handle) override;
    int SetCallbackMessage(void* window, unsigned int message, void* user) override;
    int SetCallbackMessageEx(MessageCallback callback, void* user) override;
    int SetPlayMode(int mode, int argument) override;
    int GetPlayMode() override;
    uint64_t GetCurPlayedTime() override;

    // A message equal to the last one is dropped; while a window target is set nothing is
    // delivered.
    void SendMsgToPlayWnd(int message);
    void CalculatePts(uint64_t& interval);
    static intptr_t TimeLineWorkItem(void* arg);

    // Set before StartPlay.
    void SetObserver(vq::IGroupTimelineObserver* observer) { m_observer = observer; }
    size_t MemberCount();

private:
    struct MemberState {
        CNetStreamPlay* member;
        bool previousKey;
        uint64_t scheduledUs; // when it last got a render
        uint64_t reference;
        bool key; // the picture of `reference` is a key picture
    };

    void TimeLine();
    // Applies the membership changes asked for while running; false when stopped.
    bool ApplyPendingChanges(std::vector<MemberState>& state);
    void Sleep(uint64_t ms);
    static CNetStreamPlay* StreamOf(unsigned long handle);

    vq::IClock& m_clock;
    vq::IGroupTimelineObserver* m_observer = nullptr;

    vq_mutex m_msgLock; // message target, callback and last message
    void* m_msgWindow = nullptr;
    unsigned int m_msgNumber = 0;
    void* m_msgUser = nullptr;
    MessageCallback m_msgCallback = nullptr;
    int m_lastMessage = -1;

    std::atomic<bool> m_bRunning{false};
    std::atomic<int> m_nPlayMode{1};
    std::atomic<uint64_t> m_position{0};

    // The members; changed by the application thread while idle and by the timeline
    // (under the group lock) while running.
    std::vector<CNetStreamPlay*> m_members;
    CSysEvent m_timelineDone{0, 0};
    CSysEvent m_sleepEvent{0, 0}; // timed sleeps of the timeline; set to end them early
    vq_mutex m_groupLock;
    std::vector<CNetStreamPlay*> m_pendingRemovals;
    std::vector<CNetStreamPlay*> m_pendingAdditions;
};
