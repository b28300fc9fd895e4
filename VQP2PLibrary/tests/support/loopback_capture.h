// A tshark capture on the loopback interface for one test or benchmark: a capture filter
// that names the caller's own addresses and ports, bounded by its own duration, live once
// tshark says it captures. Stopping it gives the time (seconds since 1970) and UDP length
// of every frame it kept. Needs /usr/bin/tshark and root; `available` says whether both
// are there.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace p2ptest {

struct CapturedFrame {
    double time = 0;
    int udp_length = 0;
};

class LoopbackCapture {
public:
    static bool available();

    // Starts tshark with `filter`; it ends by itself after `max_seconds`.
    LoopbackCapture(const std::string& filter, int max_seconds);
    ~LoopbackCapture();

    // Waits (at most `limit`) until tshark captures, then a little longer, since its line
    // comes a moment before the capture is live.
    bool WaitLive(std::chrono::milliseconds limit);
    // Ends the capture (after a short wait for the last frames) and reads what it kept.
    std::vector<CapturedFrame> Stop();
    std::string errors();

private:
    std::unique_ptr<vq_p2p_test::child_process> process_;
};

// Frames whose gap to the previous one is below `gap_seconds` form one burst: the sizes of
// the bursts, and the gaps between their first frames.
struct Bursts {
    std::vector<std::size_t> sizes;
    std::vector<double> gaps;
};
Bursts SplitBursts(const std::vector<CapturedFrame>& frames, double gap_seconds);

} // namespace p2ptest
