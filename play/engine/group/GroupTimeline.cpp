/*
 * Decides which group member shows its picture next, how long to wait before showing it and what
 * the other members draw meanwhile. No state is kept here; only PaceGroupPicture changes the
 * schedule its caller passes in. Times are unsigned, so a difference is either taken as larger
 * minus smaller or left to wrap into a huge value that a limit catches.
 */
#include "group/GroupTimeline.h"

namespace vq {

int ChooseGroupMember(const uint64_t* references, size_t count)
{
    int chosen = -1;
    for (size_t i = 0; i < count; ++i) {
        if (references[i] == kGroupNoReference)
            continue;
        // The strict comparison keeps the first of equal references: {40, 20, 20} gives index 1.
        if (chosen < 0 || references[i] < references[chosen])
            chosen = static_cast<int>(i);
    }
    return chosen;
}

size_t NextGroupMemberInTurn(int last, size_t count)
{
    if (count == 0)
        return 0;
    if (last < 0)
        return 0;
    return (static_cast<size_t>(last) + 1) % count;
}

uint64_t ScaleGroupInterval(uint64_t interval, int mode)
{
    switch (mode) {
    case 4: return interval * 2;
    case 5: return interval * 4;
    case 6: return interval * 8;
    case 7: return interval * 16;
    case 16: return interval >> 1;
    case 17: return interval >> 2;
    case 18: return interval >> 3;
    case 19: return interval >> 4;
    default: return interval;
    }
}

uint64_t PaceGroupPicture(GroupSchedule& schedule, uint64_t nowUs, uint64_t reference, bool key, bool previousKey,
                          int mode)
{
    const uint64_t f = schedule.scheduledUs;
    const uint64_t drift = nowUs > f ? nowUs - f : f - nowUs;
    if (f == 0 || drift > kGroupDriftLimitUs) {
        schedule.positionUs = reference;
        schedule.scheduledUs = nowUs;
        return 0;
    }
    uint64_t interval = reference - schedule.positionUs; // a step back wraps past every limit
    const uint64_t limit = key && previousKey ? kGroupKeyGapLimitUs : kGroupGapLimitUs;
    if (interval > limit)
        interval = kGroupDefaultIntervalUs;
    // Scaling comes after the limit, so a slow mode may stretch the gap beyond it. With f at
    // 5000000, now at 5010000 and a gap of 40000, mode 4 schedules 5080000 and returns 70.
    interval = ScaleGroupInterval(interval, mode);
    schedule.positionUs = reference;
    schedule.scheduledUs = f + interval;
    if (schedule.scheduledUs > nowUs && schedule.scheduledUs - nowUs > kGroupSleepAboveUs)
        return (schedule.scheduledUs - nowUs) / 1000;
    return 0;
}

GroupKeepAlive KeepAliveFor(uint64_t scheduledUs, uint64_t memberScheduledUs, uint64_t memberReference,
                            uint64_t chosenReference)
{
    if (scheduledUs <= memberScheduledUs || scheduledUs - memberScheduledUs <= kGroupKeepAliveUs)
        return GroupKeepAlive::None;
    // An ended member's reference is UINT64_MAX, so its distance from an ordinary chosen picture
    // is far over the limit and it draws black.
    return memberReference - chosenReference < kGroupRedrawBelowUs ? GroupKeepAlive::Redraw : GroupKeepAlive::Black;
}

bool PauseDrawsBlack(uint64_t memberReference, uint64_t lastChosenReference)
{
    if (memberReference == kGroupNoReference)
        return true;
    const uint64_t distance = memberReference > lastChosenReference ? memberReference - lastChosenReference
                                                                    : lastChosenReference - memberReference;
    return distance > kGroupPauseBlackAboveUs;
}

} // namespace vq
