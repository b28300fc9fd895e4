#include "stream/RenderPacing.h"

#include "VQPlayTypes.h"

namespace vq {

namespace {

bool IsFastMode(int mode)
{
    return mode >= VQPLAY_MODE_FAST_2 && mode <= VQPLAY_MODE_FAST_KEY_ONLY;
}

} // namespace

uint64_t PacingIntervalUs(const RenderPacingState& state, const RenderPacingInput& in)
{
    uint64_t d;
    if (in.reverse)
        d = in.pictureTime >= state.lastShownTime ? in.pictureTime - state.lastShownTime
                                                   : state.lastShownTime - in.pictureTime;
    else
        d = in.pictureTime - state.lastShownTime; // an older picture wraps to a huge gap
    if (d == 0)
        d = kPacingDefaultIntervalUs;
    const bool longGaps = in.reverse || (in.mode != VQPLAY_MODE_NORMAL && state.lastWasKey && in.key);
    if (d > (longGaps ? kPacingLongGapLimitUs : kPacingGapLimitUs))
        d = kPacingDefaultIntervalUs;

    if (in.netStream) {
        // Shorten the spacing while more than the cushion waits beyond the last picture.
        if (in.cushionMs != 0 && in.queueHasFrames && in.lastQueuedTime >= state.lastShownTime &&
            (in.lastQueuedTime - state.lastShownTime) / 1000 >= static_cast<uint64_t>(in.cushionMs))
            d = d * 19 / 20;
        return d;
    }
    const int step = VQPlaySpeedStep(in.mode);
    if (step > 0)
        return d << step;
    if (step < 0)
        return d >> -step;
    return d;
}

RenderPacingDecision DecideRenderPacing(RenderPacingState& state, const RenderPacingInput& in)
{
    const uint64_t nowUs = in.nowMs * 1000;
    RenderPacingDecision out;
    // The first picture starts the clock. Its time may be 0 (files of other programs
    // start there), so only the render time marks the start.
    if (state.nextRenderUs == 0) {
        state.nextRenderUs = nowUs;
        state.lastShownTime = in.pictureTime;
        state.lastWasKey = in.key;
        out.action = RenderPacingAction::RenderNow;
        return out;
    }

    const uint64_t due = state.nextRenderUs + PacingIntervalUs(state, in);
    const int64_t ahead = static_cast<int64_t>(due - nowUs);
    if (ahead > kPacingRecheckAheadUs && in.mode == state.prevMode) {
        out.action = RenderPacingAction::Recheck;
        out.timerMs = in.nowMs + kPacingRecheckMs;
        return out;
    }

    state.nextRenderUs = due;
    if (in.mode != state.prevMode) {
        state.nextRenderUs = nowUs;
        state.prevMode = in.mode;
    }
    state.lastShownTime = in.pictureTime;
    state.lastWasKey = in.key;

    if (ahead > kPacingTimerAheadUs) {
        out.action = RenderPacingAction::TimerAt;
        out.timerMs = state.nextRenderUs / 1000;
    } else if (ahead > kPacingLateUs) {
        if (state.dropCount >= 3)
            state.nextRenderUs = nowUs;
        out.action = RenderPacingAction::RenderNow;
    } else if (state.dropCount <= 2) {
        // Outside the fast modes the render task shows the picture all the same.
        out.action = RenderPacingAction::RenderDrop;
    } else {
        state.nextRenderUs = nowUs;
        out.action = RenderPacingAction::RenderNow;
    }
    return out;
}

bool PacingRenderDrops(RenderPacingState& state, int mode, bool netStream, bool drop)
{
    if (!netStream && IsFastMode(mode) && drop) {
        ++state.dropCount;
        return true;
    }
    state.dropCount = 0;
    return false;
}

} // namespace vq
