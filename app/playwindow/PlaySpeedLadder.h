// The speed states of a play window and the steps Fast and Slow take between them:
// 1/16, 1/8, 1/4, 1/2, 2, 4, 8, 16 times normal speed (normal speed is not a rung).
#pragma once

enum PlaySpeedState : int {
    kPlayNormal = 1,
    kPlayStopped = 2, // the window's own value; never sent to the play library
    kPlayPaused = 3,
    kPlaySlow2 = 4,
    kPlaySlow4 = 5,
    kPlaySlow8 = 6,
    kPlaySlow16 = 7,
    kPlayFast2 = 16,
    kPlayFast4 = 17,
    kPlayFast8 = 18,
    kPlayFast16 = 19,
    kPlaySingleFrame = 48,
};

// The state after one Fast() from `state` (unknown states stay as they are).
int FasterPlayState(int state);
// The state after one Slow() from `state` (unknown states stay as they are).
int SlowerPlayState(int state);
