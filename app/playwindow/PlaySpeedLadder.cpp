#include "playwindow/PlaySpeedLadder.h"

namespace {

// Normal speed, pause and single frames stand on no rung; Fast and Slow start from them.
bool OffTheLadderButKnown(int state)
{
    return state == kPlayNormal || state == kPlayPaused || state == kPlaySingleFrame;
}

} // namespace

int FasterPlayState(int state)
{
    const int step = VQPlaySpeedStep(state);
    if (step == 0 && !OffTheLadderButKnown(state))
        return state;
    // One halving fewer; normal speed is not a rung, so 1/2 (and off the ladder) go to x2.
    const int next = step == 0 || step == 1 ? -1 : step - 1;
    return VQPlayModeOfSpeedStep(next);
}

int SlowerPlayState(int state)
{
    const int step = VQPlaySpeedStep(state);
    if (step == 0 && !OffTheLadderButKnown(state))
        return state;
    // One halving more; x2 (and off the ladder) go to 1/2.
    const int next = step == 0 || step == -1 ? 1 : step + 1;
    return VQPlayModeOfSpeedStep(next);
}
