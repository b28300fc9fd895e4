// The decisions of the group timeline, apart from threads and clocks: which member shows
// its picture next, when (on a clock in microseconds), and what the other members draw
// meanwhile. Every function takes the times it needs, so each rule is checked exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vq {

// A member's reference time when it has reached its end.
constexpr uint64_t kGroupNoReference = UINT64_MAX;

constexpr uint64_t kGroupDriftLimitUs = 1999999; // farther off, the schedule restarts at now
constexpr uint64_t kGroupGapLimitUs = 1200000;
constexpr uint64_t kGroupKeyGapLimitUs = 20000000; // two key pictures in a row
constexpr uint64_t kGroupDefaultIntervalUs = 40000; // replaces a gap beyond its limit
constexpr uint64_t kGroupSleepAboveUs = 3000; // nearer than this, no sleep
constexpr uint64_t kGroupKeepAliveUs = 200000; // others redraw when idle this long
constexpr uint64_t kGroupRedrawBelowUs = 10000001; // keep-alive: farther ahead draws black
constexpr uint64_t kGroupPauseBlackAboveUs = 9999999; // pause: farther away draws black

// F (the scheduled show time of the last picture, 0 = not set) and the group position
// (reference time of the last picture chosen).
struct GroupSchedule {
    uint64_t scheduledUs = 0;
    uint64_t positionUs = 0;
};

// Index of the smallest reference (the first of equal ones); -1 when every member has
// reached its end.
int ChooseGroupMember(const uint64_t* references, size_t count);

// Member after `last` in member order, the first after the last one (and when none was
// chosen yet).
size_t NextGroupMemberInTurn(int last, size_t count);

// Slow modes 4 to 7 multiply by 2, 4, 8, 16; fast modes 16 to 19 divide by 2, 4, 8, 16.
uint64_t ScaleGroupInterval(uint64_t interval, int mode);

// Schedules the chosen picture at `nowUs` (G): advances the schedule by the recording
// interval since the last picture (limited, scaled by the mode) while it stays within 2 s
// of the clock, else restarts it at now. Returns the milliseconds to sleep before showing
// (0: at once).
uint64_t PaceGroupPicture(GroupSchedule& schedule, uint64_t nowUs, uint64_t reference, bool key, bool previousKey,
                          int mode);

enum class GroupKeepAlive { None, Redraw, Black };

// What a member that is not being rendered draws at the chosen picture's schedule:
// nothing while it drew within 200 ms, else its current picture, or black when it is 10 s
// or more ahead of the chosen picture (or at its end).
GroupKeepAlive KeepAliveFor(uint64_t scheduledUs, uint64_t memberScheduledUs, uint64_t memberReference,
                            uint64_t chosenReference);

// While paused: a member more than 10 s away from the picture chosen last draws black.
bool PauseDrawsBlack(uint64_t memberReference, uint64_t lastChosenReference);

} // namespace vq
