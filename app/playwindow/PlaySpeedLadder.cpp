#include "playwindow/PlaySpeedLadder.h"

int FasterPlayState(int state)
{
    switch (state) {
    case kPlayNormal:
    case kPlayPaused:
    case kPlaySingleFrame:
    case kPlaySlow2:
        return kPlayFast2;
    case kPlaySlow4:
    case kPlaySlow8:
    case kPlaySlow16:
        return state - 1;
    case kPlayFast2:
    case kPlayFast4:
    case kPlayFast8:
        return state + 1;
    case kPlayFast16:
        return kPlayFast16;
    default:
        return state;
    }
}

int SlowerPlayState(int state)
{
    switch (state) {
    case kPlayNormal:
    case kPlayPaused:
    case kPlaySingleFrame:
    case kPlayFast2:
        return kPlaySlow2;
    case kPlaySlow2:
    case kPlaySlow4:
    case kPlaySlow8:
        return state + 1;
    case kPlaySlow16:
        return kPlaySlow16;
    case kPlayFast4:
    case kPlayFast8:
    case kPlayFast16:
        return state - 1;
    default:
        return state;
    }
}
