// Decoding without a window: every queued frame is decoded, and the pictures go to the
// caller's callbacks (the capture callback, or the render callback of a callback set)
// instead of a view.
#pragma once

#include "stream/NetStreamPlay.h"

class CDecodePlay : public CNetStreamPlay {
public:
    static constexpr uint64_t kQueueLimit = 10000;

    CDecodePlay();
};
