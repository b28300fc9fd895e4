// When the next decoded picture of a stream player is shown: at once, dropped as late, at
// a one-shot timer, or re-checked in 40 ms without committing. Pure arithmetic on the
// pictures' times and the monotonic clock, so that every mode can be checked exactly.
#pragma once

#include <cstdint>

#include "VQPlayTypes.h"

namespace vq {

struct RenderPacingState {
    uint64_t nextRenderUs = 0; // when the picture now due should be shown (monotonic µs); 0 = not set
    uint64_t lastShownTime = 0; // frame time of the last picture scheduled (valid once nextRenderUs is set)
    bool lastWasKey = false;
    int prevMode = VQPLAY_MODE_NORMAL; // the mode in force when nextRenderUs was last set
    int dropCount = 0; // consecutive pictures dropped late in fast modes
};

struct RenderPacingInput {
    uint64_t pictureTime = 0; // second header time of the first decoded picture (µs)
    bool key = false; // 'I' or 'V'
    uint64_t nowMs = 0; // monotonic clock
    int mode = VQPLAY_MODE_NORMAL;
    bool reverse = false;
    bool netStream = false; // kind 2: the cushion applies instead of the mode
    int cushionMs = 0;
    bool queueHasFrames = false;
    uint64_t lastQueuedTime = 0; // second time of the last queued frame
};

enum class RenderPacingAction {
    RenderNow, // start the render task
    RenderDrop, // start the render task that drops this picture
    TimerAt, // one-shot timer at timerMs; the picture is committed
    Recheck, // timer at timerMs (now + 40) that only redraws; nothing committed
};

struct RenderPacingDecision {
    RenderPacingAction action = RenderPacingAction::RenderNow;
    uint64_t timerMs = 0;
};

constexpr uint64_t kPacingDefaultIntervalUs = 40000;
constexpr uint64_t kPacingGapLimitUs = 1200000;
constexpr uint64_t kPacingLongGapLimitUs = 20000000;
constexpr int64_t kPacingRecheckAheadUs = 66666;
constexpr int64_t kPacingTimerAheadUs = 3000;
constexpr int64_t kPacingLateUs = -5000;
constexpr uint64_t kPacingRecheckMs = 40;

// The interval to the picture, scaled by the mode or shortened by the cushion.
uint64_t PacingIntervalUs(const RenderPacingState& state, const RenderPacingInput& in);

// Decides for the first decoded picture and updates `state` as a commit does.
RenderPacingDecision DecideRenderPacing(RenderPacingState& state, const RenderPacingInput& in);

// The render task's side: true when this run drops its picture (fast modes of kinds other
// than 2 only); counts consecutive drops, any other run resets the count.
bool PacingRenderDrops(RenderPacingState& state, int mode, bool netStream, bool drop);

} // namespace vq
