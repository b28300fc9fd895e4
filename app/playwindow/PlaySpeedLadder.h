// The speed states of a play window and the steps Fast and Slow take between them:
// 1/16, 1/8, 1/4, 1/2, 2, 4, 8, 16 times normal speed (normal speed is not a rung). The
// states are the play library's modes, and the ladder is its speed table (VQPlayTypes.h).
#pragma once

#include "VQPlayTypes.h"

enum PlaySpeedState : int {
    kPlayNormal = VQPLAY_MODE_NORMAL,
    kPlayStopped = 2, // the window's own value; never sent to the play library
    kPlayPaused = VQPLAY_MODE_PAUSE,
    kPlaySlow2 = VQPLAY_MODE_SLOW_2,
    kPlaySlow4 = VQPLAY_MODE_SLOW_4,
    kPlaySlow8 = VQPLAY_MODE_SLOW_8,
    kPlaySlow16 = VQPLAY_MODE_SLOW_16,
    kPlayFast2 = VQPLAY_MODE_FAST_2,
    kPlayFast4 = VQPLAY_MODE_FAST_4,
    kPlayFast8 = VQPLAY_MODE_FAST_8,
    kPlayFast16 = VQPLAY_MODE_FAST_16,
    kPlaySingleFrame = VQPLAY_MODE_STEP,
};

// The state after one Fast() from `state` (unknown states stay as they are).
int FasterPlayState(int state);
// The state after one Slow() from `state` (unknown states stay as they are).
int SlowerPlayState(int state);
