// Process-wide switches that the library start and stop move. They are written while no
// instance plays (library set-up and shut-down) and read by the parts that need them.
#pragma once

#include <atomic>

namespace vq {

struct PlayLibState {
    std::atomic<int> drawType{0};            // stored by VQPlayInitPlayLib, not read
    std::atomic<bool> pngReady{false};       // PNG reading may be used
    std::atomic<bool> decoderReady{false};   // the codec library was set up for decoding
    std::atomic<int> maxHardwareDecoders{2147483647};
};

PlayLibState& LibState();

} // namespace vq
