/*
 * Runs tshark as a child process that prints one line of text for each packet, and turns those
 * lines into frames. The order of use is construction, WaitLive before the traffic starts, then
 * Stop once it is over. The destructor ends the child also when Stop was not called. SplitBursts
 * works on the returned frames alone.
 */
#include "support/loopback_capture.h"

#include <unistd.h>

#include <sstream>
#include <thread>

namespace p2ptest {

namespace {
constexpr const char* kTshark = "/usr/bin/tshark";
}

bool LoopbackCapture::available()
{
    return ::access(kTshark, X_OK) == 0 && ::geteuid() == 0;
}

LoopbackCapture::LoopbackCapture(const std::string& filter, int max_seconds)
    : process_(std::make_unique<vq_p2p_test::child_process>(std::vector<std::string>{
          kTshark, "-i", "lo", "-l", "-n", "-f", filter, "-T", "fields", "-e", "frame.time_epoch", "-e",
          "udp.length", "-a", "duration:" + std::to_string(max_seconds)}))
{
}

LoopbackCapture::~LoopbackCapture()
{
    process_->terminate(3000);
}

bool LoopbackCapture::WaitLive(std::chrono::milliseconds limit)
{
    if (!process_->started())
        return false;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        process_->all_output(50);
        // tshark writes this notice to its error stream, apart from the packet lines.
        if (process_->error_output().find("Capturing on") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return true;
        }
    }
    return false;
}

std::vector<CapturedFrame> LoopbackCapture::Stop()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string text = process_->all_output(1000);
    process_->terminate(5000);
    std::vector<CapturedFrame> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        CapturedFrame f;
        // A line counts only when both fields can be read; a packet without a UDP length leaves
        // the second one empty and is dropped.
        if (fields >> f.time >> f.udp_length)
            frames.push_back(f);
    }
    return frames;
}

std::string LoopbackCapture::errors()
{
    return process_->error_output();
}

Bursts SplitBursts(const std::vector<CapturedFrame>& frames, double gap_seconds)
{
    Bursts out;
    double first = 0, last = 0;
    for (const CapturedFrame& f : frames) {
        // The first frame, or one at least gap_seconds after the previous frame, opens a burst.
        // Times 0, 0.01, 0.5 and 0.51 with a limit of 0.1 give sizes {2, 2} and gaps {0.5}, so
        // there is one gap fewer than bursts.
        if (out.sizes.empty() || f.time - last >= gap_seconds) {
            if (!out.sizes.empty())
                out.gaps.push_back(f.time - first);
            out.sizes.push_back(0);
            first = f.time;
        }
        ++out.sizes.back();
        last = f.time;
    }
    return out;
}

} // namespace p2ptest
