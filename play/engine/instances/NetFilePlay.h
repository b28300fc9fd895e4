// Network playback of a recording: the application pulls record data from a device and
// feeds it here; pictures are paced by their frame times. The feeder stops when a frame
// is answered with -1 (more than 200 frames wait) and resumes on message 1.
#pragma once

#include "stream/NetStreamPlay.h"

class CNetFilePlay : public CNetStreamPlay {
public:
    static constexpr size_t kDecodedLimit = 4;
    static constexpr uint64_t kQueueLimit = 10000;

    CNetFilePlay();
};
